/*
 * Tests the steps that turn SQL rows into data frames, and the row validation, header and JSON
 * helpers next to them, by calling the functions directly without a datasource. In-memory result
 * sets go through sql::NewMemoryRows into getFrames, and the query's format picks the resulting
 * layout. Failures are compared by exact message text, so rewording an error breaks these tests.
 * LogCapture diverts the default logger only while it lives, so it is created ahead of the calls
 * whose log lines are counted.
 */
#include <gtest/gtest.h>

#include "data/vector.h"
#include "sql/memory.h"
#include "sqlengine/datasource.h"
#include "sqlengine/sqlengine_internal.h"
#include "test_driver.h"

namespace sqlengine::internal {
namespace {

using sqlengine::testing::Col;
using sqlengine::testing::LogCapture;

// The ref ID and SQL text set here come back in the assertions as the frame's Name and its
// Meta->ExecutedQueryString.
sqlutil::Query QueryOf(sqlutil::FormatQueryOption format) {
  sqlutil::Query q;
  q.RefID = "A";
  q.RawSQL = "select it";
  q.Format = format;
  return q;
}

// Long layout in ascending time order, with three rows over two distinct times. Pivoted to wide,
// it gives two rows, and the second has no source value for b.
sql::MemoryResult Gappy() {
  // Two series with a gap for b at t1.
  sql::MemoryResult r;
  r.sets.push_back({{Col("time", "TIMESTAMPTZ", sql::ScanType::kTime), Col("metric", "TEXT", sql::ScanType::kString),
                     Col("value", "FLOAT8", sql::ScanType::kFloat64)},
                    {{base::Time{100, 0, 0}, std::string("a"), 1.0},
                     {base::Time{100, 0, 0}, std::string("b"), 2.0},
                     {base::Time{200, 0, 0}, std::string("a"), 3.0}}});
  return r;
}

TEST(GetFramesTest, LongTimeSeriesBecomesWideWithTheFillMode) {
  auto rows = sql::NewMemoryRows(Gappy());
  // 9 does not occur in the data, so a filled cell can't be mistaken for a real one.
  data::FillMissing fill{data::FillModeValue, 9};
  auto frames = getFrames(rows.get(), -1, 0, {}, fill, QueryOf(sqlutil::FormatTimeSeries));
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  ASSERT_EQ(frames.value().size(), 1u);
  const auto& f = *frames.value()[0];
  // One value field per distinct metric is added to the time field. The expected rows are (100, 1,
  // 2) and (200, 3, 9).
  EXPECT_EQ(f.Fields.size(), 3u);  // time, a, b
  EXPECT_EQ(f.Rows(), 2u);
  // b at t=200 is filled with 9.
  auto v = f.Fields[2]->NullableFloatAt(1);
  // Two layers are checked before the dereference: the result says whether the cell could be read
  // as a float, the optional whether it is non-null.
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v.value().has_value());
  EXPECT_EQ(*v.value(), 9.0);
}

// The time series format does not require a time column: the call succeeds, and the name and
// metadata are still set.
TEST(GetFramesTest, FrameWithoutTimeIsReturnedAsItIs) {
  sql::MemoryResult r;
  r.sets.push_back({{Col("n", "INT4", sql::ScanType::kInt32)}, {{int32_t{1}}}});
  auto rows = sql::NewMemoryRows(r);
  auto frames = getFrames(rows.get(), -1, 0, {}, std::nullopt, QueryOf(sqlutil::FormatTimeSeries));
  ASSERT_TRUE(frames.ok());
  EXPECT_EQ(frames.value()[0]->Meta->PreferredVisualization, "graph");
  EXPECT_EQ(frames.value()[0]->Meta->ExecutedQueryString, "select it");
  EXPECT_EQ(frames.value()[0]->Name, "A");
}

TEST(GetFramesTest, MultiFormat) {
  auto rows = sql::NewMemoryRows(Gappy());
  auto frames = getFrames(rows.get(), -1, 0, {}, std::nullopt, QueryOf(sqlutil::FormatMulti));
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  EXPECT_EQ(frames.value().size(), 2u);  // one frame per series
  // Every series frame carries the metadata of the other formats besides its
  // own type.
  for (const auto& f : frames.value()) {
    ASSERT_TRUE(f->Meta);
    EXPECT_EQ(f->Meta->ExecutedQueryString, "select it");
    EXPECT_EQ(f->Meta->PreferredVisualization, "graph");
    EXPECT_EQ(f->Meta->Type, data::FrameTypeTimeSeriesMulti);
  }

  // Row 1, column 0 is the time of the b row. A single null time fails the whole conversion
  // instead of dropping that row.
  sql::MemoryResult nulls = Gappy();
  nulls.sets[0].rows[1][0] = std::monostate{};
  auto rows2 = sql::NewMemoryRows(nulls);
  auto bad = getFrames(rows2.get(), -1, 0, {}, std::nullopt, QueryOf(sqlutil::FormatMulti));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "can not convert to wide series, input has null time values");
}

