// The driver through real secure SOCKS proxies (microsocks behind stunnel
// with client certificates) to a plain PostgreSQL and to one that accepts
// only TLS, with a database name only the proxies can resolve.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/errors_typed.h"
#include "postgres/driver.h"
#include "postgres/pg_test_util.h"
#include "proxy/proxy.h"
#include "proxy/proxy_test_util.h"
#include "status/status.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using testing::SocksServers;

std::vector<std::vector<sql::Value>> QueryAll(sql::DB& db, const base::Context& ctx, std::string_view q) {
  std::vector<std::vector<sql::Value>> out;
  auto rows = db.Query(ctx, q);
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  if (!rows.ok()) return out;
  size_t n = (*rows)->Columns()->size();
  while ((*rows)->Next()) {
    std::vector<sql::ScanValue> dest(n, sql::ScanValue(sql::Value()));
    EXPECT_FALSE((*rows)->Scan(dest));
    std::vector<sql::Value> row;
    for (auto& d : dest) row.push_back(sql::ToValue(d));
    out.push_back(std::move(row));
  }
  EXPECT_FALSE((*rows)->Err());
  (void)(*rows)->Close();
  return out;
}

bool ResolvesLocally(const std::string& name) {
  addrinfo* res = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, nullptr, &res);
  if (res != nullptr) freeaddrinfo(res);
  return rc == 0;
}

backend::DataSourceInstanceSettings Instance(const std::string& name, const postgres::testing::ServerAddress& a,
                                             const std::string& extra_json,
                                             std::map<std::string, std::string> secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.UID = name + "-uid";
  s.Name = name;
  s.Type = "postgres";
  s.URL = std::string(SocksServers::kDBName) + ":" + a.port;
  s.User = a.user;
  s.JSONData = R"({"database":")" + a.database + R"(","enableSecureSocksProxy":true)" + extra_json + "}";
  secure["password"] = a.password;
  for (auto& [k, v] : secure) s.DecryptedSecureJSONData[k] = v;
  return s;
}

// The cluster that accepts only TLS connections.
postgres::testing::ClusterOptions TLSOnly(const SocksServers& s, const std::string& hba_path) {
  std::ofstream(hba_path) << "local all all trust\n"
                             "hostssl all all 127.0.0.1/32 scram-sha-256\n"
                             "hostnossl all all 0.0.0.0/0 reject\n";
  postgres::testing::ClusterOptions o;
  o.hba_file = hba_path;
  o.ssl_cert = s.File("pg.pem");
  o.ssl_key = s.File("pg.key");
  return o;
}

TEST(SecureProxyTest, QueriesHealthAndCancelOnAPlainAndATLSOnlyServer) {
  auto shared = postgres::testing::SharedServer();
  if (!shared || std::getenv("KV_TEST_PG_SCRIPT") == nullptr) GTEST_SKIP() << "KV_TEST_PG_* not set";
  SocksServers socks;
  ASSERT_TRUE(socks.ok());
  // Only the proxies know the database's name.
  ASSERT_FALSE(ResolvesLocally(SocksServers::kDBName));
  postgres::testing::ThrowawayCluster tls_only(TLSOnly(socks, socks.File("hba.conf")));
  ASSERT_TRUE(tls_only.ok());
  {
    // A direct plain connection is refused by that server.
    const auto& a = tls_only.address();
    auto cfg = postgres::ParseConnConfig(postgres::testing::ConnString(a) + " sslmode=disable");
    ASSERT_TRUE(cfg.ok());
    EXPECT_TRUE(postgres::Open(std::move(*cfg))->Ping());
  }
  struct Case {
    std::string name;
    postgres::testing::ServerAddress server;
    std::string port_var;  // which proxy service
    std::string json;
    std::map<std::string, std::string> secure;
    bool tls;
  };
  const Case kCases[] = {
      {"plain-noauth", *shared, "KV_SOCKS_TLS_PORT", "", {}, false},
      {"tlsonly-auth",
       tls_only.address(),
       "KV_SOCKS_TLS_AUTH_PORT",
       R"(,"secureSocksProxyUsername":")" + socks.Var("KV_SOCKS_USER") + R"(")",
       {{"secureSocksProxyPassword", socks.Var("KV_SOCKS_PASSWORD")}},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Context ctx =
        config::WithKorvaneConfig(base::Context::Background(), config::NewKorvaneCfg(socks.HostConfig(c.port_var)));
    postgres::Datasource ds;
    auto db = ds.Connect(ctx, Instance(c.name, c.server, c.json, c.secure), "");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Health check, then a query that shows whether libpq's own TLS is on.
    ASSERT_FALSE((*db)->Ping(ctx));
    auto ssl = QueryAll(**db, ctx, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
    ASSERT_EQ(ssl.size(), 1u);
    EXPECT_EQ(std::get<bool>(ssl[0][0]), c.tls);
    auto count = QueryAll(**db, ctx, "SELECT count(*) FROM generate_series(1, 200000)");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(count[0][0]), 200000);
    auto many = QueryAll(**db, ctx, "SELECT i, md5(i::text) FROM generate_series(1, 50000) i");
    EXPECT_EQ(many.size(), 50000u);

    // The cancel request reaches the server through the proxy: the
    // statement stops there, not only here.
    auto [short_ctx, cancel] = base::WithTimeout(ctx, 300ms);
    auto start = std::chrono::steady_clock::now();
    const std::string tag = "kv-proxy-cancel-" + c.name + "-" + std::to_string(getpid());
    auto slow = (*db)->Query(short_ctx, "SELECT pg_sleep(30) /* " + tag + " */");
    cancel();
    ASSERT_FALSE(slow.ok());
    EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded())) << slow.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    auto direct = postgres::testing::OpenPool(c.server);
    auto running = direct->Query(base::Context::Background(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = "
                                 "'SELECT pg_sleep(30) /* " +
                                     tag + " */'");
    ASSERT_TRUE(running.ok()) << running.error().Message();
    ASSERT_TRUE((*running)->Next());
    std::vector<sql::ScanValue> v(1, sql::ScanValue(sql::Value()));
    ASSERT_FALSE((*running)->Scan(v));
    EXPECT_EQ(std::get<int64_t>(sql::ToValue(v[0])), 0);
    (void)(*running)->Close();
    // The connection is still good afterwards.
    EXPECT_FALSE((*db)->Ping(ctx));
    EXPECT_GE(testing::DialCount(c.name, "0"), 2u);  // the session and the cancel request
    (void)(*db)->Close();
  }
}

