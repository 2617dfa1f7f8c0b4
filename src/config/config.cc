/*
 * Turns the host's flat string map into typed settings and compares two such maps. Each accessor
 * looks its keys up through Find, which keeps an absent key apart from an empty value, and parses
 * on every call, so a bad value surfaces only when its accessor is used. Some accessors report
 * this as an error, others fall back to a default. The comparison functions work on pointers so
 * that either record may be absent, and the context functions at the end carry a record along with
 * a call.
 */
#include "config/config.h"

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/format.h"
#include "base/strconv.h"
#include "config/config_internal.h"

namespace config {

namespace {

// The range is checked before the cast so that a large value fails instead of wrapping:
// "2147483648" parses as int64 but gives nullopt where int has 32 bits.
std::optional<int> ParseIntValue(std::string_view s) {
  auto v = ParseInt64(s);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty string, not
// an empty vector. Callers that want no elements for an empty value must test for it first.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A variable set to the empty string counts as unset. The key is copied because getenv needs a
// terminated string, which a string_view does not promise.
std::optional<std::string> LookupEnvSet(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Largest number of whole seconds whose nanosecond count fits in int64.
constexpr int64_t kMaxDurationSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// Private to this file, so the stored record is written and read only through WithKorvaneConfig
// and KorvaneConfigFromContext.
const base::ContextKey<std::shared_ptr<const KorvaneCfg>> kCfgKey;

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view s) {
  auto r = base::ParseInt(s);
  if (!r.ok()) return std::nullopt;
  return *r;
}

FeatureToggles ParseFeatureToggles(std::string_view value) {
  // Without this return Split would yield one empty piece, and the set would hold an empty name.
  if (value.empty()) return FeatureToggles();
  std::unordered_set<std::string> names;
  for (auto& n : Split(value, ',')) names.insert(std::move(n));
  return FeatureToggles(std::move(names));
}

const FeatureToggles& DefaultFeatureToggles() {
  // The static is initialized once, even with concurrent first calls; later changes to the
  // environment variable are not seen.
  static const FeatureToggles kToggles = [] {
    const char* v = std::getenv(std::string(kFeatureTogglesEnable).c_str());
    return ParseFeatureToggles(v ? v : "");
  }();
  return kToggles;
}

// The pointer refers into the record's own map, so it must not outlive the record.
const std::string* KorvaneCfg::Find(std::string_view key) const {
  auto it = config_.find(std::string(key));
  return it == config_.end() ? nullptr : &it->second;
}

std::string KorvaneCfg::Get(std::string_view key) const {
  const std::string* v = Find(key);
  return v ? *v : std::string();
}

config::FeatureToggles KorvaneCfg::FeatureToggles() const {
  const std::string* v = Find(kFeatureTogglesEnable);
  return ParseFeatureToggles(v ? *v : "");
}

// The qualified name is needed because the member hides the free function. As this is never null,
// a null other compares unequal.
bool KorvaneCfg::Equal(const KorvaneCfg* other) const { return config::Equal(this, other); }

std::vector<std::string> KorvaneCfg::Diff(const KorvaneCfg* other) const { return config::Diff(this, other); }

std::string KorvaneCfg::ProxyHash() const {
  const std::string* v = Find(kProxyClientKeyVal);
  if (v == nullptr || v->empty()) return "";
  auto block = internal::DecodeFirstPEMBlock(*v);
  // The key's contents never reach the log: only which check failed.
  if (!block) {
    internal::LogWarn("ProxyHash(): key contents are not PEM-encoded");
    return "";
  }
  if (block->type != "PRIVATE KEY") {
    internal::LogWarn("ProxyHash(): key contents are not PEM-encoded private key");
    return "";
  }
  // At least three bytes must be present, or the subtraction below would wrap around. Three bytes
  // encode to exactly four base64 characters without padding: 00 01 02 gives "AAEC".
  if (block->bytes.size() <= 2) {
    internal::LogWarn("ProxyHash(): key contents too short");
    return "";
  }
  return base::Base64Encode(std::string_view(block->bytes).substr(block->bytes.size() - 3));
}

base::Result<config::Proxy> KorvaneCfg::Proxy() const {
  config::Proxy out;
  const std::string* enabled = Find(kProxyServerEnabled);
  // Only the exact text "true" turns the proxy on. Otherwise the remaining proxy keys are not
  // looked at, so a malformed one causes no error while the proxy is off.
  if (enabled == nullptr || *enabled != "true") return out;

  config::ClientCfg cfg;
  if (const std::string* v = Find(kProxyAllowInsecure); v != nullptr && !v->empty()) {
    auto b = base::ParseBool(*v);
    if (!b.ok()) return base::Errorf("parsing {}, value must be a boolean: {}", kProxyAllowInsecure, b.error());
    cfg.AllowInsecure = *b;
  }
  // An absent or empty value leaves the list empty, which Split alone would not do.
  if (const std::string* v = Find(kProxyRootCACertVals); v != nullptr && !v->empty()) {
    cfg.RootCAsVals = Split(*v, ',');
  }
  cfg.ClientCert = Get(kProxyClientCert);
  cfg.ClientCertVal = Get(kProxyClientCertVal);
  cfg.ClientKey = Get(kProxyClientKey);
  cfg.ClientKeyVal = Get(kProxyClientKeyVal);
  // Unlike RootCAsVals above, an absent or empty value yields a list with one empty string here.
  cfg.RootCAs = Split(Get(kProxyRootCACert), ' ');
  cfg.ProxyAddress = Get(kProxyAddress);
  cfg.ServerName = Get(kProxyServerName);
  out.ClientCfg = std::move(cfg);
  return out;
}

base::Result<std::string> KorvaneCfg::AppURL() const {
  // A key present in the map wins even when its value is empty; the environment is asked only when
  // the key is absent.
  if (const std::string* v = Find(kAppURL)) return *v;
  if (auto env = LookupEnvSet(kAppURL)) return *env;
  return base::New("app URL not set in config. A more recent version of Korvane may be required");
}

base::Result<SQLConfig> KorvaneCfg::SQL() const {
  struct IntKey {
    std::string_view key;
    std::string_view name;
    int SQLConfig::*field;
  };
  // Each row ties a key to the name used in error messages and to the field it fills. The loop
  // stops at the first absent or invalid key, so the caller gets either a complete SQLConfig or an
  // error.
  static const IntKey kKeys[] = {
      {kSQLMaxOpenConnsDefault, "SQLDatasourceMaxOpenConnsDefault", &SQLConfig::DefaultMaxOpenConns},
      {kSQLMaxIdleConnsDefault, "SQLDatasourceMaxIdleConnsDefault", &SQLConfig::DefaultMaxIdleConns},
      {kSQLMaxConnLifetimeSecondsDefault, "SQLDatasourceMaxConnLifetimeDefault",
       &SQLConfig::DefaultMaxConnLifetimeSeconds},
  };
  SQLConfig out;
  for (const IntKey& k : kKeys) {
    const std::string* v = Find(k.key);
    if (v == nullptr) return base::New(fmt::format("{} not set in config", k.name));
    auto n = ParseIntValue(*v);
    if (!n) return base::New(fmt::format("{} config value is not a valid integer", k.name));
    out.*k.field = *n;
  }
  const std::string* v = Find(kSQLRowLimit);
  if (v == nullptr) return base::New("RowLimit not set in config");
  // RowLimit is an int64 field, so it is parsed without the narrowing to int used for the other
  // three.
  auto n = ParseInt64(*v);
  if (!n) return base::New("RowLimit in config is not a valid integer");
  out.RowLimit = *n;
  return out;
}

config::SQLConnectionDefaults KorvaneCfg::SQLConnectionDefaults() const {
  // Absent and malformed values both become nullopt, and one bad key does not affect the other
  // two.
  auto read = [this](std::string_view key) -> std::optional<int> {
    const std::string* v = Find(key);
    return v == nullptr ? std::nullopt : ParseIntValue(*v);
  };
  config::SQLConnectionDefaults out;
  out.MaxOpenConns = read(kSQLMaxOpenConnsDefault);
  out.MaxIdleConns = read(kSQLMaxIdleConnsDefault);
  out.MaxConnLifetimeSeconds = read(kSQLMaxConnLifetimeSecondsDefault);
  return out;
}

base::Result<int> KorvaneCfg::ConcurrentQueryCount() const {
  const std::string* v = Find(kConcurrentQueryCount);
  if (v == nullptr) return base::New("ConcurrentQueryCount not set in config");
  auto n = ParseIntValue(*v);
  if (!n) return base::New("ConcurrentQueryCount cannot be converted to integer");
  return *n;
}

base::Result<std::string> KorvaneCfg::UserFacingDefaultError() const {
  if (const std::string* v = Find(kUserFacingDefaultError)) return *v;
  return base::New("UserFacingDefaultError not set in config");
}

int64_t KorvaneCfg::ResponseLimit() const {
  const std::string* v = Find(kResponseLimit);
  if (v == nullptr) return 0;
  // A result of 0 may therefore mean an absent key, an unparsable value or a literal 0.
  return ParseInt64(*v).value_or(0);
}

base::Result<std::string> KorvaneCfg::PluginAppClientSecret() const {
  // Same precedence as in AppURL: the map first, even with an empty value, then a non-empty
  // environment variable.
  if (const std::string* v = Find(kPluginAppClientSecret)) return *v;
  if (auto env = LookupEnvSet(kPluginAppClientSecret)) return *env;
  return base::New("PluginAppClientSecret not set in config");
}

const base::Error& ErrOpenFeatureNotConfigured() {
  static const base::Error& kErr = base::Sentinel(base::New("OpenFeature provider discovery not configured"));
  return kErr;
}

base::Result<OpenFeatureConfig> KorvaneCfg::OpenFeature() const {
  OpenFeatureConfig out;
  const std::string* url = Find(kOpenFeatureProviderURL);
  // Only this case wraps the sentinel. Once a URL is set, a missing type or a bad value below is
  // an ordinary error.
  if (url == nullptr || url->empty()) {
    return base::Errorf("{}: {} is empty or not set. A more recent version of Korvane may be required",
                        ErrOpenFeatureNotConfigured(), kOpenFeatureProviderURL);
  }
  const std::string* type = Find(kOpenFeatureProviderType);
  if (type == nullptr || type->empty()) {
    return base::New(
        fmt::format("{} is empty or not set although {} is set", kOpenFeatureProviderType, kOpenFeatureProviderURL));
  }
  out.URL = *url;
  out.ProviderType = *type;

  if (const std::string* ttl = Find(kOpenFeatureCacheTTL); ttl != nullptr && !ttl->empty()) {
    auto secs = base::ParseInt(*ttl);
    if (!secs.ok()) {
      return base::Errorf("parsing {}, value must be an integer number of seconds: {}", kOpenFeatureCacheTTL,
                          secs.error());
    }
    if (*secs < 0) {
      return base::New(
          fmt::format("parsing {}, value must be a non-negative integer number of seconds", kOpenFeatureCacheTTL));
    }
    // Checked before the assignment because CacheTTL counts nanoseconds in a signed 64-bit type:
    // 9223372036 seconds still fit, 9223372037 would overflow.
    if (*secs > kMaxDurationSeconds) {
      return base::New(fmt::format("parsing {}, value {} does not fit in a duration (at most {} seconds)",
                                   kOpenFeatureCacheTTL, *secs, kMaxDurationSeconds));
    }
    out.CacheTTL = std::chrono::seconds(*secs);
  }

  if (const std::string* attrs = Find(kOpenFeatureContext); attrs != nullptr && !attrs->empty()) {
    base::Error err;
    // With exceptions off, a syntax error comes back as a discarded value, which must be tested
    // before the type check.
    nlohmann::json j = nlohmann::json::parse(*attrs, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) {
      err = base::New("invalid JSON");
    } else if (!j.is_object()) {
      err = base::New("not a JSON object");
    } else {
      // Attributes copied before a non-string one is met do not reach the caller, since the error
      // return below drops the whole result.
      for (const auto& [k, val] : j.items()) {
        if (!val.is_string()) {
          err = base::New(fmt::format("attribute {} is not a string", base::Quote(k)));
          break;
        }
        out.ContextAttrs[k] = val.get<std::string>();
      }
    }
    if (err) {
      return base::Errorf("parsing {}, value must be a JSON object of string attributes: {}", kOpenFeatureContext, err);
    }
  }
  return out;
}

std::shared_ptr<const KorvaneCfg> NewKorvaneCfg(ConfigMap config) {
  return std::make_shared<const KorvaneCfg>(std::move(config));
}

// Two absent records are equal; an absent and an empty one are not. Because the sizes match,
// finding every key of x in y also proves that y has no extra keys.
bool Equal(const KorvaneCfg* a, const KorvaneCfg* b) {
  if (a == nullptr || b == nullptr) return a == b;
  const ConfigMap& x = a->Config();
  const ConfigMap& y = b->Config();
  if (x.size() != y.size()) return false;
  for (const auto& [k, v] : x) {
    auto it = y.find(k);
    if (it == y.end() || it->second != v) return false;
  }
  return true;
}

// With one side absent, every key of the other is reported. An absent and an empty record thus
// give no differences although Equal returns false, so an empty result does not imply equality.
std::vector<std::string> Diff(const KorvaneCfg* a, const KorvaneCfg* b) {
  std::vector<std::string> out;
  if (a == nullptr && b == nullptr) return out;
  if (a == nullptr || b == nullptr) {
    for (const auto& [k, v] : (a ? a : b)->Config()) out.push_back(k);
    return out;
  }
  const ConfigMap& x = a->Config();
  const ConfigMap& y = b->Config();
  for (const auto& [k, v] : x) {
    auto it = y.find(k);
    if (it == y.end() || it->second != v) out.push_back(k);
  }
  // Adds only keys missing from x; changed values were reported by the first loop, so no key
  // appears twice. For {k:1, m:2} and {k:1, m:3, n:4} the first loop gives m and this one n.
  for (const auto& [k, v] : y) {
    if (x.find(k) == x.end()) out.push_back(k);
  }
  return out;
}

std::string ProxyHash(const KorvaneCfg* cfg) { return cfg ? cfg->ProxyHash() : std::string(); }

base::Context WithKorvaneConfig(const base::Context& ctx, std::shared_ptr<const KorvaneCfg> cfg) {
  return ctx.WithValue(kCfgKey, std::move(cfg));
}

std::shared_ptr<const KorvaneCfg> KorvaneConfigFromContext(const base::Context& ctx) {
  const auto* cfg = ctx.Value(kCfgKey);
  // A stored null pointer is treated like a missing entry, so callers can dereference the result
  // without a check.
  if (cfg != nullptr && *cfg) return *cfg;
  return NewKorvaneCfg({});
}

}  // namespace config