// The three ways to fail are a null pointer, an error returned by Columns and an exception thrown
// by it. Each must end up as an error with the same message prefix.
TEST(ValidateRowsTest, AbsentFailingAndFaultingRows) {
  LogCapture logs;
  EXPECT_EQ(validateRows(nullptr).Message(), "SQL rows validation failed: rows is nil");
  // The message varies with the cause, so callers identify the failure with base::Is against the
  // sentinel.
  EXPECT_TRUE(base::Is(validateRows(nullptr), ErrRowsValidation()));

  sql::MemoryResult r;
  r.columns_error = base::New("no columns");
  auto rows = sql::NewMemoryRows(r);
  auto err = validateRows(rows.get());
  EXPECT_EQ(err.Message(), "SQL rows validation failed: no columns");
  EXPECT_TRUE(base::Is(err, ErrRowsValidation()));

  // Only Columns throws; the other overrides are inert. The exception has to be turned into an
  // error inside validateRows, otherwise it would escape into the test.
  struct FaultingRows : sql::Rows {
    base::Result<std::vector<std::string>> Columns() override { throw base::Fault("columns exploded"); }
    base::Result<std::vector<sql::ColumnType>> ColumnTypes() override { return base::New("x"); }
    bool Next() override { return false; }
    base::Error Scan(std::span<sql::ScanValue>) override { return {}; }
    bool NextResultSet() override { return false; }
    base::Error Err() override { return {}; }
    base::Error Close() override { return {}; }
  } faulting;
  EXPECT_EQ(validateRows(&faulting).Message(), "SQL rows validation failed: panic accessing columns: columns exploded");
  // Counted before the same rows go through getFrames, because the capture accumulates lines over
  // the whole test.
  EXPECT_EQ(logs.Count("accessColumns panic stack trace"), 1);

  auto via = getFrames(&faulting, -1, 0, {}, std::nullopt, QueryOf(sqlutil::FormatTable));
  EXPECT_FALSE(via.ok());
  EXPECT_EQ(logs.Count("Invalid SQL rows"), 1);
}

