// The driver as the host sees it: the built plugin executable started
// through the host handshake and called over its socket, against a real
// PostgreSQL server (the one named by KV_TEST_PG_*). Covers what only shows
// there: error texts, sources and statuses of database failures, the SQL the
// macros write, the isolation of connections from the plugin process's
// environment, and the validity of the texts that come back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostemu/client.h"
#include "hostemu/plugin_process.h"
#include "pg_test_util.h"

namespace postgres {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string PluginPath() {
  const char* dir = std::getenv("KV_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) + "/src/plugin/korvane-islemark-datasource"
                                        : std::string(KV_PLUGIN_PATH);
}

// Runs one statement as the test server's administrator.
void Admin(const testing::ServerAddress& a, const std::string& sql) {
  PGconn* c = PQconnectdb(testing::ConnString(a).c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testing::SharedServer();
    if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
    addr_ = *a;
    ds_.url = addr_.host + ":" + addr_.port;
    ds_.user = addr_.user;
    ds_.password = addr_.password;
    ds_.database = addr_.database;
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Shutdown();
      proc_->Wait(std::chrono::seconds(10));
    }
  }

  void Start(std::vector<std::string> env = {}) {
    hostemu::StartOptions o;
    o.executable = PluginPath();
    o.env = std::move(env);
    auto p = hostemu::PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    proc_ = std::move(*p);
    client_ = std::make_unique<hostemu::Client>(proc_->Channel(), std::chrono::seconds(30));
  }

  // One query per text, refIds Q0, Q1, ...; the responses in that order.
  std::vector<pluginv2::DataResponse> Run(const hostemu::DataSourceSettings& ds, const std::vector<std::string>& sqls) {
    std::vector<hostemu::QuerySpec> specs;
    for (size_t i = 0; i < sqls.size(); ++i) {
      hostemu::QuerySpec q;
      q.ref_id = "Q" + std::to_string(i);
      q.sql = sqls[i];
      q.from_ms = 1767225600000;
      q.to_ms = q.from_ms + 3'600'000;
      specs.push_back(q);
    }
    auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(ds, specs, pluginv2::ARROW));
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    std::vector<pluginv2::DataResponse> out;
    for (size_t i = 0; resp.ok() && i < sqls.size(); ++i) out.push_back(resp->responses().at("Q" + std::to_string(i)));
    return out;
  }

  // A data source of its own (the plugin caches instances by id) made from
  // `base` with `change` applied.
  template <typename Change>
  static hostemu::DataSourceSettings Variant(const hostemu::DataSourceSettings& base, int64_t id, Change change) {
    hostemu::DataSourceSettings d = base;
    d.id = id;
    d.uid = "ds" + std::to_string(id);
    change(d);
    return d;
  }

  // The single text value of a one-row, one-column answer.
  static std::string OnlyText(const pluginv2::DataResponse& r) {
    auto frames = hostemu::DecodeFrames(r);
    EXPECT_TRUE(frames.ok()) << frames.error().Message();
    if (!frames.ok() || frames->empty() || frames->front().frame.Fields.empty()) return "<no frame>";
    auto v = frames->front().frame.Fields[0]->At(0);
    auto* s = std::get_if<std::optional<std::string>>(&v);
    return s != nullptr && s->has_value() ? **s : "<not a text>";
  }

  testing::ServerAddress addr_;
  hostemu::DataSourceSettings ds_;
  std::unique_ptr<hostemu::PluginProcess> proc_;
  std::unique_ptr<hostemu::Client> client_;
};

