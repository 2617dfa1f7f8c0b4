#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>

#include "config/config_internal.h"
#include "log/log.h"

namespace config {
namespace {

std::shared_ptr<const KorvaneCfg> Cfg(ConfigMap m) { return NewKorvaneCfg(std::move(m)); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ParseInt64Test, AcceptsSignAndDigitsOnly) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case kCases[] = {
      {"0", 0},
      {"+12", 12},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt64(c.in), c.want);
  }
}

TEST(KorvaneCfgTest, SQLReadsKeysInOrderAndStopsAtFirstBadOne) {
  const ConfigMap good = {{"KV_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
                          {"KV_SQL_MAX_IDLE_CONNS_DEFAULT", "5"},
                          {"KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "3600"},
                          {"KV_SQL_ROW_LIMIT", "1000000"}};
  auto with = [&](const char* key, std::optional<const char*> value) {
    ConfigMap m = good;
    if (value) {
      m[key] = *value;
    } else {
      m.erase(key);
    }
    return m;
  };
  struct Case {
    const char* name;
    ConfigMap map;
    const char* want_err;
  };
  const Case kCases[] = {
      {"open missing", with("KV_SQL_MAX_OPEN_CONNS_DEFAULT", std::nullopt),
       "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {"open bad", with("KV_SQL_MAX_OPEN_CONNS_DEFAULT", "ten"),
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"open empty counts as present", with("KV_SQL_MAX_OPEN_CONNS_DEFAULT", ""),
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {"idle missing", with("KV_SQL_MAX_IDLE_CONNS_DEFAULT", std::nullopt),
       "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {"idle bad", with("KV_SQL_MAX_IDLE_CONNS_DEFAULT", "1.5"),
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {"lifetime missing", with("KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", std::nullopt),
       "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {"lifetime bad", with("KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "1h"),
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {"row limit missing", with("KV_SQL_ROW_LIMIT", std::nullopt), "RowLimit not set in config"},
      {"row limit bad", with("KV_SQL_ROW_LIMIT", "many"), "RowLimit in config is not a valid integer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Cfg(c.map)->SQL();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want_err);
  }
  // The first failing key wins when several are bad.
  ConfigMap two_bad = with("KV_SQL_MAX_IDLE_CONNS_DEFAULT", "x");
  two_bad.erase("KV_SQL_ROW_LIMIT");
  EXPECT_EQ(Cfg(two_bad)->SQL().error().Message(),
            "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer");

  auto ok = Cfg(with("KV_SQL_ROW_LIMIT", "-9223372036854775808"))->SQL();
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->DefaultMaxOpenConns, 10);
  EXPECT_EQ(ok->DefaultMaxIdleConns, 5);
  EXPECT_EQ(ok->DefaultMaxConnLifetimeSeconds, 3600);
  EXPECT_EQ(ok->RowLimit, INT64_MIN);
}

TEST(KorvaneCfgTest, SQLConnectionDefaultsReadEachKeyOnItsOwn) {
  // No row limit and one bad key: the others still count.
  auto d = Cfg({{"KV_SQL_MAX_OPEN_CONNS_DEFAULT", "5"},
                {"KV_SQL_MAX_IDLE_CONNS_DEFAULT", "two"},
                {"KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "-1"}})
               ->SQLConnectionDefaults();
  EXPECT_EQ(d.MaxOpenConns, 5);
  EXPECT_EQ(d.MaxIdleConns, std::nullopt);
  EXPECT_EQ(d.MaxConnLifetimeSeconds, -1);
  auto none = Cfg({})->SQLConnectionDefaults();
  EXPECT_FALSE(none.MaxOpenConns || none.MaxIdleConns || none.MaxConnLifetimeSeconds);
}

TEST(KorvaneCfgTest, SimpleAccessors) {
  EXPECT_EQ(Cfg({{"KV_CONCURRENT_QUERY_COUNT", "4"}})->ConcurrentQueryCount().value(), 4);
  EXPECT_EQ(Cfg({})->ConcurrentQueryCount().error().Message(), "ConcurrentQueryCount not set in config");
  EXPECT_EQ(Cfg({{"KV_CONCURRENT_QUERY_COUNT", "four"}})->ConcurrentQueryCount().error().Message(),
            "ConcurrentQueryCount cannot be converted to integer");

  EXPECT_EQ(Cfg({{"KV_USER_FACING_DEFAULT_ERROR", ""}})->UserFacingDefaultError().value(), "");
  EXPECT_EQ(Cfg({})->UserFacingDefaultError().error().Message(), "UserFacingDefaultError not set in config");

  EXPECT_EQ(Cfg({{"KV_RESPONSE_LIMIT", "1048576"}})->ResponseLimit(), 1048576);
  EXPECT_EQ(Cfg({{"KV_RESPONSE_LIMIT", "abc"}})->ResponseLimit(), 0);
  EXPECT_EQ(Cfg({})->ResponseLimit(), 0);

  EXPECT_EQ(Cfg({{"A", "b"}})->Get("A"), "b");
  EXPECT_EQ(Cfg({{"A", "b"}})->Get("B"), "");
}

TEST(KorvaneCfgTest, MapWinsOverEnvironmentForAppURLAndSecret) {
  ScopedEnv url("KV_APP_URL", "http://env:3000/");
  ScopedEnv secret("KV_PLUGIN_APP_CLIENT_SECRET", "env-secret");
  EXPECT_EQ(Cfg({{"KV_APP_URL", "http://map/"}})->AppURL().value(), "http://map/");
  EXPECT_EQ(Cfg({{"KV_APP_URL", ""}})->AppURL().value(), "");  // present, even empty
  EXPECT_EQ(Cfg({})->AppURL().value(), "http://env:3000/");
  EXPECT_EQ(Cfg({{"KV_PLUGIN_APP_CLIENT_SECRET", "map-secret"}})->PluginAppClientSecret().value(), "map-secret");
  EXPECT_EQ(Cfg({})->PluginAppClientSecret().value(), "env-secret");
}

TEST(KorvaneCfgTest, AppURLAndSecretErrorsWithoutEnvironment) {
  ScopedEnv url("KV_APP_URL", nullptr);
  ScopedEnv secret("KV_PLUGIN_APP_CLIENT_SECRET", "");
  EXPECT_EQ(Cfg({})->AppURL().error().Message(),
            "app URL not set in config. A more recent version of Korvane may be required");
  EXPECT_EQ(Cfg({})->PluginAppClientSecret().error().Message(), "PluginAppClientSecret not set in config");
}

TEST(KorvaneCfgTest, FeatureTogglesSplitWithoutTrimming) {
  auto toggles =
      Cfg({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager, pluginsForceTls13"}})->FeatureToggles();
  EXPECT_TRUE(toggles.IsEnabled("ttlPluginInstanceManager"));
  EXPECT_TRUE(toggles.IsEnabled(" pluginsForceTls13"));
  EXPECT_FALSE(toggles.IsEnabled("pluginsForceTls13"));
  EXPECT_FALSE(toggles.IsEnabled("TTLPluginInstanceManager"));

  EXPECT_TRUE(Cfg({})->FeatureToggles().enabled().empty());
  EXPECT_TRUE(Cfg({{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}})->FeatureToggles().enabled().empty());
  auto empty_piece = ParseFeatureToggles("a,,b");
  EXPECT_TRUE(empty_piece.IsEnabled(""));
  EXPECT_EQ(empty_piece.enabled().size(), 3u);
}

TEST(KorvaneCfgTest, ProxyOffUnlessEnabledIsExactlyTrue) {
  for (const char* v : {"True", "1", "TRUE", "", "true "}) {
    SCOPED_TRACE(v);
    auto p = Cfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", v}})->Proxy();
    ASSERT_TRUE(p.ok());
    EXPECT_FALSE(p->ClientCfg.has_value());
  }
  EXPECT_FALSE(Cfg({})->Proxy()->ClientCfg.has_value());
}

TEST(KorvaneCfgTest, ProxyFields) {
  auto p = Cfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "T"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "/c.pem"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", "CERT"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", "/k.pem"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", "KEY"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem /b.pem"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", "A,B"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "proxy:8443"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.local"}})
               ->Proxy();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_TRUE(p->ClientCfg.has_value());
  const ClientCfg& c = *p->ClientCfg;
  EXPECT_TRUE(c.AllowInsecure);
  EXPECT_EQ(c.ClientCert, "/c.pem");
  EXPECT_EQ(c.ClientCertVal, "CERT");
  EXPECT_EQ(c.ClientKey, "/k.pem");
  EXPECT_EQ(c.ClientKeyVal, "KEY");
  EXPECT_EQ(c.RootCAs, (std::vector<std::string>{"/a.pem", "/b.pem"}));
  EXPECT_EQ(c.RootCAsVals, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c.ProxyAddress, "proxy:8443");
  EXPECT_EQ(c.ServerName, "proxy.local");

  // Defaults of the optional keys.
  auto d = Cfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"}})->Proxy();
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->ClientCfg->AllowInsecure);
  EXPECT_EQ(d->ClientCfg->RootCAs, std::vector<std::string>{""});
  EXPECT_TRUE(d->ClientCfg->RootCAsVals.empty());
}

TEST(KorvaneCfgTest, ProxyRejectsNonBooleanAllowInsecure) {
  auto p = Cfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "yes"}})
               ->Proxy();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(),
            "parsing KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(KorvaneCfgTest, OpenFeature) {
  const ConfigMap base = {{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://ofrep"},
                          {"KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE", "ofrep"}};
  auto with = [&](ConfigMap extra) {
    ConfigMap m = base;
    for (auto& [k, v] : extra) m[k] = v;
    return Cfg(m);
  };
  struct Case {
    const char* name;
    std::shared_ptr<const KorvaneCfg> cfg;
    const char* want_err;  // nullptr: success
    int64_t want_ttl_seconds = 0;
  };
  const Case kCases[] = {
      {"no url", Cfg({}),
       "OpenFeature provider discovery not configured: KV_INSTANCE_OPENFEATURE_PROVIDER_URL is empty or not set. "
       "A more recent version of Korvane may be required"},
      {"no type", Cfg({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://ofrep"}}),
       "KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE is empty or not set although KV_INSTANCE_OPENFEATURE_PROVIDER_URL is "
       "set"},
      {"ttl empty", with({{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", ""}}), nullptr, 0},
      {"ttl 60", with({{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "60"}}), nullptr, 60},
      {"ttl largest", with({{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "9223372036"}}), nullptr, 9223372036},
      {"ttl too large", with({{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "9223372037"}}),
       "parsing KV_INSTANCE_OPENFEATURE_CACHE_TTL, value 9223372037 does not fit in a duration (at most 9223372036 "
       "seconds)"},
      {"ttl negative", with({{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "-1"}}),
       "parsing KV_INSTANCE_OPENFEATURE_CACHE_TTL, value must be a non-negative integer number of seconds"},
      {"ttl not a number", with({{"KV_INSTANCE_OPENFEATURE_CACHE_TTL", "1m"}}),
       "parsing KV_INSTANCE_OPENFEATURE_CACHE_TTL, value must be an integer number of seconds: strconv.ParseInt: "
       "parsing \"1m\": invalid syntax"},
      {"context not object", with({{"KV_INSTANCE_OPENFEATURE_CONTEXT", "[1]"}}),
       "parsing KV_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: not a JSON "
       "object"},
      {"context non-string member", with({{"KV_INSTANCE_OPENFEATURE_CONTEXT", R"({"a":1})"}}),
       "parsing KV_INSTANCE_OPENFEATURE_CONTEXT, value must be a JSON object of string attributes: attribute \"a\" "
       "is not a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.cfg->OpenFeature();
    if (c.want_err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.want_err);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->CacheTTL, std::chrono::seconds(c.want_ttl_seconds));
      EXPECT_EQ(r->URL, "http://ofrep");
      EXPECT_EQ(r->ProviderType, "ofrep");
    }
  }
  // Only a missing URL wraps the "not configured" error.
  EXPECT_TRUE(base::Is(Cfg({})->OpenFeature().error(), ErrOpenFeatureNotConfigured()));
  EXPECT_TRUE(base::Is(Cfg({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", ""}})->OpenFeature().error(),
                       ErrOpenFeatureNotConfigured()));
  EXPECT_FALSE(base::Is(Cfg({{"KV_INSTANCE_OPENFEATURE_PROVIDER_URL", "http://ofrep"}})->OpenFeature().error(),
                        ErrOpenFeatureNotConfigured()));

  auto attrs = with({{"KV_INSTANCE_OPENFEATURE_CONTEXT", R"({"org":"1","env":"prod"})"}})->OpenFeature();
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->ContextAttrs, (std::map<std::string, std::string>{{"env", "prod"}, {"org", "1"}}));
}

TEST(KorvaneCfgTest, EqualAndDiff) {
  auto a = Cfg({{"A", "1"}, {"B", "2"}});
  auto changed = Cfg({{"A", "1"}, {"B", "3"}});
  auto extra = Cfg({{"A", "1"}, {"B", "2"}, {"C", ""}});
  auto same = Cfg({{"B", "2"}, {"A", "1"}});

  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(a.get(), nullptr));
  EXPECT_FALSE(Equal(nullptr, a.get()));
  EXPECT_TRUE(a->Equal(same.get()));
  EXPECT_FALSE(a->Equal(changed.get()));
  EXPECT_FALSE(a->Equal(extra.get()));
  // Same key count, different keys.
  EXPECT_FALSE(Cfg({{"A", "1"}})->Equal(Cfg({{"B", "1"}}).get()));

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(a->Diff(changed.get()), V{"B"});
  EXPECT_EQ(a->Diff(extra.get()), V{"C"});
  EXPECT_EQ(extra->Diff(a.get()), V{"C"});
  EXPECT_TRUE(a->Diff(same.get()).empty());
  EXPECT_EQ(sorted(Diff(nullptr, a.get())), (V{"A", "B"}));
  EXPECT_EQ(sorted(Diff(a.get(), nullptr)), (V{"A", "B"}));
  EXPECT_TRUE(Diff(nullptr, nullptr).empty());
  EXPECT_EQ(sorted(Cfg({{"A", "1"}})->Diff(Cfg({{"B", "1"}}).get())), (V{"A", "B"}));
}

// Captures the warn lines of ProxyHash (the key's contents must never be in them).
std::string ProxyHashOf(const std::string& key_val, std::string* logged) {
  auto sink = std::make_shared<logging::MemorySink>();
  auto previous = logging::SetDefaultOutputForTesting(sink);
  std::string h = Cfg({{"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", key_val}})->ProxyHash();
  logging::SetDefaultOutputForTesting(previous);
  logged->clear();
  for (const auto& line : sink->Lines()) *logged += line + "\n";
  return h;
}

TEST(KorvaneCfgTest, ProxyHash) {
  // Body "MIIBVAIBADANBg" is not a multiple of 4; use real base64 of known bytes.
  // base64("\x01\x02\x03\x04\x05") = "AQIDBAU=" -> last 3 bytes 03 04 05 -> "AwQF".
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAQIDBAU=\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string value;
    const char* want;
    const char* want_log;  // substring of the warn line, nullptr: nothing logged
  };
  const Case kCases[] = {
      {"private key", key, "AwQF", nullptr},
      {"leading text and second block",
       "junk\n" + key + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "AwQF", nullptr},
      {"not pem", "not a key at all", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"other type", "-----BEGIN RSA PRIVATE KEY-----\nAQIDBAU=\n-----END RSA PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"two bytes", "-----BEGIN PRIVATE KEY-----\nAQI=\n-----END PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents too short"},
      {"three bytes", "-----BEGIN PRIVATE KEY-----\nAQID\n-----END PRIVATE KEY-----\n", "AQID", nullptr},
      {"bad base64 skipped", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents are not PEM-encoded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string logged;
    EXPECT_EQ(ProxyHashOf(c.value, &logged), c.want);
    if (c.want_log) {
      EXPECT_NE(logged.find(c.want_log), std::string::npos) << logged;
      EXPECT_NE(logged.find("\"@level\":\"warn\""), std::string::npos) << logged;
      EXPECT_EQ(logged.find("AQID"), std::string::npos) << "key material logged: " << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  EXPECT_EQ(Cfg({})->ProxyHash(), "");
  EXPECT_EQ(ProxyHash(nullptr), "");
}

TEST(KorvaneCfgTest, ContextAccessors) {
  base::Context bg = base::Context::Background();
  auto none = KorvaneConfigFromContext(bg);
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->Config().empty());
  auto cfg = Cfg({{"A", "1"}});
  EXPECT_EQ(KorvaneConfigFromContext(WithKorvaneConfig(bg, cfg)), cfg);
  EXPECT_NE(KorvaneConfigFromContext(WithKorvaneConfig(bg, nullptr)), nullptr);
}

}  // namespace
}  // namespace config
