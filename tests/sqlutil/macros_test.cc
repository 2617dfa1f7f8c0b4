#include "sqlutil/macros.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sqlutil {
namespace {

using namespace std::chrono_literals;

Query BaseQuery() {
  Query q;
  q.TimeRange.From = base::Time{1704067200, 0, 0};  // 2024-01-01T00:00:00Z
  q.TimeRange.To = base::Time{1704088800, 0, 0};    // 2024-01-01T06:00:00Z
  q.Interval = 1min;
  q.Table = "metrics";
  q.Column = "value";
  return q;
}

std::pair<std::string, base::Error> Expand(std::string sql, const Macros* driver = nullptr) {
  Query q = BaseQuery();
  q.RawSQL = std::move(sql);
  return Interpolate(q, driver);
}

TEST(InterpolateTest, BuiltinMacros) {
  struct Case {
    std::string_view sql;
    std::string_view want;
  };
  const Case kCases[] = {
      {"select 1", "select 1"},
      {"$__timeFilter(time)", "time >= '2024-01-01T00:00:00Z' AND time <= '2024-01-01T06:00:00Z'"},
      {"$__timeFilter( time )", "time >= '2024-01-01T00:00:00Z' AND time <= '2024-01-01T06:00:00Z'"},
      {"$__timeFilter()", " >= '2024-01-01T00:00:00Z' AND  <= '2024-01-01T06:00:00Z'"},
      {"$__timeFilter(coalesce(a, b))",
       "coalesce(a, b) >= '2024-01-01T00:00:00Z' AND coalesce(a, b) <= '2024-01-01T06:00:00Z'"},
      {"$__timeFrom(t)", "t >= '2024-01-01T00:00:00Z'"},
      {"$__timeTo(t)", "t <= '2024-01-01T06:00:00Z'"},
      {"$__timeGroup(ts, minute)",
       "datepart(minute, ts),datepart(hour, ts),datepart(day, ts),datepart(month, ts),datepart(year, ts)"},
      {"$__timeGroup(ts, hour)", "datepart(hour, ts),datepart(day, ts),datepart(month, ts),datepart(year, ts)"},
      {"$__timeGroup(ts, month)", "datepart(month, ts),datepart(year, ts)"},
      {"$__timeGroup(ts, year)", "datepart(year, ts)"},
      {"$__timeGroup(ts, Hour)", ""},
      {"$__timeGroup(ts, 1h)", ""},
      {"$__interval", "1m"},
      {"$__interval_ms", "60000"},
      {"$__interval_ms(ignored, args)", "60000"},
      {"$__interval(x)/$__table(y).$__column()", "1m/metrics.value"},
      {"select * from $__table where $__column > 0", "select * from metrics where value > 0"},
      {"a $__timeFrom(t) b $__timeFrom(t) c", "a t >= '2024-01-01T00:00:00Z' b t >= '2024-01-01T00:00:00Z' c"},
      {"x$__interval", "x1m"},
      // interval_ms runs first; what it leaves behind is "$__interval"
      // followed by a digit, no longer a use.
      {"$__interval$__interval_ms", "$__interval60000"},
      {"$__interval_ms$__interval", "600001m"},
      // Not a use: the name continues with a word character.
      {"$__intervalX", "$__intervalX"},
      {"$__tables, $__table", "$__tables, metrics"},
      {"$__timeFilterX", "$__timeFilterX"},
      // A non-ASCII letter after the name is not a word character for the
      // boundary.
      {"$__tableé", "metricsé"},
      {"$_table $table", "$_table $table"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.sql));
    auto [sql, err] = Expand(std::string(c.sql));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(sql, c.want);
  }
}

TEST(InterpolateTest, InstantsAreUTCWholeSeconds) {
  Query q = BaseQuery();
  // The same instants shown at +02:00 and with a fraction of a second.
  q.TimeRange.From = base::Time{1704067200, 999'000'000, 7200};
  q.TimeRange.To = base::Time{1704088800, 1, 7200};
  q.RawSQL = "$__timeFilter(time)";
  auto [sql, err] = Interpolate(q);
  ASSERT_FALSE(err);
  EXPECT_EQ(sql, "time >= '2024-01-01T00:00:00Z' AND time <= '2024-01-01T06:00:00Z'");
}

TEST(InterpolateTest, IntervalMsTruncates) {
  Query q = BaseQuery();
  q.Interval = 1999us;
  q.RawSQL = "$__interval_ms $__interval";
  EXPECT_EQ(Interpolate(q).first, "1 1ms");
  q.Interval = -1500us;
  EXPECT_EQ(Interpolate(q).first, "-1 1ms");
}

