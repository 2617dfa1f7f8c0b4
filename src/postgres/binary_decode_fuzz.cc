// Fuzz target of the binary decoders and the statement scan: the input is
// fed to every decoder, and what they accept must be well formed (times
// within a second and without an offset, numeric texts that read back as
// the same double); the scan never counts more statements than the text
// has semicolons plus one, and a shape is never longer than its text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "postgres/binary_decode.h"
#include "postgres/statement_scan.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckTime(postgres::TimeParse r, const base::Time& t) {
  if (r != postgres::TimeParse::kOk) return;
  Check(t.nsec >= 0 && t.nsec < 1000000000);
  Check(t.offset_sec == 0);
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
  postgres::DecodeBinaryBool(s, &b);
  postgres::DecodeBinaryInt16(s, &i16);
  postgres::DecodeBinaryInt32(s, &i32);
  postgres::DecodeBinaryInt64(s, &i64);
  postgres::DecodeBinaryFloat32(s, &f);
  postgres::DecodeBinaryFloat64(s, &d);
  std::string text;
  if (postgres::DecodeBinaryNumeric(s, &d, &text)) {
    double again;
    Check(postgres::ParseFloat64(text, &again));
    Check((std::isnan(d) && std::isnan(again)) || d == again);
  }
  base::Time t;
  std::string_view inf;
  CheckTime(postgres::DecodeBinaryDate(s, &t, &inf), t);
  CheckTime(postgres::DecodeBinaryTimestamp(s, &t, &inf), t);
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
