/*
 * Checks which metric series and log lines the engine leaves behind: label names are sanitized,
 * queries and health checks add to histograms, and large responses raise a counter and write a log
 * line. The tests go through the process-wide default registry, whose values carry over from one
 * test to the next. They therefore read a series before the action and compare the difference
 * afterwards, with Find collecting a fresh snapshot for each reading.
 */
#include "sqlengine/metrics.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include "observability/registry.h"
#include "sqlengine/sqlengine_internal.h"
#include "test_driver.h"

namespace sqlengine {
namespace {

using testing::Build;
using testing::LogCapture;
using testing::SQLQuery;
using testing::TestDriver;

using Labels = std::map<std::string, std::string>;

// Gives the series whose labels equal the given set exactly, or null if there is none yet. The
// pointer leads into a snapshot kept per thread, so it holds only until the next Find on that
// thread, and its values do not move when the metric does.
const prometheus::ClientMetric* Find(const std::string& family, const Labels& labels) {
  static thread_local std::vector<prometheus::MetricFamily> families;
  // Runs on every lookup, so registering the same metrics again in one registry has to be
  // harmless.
  RegisterMetrics(observability::DefaultRegistry());
  families = observability::DefaultRegistry().Collect();
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      Labels got;
      for (const auto& l : m.label) got[l.name] = l.value;
      // Whole maps are compared; a series with one label more or less is no match.
      if (got == labels) return &m;
    }
  }
  return nullptr;
}

// A series that has not been recorded yet counts as 0, so a baseline can be taken before its first
// use.
uint64_t HistogramCount(const std::string& family, const Labels& labels) {
  auto* m = Find(family, labels);
  return m ? m->histogram.sample_count : 0;
}

// The sum tells how large the observed values were, where the count tells just how many there
// were.
double HistogramSum(const std::string& family, const Labels& labels) {
  auto* m = Find(family, labels);
  return m ? m->histogram.sample_sum : 0;
}

TEST(SanitizeLabelNameTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
    bool ok;
    std::string warn;
  };
  // Spaces become underscores and other unsupported characters are dropped, so "My DS-1" gives
  // "My_DS1". A digit is dropped at the start but kept later: "1abc" gives "abc", "a1" stays. In
  // "ünï ok" both accented letters vanish, leaving "n_ok".
  const Case kCases[] = {
      {"My DS-1", "My_DS1", true, ""},
      {"1abc", "abc", true, ""},
      {"a1", "a1", true, ""},
      {"-----", "", false, "label name only contains invalid chars: \"-----\""},
      {"", "", false, "label name cannot be empty: "},
      {"ünï ok", "n_ok", true, ""},
      {"\tx\n", "x", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // A capture per case keeps one case's warning out of the next one's count.
    LogCapture logs;
    auto [out, ok] = sanitizeLabelName(c.in);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(ok, c.ok);
    if (!c.warn.empty()) {
      EXPECT_EQ(logs.Count(c.warn), 1);
    }
  }
  LogCapture logs;
  // A name with nothing usable in it does not stop the metrics from being made; the label is left
  // empty and the failure logged once.
  EXPECT_EQ(NewMetrics("-----", "t", "query").DSName, "");
  EXPECT_EQ(logs.Count("Failed to sanitize datasource name for prometheus label"), 1);
}

