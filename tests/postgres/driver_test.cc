/*
 * Follows a data source from its stored settings to an open database handle: the address is split,
 * JSON data is laid over the instance's own fields, pool limits are chosen, the connection string
 * is quoted, and Connect opens the pool, through a proxy if one is enabled. Bad settings must fail
 * in Connect, while an unreachable server or a wrong password shows up only at the first Ping.
 * Most tests are tables that pin exact error texts, so a change of wording fails here. The last
 * two tests need a real server and skip themselves without one.
 */
#include "postgres/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "loopback_proxy.h"
#include "pg_test_util.h"

namespace postgres {
namespace {

// An empty password leaves the key out of the secure map instead of storing an empty value, so the
// default covers a data source with no password set. The default user "u" is what the tables
// expect when the JSON names no user.
backend::DataSourceInstanceSettings Instance(std::string url, std::string json, std::string password = "",
                                             std::string user = "u") {
  backend::DataSourceInstanceSettings s;
  s.UID = "abc";
  s.URL = std::move(url);
  s.User = std::move(user);
  s.JSONData = std::move(json);
  if (!password.empty()) s.DecryptedSecureJSONData["password"] = std::move(password);
  return s;
}

TEST(SplitHostPortTest, GoRules) {
  // A null error marks a row that must succeed; host and port are compared only in those rows, so
  // failing rows leave them null.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  // Brackets are stripped from the host, and an empty host or port is accepted as long as the
  // colon is there. In "[::1]x:1" the bracket is not followed directly by a colon, so the port
  // counts as missing although a colon comes later.
  const Case kCases[] = {
      {"dbhost:5433", "dbhost", "5433", nullptr},
      {"[::1]:5433", "::1", "5433", nullptr},
      {":5432", "", "5432", nullptr},
      {"dbhost:", "dbhost", "", nullptr},
      {"dbhost", nullptr, nullptr, "address dbhost: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"[::1:5432", nullptr, nullptr, "address [::1:5432: missing ']' in address"},
      {"a]b:1", nullptr, nullptr, "address a]b:1: unexpected ']' in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    base::Error err = SplitHostPort(c.in, &host, &port);
    if (c.error != nullptr) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(LoadSettingsTest, InstanceValuesThenJsonData) {
  struct Case {
    std::string url, json, password;
    Settings want;
  };
  // The URL gives the starting host and port, and JSON data overrides them field by field. In the
  // fourth row Host becomes "h2" and Port "2", while Url keeps the original "h:1"; the JSON
  // password also beats the secure one. A JSON null changes nothing.
  const Case kCases[] = {
      {"dbhost:5433", R"({"database":"metrics"})", "pw", {{"dbhost:5433", "dbhost", "5433"}, "u", "pw", "metrics"}},
      {"[::1]:5433", "{}", "", {{"[::1]:5433", "::1", "5433"}, "u", "", ""}},
      // Keys match without regard to case; unknown keys are ignored; a later
      // key for the same field wins.
      {"h:1", R"({"DATABASE":"a","Database":"b","other":5,"USER":"x"})", "", {{"h:1", "h", "1"}, "x", "", "b"}},
      {"h:1",
       R"({"connection":{"HOST":"h2","port":"2"},"password":"json-pw"})",
       "pw",
       {{"h:1", "h2", "2"}, "u", "json-pw", ""}},
      {"h:1", "null", "", {{"h:1", "h", "1"}, "u", "", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    base::Result<Settings> s = LoadSettings(Instance(c.url, c.json, c.password));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Connection.Url, c.want.Connection.Url);
    EXPECT_EQ(s->Connection.Host, c.want.Connection.Host);
    EXPECT_EQ(s->Connection.Port, c.want.Connection.Port);
    EXPECT_EQ(s->User, c.want.User);
    EXPECT_EQ(s->Password, c.want.Password);
    EXPECT_EQ(s->Database, c.want.Database);
  }
}

TEST(LoadSettingsTest, Failures) {
  struct Case {
    std::string url, json, error;
  };
  // An empty string is an error here, although "{}" and "null" are both accepted above. The first
  // row pairs valid JSON with a bad address, so its error can come only from splitting the URL.
  const Case kCases[] = {
      {"dbhost", "{}", "address dbhost: missing port in address"},
      {"h:1", "", "unexpected end of JSON input"},
      {"h:1", R"({"database":5})", "json: cannot unmarshal number into field database of type string"},
      {"h:1", "[1]", "json: cannot unmarshal array into field Settings of type object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    base::Result<Settings> s = LoadSettings(Instance(c.url, c.json));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // Only the prefix is pinned, as the rest is the parser's own wording. Searching backwards from
  // position 0 can match nowhere but at the start, which makes rfind a starts-with check.
  base::Result<Settings> s = LoadSettings(Instance("h:1", "{not json"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("invalid JSON data: ", 0), 0u);
}

// The JSON data may carry a password; a decoding error quotes none of the
// input it stopped at.
TEST(LoadSettingsTest, DecodingErrorsNeverShowTheInput) {
  // Each input breaks at a different point: inside the unterminated password string, at a bare
  // word after the complete password, and at an invalid escape within the password.
  const char* const kBroken[] = {
      R"({"Password":"hunter22)",
      R"({"Password":"hunter22", x})",
      R"({"password":"hunter22\q"})",
  };
  for (const char* json : kBroken) {
    SCOPED_TRACE(json);
    base::Result<Settings> s = LoadSettings(Instance("h:1", json));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message().rfind("invalid JSON data: ", 0), 0u) << s.error().Message();
    EXPECT_EQ(s.error().Message().find("hunter22"), std::string::npos) << s.error().Message();
    base::Result<std::shared_ptr<sql::DB>> db =
        Datasource().Connect(base::Context::Background(), Instance("h:1", json), "");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message().find("hunter22"), std::string::npos) << db.error().Message();
  }
}

// The data source's own limits win over the host's defaults, which win over
// the built-in behaviour (no limit on open connections, 16 idle, no
// lifetime).
TEST(PoolLimitsTest, DataSourceThenHostDefaultsThenBuiltIn) {
  // The row limit is no connection setting, and none of the expected pool values below comes from
  // it.
  const config::ConfigMap host = {{"KV_SQL_MAX_OPEN_CONNS_DEFAULT", "5"},
                                  {"KV_SQL_MAX_IDLE_CONNS_DEFAULT", "3"},
                                  {"KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "600"},
                                  {"KV_SQL_ROW_LIMIT", "1000"}};
  // The host map has no entry for idle time, so that value stays 0 unless the data source sets it,
  // and most rows can leave it out.
  struct Case {
    const char* json;
    config::ConfigMap host;
    int open, idle;
    int64_t lifetime_seconds, idle_seconds = 0;
  };
  // An empty string or null counts as not set and falls through to the host: the fourth row takes
  // 7 from the string "7", but idle 3 and lifetime 600 from the host. Zero counts as set, so an
  // explicit 0 replaces the host's 5 and means no limit. Negative values become 0, and 2.0 passes
  // as the whole number 2.
  const Case kCases[] = {
      {"{}", {}, 0, 16, 0},
      {"{}", host, 5, 3, 600},
      {R"({"maxOpenConns":10,"maxIdleConns":2,"connMaxLifetime":30,"connMaxIdleTime":60})", host, 10, 2, 30, 60},
      {R"({"MAXOPENCONNS":"7","maxIdleConns":"","connMaxLifetime":null})", host, 7, 3, 600},
      {R"({"maxOpenConns":0,"connMaxLifetime":0})", host, 0, 3, 0},
      {R"({"maxOpenConns":-4,"maxIdleConns":0,"connMaxLifetime":2.0,"connMaxIdleTime":-1})", {}, 0, 0, 2},
      // A host default that is not a number leaves the built-in value.
      {"{}", {{"KV_SQL_MAX_OPEN_CONNS_DEFAULT", "many"}}, 0, 16, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    base::Result<PoolLimits> limits = LoadPoolLimits(Instance("h:1", c.json));
    ASSERT_TRUE(limits.ok()) << limits.error().Message();
    PoolOptions o = PoolOptionsFor(*limits, *config::NewKorvaneCfg(c.host));
    EXPECT_EQ(o.max_open, c.open);
    EXPECT_EQ(o.max_idle, c.idle);
    EXPECT_EQ(o.max_lifetime, std::chrono::seconds(c.lifetime_seconds));
    EXPECT_EQ(o.max_idle_time, std::chrono::seconds(c.idle_seconds));
  }
  // Number strings and whole floats are accepted above, but "2x" and 1.5 are rejected rather than
  // cut to 2 and 1.
  const std::pair<const char*, const char*> kBad[] = {
      {R"({"maxOpenConns":true})", "json: cannot unmarshal bool into field maxOpenConns of type int"},
      {R"({"maxIdleConns":"2x"})", "json: cannot unmarshal string into field maxIdleConns of type int"},
      {R"({"connMaxLifetime":1.5})", "json: cannot unmarshal number into field connMaxLifetime of type int"},
  };
  for (const auto& [json, want] : kBad) {
    SCOPED_TRACE(json);
    base::Result<PoolLimits> limits = LoadPoolLimits(Instance("h:1", json));
    ASSERT_FALSE(limits.ok());
    EXPECT_EQ(limits.error().Message(), want);
    // Connect fails the same way, before anything else is opened.
    auto db = Datasource().Connect(base::Context::Background(), Instance("h:1", json), "");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(), want);
  }
}

TEST(BuildConnectionStringTest, QuotesAndEscapesEveryValue) {
  Settings s{{"dbhost:5433", "dbhost", "5433"}, "u", "it's a \\ pw", "metrics"};
  std::string cs = BuildConnectionString(s);
  EXPECT_EQ(cs, "host='dbhost' port='5433' user='u' password='it\\'s a \\\\ pw' dbname='metrics' sslmode='allow'");
  // libpq reads back exactly what went in.
  base::Result<ConnConfig> cfg = ParseConnConfig(cs);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Get("password"), "it's a \\ pw");
  EXPECT_EQ(cfg->Get("dbname"), "metrics");
  EXPECT_EQ(cfg->Get("sslmode"), "allow");

  // Empty values must still be written as ''. Without the quotes libpq skips the blank after the
  // equals sign and would take the next word, such as dbname='', as the password.
  Settings empty{{"h:1", "h", "1"}, "", "", ""};
  EXPECT_EQ(BuildConnectionString(empty), "host='h' port='1' user='' password='' dbname='' sslmode='allow'");
}

TEST(ParseConnConfigTest, ErrorsNeverShowSecrets) {
  base::Result<ConnConfig> cfg = ParseConnConfig("host=h password=hunter22 bogus=x", {"hunter22"});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "invalid connection option \"bogus\"");
  // The secret stands where an option name belongs, so it is the very word a parse error would
  // quote. That is why it is passed in the second argument, and why only its absence is checked,
  // not the text.
  cfg = ParseConnConfig("host=h hunter22", {"hunter22"});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message().find("hunter22"), std::string::npos) << cfg.error().Message();
}

// A proxy client whose answers the test chooses.
class FakeProxyClient final : public ProxyClient {
 public:
  FakeProxyClient(bool enabled, base::Error dialer_error) : enabled_(enabled), dialer_error_(dialer_error) {}
  bool SecureSocksProxyEnabled() const override { return enabled_; }
  base::Result<std::shared_ptr<ProxyDialer>> NewSecureSocksProxyContextDialer() override {
    // An empty Error means success, which yields a null dialer. The rows below never get that far
    // with the proxy enabled: they either disable it or supply an error.
    if (dialer_error_) return dialer_error_;
    return std::shared_ptr<ProxyDialer>();
  }

 private:
  bool enabled_;
  base::Error dialer_error_;
};

TEST(DatasourceTest, ConnectFailures) {
  std::vector<std::string> logged;
  auto log = [&](std::string_view msg, const base::Error& err) {
    logged.push_back(std::string(msg) + " error=" + err.Message());
  };
  base::Error proxy_err = base::New("proxy settings unreadable");
  struct Case {
    std::string name;
    backend::DataSourceInstanceSettings settings;
    ProxyClientFactory proxy;
    std::string error;
  };
  // The inner lambda copies both values because it outlives this call; capturing them by reference
  // would leave it reading dead parameters.
  auto proxy = [](bool enabled, base::Error dial_err) -> ProxyClientFactory {
    return [=](const backend::DataSourceInstanceSettings&,
               const base::Context&) -> base::Result<std::unique_ptr<ProxyClient>> {
      return std::unique_ptr<ProxyClient>(std::make_unique<FakeProxyClient>(enabled, dial_err));
    };
  };
  const Case kCases[] = {
      {"no port", Instance("dbhost", "{}"), proxy(false, {}), "address dbhost: missing port in address"},
      {"bad json", Instance("h:1", ""), proxy(false, {}), "unexpected end of JSON input"},
      {"proxy unreadable", Instance("h:1", "{}"),
       [&](const backend::DataSourceInstanceSettings&,
           const base::Context&) -> base::Result<std::unique_ptr<ProxyClient>> { return proxy_err; },
       "proxy settings unreadable"},
      {"dialer fails", Instance("h:1", "{}"), proxy(true, base::New("instantiating tls dialer: boom")),
       "islemark proxy creation failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    Datasource ds(c.proxy, log);
    auto db = ds.Connect(base::Context::Background(), c.settings, "");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().Message(), c.error);
    if (c.name == "dialer fails") {
      // The caller gets the general message and the log gets the cause. The other rows return
      // their error unchanged and must log nothing, which is why the list is cleared for each row.
      EXPECT_EQ(logged,
                std::vector<std::string>{"islemark proxy creation failed error=instantiating tls dialer: boom"});
      // The cause is logged, not wrapped.
      EXPECT_EQ(db.error().node()->Unwrap(), base::Error());
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

TEST(DatasourceTest, DefaultProxyClientNeedsBothSwitches) {
  auto cfg_on = config::NewKorvaneCfg(config::ConfigMap{{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                        {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1"}});
  base::Context with_proxy = config::WithKorvaneConfig(base::Context::Background(), cfg_on);
  struct Case {
    std::string json;
    bool host_enables;
    bool want;
  };
  // The data source's flag must be a JSON boolean: the string "true" leaves the proxy off, unlike
  // the pool limits, which accept numbers written as strings.
  const Case kCases[] = {
      {R"({"enableSecureSocksProxy":true})", true, true},
      {R"({"enableSecureSocksProxy":"true"})", true, false},
      {R"({"enableSecureSocksProxy":true})", false, false},
      {"{}", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto client =
        DefaultProxyClient(Instance("h:1", c.json), c.host_enables ? with_proxy : base::Context::Background());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ((*client)->SecureSocksProxyEnabled(), c.want);
  }
  // The host enables the proxy but gives no root CA: such a data source
  // does not connect at all (never directly, around the proxy).
  std::vector<std::string> logged;
  Datasource ds(DefaultProxyClient, [&](std::string_view m, const base::Error&) { logged.emplace_back(m); });
  auto db = ds.Connect(with_proxy, Instance("h:1", R"({"enableSecureSocksProxy":true})"), "");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "islemark proxy creation failed");
  EXPECT_EQ(logged.size(), 1u);
}

TEST(DatasourceTest, ConnectMakesNoConnection) {
  // Nothing listens on port 1: opening still succeeds, the first ping fails.
  Datasource ds;
  auto db = ds.Connect(base::Context::Background(), Instance("127.0.0.1:1", "{}", "pw"), "");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  base::Error err = (*db)->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  (void)(*db)->Close();
}

TEST(DatasourceTest, ProxyDialsTheHostNameWithoutLocalLookup) {
  auto a = testing::SharedServer();
  if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
  // Names under .invalid are reserved and never resolve, so a successful ping shows that the name
  // went to the dialer unresolved.
  auto dialer = std::make_shared<testing::LoopbackDialer>(std::stoi(a->port));
  Datasource ds(
      [&](const backend::DataSourceInstanceSettings&,
          const base::Context&) -> base::Result<std::unique_ptr<ProxyClient>> {
        return std::unique_ptr<ProxyClient>(std::make_unique<testing::LoopbackProxyClient>(dialer));
      },
      [](std::string_view, const base::Error&) {});
  // The name exists only on the far side of the proxy.
  auto db = ds.Connect(
      base::Context::Background(),
      Instance("db.behind-proxy.invalid:" + a->port, R"({"database":")" + a->database + R"("})", a->password, a->user),
      "");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_FALSE((*db)->Ping());
  {
    // The dialer's record is guarded by its own mutex, so it is read under that lock. A single
    // ping must leave exactly one entry, with the host name still in it.
    std::lock_guard<std::mutex> lock(dialer->mu);
    EXPECT_EQ(dialer->dialed, std::vector<std::string>{"tcp db.behind-proxy.invalid:" + a->port});
  }
}

TEST(DatasourceTest, QueriesARealServer) {
  auto a = testing::SharedServer();
  if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
  Datasource ds;
  // The JSON is put together by plain concatenation, so the database name must not hold a quote or
  // a backslash.
  auto db = ds.Connect(
      base::Context::Background(),
      Instance(a->host + ":" + a->port, R"({"database":")" + a->database + R"("})", a->password, a->user), "");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_FALSE((*db)->Ping());
  // A wrong password fails without showing it.
  auto bad =
      ds.Connect(base::Context::Background(), Instance(a->host + ":" + a->port, "{}", "wr'ong\\pass", a->user), "");
  // Connect succeeds even with the wrong password, since no login has been tried yet; the ping
  // makes the first one.
  ASSERT_TRUE(bad.ok());
  base::Error err = (*bad)->Ping();
  ASSERT_TRUE(err);
  // The password could leak in two spellings: as given, or with the quote escaped as it stands in
  // the connection string. Both are looked for.
  EXPECT_EQ(err.Message().find("wr'ong"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("wr\\'ong"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace postgres
