/*
 * Runs queries through the engine from request to frames: handleQuery for a single query,
 * queryData for a whole request with its fan-out, and QueryData for the outer call that may fail
 * as a whole. The SQL texts are commands to the TestDriver, such as "sleep 200", "fail text",
 * "flaky 2 text", "empty" or "panic", so a test picks the database's behaviour by its query.
 * Failures are checked for message, for the sentinel errors they wrap and for their source, plugin
 * or downstream. The later tests cover retries, time-outs, header forwarding, empty results and
 * where the row limit comes from.
 */
#include "sqlutil/query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "backend/model/context.h"
#include "base/errors_typed.h"
#include "base/worker_pool.h"
#include "config/config.h"
#include "sqlengine/datasource.h"
#include "sqlengine/sqlengine_internal.h"
#include "sqlutil/macros.h"
#include "status/status.h"
#include "test_driver.h"

namespace sqlengine {
namespace {

using testing::Build;
using testing::LogCapture;
using testing::Q;
using testing::SQLQuery;
using testing::TestDriver;
using Clock = std::chrono::steady_clock;

backend::QueryDataRequest Request(std::vector<backend::DataQuery> queries) {
  backend::QueryDataRequest req;
  req.Queries = std::move(queries);
  return req;
}

TEST(QueryDataTest, FiftyQueriesRunAtTheSameTime) {
  auto b = Build();
  std::vector<backend::DataQuery> qs;
  // Q7 sleeps longer than the rest, which gives a known lower bound: the call may not return
  // before its slowest query.
  for (int i = 0; i < 50; ++i) qs.push_back(SQLQuery("Q" + std::to_string(i), i == 7 ? "sleep 400" : "sleep 200"));
  auto start = Clock::now();
  auto [res, err] = b.ds->queryData(base::Context::Background(), Request(qs));
  auto took = Clock::now() - start;
  ASSERT_FALSE(err);
  ASSERT_EQ(res->Responses.size(), 50u);
  for (auto& [ref, r] : res->Responses) {
    SCOPED_TRACE(ref);
    EXPECT_FALSE(r.Error) << r.Error.Message();
    // The source is filled in even for a response without an error.
    EXPECT_EQ(r.ErrorSource, status::ErrorSource::Plugin());
  }
  // Close to the slowest query (400 ms), far from the sum (10 s).
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(QueryDataTest, QueriesShareABoundedPoolAndAThreadThatCannotStartFailsOnlyItsQuery) {
  struct Case {
    const char* name;
    int threads_that_start;  // before the starter fails as under a thread cap
    int failed;              // queries answered with the start error
  };
  // Twelve queries are sent; the caller's thread takes one and the pool gets eleven. With three
  // workers, or just one, those eleven wait their turn and succeed. With no worker at all nothing
  // would ever take them, so they must fail at once instead of hanging: 11 failures.
  const Case kCases[] = {
      {"budget reached: the rest wait for a worker", 100, 0},
      {"one worker, then the cap: all still run", 1, 0},
      {"no worker at all: every pooled query fails", 0, 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the pool because the starter keeps a reference to it.
    std::atomic<int> started{0};
    const int allowed = c.threads_that_start;
    auto pool = std::make_shared<base::WorkerPool>(base::WorkerPool::Options{
        .max_threads = 3, .start_thread = [&started, allowed](std::function<void()> body) -> base::Error {
          // Adding first claims a slot in one atomic step, so two starts at the same moment cannot
          // both take the last one. A refused start gives its slot back. With allowed at 1, the
          // first start sees 0 and runs; the next sees 1, is undone and reports EAGAIN.
          if (started.fetch_add(1) >= allowed) {
            started.fetch_sub(1);
            return base::NewSyscallError("pthread_create", base::Errno(EAGAIN));
          }
          // Detached because the starter hands back only an error and nobody would be left to join
          // the thread.
          std::thread(std::move(body)).detach();
          return base::Error();
        }});
    auto b = Build(nullptr, [&](SQLDatasource& ds) { ds.Workers = pool; });
    std::vector<backend::DataQuery> qs;
    for (int i = 0; i < 12; ++i) qs.push_back(SQLQuery("Q" + std::to_string(i), "sleep 5"));
    auto [res, err] = b.ds->queryData(base::Context::Background(), Request(qs));
    ASSERT_FALSE(err);
    ASSERT_EQ(res->Responses.size(), 12u);
    // The pool may not go beyond its max_threads of 3, even where the starter would allow 100.
    EXPECT_LE(started.load(), 3);
    int failed = 0;
    for (auto& [ref, r] : res->Responses) {
      SCOPED_TRACE(ref);
      if (!r.Error) {
        EXPECT_EQ(r.Frames.size(), 1u);
        continue;
      }
      ++failed;
      EXPECT_NE(ref, "Q0");  // the caller's own thread runs the first query
      EXPECT_EQ(
          r.Error.Message(),
          "start query task: no worker thread could be started: pthread_create: resource temporarily unavailable");
      // Callers can recognise the failure by its sentinel, without reading the text.
      EXPECT_TRUE(base::Is(r.Error, base::ErrNoWorkerThread()));
      EXPECT_EQ(r.ErrorSource, status::ErrorSource::Plugin());
      EXPECT_TRUE(r.Frames.empty());
    }
    EXPECT_EQ(failed, c.failed);
  }
}

TEST(QueryDataTest, AFaultInOneQueryLeavesTheOthersAlone) {
  LogCapture logs;
  auto b = Build();
  auto [res, err] =
      b.ds->queryData(base::Context::Background(),
                      Request({SQLQuery("A", "table", 1), SQLQuery("B", "panic", 1), SQLQuery("C", "select", 1)}));
  // A query that panics is an error of its own response, not of the request.
  ASSERT_FALSE(err);
  ASSERT_EQ(res->Responses.size(), 3u);
  EXPECT_FALSE(res->Responses.at("A").Error);
  EXPECT_FALSE(res->Responses.at("C").Error);
  auto& bad = res->Responses.at("B");
  EXPECT_EQ(bad.Error.Message(), "SQL datasource query execution panic: boom");
  EXPECT_TRUE(status::IsPluginError(bad.Error));
  EXPECT_EQ(bad.ErrorSource, status::ErrorSource::Plugin());
  EXPECT_TRUE(bad.Frames.empty());
  // The panic line itself; the joined errors of the request are logged too.
  std::vector<nlohmann::json> lines;
  for (const auto& l : logs.WithMessage("SQL datasource query execution panic: boom")) {
    // The joined error line contains the same text, so the "panic" key is what tells the two
    // apart.
    auto j = nlohmann::json::parse(l);
    if (j.contains("panic")) lines.push_back(j);
  }
  ASSERT_EQ(lines.size(), 1u);
  auto& j = lines[0];
  // Besides the panic value the line names the query it came from, so the faulty one can be found
  // among those running in parallel.
  EXPECT_EQ(j["@level"], "error");
  EXPECT_EQ(j["panic"], "boom");
  EXPECT_EQ(j["refID"], "B");
  EXPECT_EQ(j["maxDataPoints"], 100);
  EXPECT_EQ(j["interval"], "1s");
  EXPECT_TRUE(j.contains("queryType"));
  EXPECT_EQ(logs.Count("Panic stack trace"), 1);
}

TEST(QueryDataTest, EmptyRequestAndTheErrorsFlag) {
  auto b = Build();
  // A request without queries still yields a response object, which is why it can be dereferenced
  // without a check.
  auto [empty, err0] = b.ds->queryData(base::Context::Background(), Request({}));
  EXPECT_FALSE(err0);
  EXPECT_TRUE(empty->Responses.empty());

  // The flag decides whether the errors of single queries also become the error of the call. The
  // responses are complete either way, with the failures kept in their own entries.
  for (bool errors : {false, true}) {
    SCOPED_TRACE(errors);
    LogCapture logs;
    auto bb = Build([&](TestDriver& d) { d.settings.Errors = errors; });
    auto req = Request({SQLQuery("A", "fail one"), SQLQuery("B", "fail two"), SQLQuery("C", "table", 1)});
    auto [res, err] = bb.ds->queryData(base::Context::Background(), req);
    EXPECT_EQ(res->Responses.size(), 3u);
    const std::string one = "error querying the database: one", two = "error querying the database: two";
    // Two queries fail but one line is expected, since their errors are joined before logging. The
    // count has to be taken here: QueryData below runs the request again and logs again.
    EXPECT_EQ(logs.CountPrefix("error querying the database"), 1);
    if (!errors) {
      EXPECT_FALSE(err);
      auto via = bb.ds->QueryData(base::Context::Background(), req);
      EXPECT_TRUE(via.ok());
    } else {
      ASSERT_TRUE(err);
      // The queries run in parallel, so their errors may be joined in either order.
      EXPECT_TRUE(err.Message() == one + "\n" + two || err.Message() == two + "\n" + one) << err.Message();
      auto via = bb.ds->QueryData(base::Context::Background(), req);
      EXPECT_FALSE(via.ok());
    }
  }
}

TEST(QueryDataTest, HooksAreDetectedAndCalled) {
  // Keeps the first query and drops the rest, so that of A and B just A is run.
  auto b = Build([](TestDriver& d) { d.drop_queries_after = 1; });
  backend::CheckHealthRequest hreq;
  auto [res, err] =
      b.ds->queryData(base::Context::Background(), Request({SQLQuery("A", "table", 1), SQLQuery("B", "table", 1)}));
  // The request mutator dropped B before the fan-out.
  EXPECT_EQ(res->Responses.size(), 1u);
  EXPECT_EQ(b.driver->query_data_calls.load(), 1);
  // One query reached the query mutator, which confirms that B was gone before the queries were
  // started and not filtered out of the responses.
  EXPECT_EQ(b.driver->query_calls.load(), 1);
  EXPECT_EQ(b.driver->response_calls.load(), 1);
  (void)b.ds->CheckHealth(base::Context::Background(), hreq);
  EXPECT_EQ(b.driver->check_health_calls.load(), 1);

  // The query itself succeeds here; the error from the response mutator then becomes the error of
  // A's response.
  auto bad = Build([](TestDriver& d) { d.fail_response = true; });
  auto [res2, err2] = bad.ds->queryData(base::Context::Background(), Request({SQLQuery("A", "table", 1)}));
  auto& r = res2->Responses.at("A");
  EXPECT_EQ(r.Error.Message(), "response mutation failed");
  EXPECT_TRUE(status::IsPluginError(r.Error));

  // A driver without hooks works the same road.
  auto plain = SQLDatasource::NewDatasource(std::make_shared<testing::PlainDriver>());
  // The query below is sent to plain itself and not to the returned value, so this call has to
  // come first and leave plain ready for use.
  ASSERT_TRUE(plain->NewDatasource(base::Context::Background(), testing::TestSettings()).ok());
  auto [res3, err3] = plain->queryData(base::Context::Background(), Request({SQLQuery("A", "select", 1)}));
  EXPECT_FALSE(res3->Responses.at("A").Error);
}

// The failures of the pipeline, with their messages and sources.
TEST(HandleQueryTest, FailureTable) {
  struct Case {
    std::string name;
    backend::DataQuery query;
    std::string want_message;  // exact, or prefix when ending in '*'
    // True if the failure is put down to the user's input or the database, false if it is put down
    // to the plugin.
    bool downstream;
    int frames;  // expected number of frames
  };
  // Macros used wrongly in the query text count as downstream, while an error raised by the
  // driver's own macro counts as plugin. A database error is plugin by default, but "deadlock
  // detected" is downstream. Once the query's JSON has been read, a failure still comes with one
  // frame; malformed JSON gives none.
  const Case kCases[] = {
      {"malformed JSON", Q("A", "{\"rawSql\":"), "error unmarshaling query JSON to the Query Model*", true, 0},
      {"macro without brackets", SQLQuery("A", "select $__timeFilter"), "Could not apply macros: *", true, 1},
      {"unclosed macro argument list", SQLQuery("A", "select $__timeGroup(time"),
       "Could not apply macros: failed to parse macro arguments (missing close bracket?)", true, 1},
      {"driver macro", SQLQuery("A", "select $__driverFail()"), "Could not apply macros: driver macro failed", false,
       1},
      {"connection arguments while off", SQLQuery("A", "table", 1, R"(,"connectionArgs":{"db":"x"})"),
       "received connection arguments but the feature is not enabled", false, 1},
      {"database rejects", SQLQuery("A", "fail syntax error"), "error querying the database: syntax error", false, 1},
      {"retryable text", SQLQuery("A", "fail deadlock detected"), "error querying the database: deadlock detected",
       true, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = Build();
    auto [frames, err] = b.ds->handleQuery(base::Context::Background(), c.query, {});
    ASSERT_TRUE(err);
    if (c.want_message.back() == '*') {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(err.Message().rfind(c.want_message.substr(0, c.want_message.size() - 1), 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want_message);
    }
    EXPECT_EQ(status::IsDownstreamError(err), c.downstream) << err.Message();
    EXPECT_EQ(frames.size(), static_cast<size_t>(c.frames));
  }
}

TEST(HandleQueryTest, MacroFailureFrameCarriesThePartlyExpandedSQL) {
  auto b = Build();
  // The first macro expands and the second, lacking its brackets, fails, so the text is partly
  // expanded when the error arises.
  auto [frames, err] =
      b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "select $__interval, $__timeFilter"), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, sqlutil::ErrMacroArgumentCount()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->Name, "A");
  // The frame holds no data; it is there to carry the query name and the SQL.
  EXPECT_TRUE(frames[0]->Fields.empty());
  ASSERT_TRUE(frames[0]->Meta);
  // The text as the macro engine had expanded it when it failed.
  auto parsed = sqlutil::GetQuery(SQLQuery("A", "select $__interval, $__timeFilter"));
  ASSERT_TRUE(parsed.ok());
  // The expected text comes from running the macro engine on the same query, so the test does not
  // depend on how $__interval is written out.
  EXPECT_EQ(frames[0]->Meta->ExecutedQueryString, sqlutil::Interpolate(parsed.value()).first);
}

// An instance whose expansion hook was cleared still expands the driver's
// macros, not only the built-in ones.
TEST(HandleQueryTest, WithoutInterpolatorTheDriverMacrosStillApply) {
  auto b = Build(nullptr, [](SQLDatasource& ds) { ds.Interpolator = nullptr; });
  auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "select $__driverFail()"), {});
  ASSERT_TRUE(err);
  // This message comes from the driver's own macro, so the built-in ones alone could not have
  // produced it.
  EXPECT_EQ(err.Message(), "Could not apply macros: driver macro failed");
  ASSERT_EQ(frames.size(), 1u);
}

TEST(HandleQueryTest, QueryErrorMutatorChoosesTheSource) {
  // The same query is a plugin error in the failure table; here the driver's mutator marks it as
  // downstream.
  auto b = Build([](TestDriver& d) { d.query_error_downstream = true; });
  auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "fail syntax error"), {});
  EXPECT_EQ(err.Message(), "error querying the database: syntax error");
  // Changing the source must keep the wrapped sentinel reachable, or callers could no longer tell
  // a failed query from other errors.
  EXPECT_TRUE(base::Is(err, ErrQueryFailed()));
  EXPECT_TRUE(status::IsDownstreamError(err));
  EXPECT_GE(b.driver->query_error_calls.load(), 1);
}

