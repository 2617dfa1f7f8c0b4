// Host configuration: the flat map of the host's own settings that arrives
// with every call, its typed accessors, feature toggles, and the comparison
// operations instance management uses to decide when to rebuild an instance.
//
// A KorvaneCfg is immutable after construction and safe to read from any
// thread. "Absent" records are null pointers: the comparison helpers take
// pointers so that two absent records compare equal.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace config {

// Keys of the host configuration map (also the names of the host's
// environment variables).
inline constexpr std::string_view kAppURL = "KV_APP_URL";
inline constexpr std::string_view kConcurrentQueryCount = "KV_CONCURRENT_QUERY_COUNT";
inline constexpr std::string_view kSQLMaxOpenConnsDefault = "KV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxIdleConnsDefault = "KV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxConnLifetimeSecondsDefault = "KV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kSQLRowLimit = "KV_SQL_ROW_LIMIT";
inline constexpr std::string_view kUserFacingDefaultError = "KV_USER_FACING_DEFAULT_ERROR";
inline constexpr std::string_view kResponseLimit = "KV_RESPONSE_LIMIT";
inline constexpr std::string_view kPluginAppClientSecret = "KV_PLUGIN_APP_CLIENT_SECRET";
inline constexpr std::string_view kFeatureTogglesEnable = "KV_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr std::string_view kOpenFeatureProviderURL = "KV_INSTANCE_OPENFEATURE_PROVIDER_URL";
inline constexpr std::string_view kOpenFeatureProviderType = "KV_INSTANCE_OPENFEATURE_PROVIDER_TYPE";
inline constexpr std::string_view kOpenFeatureCacheTTL = "KV_INSTANCE_OPENFEATURE_CACHE_TTL";
inline constexpr std::string_view kOpenFeatureContext = "KV_INSTANCE_OPENFEATURE_CONTEXT";
inline constexpr std::string_view kProxyServerEnabled = "KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr std::string_view kProxyAllowInsecure = "KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
inline constexpr std::string_view kProxyClientCert = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr std::string_view kProxyClientCertVal = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr std::string_view kProxyClientKey = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr std::string_view kProxyClientKeyVal = "KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr std::string_view kProxyRootCACert = "KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr std::string_view kProxyRootCACertVals = "KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr std::string_view kProxyAddress = "KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr std::string_view kProxyServerName = "KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";

// Toggle names this program consults.
inline constexpr std::string_view kToggleTTLPluginInstanceManager = "ttlPluginInstanceManager";
inline constexpr std::string_view kTogglePluginsForceTLS13 = "pluginsForceTls13";

using ConfigMap = std::unordered_map<std::string, std::string>;

// A set of enabled feature-toggle names. Immutable value type.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::unordered_set<std::string> enabled) : enabled_(std::move(enabled)) {}

  // Exact, case-sensitive membership.
  bool IsEnabled(std::string_view name) const { return enabled_.count(std::string(name)) != 0; }
  const std::unordered_set<std::string>& enabled() const { return enabled_; }

 private:
  std::unordered_set<std::string> enabled_;
};

// Splits a toggle list at every comma without trimming; an empty value gives
// the empty set (an empty piece inside a longer list is an empty name).
FeatureToggles ParseFeatureToggles(std::string_view value);

// The toggle set read once from the process environment
// (KV_INSTANCE_FEATURE_TOGGLES_ENABLE) on first use.
const FeatureToggles& DefaultFeatureToggles();

struct SQLConfig {
  int64_t RowLimit = 0;
  int DefaultMaxOpenConns = 0;
  int DefaultMaxIdleConns = 0;
  int DefaultMaxConnLifetimeSeconds = 0;
};

// The host's connection defaults for SQL data sources, each read on its own:
// unset when its key is absent or not a valid integer.
struct SQLConnectionDefaults {
  std::optional<int> MaxOpenConns;
  std::optional<int> MaxIdleConns;
  std::optional<int> MaxConnLifetimeSeconds;
};

// Secure SOCKS proxy client settings. ClientKeyVal is a private key: never
// log or print it.
struct ClientCfg {
  std::string ClientCert;
  std::string ClientKey;
  std::vector<std::string> RootCAs;
  std::string ClientCertVal;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

struct Proxy {
  // Absent when the secure proxy is off for the call.
  std::optional<config::ClientCfg> ClientCfg;
};

struct OpenFeatureConfig {
  std::string ProviderType;
  std::string URL;
  std::chrono::nanoseconds CacheTTL{0};
  std::map<std::string, std::string> ContextAttrs;
};

// Wrapped by OpenFeature's error when the host names no provider URL, so
// that callers can tell "not configured" from a malformed configuration.
const base::Error& ErrOpenFeatureNotConfigured();

class KorvaneCfg {
 public:
  explicit KorvaneCfg(ConfigMap config) : config_(std::move(config)) {}

  // The whole map.
  const ConfigMap& Config() const { return config_; }
  // The value under `key`, or "" when absent.
  std::string Get(std::string_view key) const;

  // Toggles of KV_INSTANCE_FEATURE_TOGGLES_ENABLE; empty set when not set.
  config::FeatureToggles FeatureToggles() const;

  // Equality with another record (null = absent): same key count and the
  // same value for every key.
  bool Equal(const KorvaneCfg* other) const;
  // Keys present in only one of the two records or with different values.
  // No fixed order.
  std::vector<std::string> Diff(const KorvaneCfg* other) const;

  // Four-character fingerprint of the proxy client key (base64 of the last
  // three bytes of its PEM block), "" when none is configured or the key is
  // unusable (logged at warn level without the key's contents).
  std::string ProxyHash() const;

  // The secure proxy client configuration; no ClientCfg when the proxy is off.
  base::Result<config::Proxy> Proxy() const;

  base::Result<std::string> AppURL() const;
  base::Result<SQLConfig> SQL() const;
  // The three connection keys of SQL() without its all-or-nothing rule, so
  // that a missing row limit does not hide the connection defaults.
  config::SQLConnectionDefaults SQLConnectionDefaults() const;
  base::Result<int> ConcurrentQueryCount() const;
  base::Result<std::string> UserFacingDefaultError() const;
  // KV_RESPONSE_LIMIT; 0 when absent or not an integer.
  int64_t ResponseLimit() const;
  // A credential: the returned value must never be logged. Errors never
  // contain it.
  base::Result<std::string> PluginAppClientSecret() const;
  base::Result<OpenFeatureConfig> OpenFeature() const;

 private:
  // Pointer to the value when the key is present (possibly empty).
  const std::string* Find(std::string_view key) const;

  ConfigMap config_;
};

std::shared_ptr<const KorvaneCfg> NewKorvaneCfg(ConfigMap config);

// Null-aware forms of the comparison operations (either side may be absent).
bool Equal(const KorvaneCfg* a, const KorvaneCfg* b);
std::vector<std::string> Diff(const KorvaneCfg* a, const KorvaneCfg* b);
std::string ProxyHash(const KorvaneCfg* cfg);

// The call's host configuration, stored by the middleware entry.
base::Context WithKorvaneConfig(const base::Context& ctx, std::shared_ptr<const KorvaneCfg> cfg);
// The call's record; a new empty record when the context holds none.
std::shared_ptr<const KorvaneCfg> KorvaneConfigFromContext(const base::Context& ctx);

// Decimal integer parsing as the configuration accepts it: an optional sign
// followed by decimal digits only. Fails on anything else or overflow.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace config