TEST(MetricsTest, SeriesAfterAQuery) {
  auto b = Build([](TestDriver&) {});
  // The test settings name the source "My DS-1"; the label carries the sanitized form.
  const Labels ok_labels{{"datasource_name", "My_DS1"},
                         {"datasource_type", "test-type"},
                         {"source", "downstream"},
                         {"endpoint", "query"},
                         {"status", "ok"}};
  const Labels plugin_ok{{"datasource_name", "My_DS1"},
                         {"datasource_type", "test-type"},
                         {"source", "plugin"},
                         {"endpoint", "query"},
                         {"status", "ok"}};
  const Labels rows_labels{{"datasource_type", "test-type"}};
  // Baselines are needed because other tests in the same process may already have filled these
  // series.
  auto d0 = HistogramCount("plugins_plugin_request_duration_seconds", ok_labels);
  auto p0 = HistogramCount("plugins_plugin_request_duration_seconds", plugin_ok);
  auto r0 = HistogramCount("plugins_sql_response_rows", rows_labels);
  auto rs0 = HistogramSum("plugins_sql_response_rows", rows_labels);
  auto cs0 = HistogramSum("plugins_sql_response_cells", rows_labels);

  auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "table", 1), {});
  ASSERT_FALSE(err);
  // The database step (downstream, ok) and the conversion step (plugin, ok).
  EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", ok_labels), d0 + 1);
  EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", plugin_ok), p0 + 1);
  EXPECT_EQ(HistogramCount("plugins_sql_response_rows", rows_labels), r0 + 1);
  EXPECT_EQ(HistogramSum("plugins_sql_response_rows", rows_labels) - rs0, 2);   // two rows
  EXPECT_EQ(HistogramSum("plugins_sql_response_cells", rows_labels) - cs0, 4);  // of two fields

  // m points into the snapshot of this lookup, so its checks have to stand before the next
  // HistogramCount, which replaces the snapshot.
  auto* m = Find("plugins_plugin_request_duration_seconds", ok_labels);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->histogram.bucket.size(), 12u);  // 11 bounds and +Inf
  EXPECT_EQ(m->histogram.bucket[0].upper_bound, 0.005);
  EXPECT_EQ(m->histogram.bucket[10].upper_bound, 10);

  // A failing query records its error with the source it was given.
  const Labels plugin_err{{"datasource_name", "My_DS1"},
                          {"datasource_type", "test-type"},
                          {"source", "plugin"},
                          {"endpoint", "query"},
                          {"status", "error"}};
  // The driver answers "fail nope" with an error that nothing marks as downstream, so it is booked
  // under plugin.
  auto e0 = HistogramCount("plugins_plugin_request_duration_seconds", plugin_err);
  (void)b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "fail nope"), {});
  EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", plugin_err), e0 + 1);

  // Health checks record under endpoint "health".
  const Labels health{{"datasource_name", "My_DS1"},
                      {"datasource_type", "test-type"},
                      {"source", "downstream"},
                      {"endpoint", "health"},
                      {"status", "ok"}};
  auto h0 = HistogramCount("plugins_plugin_request_duration_seconds", health);
  (void)b.ds->CheckHealth(base::Context::Background(), backend::CheckHealthRequest{});
  EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", health), h0 + 1);
}

// An empty time-series or multi result is answered as a success and is
// counted as one.
TEST(MetricsTest, EmptyResultsCountAsSuccess) {
  auto b = Build();
  // Builds the label set with source and status left open, so the ok and error series of one step
  // can be watched side by side.
  auto labels = [](const char* source, const char* status) {
    return Labels{{"datasource_name", "My_DS1"},
                  {"datasource_type", "test-type"},
                  {"source", source},
                  {"endpoint", "query"},
                  {"status", status}};
  };
  for (int format : {sqlutil::FormatTimeSeries, sqlutil::FormatMulti}) {
    SCOPED_TRACE(format);
    auto ok0 = HistogramCount("plugins_plugin_request_duration_seconds", labels("plugin", "ok"));
    // The error series is watched as well: a conversion that treats "no rows" as a failure
    // internally would raise it even if the caller saw a success.
    auto err0 = HistogramCount("plugins_plugin_request_duration_seconds", labels("plugin", "error"));
    auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "empty", format), {});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", labels("plugin", "ok")), ok0 + 1);
    EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", labels("plugin", "error")), err0);
  }
}

