/*
 * Checks the driver alone, for its settings, hooks, error classification and macros, and then
 * under sqlengine::SQLDatasource against a private server with 20 connection slots. The server is
 * started once for the whole fixture, and each fixture test builds its own data sources on it and
 * disposes of them at the end. The pool tests send many queries in one request, so that the
 * queries compete for a few connections. Without a cluster the fixture tests skip, while the plain
 * ones still run.
 */
#include "postgres/engine/engine_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors_typed.h"
#include "config/config.h"
#include "observability/metrics_text.h"
#include "postgres/engine/completion.h"
#include "postgres/pg_test_util.h"
#include "postgres/pool.h"
#include "sqlengine/datasource.h"
#include "sqlutil/macros.h"
#include "status/status.h"

namespace postgres {
namespace {

TEST(EngineDriverTest, NoTuningOrConvertersAndOnlyTheErrorHook) {
  EngineDriver driver;
  // The driver is held through its base type so that each cast below asks at run time whether the
  // object also implements that optional interface. A null result means the hook is absent.
  sqlengine::Driver* d = &driver;
  backend::DataSourceInstanceSettings s;
  sqlengine::DriverSettings ds = d->Settings(base::Context::Background(), s);
  EXPECT_FALSE(ds.FillMode.has_value());
  EXPECT_TRUE(ds.RetryOn.empty());
  EXPECT_EQ(ds.Timeout.count(), 0);
  EXPECT_EQ(ds.Retries, 0);
  EXPECT_EQ(ds.Pause, 0);
  EXPECT_FALSE(ds.ForwardHeaders);
  EXPECT_FALSE(ds.Errors);
  EXPECT_EQ(ds.RowLimit, 0);
  EXPECT_EQ(ds.RowCapacityHint, 0);
  EXPECT_TRUE(d->Converters().empty());
  EXPECT_EQ(dynamic_cast<sqlengine::QueryDataMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::QueryMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::ResponseMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::QueryArgSetter*>(d), nullptr);
  EXPECT_NE(dynamic_cast<sqlengine::QueryErrorMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::CheckHealthMutator*>(d), nullptr);
}

TEST(EngineDriverTest, ConnectOpensWithoutConnecting) {
  EngineDriver driver;
  backend::DataSourceInstanceSettings s;
  s.URL = "127.0.0.1:1";
  s.JSONData = "{}";
  auto db = driver.Connect(base::Context::Background(), s, "");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // An Error is true when it holds a failure, so this expects the ping to fail after Connect has
  // succeeded.
  EXPECT_TRUE((*db)->Ping());
}

// A private server with few connection slots and three databases, and data
// source instances built on it the way the host builds them.
class PoolLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new testing::ThrowawayCluster(testing::ClusterOptions{"max_connections = 20\n", "", "", "", ""});
    if (!cluster_->ok()) return;
    auto pool = testing::OpenPool(cluster_->address());
    for (const char* db : {"ds1", "ds2", "ds3"}) {
      // PostgreSQL refuses CREATE DATABASE inside a transaction block, which several statements
      // sent together would form, so each database gets its own query. A failure is not reported
      // here; it shows when a test connects to the missing database.
      auto rows = pool->Query(base::Context::Background(), std::string("CREATE DATABASE ") + db);
      if (rows.ok()) (void)(*rows)->Close();
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_->ok()) GTEST_SKIP() << "no throwaway cluster (KV_TEST_PG_SCRIPT)";
  }

  static base::Context HostContext(config::ConfigMap host) {
    return config::WithKorvaneConfig(base::Context::Background(), config::NewKorvaneCfg(std::move(host)));
  }

