#include "proxy/proxy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "backend/middleware/httpclient.h"
#include "base/errors_typed.h"
#include "proxy/proxy_internal.h"
#include "proxy/proxy_test_util.h"
#include "status/status.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;

backend::DataSourceInstanceSettings Instance(std::string json, const std::map<std::string, std::string>& secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.UID = "ds-uid";
  s.Name = "ds-name";
  s.Type = "ds-type";
  s.JSONData = std::move(json);
  for (const auto& [k, v] : secure) s.DecryptedSecureJSONData[k] = v;
  return s;
}

TEST(ProxyOptionsTest, ReadsTheDataSourceSettings) {
  config::ClientCfg cfg;
  cfg.ProxyAddress = "proxy:1";
  struct Case {
    std::string json;
    std::map<std::string, std::string> secure;
    bool want_options;
    std::string user, password;
    std::chrono::nanoseconds timeout, keep_alive;
  };
  const Case kCases[] = {
      {"", {}, false, "", "", 0s, 0s},
      {"{}", {}, false, "", "", 0s, 0s},
      {R"({"enableSecureSocksProxy":"true"})", {}, false, "", "", 0s, 0s},
      {R"({"enableSecureSocksProxy":false})", {}, false, "", "", 0s, 0s},
      {R"({"enableSecureSocksProxy":true})", {}, true, "ds-uid", "", 30s, 30s},
      {R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"u","timeout":2.9,"keepAlive":"5"})",
       {{"secureSocksProxyPassword", "p"}},
       true,
       "u",
       "p",
       2s,
       0s},
      {R"({"enableSecureSocksProxy":true,"timeout":"10","keepAlive":7})", {}, true, "ds-uid", "", 0s, 7s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    base::Result<std::optional<Options>> opts = ProxyOptions(Instance(c.json, c.secure), cfg);
    ASSERT_TRUE(opts.ok()) << opts.error().Message();
    ASSERT_EQ(opts->has_value(), c.want_options);
    if (!c.want_options) continue;
    const Options& o = **opts;
    EXPECT_TRUE(o.Enabled);
    EXPECT_EQ(o.DatasourceName, "ds-name");
    EXPECT_EQ(o.DatasourceType, "ds-type");
    ASSERT_TRUE(o.Auth);
    EXPECT_EQ(o.Auth->Username, c.user);
    EXPECT_EQ(o.Auth->Password, c.password);
    ASSERT_TRUE(o.Timeouts);
    EXPECT_EQ(o.Timeouts->Timeout, c.timeout);
    EXPECT_EQ(o.Timeouts->KeepAlive, c.keep_alive);
    ASSERT_TRUE(o.ClientCfg);
    EXPECT_EQ(o.ClientCfg->ProxyAddress, "proxy:1");
  }
  EXPECT_FALSE(ProxyOptions(Instance("{nope"), cfg).ok());
  base::Result<std::optional<Options>> array = ProxyOptions(Instance("[1]"), cfg);
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().Message(), "json: cannot unmarshal array into Go value of type map[string]interface {}");
}

