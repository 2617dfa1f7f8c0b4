#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace base {
namespace {

TEST(ParseBoolTest, GoForms) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(s)) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(s)) << s;
  // Mixed case other than Title and surrounding blanks are not Go forms.
  for (const char* s : {"", "tRUE", "yes", " true", "2"}) {
    SCOPED_TRACE(s);
    auto r = ParseBool(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), std::string("strconv.ParseBool: parsing \"") + s + "\": invalid syntax");
  }
}

TEST(ParseIntTest, CasesAndTexts) {
  struct Case {
    const char* in;
    int bits;
    int64_t want;
    const char* err;  // nullptr: success
  };
  const Case kCases[] = {
      {"0", 64, 0, nullptr},
      {"+12", 64, 12, nullptr},
      {"-12", 64, -12, nullptr},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"9223372036854775808", 64, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, 0, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"127", 8, 127, nullptr},
      {"-128", 8, -128, nullptr},
      {"128", 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1_000", 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      // Go stops at the first digit that overflows, before a later bad byte.
      {"99999999999999999999x", 64, 0, "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(ParseFloatTest, CasesAndTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    double want;
    const char* err;  // nullptr: success
  };
  const Case kCases[] = {
      {"1.5", 1.5, nullptr},
      {"-2e3", -2000, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"+Inf", inf, nullptr},
      {"-infinity", -inf, nullptr},
      {"1e-400", 0, nullptr},  // underflow rounds toward zero
      {"1e400", 0, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"-nan", 0, "strconv.ParseFloat: parsing \"-nan\": invalid syntax"},
      {"0x10", 0, "strconv.ParseFloat: parsing \"0x10\": invalid syntax"},  // hex needs an exponent
      {"1_0", 0, "strconv.ParseFloat: parsing \"1_0\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
}

TEST(ParseUintTest, CasesAndTexts) {
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*ParseUint("255", 8), 255u);
  EXPECT_EQ(ParseUint("256", 8).error().Message(), "strconv.ParseUint: parsing \"256\": value out of range");
  EXPECT_EQ(ParseUint("18446744073709551616").error().Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // No sign, not even a plus.
  EXPECT_EQ(ParseUint("+1").error().Message(), "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_EQ(ParseUint("-1").error().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
}

}  // namespace
}  // namespace base
