/*
 * Pins down how a data request becomes a Query and how a Query is written back as JSON. DQ wraps a
 * JSON text in a request, and GetQuery merges the two: SQL, format, fill mode and connection
 * arguments come from the JSON, while ref id, interval, point limit and time range come from the
 * request. The larger tests are tables of rows, with a SCOPED_TRACE that identifies the failing
 * one. Error texts are compared word for word, so rewording a parser message breaks rows here too.
 */
#include "sqlutil/query.h"

#include <gtest/gtest.h>

#include "status/status.h"

namespace sqlutil {
namespace {

using namespace std::chrono_literals;

// A bare number counts as a format number if it fits 32 unsigned bits: 4294967295 fits and gets
// the range error, while 4294967296 does not and gets the text decoding error. Text is trimmed and
// lower-cased before it is matched, so " Tables " is reported as tables. Digits inside quotes work
// as well, but their range error lacks the "(max: 4)" part.
TEST(FormatQueryOptionTest, JSONForms) {
  struct Case {
    std::string_view json;
    int want;  // -1: fails
    std::string_view error;
  };
  const Case kCases[] = {
      {"0", FormatTimeSeries, ""},
      {"4", FormatMulti, ""},
      {"\"\"", FormatTimeSeries, ""},
      {"\" Table \"", FormatTable, ""},
      {"\"TIMESERIES\"", FormatTimeSeries, ""},
      {"\"traces\"", FormatTrace, ""},
      {"\"logs\"", FormatLogs, ""},
      {"\"3\"", FormatTrace, ""},
      {"\"\\tmulti\\n\"", FormatMulti, ""},
      {"null", FormatTimeSeries, ""},
      {"5", -1, "invalid format value: 5 (max: 4)"},
      {"4294967295", -1, "invalid format value: 4294967295 (max: 4)"},
      {"\"trace\"", -1, "invalid format value: trace"},
      {"\" Tables \"", -1, "invalid format value: tables"},
      {"\"5\"", -1, "invalid format value: 5"},
      // Neither an unsigned 32-bit number nor a text: the text decoding error.
      {"-1", -1, "json: cannot unmarshal number -1 into value of type string"},
      {"1.5", -1, "json: cannot unmarshal number 1.5 into value of type string"},
      {"4294967296", -1, "json: cannot unmarshal number 4294967296 into value of type string"},
      {"true", -1, "json: cannot unmarshal bool into value of type string"},
      {"{}", -1, "json: cannot unmarshal object into value of type string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.json));
    auto got = FormatQueryOptionFromJSON(c.json);
    // Formats are numbered from 0, so -1 is free to mark a row that must fail.
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The request values differ on purpose from those the JSON in the next test carries (ref id A
// against B, 30s against 5 ms, 1000 points against 1), so a value taken from the wrong side shows
// up. The time range spans 21600 seconds, six hours.
backend::DataQuery DQ(std::string json) {
  backend::DataQuery dq;
  dq.RefID = "A";
  dq.QueryType = "ignored";
  dq.MaxDataPoints = 1000;
  dq.Interval = 30s;
  dq.TimeRange.From = base::Time{1704067200, 0, 0};
  dq.TimeRange.To = base::Time{1704088800, 0, 0};
  dq.JSON = std::move(json);
  return dq;
}

// Keys match without regard to case (RAWSQL, Table, a lower-case mode), and a key with no field in
// Query, such as hide, is skipped without an error.
TEST(GetQueryTest, ReadsFieldsAndTakesRequestValuesFromTheDataQuery) {
  auto q = GetQuery(DQ(R"({"refId":"B","intervalMs":5,"maxDataPoints":1,"RAWSQL":"select 1","format":"table",
      "connectionArgs": { "db" : "x" } ,"fillMode":{"mode":2,"Value":1.5},"schema":"s","Table":"t","column":"c",
      "hide":true})"));
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->RawSQL, "select 1");
  EXPECT_EQ(q->Format, FormatTable);
  // Kept byte for byte, inner white space included.
  EXPECT_EQ(q->ConnectionArgs, R"({ "db" : "x" })");
  // FillMissing is optional, so its presence is asserted before the arrow operator reads through
  // it.
  ASSERT_TRUE(q->FillMissing.has_value());
  EXPECT_EQ(q->FillMissing->Mode, data::FillModeValue);
  EXPECT_EQ(q->FillMissing->Value, 1.5);
  EXPECT_EQ(q->Schema, "s");
  EXPECT_EQ(q->Table, "t");
  EXPECT_EQ(q->Column, "c");
  EXPECT_EQ(q->RefID, "A");
  EXPECT_EQ(q->Interval, 30s);
  EXPECT_EQ(q->MaxDataPoints, 1000);
  EXPECT_EQ(q->TimeRange.From, (base::Time{1704067200, 0, 0}));
  EXPECT_EQ(q->TimeRange.To, (base::Time{1704088800, 0, 0}));
}

TEST(GetQueryTest, KeyRules) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string raw_sql;
    std::string connection_args;
  };
  // The first long s row has one letter too many: its key folds to rawsqsl, which matches no
  // field, so the SQL stays empty. The second folds to rawsql and matches. In the invalid bytes
  // row, C3, FF and the cut-off sequence F0 9F 98 give five replacement characters, one per byte
  // and not one per sequence. One expected text is split before the letter A because the compiler
  // would otherwise read A as a further hex digit of the escape.
  const Case kCases[] = {
      {"missing keys give zero values", "{}", "", ""},
      {"later key wins", R"({"rawSql":"a","RawSql":"b"})", "b", ""},
      {"exact duplicate, later wins", R"({"rawSql":"a","rawSql":"b"})", "b", ""},
      {"null leaves the zero value", R"({"rawSql":null})", "", ""},
      {"null after a value keeps it", R"({"rawSql":"a","rawSql":null})", "a", ""},
      {"long s folds to s",
       "{\"rawSq\xC5\xBF"
       "l\":\"x\"}",
       "", ""},
      {"long s in a key", "{\"raw\xC5\xBFql\":\"x\"}", "x", ""},
      {"escaped key", R"({"raw\u0053ql":"x"})", "x", ""},
      {"connectionArgs null kept as text", R"({"connectionArgs":null})", "", "null"},
      {"connectionArgs array", R"({"connectionArgs":[1, 2]})", "", "[1, 2]"},
      {"unicode text", R"({"rawSql":"select 'ä' -- \u00e9"})", "select 'ä' -- é", ""},
      {"byte-order mark before the object", "\xEF\xBB\xBF{\"rawSql\":\"select 1\"}", "select 1", ""},
      // What the host's decoder reads as U+FFFD is read so here as well.
      {"lone high surrogate", R"({"rawSql":"select '\ud83d'"})", "select '\xEF\xBF\xBD'", ""},
      {"lone low surrogate", R"({"rawSql":"\ude00x"})", "\xEF\xBF\xBDx", ""},
      {"high surrogate before another escape", R"({"rawSql":"\ud800\u0041\ud800\ud800"})",
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD\xEF\xBF\xBD",
       ""},
      {"valid pair stays", R"({"rawSql":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", ""},
      {"escaped backslash before u", R"({"rawSql":"\\ud800"})", "\\ud800", ""},
      {"invalid bytes, one U+FFFD each", "{\"rawSql\":\"a\xC3\xFF\xF0\x9F\x98\"}",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
      {"a real U+FFFD stays one", "{\"rawSql\":\"\xEF\xBF\xBD\"}", "\xEF\xBF\xBD", ""},
      {"invalid bytes in a key", "{\"raw\xFFSql\":\"x\",\"rawSql\":\"y\"}", "y", ""},
      {"connection arguments repaired too", "{\"connectionArgs\":{\"k\":\"\xFF\"}}", "", "{\"k\":\"\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    auto q = GetQuery(DQ(c.json));
    ASSERT_TRUE(q.ok()) << q.error().Message();
    EXPECT_EQ(q->RawSQL, c.raw_sql);
    EXPECT_EQ(q->ConnectionArgs, c.connection_args);
    // No row has a format or fillMode key, so both must keep their defaults whatever happens to
    // the other keys.
    EXPECT_EQ(q->Format, FormatTimeSeries);
    EXPECT_FALSE(q->FillMissing.has_value());
  }
}

// A null document is accepted with white space around it, and the request values are still filled
// in.
TEST(GetQueryTest, NullDocumentReadsAsEmptyObject) {
  auto q = GetQuery(DQ(" null "));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->RawSQL, "");
  EXPECT_EQ(q->RefID, "A");
}

// A repeated fillMode does not start afresh: Mode goes from 2 to 1 while Value keeps the 3 of the
// first member.
TEST(GetQueryTest, FillModeForms) {
  auto q = GetQuery(DQ(R"({"fillMode":{"Mode":2,"Value":3},"fillMode":{"Mode":1}})"));
  ASSERT_TRUE(q.ok());
  // The second member decodes over the first.
  EXPECT_EQ(q->FillMissing, (data::FillMissing{data::FillModeNull, 3}));
  // Null clears the earlier fill mode, unlike a null rawSql, which leaves the earlier text in
  // place.
  q = GetQuery(DQ(R"({"fillMode":{"Mode":1},"fillMode":null})"));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->FillMissing.has_value());
}

TEST(GetQueryTest, FailuresWrapErrQueryJSONAndAreDownstream) {
  struct Case {
    std::string json;
    std::string cause;  // message after the ErrQueryJSON text and ": "; empty: only checked for presence
  };
  // The columns in the last two rows can be counted out. The first text is 39 characters long, so
  // the missing quote is reported at column 40, just past its end. In the second the closing quote
  // is column 40, the comma 41, the space 42 and the stray x 43.
  const Case kCases[] = {
      {R"({"format":5})", "invalid format value: 5 (max: 4)"},
      {R"({"format":"trace"})", "invalid format value: trace"},
      {R"({"rawSql":1})", "json: cannot unmarshal number into Query field rawSql of type string"},
      {R"({"table":{}})", "json: cannot unmarshal object into Query field table of type string"},
      {R"({"fillMode":3})", "json: cannot unmarshal number into Query field fillMode of type FillMissing"},
      {R"({"fillMode":{"Mode":1.5}})",
       "json: cannot unmarshal number 1.5 into FillMissing field Mode of type FillMode"},
      {R"({"fillMode":{"Value":"x"}})", "json: cannot unmarshal string into FillMissing field Value of type float64"},
      {R"({"fillMode":{"Mode":"1"}})", "json: cannot unmarshal string into FillMissing field Mode of type FillMode"},
      {R"({"fillMode":{"Mode":[1]}})", "json: cannot unmarshal array into FillMissing field Mode of type FillMode"},
      // Invalid bytes outside a string stay a syntax error.
      {"{\"rawSql\":\"a\"\xFF}", ""},
      {R"([1])", "json: cannot unmarshal array into value of type Query"},
      {R"("text")", "json: cannot unmarshal string into value of type Query"},
      {R"({"rawSql":"a")", ""},
      {"", ""},
      {"{} x", ""},
      // The decoder stops inside the connection arguments; its message quotes
      // none of them.
      {R"({"connectionArgs":{"password":"hunter22)",
       "parse error at line 1, column 40: syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"connectionArgs":{"password":"hunter22", x}})",
       "parse error at line 1, column 43: syntax error while parsing object key - invalid literal"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto q = GetQuery(DQ(c.json));
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(base::Is(q.error(), ErrQueryJSON()));
    EXPECT_TRUE(status::IsDownstreamError(q.error()));
    const std::string prefix = ErrQueryJSON().Message() + ": ";
    // This has to be an ASSERT: for a message shorter than the prefix, the substr call below would
    // throw std::out_of_range.
    ASSERT_EQ(q.error().Message().substr(0, prefix.size()), prefix);
    if (!c.cause.empty()) {
      EXPECT_EQ(q.error().Message().substr(prefix.size()), c.cause);
    }
  }
}

TEST(QueryTest, WithSQLAndJSONForm) {
  Query q;
  q.RawSQL = "select <1>";
  q.Format = FormatLogs;
  q.RefID = "A";
  q.Interval = 1s;
  q.MaxDataPoints = 5;
  q.ConnectionArgs = R"({"a":1})";
  q.Table = "t";
  Query w = WithSQL(q, "select 2");
  EXPECT_EQ(w.RawSQL, "select 2");
  EXPECT_EQ(w.RefID, "A");
  EXPECT_EQ(w.Table, "t");
  EXPECT_EQ(q.RawSQL, "select <1>");
  EXPECT_EQ(QueryToJSON(q), R"({"rawSql":"select \u003c1\u003e","format":2,"connectionArgs":{"a":1},"table":"t"})");
  q.FillMissing = data::FillMissing{data::FillModeValue, 1.5};
  q.ConnectionArgs.clear();
  EXPECT_EQ(
      QueryToJSON(q),
      R"({"rawSql":"select \u003c1\u003e","format":2,"connectionArgs":null,"fillMode":{"Mode":2,"Value":1.5},"table":"t"})");
  // What is written reads back to the same query (less the request values).
  auto back = ParseQueryJSON(QueryToJSON(q));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->RawSQL, q.RawSQL);
  EXPECT_EQ(back->Format, q.Format);
  EXPECT_EQ(back->FillMissing, q.FillMissing);
  // ConnectionArgs is not compared: the empty text went out as null, and the KeyRules table shows
  // null being kept as the text "null".
  EXPECT_EQ(back->Table, "t");
}

// The result is a whole count of the largest unit that fits, rounded down: 90s gives 1m and 3h59m
// gives 3h. Anything below a millisecond, negative values included, becomes 1ms. A year is 365
// days, so 364 days stay 364d and 1095 days give 3y; the largest nanosecond count is about 106751
// days, hence 292y.
TEST(FormatIntervalTest, Table) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  const Case kCases[] = {
      {0ns, "1ms"},        {-5s, "1ms"},      {999'999ns, "1ms"}, {1ms, "1ms"},       {999'900us, "999ms"},
      {1500ms, "1s"},      {59s, "59s"},      {90s, "1m"},        {3h + 59min, "3h"}, {36h, "1d"},
      {24h * 364, "364d"}, {24h * 365, "1y"}, {24h * 400, "1y"},  {24h * 1095, "3y"}, {nanoseconds::max(), "292y"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.d.count()));
    EXPECT_EQ(FormatInterval(c.d), c.want);
  }
}

}  // namespace
}  // namespace sqlutil
