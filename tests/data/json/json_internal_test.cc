/*
 * Pins the text that the JSON helpers write and the text that the reader accepts or refuses. Two
 * tables feed values to the append functions and compare the whole output. The reader tests drive
 * an Iter over a fixed text: ReadObject or ReadArray calls back for an entry, the callback
 * consumes its value, and ExpectEnd then confirms that no further content follows. Failure shows
 * as a false return, with the reason in error().
 */
#include "data/json/json_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace data::json::internal {
namespace {

TEST(AppendFrameFloat, ShortestFormsAndNotationSwitch) {
  struct Case {
    double v;
    int bits;
    const char* want;
  };
  // For nonzero values, plain notation holds from 1e-6 up to, but not including, 1e21. Outside
  // that range the form is exponential, with a sign and at least two exponent digits, so 1e-7
  // gives 1e-07. Negative zero keeps its sign.
  const Case kCases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {1.5, 64, "1.5"},
      {-2.25, 64, "-2.25"},
      {0.1, 64, "0.1"},
      {100, 64, "100"},
      {1e6, 64, "1000000"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      // Built from the shortest digits, not the exact binary value.
      {18446744073709551616.0, 64, "18446744073709552000"},
      {9223372036854775808.0, 64, "9223372036854776000"},
      {1e21, 64, "1e+21"},
      {1.5e21, 64, "1.5e+21"},
      {1e-6, 64, "0.000001"},
      {1.5e-6, 64, "0.0000015"},
      {1e-7, 64, "1e-07"},
      {-1.5e-10, 64, "-1.5e-10"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {0.001, 64, "0.001"},
      // float32: shortest at 32 bits.
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(3.4028235e38f), 32, "3.4028235e+38"},
      {static_cast<double>(16777216.0f), 32, "16777216"},
      {static_cast<double>(1.1f), 32, "1.1"},
      // 1e-6 as a float32 is slightly below the double 1e-6, but the limit
      // is compared at 32 bits.
      {static_cast<double>(1e-6f), 32, "0.000001"},
      {static_cast<double>(9.9999e-7f), 32, "9.9999e-07"},
      {static_cast<double>(1e21f), 32, "1e+21"},
      {static_cast<double>(9.999999e20f), 32, "999999900000000000000"},
      {static_cast<double>(2e-6f), 32, "0.000002"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendFrameFloat(out, c.v, c.bits);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendString, EscapesLikeTheSharedWriter) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Iter, ReadsValuesAndRawSlices) {
  Iter it(R"( {"a": [1, -2.5e3, "x\u00e9\ud83d\ude00", true, null, {"k": []}], "b": "\"q\""} )");
  std::vector<std::string> seen;
  ASSERT_TRUE(it.ReadObject([&](std::string_view key) {
    if (key == "a") {
      std::string_view raw;
      // Skip hands back the source slice of the value: escapes stay undecoded, and the space after
      // the colon is left out.
      if (!it.Skip(&raw)) return false;
      seen.push_back(std::string(raw));
      return true;
    }
    std::string s;
    if (!it.ReadString(s)) return false;
    seen.push_back(s);
    return true;
  })) << it.error().Message();
  EXPECT_TRUE(it.ExpectEnd());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"([1, -2.5e3, "x\u00e9\ud83d\ude00", true, null, {"k": []}])");
  EXPECT_EQ(seen[1], "\"q\"");

  Iter s(R"("x\u00e9\ud83d\ude00\ud800")");
  std::string out;
  ASSERT_TRUE(s.ReadString(out));
  EXPECT_EQ(out, "x\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Iter, RejectsMalformedText) {
  const char* kCases[] = {
      "",    "[", "[1,", "[1 2]", "{\"a\" 1}", "{\"a\":}", "\"abc", "\"\\x\"", "\"\\u12\"",
      "01x", "-", "1.",  "1e",    "tru",       "nul",      "[}",    "{]",      "\"a\nb\"",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    Iter it(text);
    // The case passes whichever call refuses, so a reader that took only the 0 of 01x as a value
    // would still have to fail on the rest.
    EXPECT_FALSE(it.Skip() && it.ExpectEnd());
  }
}

TEST(Iter, DeepNestingFailsInsteadOfOverflowing) {
  const std::string deep(100000, '[');
  Iter it(deep);
  EXPECT_FALSE(it.Skip());
  EXPECT_EQ(it.error().Message(), "Skip: exceeded max depth");
  Iter walk(deep);
  // The lambda passes its own function object as the element callback, so each '[' adds a level of
  // real recursion. ReadArray has to stop this itself, as Skip is not involved.
  std::function<bool()> down = [&] { return walk.ReadArray(down); };
  EXPECT_FALSE(walk.ReadArray(down));
}

}  // namespace
}  // namespace data::json::internal
