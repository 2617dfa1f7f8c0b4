/*
 * Drives the connector through a datasource built on the test driver and watches which database
 * handles it opens, caches, shares and closes. A handle is looked up by a key made of the
 * datasource UID and either a default suffix or a digest of the connection arguments. Failures are
 * injected by changing the driver between calls, and the outcome is read from the connector's
 * cache, the driver's counters and the captured log lines. Several tests depend on Build having
 * already made the first connection attempt, so their connect counts include it.
 */
#include "sqlengine/connector.h"

#include <gtest/gtest.h>

#include <thread>

#include "sqlengine/sqlengine_internal.h"
#include "status/status.h"
#include "test_driver.h"

namespace sqlengine {
namespace {

using testing::Build;
using testing::LogCapture;
using testing::SQLQuery;
using testing::TestDriver;

TEST(ConnectorKeysTest, DefaultAndArgumentKeys) {
  EXPECT_EQ(defaultKey("abc"), "abc-default");
  // SHA-256 of the 12 bytes {"user":"x"}.
  EXPECT_EQ(keyWithConnectionArgs("abc", R"({"user":"x"})"),
            "abc-8f9dc78505aac67dc451c61ec85188d7c981575254f0f689879493bcb909500b");
  std::string k = keyWithConnectionArgs("abc", R"({"user":"x"})");
  // Three characters of UID and a dash, then the 32 digest bytes as 64 lower-case hex digits.
  ASSERT_EQ(k.size(), 4u + 64u);
  EXPECT_EQ(k.substr(0, 4), "abc-");
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // White space and key order make different handles.
  EXPECT_NE(k, keyWithConnectionArgs("abc", R"({"user": "x"})"));
  // The empty text has the well-known digest.
  EXPECT_EQ(keyWithConnectionArgs("u", ""), "u-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ShouldRetryTest, SubstringCaseSensitive) {
  struct Case {
    std::vector<std::string> list;
    std::string msg;
    bool want;
  };
  // One matching entry is enough, so "dead" matches "deadlock detected" although "x" does not. An
  // empty list retries nothing, while an empty entry is found in any message and retries
  // everything.
  const Case kCases[] = {
      {{"timeout"}, "read timeout", true},
      {{"timeout"}, "Timeout", false},
      {{}, "anything", false},
      {{""}, "anything", true},
      {{"x", "dead"}, "deadlock detected", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(shouldRetry(c.list, c.msg), c.want);
  }
}

TEST(ConnectorTest, FailedBootstrapIsDeferredAndRecovers) {
  LogCapture logs;
  auto b = Build([](TestDriver& d) { d.fail_connect = true; });
  EXPECT_EQ(logs.Count("bootstrap connect deferred; CallResource routes will still register"), 1);
  // The entry exists without a handle but keeps its settings, so a later query has what it needs
  // to connect.
  auto [entry, ok] = b.ds->connector().cache().Load("abc-default");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(entry.DB());
  EXPECT_EQ(entry.Settings().UID, "abc");

  // The database is down: the first query fails with the driver's error,
  // blamed downstream, and nothing is cached as a handle.
  backend::QueryDataRequest req;
  req.Queries = {SQLQuery("A", "table", 1)};
  auto [res, err] = b.ds->queryData(base::Context::Background(), req);
  ASSERT_FALSE(err);
  auto& r = res->Responses.at("A");
  EXPECT_EQ(r.Error.Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(r.ErrorSource, status::ErrorSource::Downstream());
  // A failed query must leave the entry without a handle; otherwise the following query would take
  // it for a working connection.
  std::tie(entry, ok) = b.ds->connector().cache().Load("abc-default");
  EXPECT_FALSE(entry.DB());

  // Back up: the next query opens a working handle.
  b.driver->fail_connect = false;
  auto [res2, err2] = b.ds->queryData(base::Context::Background(), req);
  ASSERT_FALSE(res2->Responses.at("A").Error) << res2->Responses.at("A").Error.Message();
  std::tie(entry, ok) = b.ds->connector().cache().Load("abc-default");
  EXPECT_TRUE(entry.DB());
}

TEST(ConnectorTest, FailedReconnectKeepsAWorkingHandleAndTheNextQueryRecovers) {
  auto b = Build([](TestDriver& d) {
    d.settings.Retries = 1;
    // This matches the error of "fail deadlock" below, so the query takes the retry path and tries
    // to reconnect.
    d.settings.RetryOn = {"deadlock"};
  });
  // The retry's reconnect fails: the query fails downstream, the old handle
  // stays cached and open.
  b.driver->fail_connect = true;
  auto [frames, err] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "fail deadlock"), {});
  EXPECT_TRUE(status::IsDownstreamError(err));
  // The caller gets the reconnect's error, not the deadlock that caused the retry.
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto [entry, ok] = b.ds->connector().cache().Load("abc-default");
  ASSERT_TRUE(entry.DB());
  // This would fail if the old handle were closed before its replacement had been opened. The cast
  // is valid because the test driver opens MemoryDB objects.
  EXPECT_FALSE(std::static_pointer_cast<sql::MemoryDB>(entry.DB())->closed());
  b.driver->fail_connect = false;
  auto [frames2, err2] = b.ds->handleQuery(base::Context::Background(), SQLQuery("A", "table", 1), {});
  EXPECT_FALSE(err2) << err2.Message();
}

TEST(ConnectorTest, ConcurrentFirstUsersOpenTheDefaultHandleOnce) {
  // The failing bootstrap leaves the default entry without a handle, so the threads below are its
  // first users.
  auto b = Build([](TestDriver& d) { d.fail_connect = true; });
  b.driver->fail_connect = false;
  // The delay keeps the first open in progress long enough for other threads to arrive and find no
  // handle yet.
  b.driver->connect_delay = std::chrono::milliseconds(20);
  int before = b.driver->connects.load();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto c = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), sqlutil::Query{});
      if (!c.ok() || !c.value().conn.DB()) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Sixteen callers, one connect: the others must wait for the open in progress and then use its
  // handle. `before` takes out the bootstrap attempt.
  EXPECT_EQ(b.driver->connects.load() - before, 1);
}

TEST(ConnectorTest, ConnectionArgumentsWithTheFeatureOff) {
  struct Case {
    std::string args;
    bool forward_headers;
    bool want_error;
  };
  // Only the exact text "{}" counts as no arguments. "{ }" means the same as JSON but is treated
  // as real arguments, because the text is compared and not parsed.
  const Case kCases[] = {
      {"", false, false},
      {"{}", false, false},
      {"{ }", false, true},
      {R"({"db":"x"})", false, true},
      {R"({"db":"x"})", true, false},  // accepted, but not used to choose the handle
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    auto b = Build([&](TestDriver& d) { d.settings.ForwardHeaders = c.forward_headers; });
    sqlutil::Query q;
    q.ConnectionArgs = c.args;
    auto conn = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
    if (c.want_error) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error(), ErrConnectionArgsDisabled());
      EXPECT_EQ(conn.error().Message(), "received connection arguments but the feature is not enabled");
      // Blamed on the plugin and not downstream, because no database was involved in the refusal.
      EXPECT_TRUE(status::IsPluginError(conn.error()));
    } else {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      EXPECT_EQ(conn.value().key, "abc-default");
    }
  }
}

