#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace base {
namespace {

using std::chrono::nanoseconds;

// 2024-03-05T07:08:09Z
constexpr int64_t kMar5 = 1709622489;

TEST(TimeFormatTest, RFC3339Forms) {
  struct Case {
    Time t;
    const char* rfc3339;
    const char* nano;
    const char* micro;
  };
  const Case kCases[] = {
      {{kMar5, 123456000, 0}, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.123456Z", "2024-03-05T07:08:09.123456Z"},
      {{kMar5, 0, 0}, "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000000Z"},
      {{kMar5, 123456000, 19800},
       "2024-03-05T12:38:09+05:30",
       "2024-03-05T12:38:09.123456+05:30",
       "2024-03-05T12:38:09.123456+05:30"},
      {{1704067200, 1, 0}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000Z"},
      {{1704067200, 100000000, 0}, "2024-01-01T00:00:00Z", "2024-01-01T00:00:00.1Z", "2024-01-01T00:00:00.100000Z"},
      // Fractions are truncated, never rounded.
      {{1704067199, 999999999, 0},
       "2023-12-31T23:59:59Z",
       "2023-12-31T23:59:59.999999999Z",
       "2023-12-31T23:59:59.999999Z"},
      {{1704067200, 0, -3600 * 8},
       "2023-12-31T16:00:00-08:00",
       "2023-12-31T16:00:00-08:00",
       "2023-12-31T16:00:00.000000-08:00"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000000Z"},
      {{-1, 500000000, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000Z"},
      {{-62135596800, 0, 0}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000Z"},
      // Year 0 is 1 BC, year -1 is 2 BC (astronomical numbering).
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z"},
      {{-62198755200, 0, 0}, "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00.000000Z"},
      {{-210866803200, 0, 0}, "-4713-11-24T00:00:00Z", "-4713-11-24T00:00:00Z", "-4713-11-24T00:00:00.000000Z"},
      {{253402300800, 0, 0}, "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z", "10000-01-01T00:00:00.000000Z"},
      // Leap day, and an offset with seconds (dropped from the text).
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000000Z"},
      {{0, 0, -30}, "1969-12-31T23:59:30+00:00", "1969-12-31T23:59:30+00:00", "1969-12-31T23:59:30.000000+00:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339Micro(c.t), c.micro);
  }
}

TEST(TimeParseTest, ValidTexts) {
  struct Case {
    const char* in;
    Time want;
  };
  const Case kCases[] = {
      {"2024-03-05T07:08:09Z", {kMar5, 0, 0}},
      {"2024-03-05T07:08:09.123456Z", {kMar5, 123456000, 0}},
      {"2024-03-05T12:38:09.123456+05:30", {kMar5, 123456000, 19800}},
      {"2024-03-05T07:08:09.1234567891Z", {kMar5, 123456789, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500000000, 0}},
      {"0001-01-01T00:00:00Z", {-62135596800, 0, 0}},
      {"2024-03-04T23:08:09-08:00", {kMar5, 0, -28800}},
      {"2000-02-29T00:00:00Z", {951782400, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Time> r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->sec, c.want.sec);
    EXPECT_EQ(r->nsec, c.want.nsec);
    EXPECT_EQ(r->offset_sec, c.want.offset_sec);
  }
}

TEST(TimeParseTest, Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"bad", R"(parsing time "bad" as "2006-01-02T15:04:05Z07:00": cannot parse "bad" as "2006")"},
      {"2024-03-05 07:08:09Z",
       R"(parsing time "2024-03-05 07:08:09Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 07:08:09Z" as "T")"},
      {"2024-03-05T07:08:09",
       R"(parsing time "2024-03-05T07:08:09" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2024-03-05T07:08:09+0530",
       R"(parsing time "2024-03-05T07:08:09+0530" as "2006-01-02T15:04:05Z07:00": cannot parse "+0530" as "Z07:00")"},
      {"2024-13-05T07:08:09Z", R"(parsing time "2024-13-05T07:08:09Z": month out of range)"},
      {"2023-02-29T07:08:09Z", R"(parsing time "2023-02-29T07:08:09Z": day out of range)"},
      {"2024-03-05T24:08:09Z", R"(parsing time "2024-03-05T24:08:09Z": hour out of range)"},
      {"2024-03-05T07:60:09Z", R"(parsing time "2024-03-05T07:60:09Z": minute out of range)"},
      {"2024-03-05T07:08:60Z", R"(parsing time "2024-03-05T07:08:60Z": second out of range)"},
      {"2024-03-05T07:08:09Zx", R"(parsing time "2024-03-05T07:08:09Zx": extra text: "x")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Time> r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(TimeTest, RoundTripsThroughText) {
  const Time kTimes[] = {{kMar5, 1, 0}, {-62135596800, 999999999, 0}, {-1, 0, -3600}, {4102444800, 5, 50400}};
  for (const Time& t : kTimes) {
    std::string s = FormatRFC3339Nano(t);
    SCOPED_TRACE(s);
    Result<Time> back = ParseRFC3339(s);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->offset_sec, t.offset_sec);
  }
}

TEST(TimeTest, UnixConversions) {
  EXPECT_EQ(Time::FromUnixNano(-1).sec, -1);
  EXPECT_EQ(Time::FromUnixNano(-1).nsec, 999999999);
  EXPECT_EQ(Time::FromUnixMilli(-1).sec, -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).nsec, 999000000);
  EXPECT_EQ(Time::FromUnixMilli(1500).nsec, 500000000);

  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1709622489123456789}, std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ns);
    Result<int64_t> back = Time::FromUnixNano(ns).UnixNano();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, ns);
  }
  // Instants outside the int64 nanosecond range fail instead of wrapping.
  Result<int64_t> far = ParseRFC3339("2300-01-01T00:00:00Z")->UnixNano();
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error().Message(), "time 2300-01-01T00:00:00Z is out of the range of nanoseconds since the epoch");
  EXPECT_FALSE(ParseRFC3339("1677-09-21T00:12:43.145224191Z")->UnixNano().ok());
  EXPECT_TRUE(ParseRFC3339("1677-09-21T00:12:43.145224192Z")->UnixNano().ok());

  EXPECT_EQ((Time{-1, 999999999, 0}.UnixMilli()), -1);
  EXPECT_EQ((Time{kMar5, 123456789, 0}.UnixMilli()), kMar5 * 1000 + 123);
  EXPECT_TRUE(ZeroTime().IsZero());
  EXPECT_FALSE((Time{0, 0, 0}.IsZero()));
}

TEST(TimeTest, AddAndSub) {
  Time t{10, 900000000, 3600};
  Time u = t.Add(nanoseconds(200000000));
  EXPECT_EQ(u.sec, 11);
  EXPECT_EQ(u.nsec, 100000000);
  EXPECT_EQ(u.offset_sec, 3600);
  Time v = t.Add(nanoseconds(-1000000000LL - 950000000));
  EXPECT_EQ(v.sec, 8);
  EXPECT_EQ(v.nsec, 950000000);
  EXPECT_EQ(u.Sub(t), nanoseconds(200000000));
  EXPECT_EQ(v.Sub(t), nanoseconds(-1950000000));
  // Differences beyond the range saturate.
  EXPECT_EQ(ZeroTime().Sub(Time{253402300800, 0, 0}), nanoseconds::min());
  EXPECT_EQ((Time{253402300800, 0, 0}.Sub(ZeroTime())), nanoseconds::max());
}

TEST(TimeTest, CivilDates) {
  struct Case {
    int64_t year;
    int month, day;
  };
  const Case kCases[] = {{1970, 1, 1}, {1969, 12, 31},  {2000, 2, 29},   {1900, 3, 1},
                         {0, 1, 1},    {-4713, 11, 24}, {294276, 12, 31}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.year);
    int64_t days = DaysFromCivil(c.year, c.month, c.day);
    CivilTime civ = ToCivil(Time{days * 86400 + 3723, 7, 0});
    EXPECT_EQ(civ.year, c.year);
    EXPECT_EQ(civ.month, c.month);
    EXPECT_EQ(civ.day, c.day);
    EXPECT_EQ(civ.hour, 1);
    EXPECT_EQ(civ.minute, 2);
    EXPECT_EQ(civ.second, 3);
    EXPECT_EQ(civ.nsec, 7);
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  // The offset moves the civil date, not the instant.
  CivilTime tokyo = ToCivil(Time{1704034800, 0, 9 * 3600});  // 2023-12-31T15:00:00Z
  EXPECT_EQ(tokyo.year, 2024);
  EXPECT_EQ(tokyo.day, 1);
  EXPECT_EQ(tokyo.hour, 0);
}

TEST(TimeTest, LocalUsesTheZoneOfTheInstant) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  Time winter = Time{1704067200, 0, 0}.Local();  // January: EST
  Time summer = Time{1719792000, 0, 0}.Local();  // July: EDT
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  if (winter.offset_sec == 0) GTEST_SKIP() << "no zone database";
  EXPECT_EQ(winter.offset_sec, -5 * 3600);
  EXPECT_EQ(summer.offset_sec, -4 * 3600);
  EXPECT_EQ(FormatRFC3339(winter), "2023-12-31T19:00:00-05:00");
}

}  // namespace
}  // namespace base