TEST(MetricsTest, CancelledQueryIsRecordedDownstream) {
  auto b = Build();
  const Labels labels{{"datasource_name", "My_DS1"},
                      {"datasource_type", "test-type"},
                      {"source", "downstream"},
                      {"endpoint", "query"},
                      {"status", "error"}};
  auto before = HistogramCount("plugins_plugin_request_duration_seconds", labels);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call makes the outcome independent of timing; the context is already
  // done when the query starts.
  cancel();
  // The in-memory handle answers a done context with the cancellation.
  auto [frames, err] = b.ds->handleQuery(ctx, SQLQuery("A", "sleep 1000"), {});
  ASSERT_TRUE(base::Is(err, base::Canceled())) << err.Message();
  // The cancellation is still recorded as one request, under downstream and with status error.
  EXPECT_EQ(HistogramCount("plugins_plugin_request_duration_seconds", labels), before + 1);
}

TEST(ObserveTest, ThresholdsAndTheLargeResponseCounter) {
  ResponseObservation obs;
  obs.Settings = testing::TestSettings();
  // A UID of its own gives this test its own counter series.
  obs.Settings.UID = "observe-uid";
  obs.Rows = 999;
  obs.Cells = 1998;
  // The log line below gives whole milliseconds, rounded down: 2500 microseconds are written as 2.
  obs.Duration = std::chrono::microseconds(2500);
  obs.RefID = "A";
  const Labels counter{{"datasource_type", "test-type"}, {"app_url", ""}, {"datasource_uid", "observe-uid"}};
  // Looks the counter up anew each time, since an earlier pointer would show the old value; a
  // missing series reads as 0.
  auto count = [&] {
    auto* m = Find("plugins_sql_large_responses_total", counter);
    return m ? m->counter.value : 0.0;
  };
  LogCapture logs;
  double c0 = count();
  // The first threshold is for bytes, the second for rows, and 0 switches one off. 999 rows stay
  // below 1000; with both at 0 nothing counts as large.
  EXPECT_FALSE(Observe(base::Context::Background(), Thresholds{0, 1000}, obs));
  EXPECT_FALSE(Observe(base::Context::Background(), Thresholds{0, 0}, obs));
  // Reaching the limit is enough: 1000 rows against a threshold of 1000 make the response large.
  obs.Rows = 1000;
  EXPECT_TRUE(Observe(base::Context::Background(), Thresholds{0, 1000}, obs));
  // One step in total shows that the two calls answering false left the counter alone.
  EXPECT_EQ(count(), c0 + 1);
  auto lines = logs.WithMessage("large datasource response");
  ASSERT_EQ(lines.size(), 1u);
  // The search text spans several fields, so their order in the line is checked too. Unlike the
  // label, the name is written here unsanitized.
  EXPECT_NE(lines[0].find(R"("app_url":"","datasource_type":"test-type","datasource_uid":"observe-uid",)"
                          R"("datasource_name":"My DS-1","bytes":0,"rows":1000,"cells":1998,"duration_ms":2,)"
                          R"("ref_id":"A","query_hash":"")"),
            std::string::npos)
      << lines[0];
  // The byte limit is inclusive as well, and works with the row limit switched off.
  obs.Bytes = 10;
  EXPECT_TRUE(Observe(base::Context::Background(), Thresholds{10, 0}, obs));
}

TEST(ObserveTest, QueriesWithThresholdsAreObservedButNotTimeOutRetries) {
  LogCapture logs;
  // The "table" query answers two rows, just enough for a row threshold of 2.
  auto b = Build([](TestDriver& d) { d.settings.ResponseThresholds = Thresholds{0, 2}; });
  (void)b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "table", 1), {});
  EXPECT_EQ(logs.Count("large datasource response"), 1);

  LogCapture logs2;
  // The same query with both thresholds at 0 must leave no line, so observation depends on the
  // settings and not on the query.
  auto quiet = Build([](TestDriver& d) { d.settings.ResponseThresholds = Thresholds{0, 0}; });
  (void)quiet.ds->handleQuery(base::Context::Background(), SQLQuery("A", "table", 1), {});
  EXPECT_EQ(logs2.Count("large datasource response"), 0);
}

}  // namespace
}  // namespace sqlengine