TEST(ConnectorTest, MultipleConnectionsShareOneHandlePerArguments) {
  LogCapture logs;
  auto b = Build(nullptr, [](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  sqlutil::Query q;
  q.ConnectionArgs = R"({"user":"x"})";
  auto c1 = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
  auto c2 = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_EQ(c1.value().key, keyWithConnectionArgs("abc", q.ConnectionArgs));
  EXPECT_EQ(c1.value().conn.DB(), c2.value().conn.DB());
  // The two counts tell the calls apart: the first opened the handle and the second found it in
  // the cache.
  EXPECT_EQ(logs.Count("new connection(multiple) created"), 1);
  EXPECT_EQ(logs.Count("cached connection"), 1);
  {
    std::lock_guard lock(b.driver->mu);
    // The driver receives the arguments exactly as the query gave them. The lock is needed because
    // the driver's records are shared with connecting threads.
    EXPECT_EQ(b.driver->connect_args.back(), q.ConnectionArgs);
  }
  // {} counts as arguments here; no arguments use the default handle.
  q.ConnectionArgs = "{}";
  auto c3 = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
  EXPECT_NE(c3.value().key, "abc-default");
  q.ConnectionArgs = "";
  auto c4 = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
  EXPECT_EQ(c4.value().key, "abc-default");

  // Opening a per-arguments handle fails: downstream, and the next try opens it.
  b.driver->fail_connect = true;
  q.ConnectionArgs = R"({"user":"y"})";
  auto c5 = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
  ASSERT_FALSE(c5.ok());
  EXPECT_TRUE(status::IsDownstreamError(c5.error()));
  EXPECT_EQ(logs.CountPrefix("connect error dial tcp"), 1);
  b.driver->fail_connect = false;
  // The same arguments work as soon as the driver does, so the failed open was not remembered
  // under their key.
  EXPECT_TRUE(b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q).ok());
}

TEST(ConnectorTest, ConcurrentOpensForTheSameArgumentsKeepOneHandle) {
  auto b = Build(nullptr, [](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  b.driver->connect_delay = std::chrono::milliseconds(10);
  sqlutil::Query q;
  q.ConnectionArgs = R"({"user":"x"})";
  // Sized up front so that each thread writes only its own element; the vector does not grow while
  // they run, and no lock is needed.
  std::vector<ConnectionPtr> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto c = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q);
      if (c.ok()) got[i] = c.value().conn.DB();
    });
  }
  for (auto& t : threads) t.join();
  auto [cached, ok] = b.ds->connector().cache().Load(keyWithConnectionArgs("abc", q.ConnectionArgs));
  ASSERT_TRUE(ok && cached.DB());
  // Callers that lost the race must get the cached handle and not the one they opened themselves,
  // which is closed.
  for (const auto& db : got) EXPECT_EQ(db, cached.DB());
  // Every handle opened in vain was closed; the kept one is open.
  std::lock_guard lock(b.driver->mu);
  for (const auto& db : b.driver->dbs) {
    if (db == b.driver->dbs.front()) continue;  // the default handle
    // A handle is closed exactly when it is not the cached one, so this catches both a leaked
    // extra and a closed winner.
    EXPECT_EQ(db->closed(), ConnectionPtr(db) != cached.DB());
  }
}