// Whatever the server reports, and every failure to reach it or log in to
// it, is downstream, before and after the first row; its texts arrive as the
// server wrote them even when the data source's password is a common word
// that occurs in them.
TEST_F(PluginTest, DatabaseFailuresAreDownstreamWithTheServersOwnText) {
  const std::string role = "kv_word_" + std::to_string(getpid());
  Admin(addr_, "DROP ROLE IF EXISTS " + role);
  Admin(addr_, "CREATE ROLE " + role + " LOGIN PASSWORD 'e'");
  struct DropRole {
    testing::ServerAddress a;
    std::string role;
    ~DropRole() { Admin(a, "DROP ROLE IF EXISTS " + role); }
  } drop{addr_, role};
  Start();
  const auto word = Variant(ds_, 11, [&](auto& d) {
    d.user = role;
    d.password = "e";
  });
  struct Case {
    std::string sql;
    std::string error;  // exact text
    int status;
  };
  const Case kCases[] = {
      {"SELEC 1", "error querying the database: ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)", 500},
      {"SELECT * FROM \"zzezz\"",
       "error querying the database: ERROR: relation \"zzezz\" does not exist (SQLSTATE 42P01)", 500},
      // Raised after rows have already arrived.
      {"SELECT 10 / (2 - g) FROM generate_series(1, 3) AS g",
       "ERROR: division by zero (SQLSTATE 22012): Could not process SQL results", 500},
      // A NUL byte would have cut the text short: only SELECT 1 ran.
      {std::string("SELECT 1\0; SELECT 2", 19),
       "error querying the database: the SQL text holds a NUL byte at offset 8: PostgreSQL does not accept NUL "
       "bytes in a query",
       500},
  };
  std::vector<std::string> sqls;
  for (const Case& c : kCases) sqls.push_back(c.sql);
  sqls.push_back("SELECT 'the password e is not masked' AS t");
  auto rs = Run(word, sqls);
  ASSERT_EQ(rs.size(), sqls.size());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].sql);
    EXPECT_EQ(rs[i].error(), kCases[i].error);
    EXPECT_EQ(rs[i].errorsource(), "downstream");
    EXPECT_EQ(rs[i].status(), kCases[i].status);
  }
  EXPECT_EQ(rs.back().error(), "");
  EXPECT_EQ(OnlyText(rs.back()), "the password e is not masked");

  // Failures to log in or to reach the server.
  const std::string closed_port = testing::ClosedPort();
  const auto wrong = Variant(word, 12, [](auto& d) { d.password = "not-e"; });
  const auto nodb = Variant(word, 13, [](auto& d) { d.database = "kv_no_such_db"; });
  const auto refused = Variant(word, 14, [&](auto& d) { d.url = "127.0.0.1:" + closed_port; });
  struct Fail {
    hostemu::DataSourceSettings ds;
    std::string error_part;
    int status;
  };
  const Fail kFails[] = {
      {wrong, "failed: FATAL:  password authentication failed for user \"" + role + "\" (SQLSTATE 28P01)", 500},
      {nodb, "database \"kv_no_such_db\" does not exist (SQLSTATE 3D000)", 500},
      {refused, "dial tcp 127.0.0.1:" + closed_port + ": connect: connection refused", 502},
  };
  for (const Fail& f : kFails) {
    SCOPED_TRACE(f.ds.id);
    auto r = Run(f.ds, {"SELECT 1"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_THAT(r[0].error(), HasSubstr(f.error_part));
    EXPECT_EQ(r[0].errorsource(), "downstream");
    EXPECT_EQ(r[0].status(), f.status);
    // The health check sees the same failure.
    auto h = client_->CheckHealth(f.ds);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    EXPECT_EQ(h->status(), pluginv2::CheckHealthResponse::ERROR);
    EXPECT_THAT(h->message(), HasSubstr(f.error_part));
  }
}

TEST_F(PluginTest, TimeGroupWritesPostgreSQLSyntax) {
  Start();
  auto rs = Run(ds_, {"SELECT ARRAY[$__timeGroup(t, hour)]::text AS g FROM (SELECT timestamptz "
                      "'2026-03-04 05:06:07+00' AS t) AS s",
                      "SELECT $q$$__timeGroup(t, minute)$q$ AS g", "SELECT $q$$__timeGroup(t, Hour)$q$ AS g"});
  ASSERT_EQ(rs.size(), 3u);
  ASSERT_EQ(rs[0].error(), "");
  EXPECT_EQ(OnlyText(rs[0]), "{5,4,3,2026}");
  EXPECT_EQ(OnlyText(rs[1]),
            "date_part('minute', t),date_part('hour', t),date_part('day', t),date_part('month', t),"
            "date_part('year', t)");
  EXPECT_EQ(OnlyText(rs[2]), "");
}

// Nothing of the plugin process's PostgreSQL environment or password file
// fills in a data source's connection.
TEST_F(PluginTest, TheProcessEnvironmentNeverFillsAConnection) {
  char tmpl[] = "/tmp/kv-passfile-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string passfile = tmpl;
  {
    std::ofstream f(passfile);
    f << "*:*:*:*:" << addr_.password << "\n";
  }
  chmod(passfile.c_str(), 0600);
  Start({"PGPASSWORD=" + addr_.password, "PGPASSFILE=" + passfile, "PGHOST=" + addr_.host, "PGPORT=" + addr_.port,
         "PGUSER=" + addr_.user, "PGDATABASE=" + addr_.database, "PGSSLMODE=disable"});
  const auto no_password = Variant(ds_, 15, [](auto& d) { d.password = ""; });
  const auto no_user = Variant(ds_, 16, [](auto& d) { d.user = ""; });
  const auto no_host = Variant(ds_, 17, [&](auto& d) { d.url = ":" + addr_.port; });
  struct Case {
    hostemu::DataSourceSettings ds;
    std::string error_part;
  };
  const Case kCases[] = {
      {no_password, "fe_sendauth: no password supplied"},
      {no_user, "no user name is set for the database connection"},
      {no_host, "no host is set for the database connection"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ds.id);
    auto r = Run(c.ds, {"SELECT 1"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_THAT(r[0].error(), HasSubstr(c.error_part));
    EXPECT_EQ(r[0].errorsource(), "downstream");
  }
  // A Unix-socket directory as the URL's host still reaches the server.
  const char* dir = std::getenv("KV_TEST_PG_DIR");
  if (dir != nullptr && *dir != '\0') {
    const auto socket_dir = Variant(ds_, 18, [&](auto& d) { d.url = std::string(dir) + ":" + addr_.port; });
    auto r = Run(socket_dir, {"SELECT 'over the socket' AS t"});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), "");
    EXPECT_EQ(OnlyText(r[0]), "over the socket");
  }
  unlink(passfile.c_str());
}

// Texts are valid UTF-8 whatever bytes the server sends: a session switched
// to client encoding SQL_ASCII gets the stored bytes unchecked, and a
// database in SQL_ASCII stores any bytes.
TEST_F(PluginTest, TextColumnsAreValidUTF8) {
  const std::string db = "kv_ascii_" + std::to_string(getpid());
  Admin(addr_, "DROP DATABASE IF EXISTS " + db);
  Admin(addr_, "CREATE DATABASE " + db + " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  struct DropDB {
    testing::ServerAddress a;
    std::string db;
    ~DropDB() { Admin(a, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"); }
  } drop{addr_, db};
  Start();
  const auto ascii = Variant(ds_, 19, [&](auto& d) { d.database = db; });
  const std::string set = "SET client_encoding = 'SQL_ASCII'; ";
  auto rs = Run(ascii, {set + "SELECT E'caf\\xe9 ok \\xc3\\xa9' AS t", set + "SELECT E'caf\\xe9' AS t"});
  ASSERT_EQ(rs.size(), 2u);
  ASSERT_EQ(rs[0].error(), "");
  EXPECT_EQ(OnlyText(rs[0]), "caf\xEF\xBF\xBD ok \xC3\xA9");
  // The JSON form agrees.
  auto json = client_->QueryData(hostemu::MakeQueryDataRequest(ascii, {[&] {
                                                                 hostemu::QuerySpec q;
                                                                 q.sql = set + "SELECT E'caf\\xe9' AS t";
                                                                 return q;
                                                               }()},
                                                               pluginv2::JSON));
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(OnlyText(json->responses().at("A")), OnlyText(rs[1]));
}

}  // namespace
}  // namespace postgres
