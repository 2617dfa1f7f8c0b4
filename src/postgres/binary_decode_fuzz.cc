// Fuzz target of the binary decoders and the statement scan: the input is
// fed to every decoder, and what they accept must be well formed (times
// within a second and without an offset, numeric texts that read back as
// the same double); the scan never counts more statements than the text
// has semicolons plus one, and a shape is never longer than its text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "postgres/binary_decode.h"
#include "postgres/decode_fuzz_checks.h"
#include "postgres/statement_scan.h"

namespace {

using postgres::fuzz::Check;
using postgres::fuzz::CheckTime;

// Binary times are UTC, without a display offset.
constexpr int32_t kNoOffset = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = postgres::fuzz::Input(data, size);
  postgres::fuzz::DecodeScalars(
      s, {postgres::DecodeBinaryBool, postgres::DecodeBinaryInt16, postgres::DecodeBinaryInt32,
          postgres::DecodeBinaryInt64, postgres::DecodeBinaryFloat32, postgres::DecodeBinaryFloat64});
  double d;
  std::string text;
  if (postgres::DecodeBinaryNumeric(s, &d, &text)) {
    double again;
    Check(postgres::ParseFloat64(text, &again));
    Check((std::isnan(d) && std::isnan(again)) || d == again);
  }
  base::Time t;
  std::string_view inf;
  CheckTime(postgres::DecodeBinaryDate(s, &t, &inf), t, kNoOffset);
  CheckTime(postgres::DecodeBinaryTimestamp(s, &t, &inf), t, kNoOffset);
  std::string_view json;
  if (postgres::DecodeBinaryJsonb(s, &json)) Check(json.size() + 1 == s.size());
  std::string shape;
  postgres::StatementScan scan = postgres::ScanStatements(s, &shape, size % 2 == 0);
  size_t semicolons = 0;
  for (char c : s) semicolons += c == ';';
  Check(scan.statements >= 0 && static_cast<size_t>(scan.statements) <= semicolons + 1);
  Check(shape.size() <= s.size());
  return 0;
}