  // The extra JSON is spliced in right after the database member, so it must start with a comma:
  // ,"maxOpenConns":5 gives {"database":"ds1","maxOpenConns":5}.
  static std::shared_ptr<sqlengine::SQLDatasource> Instance(const base::Context& ctx, const std::string& database,
                                                            const std::string& extra_json = "") {
    const testing::ServerAddress& a = cluster_->address();
    backend::DataSourceInstanceSettings s;
    s.UID = "uid-" + database;
    s.Name = "pool " + database;
    s.Type = "postgres";
    s.URL = a.host + ":" + a.port;
    s.User = a.user;
    s.DecryptedSecureJSONData["password"] = a.password;
    s.JSONData = R"({"database":")" + database + "\"" + extra_json + "}";
    // Two calls share one name: the static one wraps the driver, and the member one creates the
    // instance from the settings under the host's context.
    auto ds = sqlengine::SQLDatasource::NewDatasource(std::make_shared<EngineDriver>());
    auto inst = ds->NewDatasource(ctx, s);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // the caller still receives the data source.
    EXPECT_TRUE(inst.ok());
    return ds;
  }

  // `n` copies of `sql` in one request.
  static backend::QueryDataRequest Request(int n, const std::string& sql) {
    backend::QueryDataRequest req;
    for (int i = 0; i < n; ++i) {
      backend::DataQuery q;
      // The IDs must differ because responses are keyed by them; the deadline test looks up "Q0"
      // directly.
      q.RefID = "Q" + std::to_string(i);
      // Dumping the SQL as a JSON string adds the quotes and escapes, so the text may hold any
      // quotes of its own.
      q.JSON = R"({"format":1,"rawSql":)" + nlohmann::json(sql).dump() + "}";
      req.Queries.push_back(std::move(q));
    }
    return req;
  }

  // The count includes the session that runs it, so it is at least 1. The 10 ms sleep keeps
  // sessions busy long enough for queries to overlap, without which the pool might never reach its
  // limit.
  static std::string CountSessions(const std::string& database) {
    return "SELECT count(*) AS n, pg_sleep(0.01) FROM pg_stat_activity WHERE datname = '" + database + "'";
  }

  static testing::ThrowawayCluster* cluster_;
};
testing::ThrowawayCluster* PoolLimitsTest::cluster_ = nullptr;