TEST(ProxyClientTest, EnabledNeedsTheDataSourceAndTheCallsHostConfiguration) {
  const std::string on = R"({"enableSecureSocksProxy":true})";
  config::ConfigMap host = {{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                            {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1"}};
  base::Context with_host = config::WithKorvaneConfig(base::Context::Background(), config::NewKorvaneCfg(host));
  struct Case {
    std::string json;
    base::Context ctx;
    bool want;
  };
  const Case kCases[] = {
      {on, with_host, true},
      {on, base::Context::Background(), false},
      {"{}", with_host, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto client = ProxyClient(Instance(c.json), c.ctx);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ((*client)->SecureSocksProxyEnabled(), c.want);
  }
  EXPECT_FALSE(New(std::nullopt)->SecureSocksProxyEnabled());
  auto none = New(std::nullopt)->NewSecureSocksProxyContextDialer();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "proxy not enabled");

  // The host's per-call configuration without root CAs holds one empty
  // path, whose read fails.
  auto client = ProxyClient(Instance(on), with_host);
  ASSERT_TRUE(client.ok());
  auto dialer = (*client)->NewSecureSocksProxyContextDialer();
  ASSERT_FALSE(dialer.ok());
  EXPECT_EQ(dialer.error().Message(), "instantiating tls dialer: open : no such file or directory");
  EXPECT_TRUE(base::Is(dialer.error(), base::ErrNotExist()));

  base::Result<config::Proxy> bad = config::KorvaneCfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                        {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})
                                        .Proxy();
  ASSERT_FALSE(bad.ok());
  auto unreadable = ProxyClient(
      Instance(on),
      config::WithKorvaneConfig(base::Context::Background(),
                                config::NewKorvaneCfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message(), bad.error().Message());
}

std::string PrivateKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST(TLSDialerTest, RootCAErrors) {
  const std::string key = PrivateKeyPEM();
  char tmpl[] = "/tmp/kv-proxy-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string key_file = std::string(tmpl) + "/key.pem";
  { std::ofstream(key_file) << key; }
  struct Case {
    std::string name;
    config::ClientCfg cfg;
    std::string error;
  };
  auto with = [](const std::function<void(config::ClientCfg&)>& f) {
    config::ClientCfg c;
    c.ProxyAddress = "127.0.0.1:1";
    f(c);
    return c;
  };
  const Case kCases[] = {
      {"no roots", with([](auto&) {}), "one or more root ca are required"},
      {"value is a key", with([&](auto& c) { c.RootCAsVals = {key}; }), "root ca is invalid"},
      {"value is no PEM", with([](auto& c) { c.RootCAsVals = {"not pem"}; }), "root ca is invalid"},
      {"certificate block with a bad body",
       with([](auto& c) { c.RootCAsVals = {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}; }),
       "failed to append CA certificate to pool"},
      {"file is a key", with([&](auto& c) { c.RootCAs = {key_file}; }), "root ca is invalid"},
      {"missing file", with([&](auto& c) { c.RootCAs = {std::string(tmpl) + "/none.pem"}; }),
       "open " + std::string(tmpl) + "/none.pem: no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::shared_ptr<internal::ForwardDialer>> d = internal::getTLSDialer(c.cfg, 0s);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), c.error);
    // The same through the client, wrapped.
    Options opts;
    opts.Enabled = true;
    opts.ClientCfg = c.cfg;
    auto dialer = New(opts)->NewSecureSocksProxyContextDialer();
    ASSERT_FALSE(dialer.ok());
    EXPECT_EQ(dialer.error().Message(), "instantiating tls dialer: " + c.error);
    EXPECT_EQ(dialer.error().Message().find("PRIVATE KEY"), std::string::npos);
  }
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

// Sets environment variables for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    for (const char* name : kAll) unsetenv(name);
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const char* name : kAll) unsetenv(name);
  }

 private:
  static constexpr const char* kAll[] = {
      "KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
      "KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT",
      "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY",     "KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT",
      "KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME"};
  std::map<std::string, std::string> vars_;
};

TEST(ClientCfgFromEnvTest, Fallback) {
  char tmpl[] = "/tmp/kv-proxy-env-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string d = tmpl;
  for (const char* f : {"cert", "key", "ca1", "ca2"}) std::ofstream(d + "/" + f) << f << "-contents";
  const std::map<std::string, std::string> tls = {
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:1"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", d + "/cert"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", d + "/key"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", d + "/ca1 " + d + "/ca2"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"}};
  auto plus = [&](const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> m = tls;
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
  };
  auto minus = [&](const std::string& key) {
    std::map<std::string, std::string> m = tls;
    m.erase(key);
    return m;
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool want;
  };
  const Case kCases[] = {
      {"enabled unset", tls, true},
      {"enabled 1", plus({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "1"}}), true},
      {"enabled false", plus({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "false"}}), false},
      {"enabled unparsable", plus({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "yes"}}), false},
      {"no address", minus("KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS"), false},
      {"no server name", minus("KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME"), false},
      {"no key", minus("KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY"), false},
      {"unreadable CA", plus({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", d + "/ca1 " + d + "/none"}}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    std::optional<config::ClientCfg> cfg = internal::clientCfgFromEnv();
    ASSERT_EQ(cfg.has_value(), c.want);
    if (!cfg) continue;
    EXPECT_EQ(cfg->ClientCertVal, "cert-contents");
    EXPECT_EQ(cfg->ClientKeyVal, "key-contents");
    EXPECT_EQ(cfg->RootCAsVals, (std::vector<std::string>{"ca1-contents", "ca2-contents"}));
    EXPECT_EQ(cfg->ProxyAddress, "proxy:1");
    EXPECT_EQ(cfg->ServerName, "proxy.test");
    EXPECT_FALSE(cfg->AllowInsecure);
  }
  {
    // Insecure needs nothing but the address.
    ScopedEnv env({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:2"},
                   {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"}});
    std::optional<config::ClientCfg> cfg = internal::clientCfgFromEnv();
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(cfg->AllowInsecure);
    EXPECT_EQ(cfg->ProxyAddress, "proxy:2");
    // Defaults fill a missing client configuration from the environment.
    Options opts;
    opts.Enabled = true;
    EXPECT_FALSE(New(opts)->SecureSocksProxyEnabled());  // judged before defaults
    internal::setDefaults(opts);
    ASSERT_TRUE(opts.ClientCfg);
    EXPECT_EQ(opts.ClientCfg->ProxyAddress, "proxy:2");
    EXPECT_EQ(opts.Timeouts->Timeout, kDefaultTimeout);
    EXPECT_EQ(opts.Timeouts->KeepAlive, kDefaultKeepAlive);
    EXPECT_TRUE(New(opts)->NewSecureSocksProxyContextDialer().ok());
  }
  std::system(("rm -rf '" + d + "'").c_str());
}

TEST(SocksCodeLabelTest, Rules) {
  const std::pair<std::string, std::string> kCases[] = {
      {"socks connect tcp p->t: unknown error general SOCKS server failure", "1"},
      {"socks connect tcp p->t: unknown error connection not allowed by ruleset", "2"},
      {"socks connect tcp p->t: unknown error network unreachable", "3"},
      {"socks connect tcp p->t: unknown error host unreachable", "4"},
      {"socks connect tcp p->t: unknown error connection refused", "5"},
      {"socks connect tcp p->t: dial tcp p: connect: connection refused", "5"},
      {"socks connect tcp p->t: unknown error TTL expired", "6"},
      {"socks connect tcp p->t: unknown error command not supported", "7"},
      {"socks connect tcp p->t: unknown error address type not supported", "8"},
      {"socks connect tcp p->t: EOF", "eof_error"},
      {"socks connect tcp p->t: unexpected EOF", "eof_error"},
      {"socks connect tcp p->t: read tcp a->p: i/o timeout", "io_timeout_error"},
      {"socks connect tcp p->t: context canceled", "context_canceled_error"},
      {"dial tcp p: operation was canceled", "context_canceled_error"},
      {"socks connect tcp p->t: unknown error unknown code: 42", "42"},
      {"socks connect tcp p->t: username/password authentication failed", "socks_unknown_error"},
  };
  for (const auto& [message, code] : kCases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(internal::SocksCodeLabel(message), code);
  }
}

// A SOCKS5 server played by the test: accepts one connection and runs the
// handler on it. The destructor cuts the connection and joins.
class ScriptedProxy {
 public:
  using Handler = std::function<void(int fd)>;
  explicit ScriptedProxy(Handler handler) : listener_(true) {
    thread_ = std::thread([this, h = std::move(handler)] {
      int fd = accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      conn_.store(fd);
      h(fd);
      shutdown(fd, SHUT_RDWR);  // the handler's end of the exchange
    });
  }
  ~ScriptedProxy() {
    shutdown(listener_.fd(), SHUT_RDWR);
    if (int fd = conn_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (int fd = conn_.load(); fd >= 0) close(fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  testing::LoopbackSocket listener_;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}
void Send(int fd, std::string_view bytes) { (void)!write(fd, bytes.data(), bytes.size()); }
// Blocks until the peer or the test's end closes the stream.
void Hold(int fd) {
  char c;
  while (read(fd, &c, 1) > 0) {
  }
}

std::shared_ptr<Dialer> InsecureDialer(const std::string& proxy, const std::string& name,
                                       std::optional<AuthOptions> auth = std::nullopt,
                                       std::chrono::nanoseconds timeout = 5s) {
  Options opts;
  opts.Enabled = true;
  opts.DatasourceName = name;
  opts.DatasourceType = "test";
  opts.Auth = std::move(auth);
  opts.Timeouts = TimeoutOptions{timeout, 0s};
  config::ClientCfg cfg;
  cfg.ProxyAddress = proxy;
  cfg.AllowInsecure = true;
  opts.ClientCfg = cfg;
  auto d = New(opts)->NewSecureSocksProxyContextDialer();
  EXPECT_TRUE(d.ok());
  return *d;
}

const std::string kConnectByName = std::string("\x05\x01\x00\x03\x0a", 5) + "db.example" + std::string("\x15\x38", 2);
const std::string kSucceeded = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

TEST(SocksDialTest, ConnectsByNameWithOrWithoutAuthentication) {
  // The dial metric is process-wide: counted from here (--gtest_repeat).
  const uint64_t dialed_before = testing::DialCount("socks-noauth", "0");
  std::string seen;
  {
    ScriptedProxy p([&](int fd) {
      seen = ReadN(fd, 3);
      Send(fd, std::string("\x05\x00", 2));
      seen += ReadN(fd, kConnectByName.size());
      Send(fd, kSucceeded + "hello");
      Hold(fd);
    });
    auto conn = InsecureDialer(p.address(), "socks-noauth")->Dial("tcp", "db.example:5432");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::byte buf[5];
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
    (void)(*conn)->Close();
  }
  // The name goes to the proxy unresolved.
  EXPECT_EQ(seen, std::string("\x05\x01\x00", 3) + kConnectByName);
  EXPECT_EQ(testing::DialCount("socks-noauth", "0") - dialed_before, 1u);

  seen.clear();
  {
    ScriptedProxy p([&](int fd) {
      seen = ReadN(fd, 4);
      Send(fd, std::string("\x05\x02", 2));
      seen += ReadN(fd, 2 + 4 + 1 + 6);
      Send(fd, std::string("\x01\x00", 2));
      seen += ReadN(fd, kConnectByName.size());
      Send(fd, kSucceeded);
      Hold(fd);
    });
    auto conn =
        InsecureDialer(p.address(), "socks-auth", AuthOptions{"user", "secret"})->Dial("tcp", "db.example:5432");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    (void)(*conn)->Close();
  }
  EXPECT_EQ(seen, std::string("\x05\x02\x00\x02", 4) + std::string("\x01\x04", 2) + "user" + "\x06" + "secret" +
                      kConnectByName);
}

TEST(SocksDialTest, BadRepliesFailWithTheirCodeWithinTheTimeOut) {
  struct Case {
    std::string name;
    ScriptedProxy::Handler handler;
    std::optional<AuthOptions> auth;
    std::string error;  // after "socks connect tcp <proxy>->db.example:5432: "
    std::string code;
  };
  auto after_greeting = [](const std::string& reply) {
    return [reply](int fd) {
      ReadN(fd, 3);
      Send(fd, std::string("\x05\x00", 2));
      ReadN(fd, kConnectByName.size());
      Send(fd, reply);
      Hold(fd);
    };
  };
  const Case kCases[] = {
      {"refused", after_greeting(std::string("\x05\x05\x00\x01", 4)), std::nullopt, "unknown error connection refused",
       "5"},
      {"unknown code", after_greeting(std::string("\x05\x09\x00\x01", 4)), std::nullopt,
       "unknown error unknown code: 9", "9"},
      {"bad version", after_greeting(std::string("\x04\x00\x00\x01", 4)), std::nullopt, "unexpected protocol version 4",
       "socks_unknown_error"},
      {"reserved field", after_greeting(std::string("\x05\x00\x01\x01", 4)), std::nullopt, "non-zero reserved field",
       "socks_unknown_error"},
      {"bad address type", after_greeting(std::string("\x05\x00\x00\x07", 4)), std::nullopt, "unknown address type 7",
       "socks_unknown_error"},
      {"short reply then close",
       [](int fd) {
         ReadN(fd, 3);
         Send(fd, std::string("\x05\x00", 2));
         ReadN(fd, kConnectByName.size());
         Send(fd, std::string("\x05\x00\x00\x01\x7f", 5));
       },
       std::nullopt, "unexpected EOF", "eof_error"},
      {"closed at once", [](int) {}, std::nullopt, "EOF", "eof_error"},
      {"short reply then silence",
       [](int fd) {
         ReadN(fd, 3);
         Send(fd, std::string("\x05", 1));
         Hold(fd);
       },
       std::nullopt, "", "io_timeout_error"},
      {"no acceptable method",
       [](int fd) {
         ReadN(fd, 3);
         Send(fd, std::string("\x05\xff", 2));
         Hold(fd);
       },
       std::nullopt, "no acceptable authentication methods", "socks_unknown_error"},
      {"wrong password",
       [](int fd) {
         ReadN(fd, 4);
         Send(fd, std::string("\x05\x02", 2));
         ReadN(fd, 2 + 4 + 1 + 5);
         Send(fd, std::string("\x01\x01", 2));
         Hold(fd);
       },
       AuthOptions{"user", "wrong"}, "username/password authentication failed", "socks_unknown_error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy p(c.handler);
    const std::string ds = "socks-bad-" + c.name;
    const uint64_t dialed_before = testing::DialCount(ds, c.code);
    auto start = std::chrono::steady_clock::now();
    auto conn = InsecureDialer(p.address(), ds, c.auth, 1s)->Dial("tcp", "db.example:5432");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    const std::string prefix = "socks connect tcp " + p.address() + "->db.example:5432: ";
    if (c.code == "io_timeout_error") {
      EXPECT_TRUE(conn.error().Message().starts_with(prefix + "read tcp ")) << conn.error().Message();
      EXPECT_TRUE(conn.error().Message().ends_with(": i/o timeout")) << conn.error().Message();
      EXPECT_GE(elapsed, 900ms);
    } else {
      EXPECT_EQ(conn.error().Message(), prefix + c.error);
    }
    EXPECT_LT(elapsed, 3s);
    EXPECT_TRUE(base::As<status::ErrorWithSource>(conn.error()) != nullptr);
    EXPECT_TRUE(status::IsDownstreamError(conn.error()));
    EXPECT_EQ(testing::DialCount(ds, c.code) - dialed_before, 1u);
    if (c.auth) {
      EXPECT_EQ(conn.error().Message().find(c.auth->Password), std::string::npos);
    }
  }
}

TEST(SocksDialTest, ContextEndsTheDial) {
  const uint64_t any_before = testing::DialCountAnyCode("socks-ctx");
  const uint64_t cancelled_before = testing::DialCount("socks-ctx", "context_canceled_error");
  // Already cancelled: the context's error as it is, not measured.
  ScriptedProxy p([](int fd) { Hold(fd); });
  auto dialer = InsecureDialer(p.address(), "socks-ctx", std::nullopt, 0s);
  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  cancel_done();
  auto conn = dialer->DialContext(done, "tcp", "db.example:5432");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error(), base::Canceled());
  EXPECT_EQ(testing::DialCountAnyCode("socks-ctx") - any_before, 0u);

  // Cancelled while the proxy says nothing (no time-out set).
  std::promise<void> greeted;
  ScriptedProxy silent([&](int fd) {
    ReadN(fd, 3);
    greeted.set_value();
    Hold(fd);
  });
  dialer = InsecureDialer(silent.address(), "socks-ctx", std::nullopt, 0s);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    greeted.get_future().wait();
    c();
  });
  conn = dialer->DialContext(ctx, "tcp", "db.example:5432");
  canceller.join();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "socks connect tcp " + silent.address() + "->db.example:5432: context canceled");
  EXPECT_EQ(testing::DialCount("socks-ctx", "context_canceled_error") - cancelled_before, 1u);
}

TEST(HTTPProxyTest, ConfiguresOnlyOwnTransports) {
  backend::httpclient::Transport own;
  // Not enabled: nothing changes, even on the shared default.
  EXPECT_FALSE(backend::httpclient::ConfigureSecureSocksHTTPProxy(*New(std::nullopt),
                                                                  backend::httpclient::Transport::DefaultTransport()));
  EXPECT_FALSE(backend::httpclient::ConfigureSecureSocksHTTPProxy(*New(std::nullopt), own));
  EXPECT_FALSE(own.DialContext);

  Options opts;
  opts.Enabled = true;
  config::ClientCfg cfg;
  cfg.ProxyAddress = "127.0.0.1:1";
  cfg.AllowInsecure = true;
  opts.ClientCfg = cfg;
  auto client = New(opts);
  base::Error err =
      backend::httpclient::ConfigureSecureSocksHTTPProxy(*client, backend::httpclient::Transport::DefaultTransport());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot use the process-wide default HTTP transport with the secure socks proxy");
  EXPECT_FALSE(backend::httpclient::Transport::DefaultTransport().DialContext);
  EXPECT_FALSE(backend::httpclient::ConfigureSecureSocksHTTPProxy(*client, own));
  ASSERT_TRUE(own.DialContext);
  // The transport now dials through the proxy (which refuses here).
  auto conn = own.DialContext(base::Context::Background(), "tcp", "db.example:5432");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(),
            "socks connect tcp 127.0.0.1:1->db.example:5432: dial tcp 127.0.0.1:1: connect: connection refused");

  // A dialer that cannot be built is the transport's error.
  opts.ClientCfg->AllowInsecure = false;
  backend::httpclient::Transport other;
  err = backend::httpclient::ConfigureSecureSocksHTTPProxy(*New(opts), other);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "instantiating tls dialer: one or more root ca are required");
}

}  // namespace
}  // namespace proxy