TEST(HandleQueryTest, CancelledCallIsNotAQueryFailure) {
  auto b = Build();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels while the query is asleep, 50 ms into 5000, to cover a call stopped midway and not one
  // that was done before it began.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto [frames, err] = b.ds->handleQuery(ctx, SQLQuery("A", "sleep 5000"), {});
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  t.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  // A cancelled call differs from a time-out here: the time-out test expects this sentinel, a
  // cancellation must not carry it.
  EXPECT_FALSE(base::Is(err, ErrQueryFailed()));
  EXPECT_TRUE(status::IsDownstreamError(err));
}

TEST(HandleQueryTest, RetryOnWithPause) {
  LogCapture logs;
  auto b = Build([](TestDriver& d) {
    d.settings.Retries = 2;
    d.settings.RetryOn = {"deadlock"};
    d.settings.Pause = 1;
  });
  // Read after Build, so the connection opened for the instance itself is left out of the
  // difference.
  int before = b.driver->connects.load();
  auto start = Clock::now();
  // The driver fails this query twice and then answers. The first try fails, the first retry fails
  // and the second succeeds, which uses up exactly the two retries allowed.
  auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "flaky 2 deadlock", 1), {});
  auto took = Clock::now() - start;
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->Rows(), 3u);
  // Each retry opens a new connection, so two retries add two.
  EXPECT_EQ(b.driver->connects.load() - before, 2);
  // The number in the message counts the retries already made and so starts at 0.
  EXPECT_EQ(logs.Count("query failed: error querying the database: deadlock. Retrying 0 times"), 1);
  EXPECT_EQ(logs.Count("query failed: error querying the database: deadlock. Retrying 1 times"), 1);
  // Logged once, because just the first of the two retries failed.
  EXPECT_EQ(logs.Count("Retry failed: error querying the database: deadlock"), 1);
  EXPECT_GE(took, std::chrono::seconds(2));  // one pause before each retry
  // The replaced handles are closed; the cached one is the last opened and open.
  {
    // The default handle is cached under this key, and a retry must replace the entry. Otherwise
    // later queries would be given a handle that is already closed.
    auto [entry, ok] = b.ds->connector().cache().Load("abc-default");
    std::lock_guard lock(b.driver->mu);
    // The handle from the start plus one per retry, in the order in which they were opened.
    ASSERT_EQ(b.driver->dbs.size(), 3u);
    EXPECT_TRUE(b.driver->dbs[0]->closed());
    EXPECT_TRUE(b.driver->dbs[1]->closed());
    EXPECT_FALSE(b.driver->dbs[2]->closed());
    EXPECT_EQ(entry.DB(), std::static_pointer_cast<Connection>(b.driver->dbs[2]));
  }

  // Without retries the retryable failure comes back at once, downstream.
  auto none = Build([](TestDriver& d) { d.settings.RetryOn = {"deadlock"}; });
  int n0 = none.driver->connects.load();
  auto [f2, e2] = none.ds->handleQuery(base::Context::Background(), SQLQuery("A", "fail deadlock"), {});
  EXPECT_TRUE(status::IsDownstreamError(e2));
  // Without a retry there is no reconnect either, even though the text matches RetryOn.
  EXPECT_EQ(none.driver->connects.load(), n0);

  // A retry that answers no rows in time-series format is a success.
  auto empty = Build([](TestDriver& d) {
    d.settings.Retries = 1;
    d.settings.RetryOn = {"deadlock"};
  });
  // The first try fails with "deadlock", the retry answers no rows. Format 0 is the time-series
  // one, where an empty result still has to give one frame without rows.
  auto [f4, e4] = empty.ds->handleQuery(base::Context::Background(), SQLQuery("A", "flaky 1 deadlock|empty", 0), {});
  EXPECT_FALSE(e4) << e4.Message();
  ASSERT_EQ(f4.size(), 1u);
  EXPECT_EQ(f4[0]->Rows(), 0u);

  // A retry failure that matches no RetryOn text ends the retries.
  auto other = Build([](TestDriver& d) {
    d.settings.Retries = 3;
    d.settings.RetryOn = {"deadlock"};
  });
  auto [f3, e3] = other.ds->handleQuery(base::Context::Background(), SQLQuery("A", "fail deadlock"), {});
  EXPECT_EQ(e3.Message(), "error querying the database: deadlock");
}