TEST_F(PoolLimitsTest, MaxOpenConnsBoundsTheSessionsOfADataSource) {
  auto ds = Instance(base::Context::Background(), "ds1", R"(,"maxOpenConns":5)");
  auto res = ds->QueryData(base::Context::Background(), Request(200, CountSessions("ds1")));
  ASSERT_TRUE(res.ok());
  ASSERT_EQ((*res)->Responses.size(), 200u);
  double most = 0;
  for (const auto& [ref, r] : (*res)->Responses) {
    ASSERT_FALSE(r.Error) << ref << ": " << r.Error.Message();
    ASSERT_EQ(r.Frames.size(), 1u);
    // Column 0 of row 0 is the count. The highest one seen by the 200 queries stands for the peak
    // number of sessions.
    most = std::max(most, *r.Frames[0]->FloatAt(0, 0));
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 5);

  // The figures are reported under the data source's labels.
  std::string text = observability::GatherMetricsText();
  EXPECT_NE(text.find("plugins_sql_pool_max_open_connections{datasource_name=\"pool_ds1\",datasource_type=\"postgres\","
                      "datasource_uid=\"uid-ds1\"} 5"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("plugins_sql_pool_wait_count_total{datasource_name=\"pool_ds1\""), std::string::npos);
  ds->Dispose();
}

// Three data sources on a server with 20 slots, each held to the host's
// default of 5, never run out of slots.
TEST_F(PoolLimitsTest, HostDefaultKeepsSeveralDataSourcesWithinTheServer) {
  // Three pools of 5 need at most 15 of the 20 slots. Keeping as many idle connections as open
  // ones avoids closing and reopening sessions between queries, and a lifetime of 0 sets no age
  // limit.
  base::Context ctx = HostContext({{"KV_SQL_MAX_OPEN_CONNS_DEFAULT", "5"},
                                   {"KV_SQL_MAX_IDLE_CONNS_DEFAULT", "5"},
                                   {"KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "0"}});
  std::vector<std::shared_ptr<sqlengine::SQLDatasource>> sources;
  for (const char* db : {"ds1", "ds2", "ds3"}) sources.push_back(Instance(ctx, db));
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (auto& ds : sources) {
    // The data source is captured by value, so each thread holds its own reference. The context
    // and the counter are captured by reference, which is sound because the threads are joined
    // before either goes out of scope.
    callers.emplace_back([&, ds] {
      auto res = ds->QueryData(ctx, Request(40, "SELECT pg_sleep(0.01)"));
      if (!res.ok()) {
        ++failures;
        return;
      }
      for (const auto& [ref, r] : (*res)->Responses) {
        if (r.Error) {
          ADD_FAILURE() << ref << ": " << r.Error.Message();
          ++failures;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& ds : sources) ds->Dispose();
}

// A query that waits for a connection longer than the call may last answers
// with the deadline, not with a server error.
TEST_F(PoolLimitsTest, AWaitPastTheDeadlineAnswersDeadlineExceeded) {
  auto ds = Instance(base::Context::Background(), "ds2", R"(,"maxOpenConns":1)");
  // The session is opened first, outside the deadline: logging in to a busy
  // server may take longer than the first query may.
  auto warm = ds->QueryData(base::Context::Background(), Request(1, "SELECT 1"));
  ASSERT_TRUE(warm.ok());
  ASSERT_FALSE((*warm)->Responses.at("Q0").Error);
  // Four sleeps of 0.3 s on one connection need 1.2 s. At best three end within the 1 s limit, at
  // 0.3, 0.6 and 0.9 s, and the fourth would end too late.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1000));
  auto res = ds->QueryData(ctx, Request(4, "SELECT pg_sleep(0.3)"));
  cancel();
  ASSERT_TRUE(res.ok());
  int ok = 0, deadline = 0;
  for (const auto& [ref, r] : (*res)->Responses) {
    if (!r.Error) {
      ++ok;
      continue;
    }
    EXPECT_TRUE(base::Is(r.Error, base::DeadlineExceeded())) << ref << ": " << r.Error.Message();
    ++deadline;
  }
  // The queries run one after another on the one connection: the first fit
  // into the deadline, the last cannot.
  EXPECT_GE(ok, 1);
  EXPECT_GE(deadline, 1);
  ds->Dispose();
}

TEST(EngineDriverTest, QueryErrorsOfTheDatabaseAreDownstream) {
  EngineDriver driver;
  auto server = base::Error(std::make_shared<ServerError>("ERROR", "42P01", "relation \"x\" does not exist", "", ""));
  struct Case {
    const char* name;
    base::Error err;
    bool downstream;
  };
  // Several causes are wrapped by Errorf, so the classification has to look through the wrapping
  // and not just at the outermost error.
  const Case kCases[] = {
      {"server error", base::Errorf("error querying the database: {}", server), true},
      {"lost connection", base::Error(std::make_shared<ConnError>(base::New("server closed the connection"))), true},
      {"refused", base::DialError("tcp", "127.0.0.1:1", ECONNREFUSED), true},
      {"deadline", base::Errorf("error querying the database: {}", base::DeadlineExceeded()), true},
      {"NUL byte", base::Errorf("the SQL text holds a NUL byte at offset 3: {}", ErrNULInQuery()), true},
      {"own failure", base::New("cannot decode int4 value \"x\""), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error got = driver.MutateQueryError(c.err);
    EXPECT_EQ(got.Message(), c.err.Message());
    // The cast looks only at the outermost node, so the hook must wrap even the plugin's own
    // failures, and must do so without changing the message.
    const auto* ews = dynamic_cast<const status::ErrorWithSource*>(got.node());
    ASSERT_NE(ews, nullptr);
    EXPECT_EQ(ews->Source().String(), c.downstream ? "downstream" : "plugin");
  }
}

TEST(EngineDriverTest, TimeGroupInPostgreSQLSyntax) {
  EngineDriver driver;
  sqlutil::Query q;
  struct Case {
    std::string sql;
    std::string want;
  };
  // The parts run from the requested unit up to the year: hour gives four, year gives one. Units
  // match by exact case, and an unknown one such as "Hour" or "1h" expands to nothing without an
  // error.
  const Case kCases[] = {
      {"$__timeGroup(ts, hour)",
       "date_part('hour', ts),date_part('day', ts),date_part('month', ts),date_part('year', ts)"},
      {"$__timeGroup(ts, year)", "date_part('year', ts)"},
      {"$__timeGroup(ts, Hour)", ""},
      {"$__timeGroup(ts, 1h)", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    q.RawSQL = c.sql;
    auto [sql, err] = sqlutil::Interpolate(q, driver.Macros());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(sql, c.want);
  }
  // Arguments are split at each comma, even inside quotes, so this call has three: ts, 'a and b'.
  q.RawSQL = "$__timeGroup(ts, 'a,b')";
  auto [sql, err] = sqlutil::Interpolate(q, driver.Macros());
  EXPECT_TRUE(base::Is(err, sqlutil::ErrMacroArgumentCount()));
  EXPECT_EQ(err.Message(), "unexpected number of arguments: expected 2 arguments, received 3");
  // The other macros stay the built-in ones.
  q.RawSQL = "$__timeFilter(t)";
  EXPECT_FALSE(sqlutil::Interpolate(q, driver.Macros()).second);
}

// Completion through the resource routes, on names that need quoting in SQL.
TEST_F(PoolLimitsTest, CompletionListsOddNamesFromTheCatalog) {
  const testing::ServerAddress& a = cluster_->address();
  {
    auto pool = testing::OpenPool(testing::ServerAddress{a.host, a.port, a.user, a.password, "ds3"});
    // A doubled quote inside a quoted name stands for one quote, so the schema is called Odd
    // "Schema" x. The search path puts the unqualified names after it into that schema, and it
    // lasts only for this session, so the data source below still starts in public. PostgreSQL
    // keeps a dropped column in its catalog, marked as dropped, so the listing has to filter it
    // out.
    auto rows = pool->Query(base::Context::Background(), R"(
      CREATE SCHEMA "Odd ""Schema"" x";
      SET search_path = "Odd ""Schema"" x";
      CREATE TABLE "My 'Table'" ("Col A" int, "b""q" text, dropped int);
      ALTER TABLE "My 'Table'" DROP COLUMN dropped;
      CREATE TABLE lower_t (x numeric(10,2));
      CREATE VIEW "V" AS SELECT 1 AS one;
      CREATE MATERIALIZED VIEW mv AS SELECT 1 AS one;
      CREATE TABLE parted (k int) PARTITION BY RANGE (k);
      CREATE FOREIGN DATA WRAPPER kv_dummy_fdw;
      CREATE SERVER kv_dummy_srv FOREIGN DATA WRAPPER kv_dummy_fdw;
      CREATE FOREIGN TABLE ft (y int) SERVER kv_dummy_srv;
      CREATE SEQUENCE not_a_table;
      CREATE INDEX not_a_table_either ON lower_t (x);
      SELECT 1)");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    (void)(*rows)->Close();
  }
  auto ds = sqlengine::SQLDatasource::NewDatasource(std::make_shared<EngineDriver>());
  // The completion is made from the data source and then stored in it. It must not keep the data
  // source alive, or the two would hold each other and the check at the end would fail.
  ds->Completable = NewCompletion(ds);
  backend::DataSourceInstanceSettings s;
  s.URL = a.host + ":" + a.port;
  s.User = a.user;
  s.DecryptedSecureJSONData["password"] = a.password;
  s.JSONData = R"({"database":"ds3"})";
  ASSERT_TRUE(ds->NewDatasource(base::Context::Background(), s).ok());

  // Null options send an empty body, and anything else is sent as JSON. Each call must produce
  // exactly one response; if none comes, a default one is returned so that the checks do not index
  // an empty list.
  auto call = [&](const std::string& path, const nlohmann::json& options) {
    backend::CallResourceRequest req;
    req.Path = path;
    req.URL = path;
    req.Method = "POST";
    req.Body = options.is_null() ? "" : options.dump();
    std::vector<backend::CallResourceResponse> sent;
    backend::CallResourceResponseSenderFunc sender([&](backend::CallResourceResponse r) {
      sent.push_back(std::move(r));
      return base::Error();
    });
    EXPECT_FALSE(ds->CallResource(base::Context::Background(), req, sender));
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? backend::CallResourceResponse{} : sent[0];
  };
  const std::string odd = "Odd \"Schema\" x";
  auto schemas = call("schemas", nullptr);
  EXPECT_EQ(schemas.Status, 200);
  EXPECT_EQ(schemas.Body, nlohmann::json({odd, "public"}).dump() + "\n");

  // In nlohmann::json a braced list of pairs that start with a string becomes an object, as in
  // these options, while a flat list of strings becomes an array, as in the expected bodies.
  auto tables = call("tables", {{"schema", odd}});
  EXPECT_EQ(tables.Status, 200);
  // Views, materialized views, foreign tables and partitioned tables count as tables; the sequence
  // and the index do not. Capitals sort before small letters, so "V" precedes "ft".
  EXPECT_EQ(tables.Body, nlohmann::json({"My 'Table'", "V", "ft", "lower_t", "mv", "parted"}).dump() + "\n");
  // The session's schema when none is named; a schema that does not exist
  // (or a name meant to break out of a quoted literal) has no tables.
  EXPECT_EQ(call("tables", nlohmann::json::object()).Body, "[]\n");
  EXPECT_EQ(call("tables", {{"schema", "x') OR true --"}}).Body, "[]\n");

  auto columns = call("columns", {{"schema", odd}, {"table", "My 'Table'"}});
  EXPECT_EQ(columns.Status, 200);
  EXPECT_EQ(columns.Body, nlohmann::json({"Col A", "b\"q"}).dump() + "\n");
  auto typed = call("columns", {{"schema", odd}, {"table", "lower_t"}, {"withTypes", "true"}});
  EXPECT_EQ(typed.Body, nlohmann::json({"x numeric(10,2)"}).dump() + "\n");
  auto missing = call("columns", {{"schema", odd}});
  EXPECT_EQ(missing.Status, 400);
  EXPECT_EQ(missing.Body, "the option \"table\" is required");

  // Once the instance is gone, its routes answer without it.
  auto completable = ds->Completable;
  ds->Dispose();
  ds.reset();
  auto gone = completable->Schemas(base::Context::Background(), {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "the data source is gone");
}

}  // namespace
}  // namespace postgres