TEST(ConnectorTest, FailingCloseOfAReplacedHandleIsOnlyLogged) {
  LogCapture logs;
  auto b = Build();
  // Only Close matters here. Query fails if it is called, as the test expects no statement on this
  // handle.
  struct FailingClose : sql::DB {
    base::Error Ping(const base::Context&) override { return {}; }
    base::Result<std::unique_ptr<sql::Rows>> Query(const base::Context&, std::string_view,
                                                   std::span<const sql::Value>) override {
      return base::New("unused");
    }
    base::Error Close() override { return base::New("close failed"); }
  };
  auto old_db = std::make_shared<FailingClose>();
  CachedConnection old(old_db, testing::TestSettings());
  // Replaces the handle under the default key. The new one is already usable, so trouble in
  // closing the old one must not fail the call.
  auto db = b.ds->connector().Reconnect(base::Context::Background(), old, sqlutil::Query{}, "abc-default");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(logs.Count("closing existing connection failed: close failed"), 1);
  EXPECT_EQ(b.ds->connector().cache().Load("abc-default").first.DB(), db.value());
}

TEST(ConnectorTest, DisposeClosesEveryHandleAndLaterUseFails) {
  auto b = Build(nullptr, [](SQLDatasource& ds) { ds.EnableMultipleConnections = true; });
  sqlutil::Query q;
  q.ConnectionArgs = R"({"user":"x"})";
  ASSERT_TRUE(b.ds->connector().GetConnectionFromQuery(base::Context::Background(), q).ok());
  b.ds->Dispose();
  {
    std::lock_guard lock(b.driver->mu);
    // The default handle from Build and the one opened for the arguments.
    ASSERT_EQ(b.driver->dbs.size(), 2u);
    for (auto& db : b.driver->dbs) EXPECT_TRUE(db->closed());
  }
  auto c = b.ds->connector().GetConnectionFromQuery(base::Context::Background(), sqlutil::Query{});
  ASSERT_FALSE(c.ok());
  // Dispose empties the default entry for good: a later request gets this error instead of quietly
  // opening a new connection.
  EXPECT_EQ(c.error(), ErrNoDefaultConnection());
  EXPECT_TRUE(status::IsPluginError(c.error()));
}

TEST(ConnectorTest, ConnectPingsWithRetries) {
  LogCapture logs;
  auto b = Build([](TestDriver& d) {
    d.settings.Retries = 2;
    d.settings.RetryOn = {"reset"};
    // Opening succeeds but each ping fails, so the failure can only be noticed after a connection
    // has been made.
    d.ping_error = base::New("connection reset by peer");
  });
  auto err = b.ds->connector().Connect(base::Context::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection reset by peer");
  EXPECT_TRUE(status::IsDownstreamError(err));
  // Two reconnects; one "connect failed" line (the last attempt returns).
  EXPECT_EQ(b.driver->connects.load(), 3);
  EXPECT_EQ(logs.Count("connect failed: connection reset by peer. Retrying 1 times"), 1);

  // A failure no RetryOn text matches ends at the first attempt.
  auto b2 = Build([](TestDriver& d) {
    d.settings.Retries = 3;
    d.settings.RetryOn = {"deadlock"};
    d.ping_error = base::New("password authentication failed");
  });
  EXPECT_EQ(b2.ds->connector().Connect(base::Context::Background(), {}).Message(), "password authentication failed");
  // The bootstrap's connect and a single reconnect, although Retries = 3 would allow more.
  EXPECT_EQ(b2.driver->connects.load(), 2);
}

}  // namespace
}  // namespace sqlengine
