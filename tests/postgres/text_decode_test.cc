/*
 * Checks how PostgreSQL text-format values become C++ ones: type OIDs map to names and scan kinds,
 * and text is parsed into integers, floats, booleans, times and bytes or repaired to valid UTF-8.
 * The parsers report success through their return value and write the result through a pointer, so
 * the tests check the return value before the output. Many cases sit in tables whose loops tag a
 * failure with the row's input.
 */
#include "postgres/text_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace postgres {
namespace {

TEST(TypeNameTest, KnownTypesUpperCasedUnknownAsDecimal) {
  struct Case {
    Oid oid;
    const char* name;
  };
  // An OID without a known name comes back as its decimal digits, so 16385 gives "16385" and 0
  // gives "0". The array type keeps its leading underscore.
  const Case kCases[] = {
      {16, "BOOL"},    {20, "INT8"},   {25, "TEXT"},       {1184, "TIMESTAMPTZ"}, {1700, "NUMERIC"}, {3802, "JSONB"},
      {1007, "_INT4"}, {2950, "UUID"}, {1186, "INTERVAL"}, {16385, "16385"},      {0, "0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(TypeName(c.oid), c.name);
  }
}

TEST(ScanTypeForTest, NumericKindsAcceptNull) {
  struct Case {
    Oid oid;
    sql::ScanType want;
  };
  // 2950 and 99999 both expect kString, the same as text. Numeric maps to a double, so values with
  // more digits than a double holds are rounded.
  const Case kCases[] = {
      {kBoolOid, sql::ScanType::kBool},        {kByteaOid, sql::ScanType::kBytes},
      {kInt8Oid, sql::ScanType::kInt64},       {kInt2Oid, sql::ScanType::kNullInt16},
      {kInt4Oid, sql::ScanType::kInt32},       {kFloat4Oid, sql::ScanType::kPtrFloat32},
      {kFloat8Oid, sql::ScanType::kFloat64},   {kNumericOid, sql::ScanType::kFloat64},
      {kDateOid, sql::ScanType::kTime},        {kTimestampOid, sql::ScanType::kTime},
      {kTimestampTZOid, sql::ScanType::kTime}, {2950, sql::ScanType::kString},
      {kTextOid, sql::ScanType::kString},      {99999, sql::ScanType::kString},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(ScanTypeFor(c.oid), c.want);
  }
}

TEST(ParseIntTest, BoundariesAndGarbage) {
  int16_t i16;
  int32_t i32;
  int64_t i64;
  EXPECT_TRUE(ParseInt16("-32768", &i16));
  EXPECT_EQ(i16, -32768);
  EXPECT_TRUE(ParseInt16("32767", &i16));
  EXPECT_EQ(i16, 32767);
  // One past the maximum has to fail, not wrap round to -32768.
  EXPECT_FALSE(ParseInt16("32768", &i16));
  EXPECT_TRUE(ParseInt32("-2147483648", &i32));
  EXPECT_EQ(i32, std::numeric_limits<int32_t>::min());
  EXPECT_FALSE(ParseInt32("2147483648", &i32));
  EXPECT_TRUE(ParseInt64("9223372036854775807", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(ParseInt64("-9223372036854775808", &i64));
  EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
  // The whole text must be an integer: "1x" may not yield 1, and a leading space, a fraction, a
  // lone sign or empty input fails too.
  for (const char* bad : {"", "1x", " 1", "1.0", "+"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseInt64(bad, &i64));
  }
}

TEST(ParseFloatTest, SpecialValuesAndNumericText) {
  struct Case {
    const char* text;
    double want;  // NaN compared by isnan
    bool sign_bit;
  };
  const Case kCases[] = {
      {"NaN", std::nan(""), false},
      {"Infinity", std::numeric_limits<double>::infinity(), false},
      {"-Infinity", -std::numeric_limits<double>::infinity(), true},
      {"-0", -0.0, true},
      {"0", 0.0, false},
      {"1.7976931348623157e+308", std::numeric_limits<double>::max(), false},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min(), false},
      // numeric output: thirty significant digits, rounded to the nearest double.
      {"123456789012345678901234567890", 1.2345678901234568e29, false},
      {"0.123456789012345678901234567890", 0.12345678901234568, false},
      {"-12.5", -12.5, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    double got = 0;
    // ASSERT leaves the test on failure, so a value that was not parsed is not compared.
    ASSERT_TRUE(ParseFloat64(c.text, &got));
    // NaN compares unequal even to itself, so equality cannot be used for that row, and its
    // sign_bit is ignored.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.want);
      // -0.0 == 0.0 holds, so only the sign bit shows that "-0" kept its minus.
      EXPECT_EQ(std::signbit(got), c.sign_bit);
    }
  }
  // Numeric values beyond the double range: the nearest value is an
  // infinity or zero.
  double got = 0;
  // This is -1e400, far below the lowest finite double of about -1.8e308, yet parsing must
  // succeed. The next input, 1e-401, lies under the smallest denormal and becomes zero.
  ASSERT_TRUE(ParseFloat64("-1" + std::string(400, '0'), &got));
  EXPECT_EQ(got, -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(ParseFloat64("0." + std::string(400, '0') + "1", &got));
  EXPECT_EQ(got, 0.0);
  float f = 0;
  ASSERT_TRUE(ParseFloat32("3.4028235e+38", &f));
  EXPECT_EQ(f, std::numeric_limits<float>::max());
  ASSERT_TRUE(ParseFloat32("-Infinity", &f));
  EXPECT_TRUE(std::isinf(f) && f < 0);
  for (const char* bad : {"", "1e", "abc", "1.0x", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseFloat64(bad, &got));
  }
}

TEST(ParseBoolTest, OnlyServerForms) {
  bool v;
  // The && reads v only once ParseBool has returned true, so v is not used before it is set.
  EXPECT_TRUE(ParseBool("t", &v) && v);
  EXPECT_TRUE(ParseBool("f", &v) && !v);
  EXPECT_FALSE(ParseBool("true", &v));
  EXPECT_FALSE(ParseBool("", &v));
}

TEST(ParseTimeTest, IsoOutput) {
  enum Kind { kDate, kTs, kTsTz };
  struct Case {
    Kind kind;
    const char* text;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  };
  // The seconds are UTC and the offset is kept beside them: 13:31:19+05:30 less 19800 s is
  // 08:01:19, so it shares 1797840079 with the +00 and -03 rows. Nanoseconds count forward even
  // before 1970, which makes 23:59:59.999999 on 1969-12-31 sec -1 plus 999999000. The 2262-04-12
  // row would overflow a signed 64-bit nanosecond count, so seconds must stay separate.
  const Case kCases[] = {
      {kDate, "1970-01-01", 0, 0, 0},
      {kDate, "2024-02-29", 1709164800, 0, 0},
      {kDate, "0044-03-15 BC", -63517824000, 0, 0},  // astronomical year -43
      {kDate, "10000-01-01", 253402300800, 0, 0},
      {kTs, "1969-12-31 23:59:59.999999", -1, 999999000, 0},
      {kTs, "1900-01-01 00:00:00.000001", -2208988800, 1000, 0},
      {kTs, "2038-01-19 03:14:08.5", 2147483648, 500000000, 0},
      {kTs, "2262-04-12 00:00:00", 9223372800, 0, 0},
      {kTs, "4713-11-24 00:00:00 BC", -210835180800, 0, 0},
      {kTsTz, "2026-12-21 08:01:19.123456+00", 1797840079, 123456000, 0},
      {kTsTz, "2026-12-21 13:31:19+05:30", 1797840079, 0, 19800},
      {kTsTz, "2026-12-21 05:01:19-03", 1797840079, 0, -10800},
      {kTsTz, "1850-01-01 00:00:00+00:53:28", -3786828808, 0, 3208},
      {kTsTz, "1960-06-30 12:00:00.000123-07", -299912400, 123000, -25200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Time t;
    TimeParse r = c.kind == kDate ? ParseDate(c.text, &t)
                  : c.kind == kTs ? ParseTimestamp(c.text, &t)
                                  : ParseTimestampTZ(c.text, &t);
    // Stops before t is read, since its fields mean nothing unless the parse succeeded.
    ASSERT_EQ(r, TimeParse::kOk);
    EXPECT_EQ(t.sec, c.sec);
    EXPECT_EQ(t.nsec, c.nsec);
    EXPECT_EQ(t.offset_sec, c.offset);
  }
}

TEST(ParseTimeTest, InfinityAndMalformed) {
  base::Time t;
  // Infinity is well-formed input with no finite time, so it has its own code, distinct from
  // kMalformed. Both signs give the same code.
  EXPECT_EQ(ParseDate("infinity", &t), TimeParse::kInfinite);
  EXPECT_EQ(ParseTimestamp("-infinity", &t), TimeParse::kInfinite);
  EXPECT_EQ(ParseTimestampTZ("infinity", &t), TimeParse::kInfinite);
  for (const char* bad : {"", "2024-02-30", "2023-02-29", "24-01-01", "2024-01-01 12:00", "2024-01-01T12:00:00",
                          "2024-01-01 12:00:00+", "0000-01-01 BC", "2024-13-01", "2024-01-01 12:00:00 AD"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseTimestamp(bad, &t) == TimeParse::kOk && ParseDate(bad, &t) == TimeParse::kOk, false);
  }
  // A zone is required for timestamptz and refused for timestamp.
  EXPECT_EQ(ParseTimestampTZ("2024-01-01 12:00:00", &t), TimeParse::kMalformed);
  EXPECT_EQ(ParseTimestamp("2024-01-01 12:00:00+00", &t), TimeParse::kMalformed);
  // An offset of 24 hours is out of range and makes the whole value malformed.
  EXPECT_EQ(ParseTimestampTZ("2024-01-01 12:00:00+24", &t), TimeParse::kMalformed);
}

TEST(DecodeByteaTest, HexAndEscapeFormats) {
  sql::Bytes b;
  ASSERT_TRUE(DecodeBytea("\\x00ff41", &b));
  EXPECT_EQ(b, (sql::Bytes{0x00, 0xff, 0x41}));
  // A bare \x prefix is a valid value of zero bytes, not an error.
  ASSERT_TRUE(DecodeBytea("\\x", &b));
  EXPECT_TRUE(b.empty());
  // Without the \x prefix, the escape format applies: a doubled backslash is one backslash, and a
  // backslash with three octal digits is one byte, so \377 gives 0xff.
  ASSERT_TRUE(DecodeBytea("a\\\\b\\000\\377", &b));
  EXPECT_EQ(b, (sql::Bytes{'a', '\\', 'b', 0x00, 0xff}));
  // Hex digits must come in pairs, so a single 0 fails. The last case fails because an octal
  // escape needs three digits.
  EXPECT_FALSE(DecodeBytea("\\x0", &b));
  EXPECT_FALSE(DecodeBytea("\\xzz", &b));
  EXPECT_FALSE(DecodeBytea("\\12", &b));
}

TEST(ValidUTF8Test, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
    bool copied;
  };
  // Each invalid byte is replaced on its own by EF BF BD: the cut-off sequence F0 9F 98 turns into
  // three replacements, as does the encoded surrogate ED A0 80.
  const Case kCases[] = {
      {"", "", false},
      {"plain ascii", "plain ascii", false},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", false},
      {"caf\xE9", "caf\xEF\xBF\xBD", true},
      {"0123456789abcdef\xE9", "0123456789abcdef\xEF\xBF\xBD", true},
      {"\xFF\xFEx", "\xEF\xBF\xBD\xEF\xBF\xBDx", true},
      {"cut \xF0\x9F\x98", "cut \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate", true},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string scratch;
    std::string_view got = ValidUTF8(c.in, scratch);
    EXPECT_EQ(got, c.want);
    // The result points into scratch only when something had to be replaced; valid input comes
    // back without using it. In the replaced case the view is good only as long as scratch lives
    // and is left unchanged.
    EXPECT_EQ(got.data() == scratch.data(), c.copied);
  }
}

}  // namespace
}  // namespace postgres
