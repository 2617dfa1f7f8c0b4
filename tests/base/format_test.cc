/*
 * Pins down text output character by character: floats, JSON strings, quoted strings, durations,
 * header names, base64 and UTF-8. Most tests walk a table of inputs and exact expected texts, with
 * the cases placed on both sides of the point where the form changes. One test uses pseudo-random
 * bit patterns instead and checks that the shortest text of a float reads back to the same value.
 * Invalid input is part of the contract too: broken UTF-8 and malformed header names have a fixed
 * result and are not errors.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(FormatFloatTest, ShortestGeneral) {
  struct Case {
    double v;
    int bitsize;
    const char* want;
  };
  // Precision -1 asks for the fewest digits that still identify the value. Under 'g' the plain
  // form then covers decimal exponents from -4 to 5: 999999 and 0.0001 stay plain, while 1e6 and
  // 0.00001 switch to an exponent of at least two digits.
  const double kMax = std::numeric_limits<double>::max();
  const Case kCases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {3, 64, "3"},
      {0.1, 64, "0.1"},
      {-2.5, 64, "-2.5"},
      {100000, 64, "100000"},
      {999999, 64, "999999"},
      {1e6, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"},
      {123456789, 64, "1.23456789e+08"},
      {1.5e21, 64, "1.5e+21"},
      {1712345678.9, 64, "1.7123456789e+09"},
      {9223372036854775808.0, 64, "9.223372036854776e+18"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {1e-7, 64, "1e-07"},
      {1.5e-10, 64, "1.5e-10"},
      {5e-324, 64, "5e-324"},
      {kMax, 64, "1.7976931348623157e+308"},
      {1e100, 64, "1e+100"},
      {std::nan(""), 64, "NaN"},
      {INFINITY, 64, "+Inf"},
      {-INFINITY, 64, "-Inf"},
      // float32: the shortest text of the float, not of the widened double.
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(1.1), 32, "1.1"},
      {static_cast<float>(16777216.0), 32, "1.6777216e+07"},
      {static_cast<float>(3.4028234663852886e38), 32, "3.4028235e+38"},
      {static_cast<float>(1e-45), 32, "1e-45"},
      {0.1, 32, "0.1"},  // rounded to float first
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v, 'g', -1, c.bitsize), c.want);
  }
  // The widened float is not 0.1 as a double.
  EXPECT_EQ(FormatFloat(static_cast<float>(0.1), 'g', -1, 64), "0.10000000149011612");
}

TEST(FormatFloatTest, WithPrecisionAndOtherFormats) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  };
  // Under 'g' the precision counts significant digits and also sets the switch to exponents: with
  // 3 digits 100 stays plain and 1000 becomes 1e+03. Precision 0 acts as 1, so 123 gives 1e+02.
  // Under 'e' and 'f' it counts digits after the point, and exact halves go to the even digit, so
  // 2.5 gives 2.
  const Case kCases[] = {
      {1.5, 'e', -1, "1.5e+00"},
      {0, 'e', -1, "0e+00"},
      {123456, 'e', 2, "1.23e+05"},
      {1, 'e', 3, "1.000e+00"},
      {1.25, 'e', 1, "1.2e+00"},  // exact half rounds to even
      {1.35, 'e', 1, "1.4e+00"},  // 1.35 is slightly above the half
      {1e-300, 'e', 0, "1e-300"},
      {1.5, 'f', -1, "1.5"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {18446744073709551616.0, 'f', -1, "18446744073709552000"},
      {1e-7, 'f', -1, "0.0000001"},
      {2.5, 'f', 0, "2"},
      {3.14159, 'f', 2, "3.14"},
      {-0.0, 'f', 2, "-0.00"},
      {0.1, 'f', 20, "0.10000000000000000555"},
      {1, 'g', 3, "1"},
      {1.5, 'g', 3, "1.5"},
      {100, 'g', 3, "100"},
      {1000, 'g', 3, "1e+03"},
      {123456, 'g', 3, "1.23e+05"},
      {0.0001234, 'g', 2, "0.00012"},
      {0.00001234, 'g', 2, "1.2e-05"},
      {123, 'g', 0, "1e+02"},
      {1e6, 'g', 10, "1000000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(1, c.fmt) + " " + std::to_string(c.prec) + " " + c.want);
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want);
  }
  // Huge precisions pad with zeros instead of overflowing a buffer.
  std::string e = FormatFloat(1, 'e', 1000);
  // One digit, the point, 1000 decimals and the four characters of "e+00" make 1006.
  EXPECT_EQ(e.size(), 1006u);
  EXPECT_EQ(e.substr(e.size() - 4), "e+00");
  std::string f = FormatFloat(5e-324, 'f', 1100);
  // The zero, the point and 1100 decimals make 1102. The first digit that is not zero comes only
  // at decimal place 324.
  EXPECT_EQ(f.size(), 1102u);
  EXPECT_EQ(f.substr(0, 3), "0.0");
}

// Shortest texts read back to the same double, over random bit patterns.
TEST(FormatFloatTest, ShortestRoundTrips) {
  // The fixed seed yields the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    // Copies the bits instead of converting the number, so subnormal and extreme values turn up as
    // well.
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinities are skipped: NaN never compares equal, and JSON output turns them into
    // null.
    if (!std::isfinite(v)) continue;
    std::string s = FormatFloat(v);
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    std::string j = JSONFloat(v);
    ASSERT_EQ(std::strtod(j.c_str(), nullptr), v) << j;
    // Reuses the low 32 bits as a float. The skip below comes after both double checks and so
    // costs only the float check.
    uint32_t fbits = static_cast<uint32_t>(bits);
    float fv;
    std::memcpy(&fv, &fbits, sizeof fv);
    if (!std::isfinite(fv)) continue;
    std::string fs = FormatFloat(fv, 'g', -1, 32);
    // Must be read with strtof. The shortest text of a float identifies it only among floats, and
    // reading it as a double would generally give another number.
    ASSERT_EQ(std::strtof(fs.c_str(), nullptr), fv) << fs;
  }
}

TEST(JSONFloatTest, Forms) {
  struct Case {
    double v;
    int bitsize;
    const char* want;
  };
  // Plain notation covers magnitudes from 1e-6 up to but not including 1e21, a wider range than
  // 'g' has above. Exponents are not padded, so 1e-7 and not 1e-07. Large integers show their
  // shortest digits filled up with zeros, as in 9223372036854776000. Values that JSON cannot
  // express become null.
  const Case kCases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1000000, 64, "1000000"},
      {0.00001, 64, "0.00001"},
      {0.000001, 64, "0.000001"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {9223372036854775808.0, 64, "9223372036854776000"},
      {18446744073709551616.0, 64, "18446744073709552000"},
      {1e21, 64, "1e+21"},
      {1.5e21, 64, "1.5e+21"},
      {1e-7, 64, "1e-7"},
      {-1.5e-7, 64, "-1.5e-7"},
      {1e-10, 64, "1e-10"},
      {5e-324, 64, "5e-324"},
      {static_cast<float>(0.1), 32, "0.1"},
      {static_cast<float>(1e-7), 32, "1e-7"},
      {1e-6f, 32, "0.000001"},  // the float32 limit itself is plain
      {1e21f, 32, "1e+21"},
      {std::nan(""), 64, "null"},
      {INFINITY, 64, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JSONFloat(c.v, c.bitsize), c.want);
  }
}

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x08\x0c\x1f\x7f", "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"é😀", "\"é😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate, one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD stays
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JSONString(c.in), c.want);
  }
  // Starts with text in the buffer to show that the function appends and does not overwrite.
  std::string out = "x=";
  AppendJSONString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"é 😀 e\xcc\x81", "\"é 😀 e\xcc\x81\""},  // letters, symbols, combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // CJK
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(IsPrintTest, Categories) {
  struct Case {
    char32_t r;
    bool want;
  };
  // The ASCII space is the only space accepted here: U+00A0, U+2028 and U+3000 are all refused.
  // Surrogates, private use and unassigned code points such as U+0378 are refused as well, but a
  // combining mark such as U+0300 counts as printable.
  const Case kCases[] = {
      {U' ', true},    {U'~', true},    {0x7F, false},    {0xA0, false},     {0xA1, true},
      {0x300, true},   {0x378, false},  {0x2028, false},  {0x3000, false},   {0x4E00, true},
      {0xD800, false}, {0xE000, false}, {0xFFFD, true},   {0xFFFE, false},   {0x1F600, true},
      {0x1D400, true}, {0x20000, true}, {0xE0001, false}, {0x10FFFF, false},
  };
  for (const Case& c : kCases) {
    // The cast makes the trace show a plain number, which can be looked up even for characters
    // that cannot be displayed.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

TEST(DecodeRuneTest, ValidAndInvalid) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // Size 0 is reserved for empty input. Invalid input always reports size 1, so a caller that
  // loops by size keeps moving. The valid cases 0x80, 0x800 and 0x10000 are the smallest code
  // points that need two, three and four bytes. The invalid ones are a value above 0x10FFFF, an
  // overlong form, a surrogate, a lone continuation byte and a cut-off sequence.
  const Case kCases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", kRuneError, 1},
      {"\xe0\x80\x80", kRuneError, 1},
      {"\xed\xbf\xbf", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  std::string out;
  // One code point for each encoded length from one to four bytes, then a surrogate, which cannot
  // be encoded and is written as U+FFFD.
  for (char32_t r : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800}}) {
    AppendUTF8(out, r);
  }
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(FormatDurationTest, GoTexts) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Below one second a single smaller unit is used, as in 1.5ms. From one second on, hours,
  // minutes and seconds are combined, and once a larger unit appears the smaller ones are kept
  // even when zero: 3600 s gives 1h0m0s, and 3661.5 s gives 1h1m1.5s. Hours are not split into
  // days. The int64 minimum is included because its magnitude does not fit into int64, so a simple
  // negation would overflow.
  const Case kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1000000, "1ms"},
      {1500000, "1.5ms"},
      {100000000, "100ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {3600000000000, "1h0m0s"},
      {3661500000000, "1h1m1.5s"},
      {(2 * 3600 + 45 * 60) * 1000000000LL, "2h45m0s"},
      {100 * 3600 * 1000000000LL, "100h0m0s"},
      {1000000001, "1.000000001s"},
      {-2000000000, "-2s"},
      {-1, "-1ns"},
      {-1500, "-1.5\xc2\xb5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
  }
}

TEST(CanonicalMIMEHeaderKeyTest, Keys) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Only a hyphen starts a new word; after an underscore, a dot or a digit the letters are lower
  // case. A name with a character that is not allowed in header names, such as a space, a colon, a
  // byte outside ASCII or 0x7F, comes back unchanged, not partly converted.
  const Case kCases[] = {
      {"", ""},
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"etag", "Etag"},
      {"content-id", "Content-Id"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-1st", "X-1st"},
      {"x_foo-bar", "X_foo-Bar"},
      {"x.y-z", "X.y-Z"},
      {"-leading", "-Leading"},
      {"a--b", "A--B"},
      {"foo bar", "foo bar"},
      {"foo:bar", "foo:bar"},
      {"\xc3\xbc"
       "ber",
       "\xc3\xbc"
       "ber"},
      {"x-\x7f", "x-\x7f"},
      {"x~y!z", "X~y!z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalMIMEHeaderKey(c.in), c.want);
  }
}

TEST(Base64Test, PaddedAndRaw) {
  struct Case {
    std::string in;
    const char* padded;
    const char* raw;
  };
  // Input lengths that leave a remainder of one or two bytes need two or one padding characters,
  // and the raw form merely drops them. The 0xFF bytes produce "/" and so fix the standard
  // alphabet, not the URL variant. The two NUL bytes show that the length comes from the string
  // and not from a terminator.
  const Case kCases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xff\xfe\xfd", "//79", "//79"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(Base64Encode(c.in), c.padded);
    EXPECT_EQ(Base64Encode(c.in, false), c.raw);
  }
}

}  // namespace
}  // namespace base