TEST(InterpolateTest, Failures) {
  struct Case {
    std::string_view sql;
    std::string_view message;
    bool count_error;
    std::string_view partial;  // text returned beside the error
  };
  const Case kCases[] = {
      {"$__timeFilter", "unexpected number of arguments: expected 1 argument, received 0", true, "$__timeFilter"},
      {"$__timeFilter (time)", "unexpected number of arguments: expected 1 argument, received 0", true,
       "$__timeFilter (time)"},
      {"$__timeFilter(a, b)", "unexpected number of arguments: expected 1 argument, received 2", true,
       "$__timeFilter(a, b)"},
      // timeFrom (longer) has been expanded when timeTo fails.
      {"$__timeFrom()x$__timeTo(a,b)", "unexpected number of arguments: expected 1 argument, received 2", true,
       " >= '2024-01-01T00:00:00Z'x$__timeTo(a,b)"},
      {"$__timeGroup(ts, 'a,b')", "unexpected number of arguments: expected 2 arguments, received 3", true,
       "$__timeGroup(ts, 'a,b')"},
      {"$__timeGroup(ts)", "unexpected number of arguments: expected 2 arguments, received 1", true,
       "$__timeGroup(ts)"},
      {"$__timeFilter(time,", "failed to parse macro arguments (missing close bracket?)", false, "$__timeFilter(time,"},
      {"$__table(", "failed to parse macro arguments (missing close bracket?)", false, "$__table("},
      // Longer names run first: the interval_ms use is expanded when the
      // timeFilter failure stops the run.
      {"$__interval_ms $__timeFilter(a,b)", "unexpected number of arguments: expected 1 argument, received 2", true,
       "60000 $__timeFilter(a,b)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.sql));
    auto [sql, err] = Expand(std::string(c.sql));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(base::Is(err, ErrMacroArgumentCount()), c.count_error);
    EXPECT_EQ(sql, c.partial);
  }
}

TEST(InterpolateTest, DriverMacros) {
  Macros driver;
  driver["timeFilter"] = [](const Query&, const std::vector<std::string>& args) -> base::Result<std::string> {
    return "custom(" + (args.empty() ? std::string() : args[0]) + ")";
  };
  driver["now"] = [](const Query&, const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string("NOW()");
  };
  driver["bad"] = [](const Query&, const std::vector<std::string>&) -> base::Result<std::string> {
    return base::New("driver says no");
  };
  driver["sqlLength"] = [](const Query& q, const std::vector<std::string>&) -> base::Result<std::string> {
    return std::to_string(q.RawSQL.size());
  };

  auto [sql, err] = Expand("$__timeFilter(t) < $__now", &driver);
  ASSERT_FALSE(err);
  EXPECT_EQ(sql, "custom(t) < NOW()");
  // The built-in table is unchanged for everybody else.
  EXPECT_EQ(Expand("$__timeFilter(t)").first, "t >= '2024-01-01T00:00:00Z' AND t <= '2024-01-01T06:00:00Z'");

  auto [partial, bad] = Expand("$__now $__bad", &driver);
  EXPECT_EQ(bad.Message(), "driver says no");
  EXPECT_EQ(partial, "$__now $__bad");

  // A driver macro sees the text as expanded so far: the whole text (28
  // bytes), then "28 $__sqlLength(x)" (18 bytes) after the first use went.
  auto [len, len_err] = Expand("$__sqlLength $__sqlLength(x)", &driver);
  ASSERT_FALSE(len_err);
  EXPECT_EQ(len, "28 18");

  Macros invalid;
  invalid["a("] = [](const Query&, const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string("x");
  };
  auto [text, compile_err] = Expand("$__table", &invalid);
  ASSERT_TRUE(compile_err);
  EXPECT_EQ(compile_err.Message().rfind("error parsing regexp: ", 0), 0u) << compile_err.Message();
  // Longer names ran before the failing one.
  EXPECT_EQ(text, "metrics");
}

// A text without "$__" is returned as it is, unless a driver macro's name is
// a pattern: such a name may match anywhere, and a name that is no pattern
// at all still fails.
TEST(InterpolateTest, TextWithoutMacroPrefix) {
  auto fixed = [](std::string out) {
    return [out](const Query&, const std::vector<std::string>&) -> base::Result<std::string> { return out; };
  };
  Macros plain;
  plain["now"] = fixed("NOW()");
  Macros pattern;
  pattern["x|SELECT"] = fixed("VALUES");
  Macros invalid;
  invalid["a("] = fixed("x");
  struct Case {
    const char* sql;
    const Macros* driver;
    std::string_view want;
  };
  const Case kCases[] = {
      {"SELECT now(), '$_' AS d", nullptr, "SELECT now(), '$_' AS d"},
      {"SELECT now(), '$_' AS d", &plain, "SELECT now(), '$_' AS d"},
      {"SELECT 1", &pattern, "VALUES 1"},
      {"SELECTED 1", &pattern, "SELECTED 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto [sql, err] = Expand(c.sql, c.driver);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(sql, c.want);
  }
  auto [text, compile_err] = Expand("SELECT 1", &invalid);
  ASSERT_TRUE(compile_err);
  EXPECT_EQ(compile_err.Message().rfind("error parsing regexp: ", 0), 0u) << compile_err.Message();
  EXPECT_EQ(text, "SELECT 1");
}

TEST(InterpolateTest, RepeatedAndNestedUses) {
  int calls = 0;
  Macros driver;
  driver["n"] = [&calls](const Query&, const std::vector<std::string>& args) -> base::Result<std::string> {
    ++calls;
    return "<" + (args.empty() ? std::string() : args[0]) + ">";
  };
  driver["dollar"] = [](const Query&, const std::vector<std::string>& args) -> base::Result<std::string> {
    return "$__n(" + (args.empty() ? std::string() : args[0]) + ")";
  };
  struct Case {
    std::string_view sql;
    std::string_view want;
    int calls;
  };
  const Case kCases[] = {
      {"$__n(1) $__n(2) $__n(1)", "<1> <2> <1>", 3},
      // The outer use is replaced first; its result holds the inner use,
      // which is then replaced inside it.
      {"$__n($__n(1))", "<<1>>", 2},
      {"$__n(a, $__n(b)) $__n(b)", "<a> <b>", 3},
      // The inner use goes first (its text appears earlier): the outer use
      // has no occurrence left, and what remains of it is a use of its own
      // that was not in the text when the uses were found.
      {"$__n(1) $__n($__n(1))", "<1> $__n(<1>)", 3},
      // A bare use is not a prefix of a use with a list or a longer name.
      {"$__n $__n(x) $__nx", "<> <x> $__nx", 2},
      // A result holding a use of a macro that runs later (shorter name)
      // is expanded by it.
      {"$__dollar(z)", "<z>", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.sql));
    calls = 0;
    auto [sql, err] = Expand(std::string(c.sql), &driver);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(sql, c.want);
    // Every use calls its macro, also the ones whose text had gone.
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ParseArgsTest, Table) {
  struct Case {
    std::string_view text;
    bool closed;
    std::vector<std::string> args;
    size_t consumed;
  };
  const Case kCases[] = {
      {"", true, {}, 0},
      {" (a)", true, {}, 0},
      {"()", true, {""}, 2},
      {"(a)rest", true, {"a"}, 3},
      {"( a , b )", true, {"a", "b"}, 9},
      {"(f(x, y), 'q,r')", true, {"f(x, y)", "'q", "r'"}, 16},
      {"((a))", true, {"(a)"}, 5},
      {"(\xC2\xA0"
       "a\xE2\x80\x83)",
       true,
       {"a"},
       8},                                            // Unicode spaces are trimmed
      {"(\xE2\x82\xAC)", true, {"\xE2\x82\xAC"}, 5},  // multi-byte characters pass
      {"(a\xFF)", true, {"a\xEF\xBF\xBD"}, 4},        // an invalid byte becomes U+FFFD
      {"(a, (b)", false, {}, 0},
      {"(", false, {}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    std::vector<std::string> args;
    size_t consumed = 99;
    EXPECT_EQ(parseArgs(c.text, args, consumed), c.closed);
    if (!c.closed) continue;
    EXPECT_EQ(args, c.args);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(GetMacroMatchesTest, FullTextAndPositions) {
  auto ms = getMacroMatches("a $__timeFilter(x) b $__timeFilter", "timeFilter");
  ASSERT_TRUE(ms.ok());
  ASSERT_EQ(ms->size(), 2u);
  EXPECT_EQ((*ms)[0].full, "$__timeFilter(x)");
  EXPECT_EQ((*ms)[0].args, (std::vector<std::string>{"x"}));
  EXPECT_EQ((*ms)[0].begin, 2u);
  EXPECT_EQ((*ms)[1].full, "$__timeFilter");
  EXPECT_TRUE((*ms)[1].args.empty());
  EXPECT_EQ(getMacroMatches("$__x(", "x").error().Message(), kMacroBracketsMessage);
}

// Linear expansion: a 1 MB query with 10,000 uses of several macros. The
// bound only tells linear from quadratic work (rescanning the text per use
// is some 10 GB of scanning here): the expansion takes ~50 ms in an
// optimised build and under a second with sanitizers on a loaded machine.
TEST(InterpolateTest, LargeQueryExpandsQuickly) {
  std::string sql;
  const std::string uses[] = {"$__timeFilter(col_a) AND ", "$__interval_ms + ", "$__timeGroup(ts, hour), ",
                              "$__table.$__column "};
  for (int i = 0; i < 10'000; ++i) {
    sql += uses[i % 4];
    sql += std::string(100 - uses[i % 4].size() % 100, 'x');
    sql += ' ';
  }
  while (sql.size() < (1u << 20)) sql += "-- padding padding padding padding\n";
  auto start = std::chrono::steady_clock::now();
  auto [out, err] = Expand(sql);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err);
  EXPECT_EQ(out.find("$__"), std::string::npos);
  EXPECT_LT(took, 5s);
}

TEST(DefaultInterpolatorTest, UsesTheDriverMacros) {
  Macros driver;
  driver["one"] = [](const Query&, const std::vector<std::string>&) -> base::Result<std::string> {
    return std::string("1");
  };
  Interpolator interp = NewDefaultInterpolator(driver);
  Query q = BaseQuery();
  q.RawSQL = "select $__one, $__interval";
  auto [sql, err] = interp(base::Context::Background(), q, "{}");
  ASSERT_FALSE(err);
  EXPECT_EQ(sql, "select 1, 1m");
}

}  // namespace
}  // namespace sqlutil