TEST(FixFrameForLongToMultiTest, Cases) {
  EXPECT_EQ(fixFrameForLongToMulti(nullptr).Message(), "can not convert to wide series, input is nil");
  data::Frame no_time;
  no_time.Fields.push_back(data::NewField("v", std::nullopt, std::vector<double>{1}));
  EXPECT_EQ(fixFrameForLongToMulti(&no_time).Message(),
            "can not convert to wide series, input is missing a time field");

  data::Frame f;
  f.Fields.push_back(data::NewField("v", std::nullopt, std::vector<double>{1, 2}));
  // The time field is deliberately second, nullable and labelled. The fix must make it
  // non-nullable in place while keeping its position, name, labels and values.
  f.Fields.push_back(data::NewField("t", data::Labels{{"k", "v"}},
                                    std::vector<std::optional<base::Time>>{base::Time{1, 0, 0}, base::Time{2, 0, 0}}));
  // A base::Error converts to true when it holds an error, so false means success here.
  ASSERT_FALSE(fixFrameForLongToMulti(&f));
  EXPECT_EQ(f.Fields[1]->Type(), data::FieldTypeTime);
  EXPECT_EQ(f.Fields[1]->Name, "t");
  EXPECT_TRUE(f.Fields[1]->Labels.has_value());
  EXPECT_EQ(f.Fields[1]->Typed<data::FieldTypeTime>().Get(1).sec, 2);
  ASSERT_TRUE(f.Meta);
  EXPECT_EQ(f.Meta->Type, "timeseries-long");
  EXPECT_EQ(f.Meta->TypeVersion, (data::FrameTypeVersion{0, 1}));
}

TEST(ApplyHeadersTest, Cases) {
  backend::HTTPHeader headers{{"X-Custom", {"v"}}};
  struct Case {
    std::string name;
    std::string args;
    backend::HTTPHeader headers;
    std::string want;
    int warns;
  };
  // Simple objects keep their text and get the key appended. If the key exists, the object is
  // rewritten: z, headers, a comes out as a, headers, z, the old header value is replaced and "<"
  // is escaped. Empty and null arguments count as an empty object, while arrays and invalid JSON
  // stay unchanged and log one warning.
  const Case kCases[] = {
      {"fast insertion", R"({"db":"x"})", headers, R"({"db":"x","korvane-http-headers":{"X-Custom":["v"]}})", 0},
      {"empty arguments", "", headers, R"({"korvane-http-headers":{"X-Custom":["v"]}})", 0},
      {"blank object", "  { }  ", headers, R"({"korvane-http-headers":{"X-Custom":["v"]}})", 0},
      {"key present: slow and sorted", R"({"z":1,"korvane-http-headers":{"old":["1"]},"a":"<b>"})", headers,
       R"({"a":"\u003cb\u003e","korvane-http-headers":{"X-Custom":["v"]},"z":1})", 0},
      {"null", "null", headers, R"({"korvane-http-headers":{"X-Custom":["v"]}})", 0},
      {"array is left alone", "[1,2]", headers, "[1,2]", 1},
      {"not JSON", R"({"password":"hunter2")", headers, R"({"password":"hunter2")", 1},
      {"html-safe values and sorted names", "{}", backend::HTTPHeader{{"B", {"<&>"}}, {"A", {"\u2028"}}},
       R"({"korvane-http-headers":{"A":["\u2028"],"B":["\u003c\u0026\u003e"]}})", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps a warning from one case out of the next case's count.
    LogCapture logs;
    sqlutil::Query q;
    q.ConnectionArgs = c.args;
    applyHeaders(q, c.headers);
    EXPECT_EQ(q.ConnectionArgs, c.want);
    EXPECT_EQ(logs.CountPrefix("Failed to apply headers: "), c.warns);
    // The warn line never quotes the arguments, which may hold credentials.
    for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

TEST(InjectJSONKeyTest, OnlyForPlainObjectsWithoutTheKey) {
  // Whitespace around the object is dropped. The "-" fallback makes a refused injection show up as
  // a mismatch.
  EXPECT_EQ(injectJSONKey(R"( {"a":1} )", "k", "2").value_or("-"), R"({"a":1,"k":2})");
  EXPECT_EQ(injectJSONKey("", "k", "2").value_or("-"), R"({"k":2})");
  EXPECT_FALSE(injectJSONKey(R"({"note":"k"})", "k", "2"));  // a plain substring test
  EXPECT_FALSE(injectJSONKey("[]", "k", "2"));
  // An opening brace without its closing one is refused, so nothing is spliced into truncated
  // text.
  EXPECT_FALSE(injectJSONKey("{", "k", "2"));
}

}  // namespace
}  // namespace sqlengine::internal
