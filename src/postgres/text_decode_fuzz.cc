// Fuzz target of the text decoders: the input is fed to every parser, and
// what they accept must be well formed (fractions within a second, offsets
// within a day, bytea never longer than its text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "postgres/decode_fuzz_checks.h"
#include "postgres/text_decode.h"

namespace {

using postgres::fuzz::Check;
using postgres::fuzz::CheckTime;

// Text offsets stay within a day either way.
constexpr int32_t kDayOffset = 86399;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = postgres::fuzz::Input(data, size);
  postgres::fuzz::DecodeScalars(s, {postgres::ParseBool, postgres::ParseInt16, postgres::ParseInt32,
                                    postgres::ParseInt64, postgres::ParseFloat32, postgres::ParseFloat64});
  base::Time t;
  CheckTime(postgres::ParseDate(s, &t), t, kDayOffset);
  CheckTime(postgres::ParseTimestamp(s, &t), t, kDayOffset);
  CheckTime(postgres::ParseTimestampTZ(s, &t), t, kDayOffset);
  sql::Bytes bytes;
  if (postgres::DecodeBytea(s, &bytes)) Check(bytes.size() <= s.size());
  return 0;
}