TEST(SecureProxyTest, DialFailures) {
  SocksServers socks;
  ASSERT_TRUE(socks.ok());
  const std::string target = std::string(SocksServers::kDBName) + ":5432";
  struct Case {
    std::string name;
    std::string port_var;
    std::function<void(Options&)> change;
    std::string target;
    std::string error;  // after "socks connect tcp <proxy>-><target>: "; prefix match when ending in "*"
    std::string code;
    // Another outcome that is just as right, or empty. Under TLS 1.3 the
    // server judges the client's certificate after the client's side of the
    // handshake is done, so its refusal arrives as an alert or, when the
    // server's close overtakes the alert, as the end of the stream.
    std::string alt_error = {}, alt_code = {};
  };
  const Case kCases[] = {
      {"wrong-client-cert", "KV_SOCKS_TLS_PORT",
       [&](Options& o) {
         o.ClientCfg->ClientCertVal = socks.Pem("other-client.pem");
         o.ClientCfg->ClientKeyVal = socks.Pem("other-client.key");
       },
       target, "remote error: tls: *", "socks_unknown_error", "EOF", "eof_error"},
      {"wrong-root-ca", "KV_SOCKS_TLS_PORT",
       [&](Options& o) { o.ClientCfg->RootCAsVals = {socks.Pem("other-ca.pem")}; }, target,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", "socks_unknown_error"},
      {"wrong-server-name", "KV_SOCKS_TLS_PORT", [&](Options& o) { o.ClientCfg->ServerName = "other.kv.test"; }, target,
       "tls: failed to verify certificate: x509: certificate is not valid for other.kv.test", "socks_unknown_error"},
      {"wrong-password", "KV_SOCKS_TLS_AUTH_PORT",
       [&](Options& o) {
         o.Auth = AuthOptions{socks.Var("KV_SOCKS_USER"), "not-the-password"};
       },
       target, "username/password authentication failed", "socks_unknown_error"},
      {"refused-target", "KV_SOCKS_TLS_PORT", [](Options&) {},
       std::string(SocksServers::kDBName) + ":" + std::to_string(socks.closed_port()),
       "unknown error connection refused", "5"},
      {"proxy-silent", "KV_SOCKS_SILENT_TLS_PORT", [](Options& o) { o.Timeouts->Timeout = 1s; }, target, "read tcp *",
       "io_timeout_error"},
      {"proxy-closes", "KV_SOCKS_CLOSER_TLS_PORT", [](Options&) {}, target, "EOF", "eof_error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.Enabled = true;
    opts.DatasourceName = "dial-" + c.name;
    opts.DatasourceType = "postgres";
    opts.Timeouts = TimeoutOptions{3s, 30s};
    opts.ClientCfg = socks.ClientCfg(c.port_var);
    c.change(opts);
    auto dialer = New(opts)->NewSecureSocksProxyContextDialer();
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    // The dial metric is process-wide: counted from here (--gtest_repeat).
    const uint64_t code_before = testing::DialCount(opts.DatasourceName, c.code);
    const uint64_t alt_before = c.alt_code.empty() ? 0 : testing::DialCount(opts.DatasourceName, c.alt_code);
    auto start = std::chrono::steady_clock::now();
    auto conn = (*dialer)->Dial("tcp", c.target);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    const std::string msg = conn.error().Message();
    const std::string prefix = "socks connect tcp " + socks.Address(c.port_var) + "->" + c.target + ": ";
    auto matches = [&](const std::string& want) {
      return want.ends_with("*") ? msg.starts_with(prefix + want.substr(0, want.size() - 1)) : msg == prefix + want;
    };
    const bool alt = !c.alt_error.empty() && matches(c.alt_error);
    EXPECT_TRUE(matches(c.error) || alt) << msg;
    const std::string& code = alt ? c.alt_code : c.code;
    if (code == "io_timeout_error") {
      EXPECT_TRUE(msg.ends_with("i/o timeout")) << msg;
    }
    EXPECT_TRUE(status::IsDownstreamError(conn.error()));
    EXPECT_EQ(testing::DialCount(opts.DatasourceName, code) - (alt ? alt_before : code_before), 1u);
    EXPECT_LT(elapsed, opts.Timeouts->Timeout + 500ms);
    // No secret in the text.
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(msg.find(socks.Var("KV_SOCKS_PASSWORD")), std::string::npos);
  }

  // Through the driver: the first ping fails with the proxy's error,
  // attributed downstream.
  postgres::testing::ServerAddress refused{"", std::to_string(socks.closed_port()), "u", "pw", "db"};
  const uint64_t refused_before = testing::DialCount("driver-refused", "5");
  base::Context ctx = config::WithKorvaneConfig(base::Context::Background(),
                                                config::NewKorvaneCfg(socks.HostConfig("KV_SOCKS_TLS_PORT")));
  postgres::Datasource ds;
  auto db = ds.Connect(ctx, Instance("driver-refused", refused, ""), "");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  base::Error err = (*db)->Ping(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "socks connect tcp " + socks.Address("KV_SOCKS_TLS_PORT") + "->" + SocksServers::kDBName +
                               ":" + refused.port + ": unknown error connection refused");
  EXPECT_TRUE(status::IsDownstreamError(err));
  EXPECT_EQ(testing::DialCount("driver-refused", "5") - refused_before, 1u);
  (void)(*db)->Close();
}

// Finds the relay's listener among this process's sockets: a listening
// loopback TCP socket (the test itself has none).
std::vector<int> LoopbackListenerPorts() {
  std::vector<int> ports;
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_in a{};
    len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    if (a.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) ports.push_back(ntohs(a.sin_port));
  }
  return ports;
}

TEST(RelayTest, RefusesALocalProcessRacingToTheRelay) {
  auto a = postgres::testing::SharedServer();
  if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
  auto cfg = postgres::ParseConnConfig(postgres::testing::ConnString(*a));
  ASSERT_TRUE(cfg.ok());
  std::atomic<int> dials{0};
  std::string raced;  // what the racing stream received
  bool raced_once = false;
  const int server_port = std::stoi(a->port);
  cfg->dial.dial = [&](const base::Context&, std::string_view,
                       std::string_view address) -> base::Result<std::unique_ptr<sql::NetConn>> {
    ++dials;
    if (!raced_once) {
      // libpq has connected to the relay, which still listens: another
      // local stream races to it and must be cut off unread.
      raced_once = true;
      for (int port : LoopbackListenerPorts()) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
          const char startup[] = "\0\0\0\x08\x04\xd2\x16\x2f";  // an SSL request
          (void)!write(fd, startup, 8);
          char buf[64];
          ssize_t n = read(fd, buf, sizeof buf);  // EOF once the relay refuses it
          raced += n > 0 ? std::string(buf, static_cast<size_t>(n)) : "<closed>";
        }
        close(fd);
      }
    }
    return postgres::testing::DialLoopback(server_port, std::string(address));
  };
  auto pool = postgres::Open(std::move(*cfg));
  auto rows = pool->Query(base::Context::Background(), "SELECT 1");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE((*rows)->Next());
  EXPECT_FALSE((*rows)->Next());  // read to the end: no cancel request
  (void)(*rows)->Close();
  EXPECT_EQ(raced, "<closed>");
  EXPECT_EQ(dials.load(), 1);  // the racer caused no dial
  // Once the session is up the listener only waits for this process's cancel
  // requests: a stream that arrives now is never relayed as a session, and
  // is cut off when the connection closes.
  std::vector<int> late;
  for (int port : LoopbackListenerPorts()) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const char startup[] = "\0\0\0\x08\x04\xd2\x16\x2f";
    (void)!write(fd, startup, 8);
    late.push_back(fd);
  }
  EXPECT_EQ(late.size(), 1u);
  auto again = pool->Query(base::Context::Background(), "SELECT 2");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  while ((*again)->Next()) {
  }
  (void)(*again)->Close();
  EXPECT_EQ(dials.load(), 1);
  (void)pool->Close();
  for (int fd : late) {
    char buf[64];
    EXPECT_LE(read(fd, buf, sizeof buf), 0);  // EOF or reset: nothing relayed
    close(fd);
  }
  EXPECT_TRUE(LoopbackListenerPorts().empty());
}

}  // namespace
}  // namespace proxy
