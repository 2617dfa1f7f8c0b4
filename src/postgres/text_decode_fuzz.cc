// Fuzz target of the text decoders: the input is fed to every parser, and
// what they accept must be well formed (fractions within a second, offsets
// within a day, bytea never longer than its text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "postgres/text_decode.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTime(postgres::TimeParse r, const base::Time& t) {
  if (r != postgres::TimeParse::kOk) return;
  Check(t.nsec >= 0 && t.nsec < 1000000000);
  Check(t.offset_sec > -86400 && t.offset_sec < 86400);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  bool b;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  float f;
  double d;
  postgres::ParseBool(s, &b);
  postgres::ParseInt16(s, &i16);
  postgres::ParseInt32(s, &i32);
  postgres::ParseInt64(s, &i64);
  postgres::ParseFloat32(s, &f);
  postgres::ParseFloat64(s, &d);
  base::Time t;
  CheckTime(postgres::ParseDate(s, &t), t);
  CheckTime(postgres::ParseTimestamp(s, &t), t);
  CheckTime(postgres::ParseTimestampTZ(s, &t), t);
  sql::Bytes bytes;
  if (postgres::DecodeBytea(s, &bytes)) Check(bytes.size() <= s.size());
  return 0;
}