TEST(HandleQueryTest, TimeOutWithAndWithoutRetries) {
  // Both runs must end in the same error; they may differ only in the number of log lines and
  // reconnects.
  for (int retries : {0, 1}) {
    SCOPED_TRACE(retries);
    LogCapture logs;
    auto b = Build([&](TestDriver& d) {
      // The query would sleep for 2000 ms, so the deadline always strikes first.
      d.settings.Timeout = std::chrono::milliseconds(100);
      d.settings.Retries = retries;
    });
    int before = b.driver->connects.load();
    auto start = Clock::now();
    auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "sleep 2000"), {});
    auto took = Clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
    // The error answers to both sentinels, so callers can ask either for a failed query or for the
    // deadline.
    EXPECT_TRUE(base::Is(err, ErrQueryFailed()));
    EXPECT_TRUE(status::IsDownstreamError(err));
    // The failure joins the query error and the deadline; it still reads as
    // a time-out.
    EXPECT_EQ(status::statusFromError(err), status::kStatusTimeout);
    // Even two attempts of 100 ms stay well below this limit, while waiting for the sleeping query
    // would go beyond it.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(logs.Count("connection timed out. retrying 0 times"), retries);
    // A timed-out attempt is repeated on a new connection, hence one more connect per retry and
    // none without.
    EXPECT_EQ(b.driver->connects.load() - before, retries);
  }
}

