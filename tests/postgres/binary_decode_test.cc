// The binary decoders on hand-made bytes: the forms a server sends that the
// integration tests cannot easily produce, and malformed input. Equality
// with the text path for real values is checked against the server in
// pool_test.cc.
#include "postgres/binary_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace postgres {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

// A numeric in the server's binary layout.
std::string Numeric(int16_t weight, uint16_t sign, int16_t dscale, std::initializer_list<int> digits) {
  auto be16 = [](std::string& s, int v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
  };
  std::string s;
  be16(s, static_cast<int>(digits.size()));
  be16(s, weight);
  be16(s, sign);
  be16(s, dscale);
  for (int d : digits) be16(s, d);
  return s;
}

TEST(BinaryDecodeTest, NumericFollowsThePrintedDigits) {
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string bytes;
    bool ok;
    double want;
    const char* text;
  };
  const Case kCases[] = {
      {Numeric(0, 0, 0, {}), true, 0.0, "0"},
      {Numeric(0, 0x4000, 2, {}), true, -0.0, "-0.00"},
      {Numeric(1, 0, 2, {12, 3456, 7800}), true, 123456.78, "123456.78"},
      // Digits beyond the display scale are cut, as the server's print does.
      {Numeric(0, 0, 1, {1, 9999}), true, 1.9, "1.9"},
      {Numeric(-2, 0x4000, 10, {12}), true, -1.2e-7, "-0.0000001200"},
      {Numeric(100, 0, 0, {1}), true, kInf, nullptr},
      {Numeric(-100, 0, 400, {1}), true, 0.0, nullptr},
      {Numeric(0, 0xC000, 0, {}), true, std::nan(""), "NaN"},
      {Numeric(0, 0xD000, 0, {}), true, kInf, "Infinity"},
      {Numeric(0, 0xF000, 0, {}), true, -kInf, "-Infinity"},
      // Malformed: a digit beyond 9999, an unknown sign, a short body.
      {Numeric(0, 0, 0, {10000}), false, 0, nullptr},
      {Numeric(0, 0x1234, 0, {1}), false, 0, nullptr},
      {Numeric(0, 0, 0, {1}).substr(0, 9), false, 0, nullptr},
      {Bytes({0, 0}), false, 0, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text == nullptr ? "" : c.text);
    double got = 0;
    std::string text;
    ASSERT_EQ(DecodeBinaryNumeric(c.bytes, &got, &text), c.ok);
    if (!c.ok) continue;
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(std::signbit(got), std::signbit(c.want));
    }
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(BinaryDecodeTest, TimesInfinityAndNegativeMicroseconds) {
  base::Time t;
  std::string_view inf;
  EXPECT_EQ(DecodeBinaryDate(Bytes({0x7f, 0xff, 0xff, 0xff}), &t, &inf), TimeParse::kInfinite);
  EXPECT_EQ(inf, "infinity");
  EXPECT_EQ(DecodeBinaryTimestamp(Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}), &t, &inf), TimeParse::kInfinite);
  EXPECT_EQ(inf, "-infinity");
  // One microsecond before 2000-01-01.
  ASSERT_EQ(DecodeBinaryTimestamp(Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), &t, &inf), TimeParse::kOk);
  EXPECT_EQ(t.sec, 946684799);
  EXPECT_EQ(t.nsec, 999999000);
  ASSERT_EQ(DecodeBinaryDate(Bytes({0xff, 0xff, 0xff, 0xff}), &t, &inf), TimeParse::kOk);
  EXPECT_EQ(t.sec, 946684800 - 86400);
  EXPECT_EQ(DecodeBinaryDate(Bytes({0, 0, 0}), &t, &inf), TimeParse::kMalformed);
  EXPECT_EQ(DecodeBinaryTimestamp(Bytes({0, 0, 0, 0}), &t, &inf), TimeParse::kMalformed);
}

TEST(BinaryDecodeTest, FixedWidthFormsCheckTheirLength) {
  // Set before: the checks go on after a failed one, and the inline
  // decoders let the compiler see the paths that leave them unset.
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f = 1;
  double d = 0;
  bool b = false;
  EXPECT_TRUE(DecodeBinaryInt16(Bytes({0x80, 0x00}), &i16));
  EXPECT_EQ(i16, -32768);
  EXPECT_TRUE(DecodeBinaryInt32(Bytes({0xff, 0xff, 0xff, 0xfe}), &i32));
  EXPECT_EQ(i32, -2);
  EXPECT_TRUE(DecodeBinaryInt64(Bytes({0, 0, 0, 1, 0, 0, 0, 0}), &i64));
  EXPECT_EQ(i64, int64_t{1} << 32);
  // A NaN with a sign and a payload reads as the quiet NaN of the text form.
  EXPECT_TRUE(DecodeBinaryFloat64(Bytes({0xff, 0xf8, 0, 0, 0, 0, 0, 1}), &d));
  EXPECT_TRUE(std::isnan(d));
  EXPECT_FALSE(std::signbit(d));
  EXPECT_TRUE(DecodeBinaryFloat32(Bytes({0x80, 0, 0, 0}), &f));
  EXPECT_TRUE(f == 0 && std::signbit(f));
  EXPECT_TRUE(DecodeBinaryBool(Bytes({1}), &b) && b);
  EXPECT_FALSE(DecodeBinaryInt32(Bytes({0, 0}), &i32));
  EXPECT_FALSE(DecodeBinaryFloat64(Bytes({0, 0, 0, 0}), &d));
  EXPECT_FALSE(DecodeBinaryBool("", &b));
  std::string_view text;
  EXPECT_TRUE(DecodeBinaryJsonb("\x01{}", &text));
  EXPECT_EQ(text, "{}");
  EXPECT_FALSE(DecodeBinaryJsonb("\x02{}", &text));
  EXPECT_FALSE(DecodeBinaryJsonb("", &text));
}

}  // namespace
}  // namespace postgres