TEST(HandleQueryTest, HeadersReachTheArgumentSetterAndTheConnectionArguments) {
  backend::HTTPHeader headers{{"Authorization", {"Bearer t"}}, {"X-Custom", {"v"}}};
  // Both switches are needed: forwarding puts the headers into the connection arguments, and
  // without multiple connections a query with such arguments is refused, as the failure table
  // shows.
  auto b = Build([](TestDriver& d) { d.settings.ForwardHeaders = true; },
                 [](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  auto [frames, err] = b.ds->handleQuery(base::Context::Background(),
                                         SQLQuery("A", "table", 1, R"(,"connectionArgs":{"db":"x"})"), headers);
  ASSERT_FALSE(err) << err.Message();
  std::lock_guard lock(b.driver->mu);
  // The argument setter runs once for the query and is given the headers unchanged.
  ASSERT_EQ(b.driver->arg_headers.size(), 1u);
  EXPECT_EQ(b.driver->arg_headers[0], headers);
  // The setter's arguments reach the query.
  ASSERT_EQ(b.driver->args_seen.size(), 1u);
  EXPECT_EQ(b.driver->args_seen[0], std::vector<sql::Value>{sql::Value(std::string("Authorization"))});
  // The arguments sent with the query are kept and the headers added under a key of their own. The
  // last entry belongs to the connection opened for these arguments.
  EXPECT_EQ(b.driver->connect_args.back(),
            R"({"db":"x","korvane-http-headers":{"Authorization":["Bearer t"],"X-Custom":["v"]}})");

  // With forwarding off the arguments stay as sent.
  auto off = Build(nullptr, [](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  auto [f2, e2] = off.ds->handleQuery(base::Context::Background(),
                                      SQLQuery("A", "table", 1, R"(,"connectionArgs":{"db":"x"})"), headers);
  ASSERT_FALSE(e2);
  // This is the mutex of another driver, so it can be taken while the first lock is still held.
  std::lock_guard lock2(off.driver->mu);
  EXPECT_EQ(off.driver->connect_args.back(), R"({"db":"x"})");
}

TEST(HandleQueryTest, EmptyResultsPerFormat) {
  struct Case {
    int format;
    std::string vis;
    size_t fields;
  };
  // Table, logs and trace keep the two columns although there are no rows, so a viewer still sees
  // the shape of the result. Time series and multi answer a frame without fields and without a
  // preferred visualization.
  const Case kCases[] = {
      {sqlutil::FormatTable, "table", 2}, {sqlutil::FormatLogs, "logs", 2}, {sqlutil::FormatTrace, "trace", 2},
      {sqlutil::FormatTimeSeries, "", 0}, {sqlutil::FormatMulti, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    auto b = Build();
    auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "empty", c.format), {});
    ASSERT_FALSE(err) << err.Message();
    // No rows is not an error: the caller gets one named frame that still tells which SQL was run.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->Name, "A");
    EXPECT_EQ(frames[0]->Fields.size(), c.fields);
    EXPECT_EQ(frames[0]->Rows(), 0u);
    ASSERT_TRUE(frames[0]->Meta);
    EXPECT_EQ(frames[0]->Meta->ExecutedQueryString, "empty");
    EXPECT_EQ(frames[0]->Meta->PreferredVisualization, c.vis);
  }
}

class RowLimitTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process and would leak into later tests. TearDown also runs
  // when an assertion has ended the test early.
  void TearDown() override { unsetenv("KV_DATAPROXY_ROW_LIMIT"); }
};

TEST_F(RowLimitTest, Sources) {
  // The host offers 77, a number no other source uses, so 77 as a result shows that the host's
  // configuration was the one taken.
  auto host_sql = std::make_shared<config::KorvaneCfg>(
      config::ConfigMap{{std::string(config::kSQLRowLimit), "77"},
                        {std::string(config::kSQLMaxOpenConnsDefault), "1"},
                        {std::string(config::kSQLMaxIdleConnsDefault), "1"},
                        {std::string(config::kSQLMaxConnLifetimeSecondsDefault), "1"}});
  base::Context with_sql = config::WithKorvaneConfig(base::Context::Background(), host_sql);
  struct Case {
    std::string name;
    bool enable;
    int64_t driver_limit;
    const char* env;
    bool host;
    int64_t default_limit;  // 0: SetDefaultRowLimit not called
    int64_t want;
    // How often each source is expected to log a failure while the limit is being looked up.
    int env_errors, sql_errors;
    const char* env_message = nullptr;  // the environment error line, when checked
  };
  // The first source with a usable value wins: driver, environment, host configuration, default.
  // With the feature off the limit is -1. In "driver" the 9 beats 500 and 77. A bad or negative
  // variable is logged and passed over, giving 77, whereas an empty one counts as unset and logs
  // nothing. If the host has nothing either, that is logged too, and the default of 33 or else -1
  // is left.
  const Case kCases[] = {
      {"off", false, 0, "500", true, 0, -1, 0, 0},
      {"driver", true, 9, "500", true, 0, 9, 0, 0},
      {"environment", true, 0, "500", true, 0, 500, 0, 0},
      {"negative environment", true, 0, "-5", true, 0, 77, 1, 0},
      {"bad environment", true, 0, "abc", true, 0, 77, 1, 0,
       "failed setting row limit from environment variable: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"environment out of range", true, 0, "99999999999999999999", true, 0, 77, 1, 0,
       "failed setting row limit from environment variable: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      {"nothing from the host", true, 0, "abc", false, 0, -1, 1, 1},
      {"default", true, 0, "abc", false, 33, 33, 1, 1},
      {"empty environment", true, 0, "", false, 33, 33, 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // The last argument makes setenv overwrite the value of the previous case. It has to be set
    // before Build, so that the instance finds it when it is set up.
    setenv("KV_DATAPROXY_ROW_LIMIT", c.env, 1);
    auto b = Build([&](TestDriver& d) { d.settings.RowLimit = c.driver_limit; },
                   [&](SQLDatasource& ds) {
                     // The default goes in first and the flag last, so the case's own flag has the
                     // final word whatever SetDefaultRowLimit does to it.
                     if (c.default_limit) ds.SetDefaultRowLimit(c.default_limit);
                     ds.EnableRowLimit = c.enable;
                   },
                   c.host ? with_sql : base::Context::Background());
    EXPECT_EQ(b.ds->GetRowLimit(), c.want);
    EXPECT_EQ(logs.CountPrefix("failed setting row limit from environment variable: "), c.env_errors);
    EXPECT_EQ(logs.CountPrefix("failed setting row limit from sql config: "), c.sql_errors);
    if (c.env_message) {
      // Checks the full text for the cases that give one, so a syntax error and a value out of
      // range stay distinguishable in the log.
      EXPECT_EQ(logs.Count(c.env_message), 1);
    }
  }
}

TEST(RowLimitApplyTest, LimitTruncatesAndAddsANotice) {
  // A limit of 1 is below the two rows that "table" answers, so exactly one row has to be cut.
  auto b = Build(nullptr, [](SQLDatasource& ds) { ds.SetDefaultRowLimit(1); });
  ASSERT_EQ(b.ds->GetRowLimit(), 1);
  auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "table", 1), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(frames[0]->Rows(), 1u);
  ASSERT_TRUE(frames[0]->Meta);
  // The notice tells the reader that the frame is incomplete; without it, the single row would
  // look like the whole result.
  EXPECT_EQ(frames[0]->Meta->Notices.size(), 1u);
}

}  // namespace
}  // namespace sqlengine
