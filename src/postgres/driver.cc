/*
 * Turns a data source's stored settings into a connection pool. Datasource::Connect drives the
 * rest: it loads the login settings, builds a conninfo string and parses that into a ConnConfig,
 * which later steps amend with proxy hooks, the TLS mode and certificate paths before Open takes
 * it over. Login settings, pool limits and TLS settings are each read by a separate pass over the
 * same JSON data, and each pass ignores keys that belong to the others. The first error ends the
 * sequence, and no pool is opened.
 */
#include "postgres/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "config/config.h"
#include "log/log.h"
#include "proxy/proxy.h"

namespace postgres {
namespace {

// Names the JSON type for error texts. Signed, unsigned and floating-point values are separate
// types in nlohmann, so all of them fall to the default branch as "number".
std::string_view JSONKind(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object:
      return "object";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Reports the kind of the value but not the value itself, so a password of the wrong type does not
// end up in the error text.
base::Error TypeMismatch(const nlohmann::ordered_json& v, std::string_view field, std::string_view want) {
  return base::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", JSONKind(v), field, want));
}

// Decodes a JSON string into `out`; null leaves it unchanged.
base::Error DecodeString(const nlohmann::ordered_json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeMismatch(v, field, "string");
  *out = v.get<std::string>();
  return {};
}

// Decodes a whole number (a JSON integer, an integral float or a text of
// digits) into `out`; null and the empty text leave it unset.
base::Error DecodeCount(const nlohmann::ordered_json& v, std::string_view field, std::optional<int64_t>* out) {
  if (v.is_null()) return {};
  // This is true for unsigned values as well as signed ones, so plain digits such as 25 are
  // handled here, whatever their sign.
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts 1e3 as 1000 and refuses 2.5. The bound lies just under the int64_t maximum of about
    // 9.223e18, because casting a double outside the target range is undefined behaviour.
    if (d != std::floor(d) || std::abs(d) > 9.2e18) return TypeMismatch(v, field, "int");
    *out = static_cast<int64_t>(d);
    return {};
  }
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty()) return {};
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // pointer must be compared too: "10s" parses 10 but is refused. It skips no leading blanks and
    // takes no plus sign, so " 10" and "+10" fail as well.
    if (ec != std::errc() || end != text.data() + text.size()) return TypeMismatch(v, field, "int");
    *out = n;
    return {};
  }
  return TypeMismatch(v, field, "int");
}

// Overwrites only the fields that are present and not null; the others keep what `out` already
// held. Port has to be a JSON string: "5432" is accepted, while the number 5432 is a type
// mismatch. Unknown keys are skipped.
base::Error DecodeConnection(const nlohmann::ordered_json& v, Connection* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeMismatch(v, "Connection", "object");
  for (const auto& [key, value] : v.items()) {
    base::Error err;
    if (base::EqualFoldASCII(key, "Url")) {
      err = DecodeString(value, "Connection.Url", &out->Url);
    } else if (base::EqualFoldASCII(key, "Host")) {
      err = DecodeString(value, "Connection.Host", &out->Host);
    } else if (base::EqualFoldASCII(key, "Port")) {
      err = DecodeString(value, "Connection.Port", &out->Port);
    }
    if (err) return err;
  }
  return {};
}

// The JSON data as a document: null, or an object.
base::Result<nlohmann::ordered_json> ParseJSONData(std::string_view json) {
  nlohmann::ordered_json doc;
  // Empty or blank data is an error, unlike the literal null, which is a valid document that sets
  // nothing.
  if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::New("unexpected end of JSON input");
  try {
    doc = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's parse errors quote the text last read, which here may be part of a password, so
    // the message goes through WithoutInputExcerpt first.
    return base::New(fmt::format("invalid JSON data: {}", base::WithoutInputExcerpt(e.what())));
  }
  if (!doc.is_null() && !doc.is_object()) return TypeMismatch(doc, "Settings", "object");
  return doc;
}

// Decodes the JSON data over `s`, keys in document order, so a later key
// that matches the same field wins.
base::Error DecodeSettings(std::string_view json, Settings* s) {
  // Whatever `s` holds on entry acts as the default. On an error, the keys decoded before the
  // failing one have already been written to it.
  base::Result<nlohmann::ordered_json> parsed = ParseJSONData(json);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::ordered_json& doc = *parsed;
  if (doc.is_null()) return {};
  for (const auto& [key, value] : doc.items()) {
    base::Error err;
    if (base::EqualFoldASCII(key, "Connection")) {
      err = DecodeConnection(value, &s->Connection);
    } else if (base::EqualFoldASCII(key, "User")) {
      err = DecodeString(value, "User", &s->User);
    } else if (base::EqualFoldASCII(key, "Password")) {
      err = DecodeString(value, "Password", &s->Password);
    } else if (base::EqualFoldASCII(key, "database")) {
      err = DecodeString(value, "database", &s->Database);
    }
    if (err) return err;
  }
  return {};
}

// Puts a backslash before each backslash and single quote, as a quoted conninfo value requires:
// it's becomes it\'s.
std::string Escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// The secure proxy module's client and dialer behind the driver's seams.
class SecureProxyDialer final : public ProxyDialer {
 public:
  // The dialer is held by shared ownership, so this adapter keeps it usable for as long as the
  // adapter itself lives.
  explicit SecureProxyDialer(std::shared_ptr<proxy::Dialer> dialer) : dialer_(std::move(dialer)) {}
  base::Result<std::unique_ptr<sql::NetConn>> Dial(std::string_view network, std::string_view address) override {
    return dialer_->Dial(network, address);
  }
  base::Result<std::unique_ptr<sql::NetConn>> DialContext(const base::Context& ctx, std::string_view network,
                                                          std::string_view address) override {
    return dialer_->DialContext(ctx, network, address);
  }

 private:
  std::shared_ptr<proxy::Dialer> dialer_;
};

class SecureProxyClient final : public ProxyClient {
 public:
  explicit SecureProxyClient(std::unique_ptr<proxy::Client> client) : client_(std::move(client)) {}
  bool SecureSocksProxyEnabled() const override { return client_->SecureSocksProxyEnabled(); }
  base::Result<std::shared_ptr<ProxyDialer>> NewSecureSocksProxyContextDialer() override {
    base::Result<std::shared_ptr<proxy::Dialer>> dialer = client_->NewSecureSocksProxyContextDialer();
    if (!dialer.ok()) return dialer.error();
    // Result is built from the interface type, so the pointer is first converted from the concrete
    // adapter to ProxyDialer.
    return std::shared_ptr<ProxyDialer>(std::make_shared<SecureProxyDialer>(std::move(*dialer)));
  }

 private:
  std::unique_ptr<proxy::Client> client_;
};

void DefaultLogError(std::string_view message, const base::Error& err) {
  logging::DefaultLogger()->Error(message, "error", err);
}

}  // namespace

// Splits "host:port" at the last colon and takes the brackets off an IPv6 host. For "[::1]:5432"
// the last colon is at 5 and the closing bracket at 4, giving "::1" and "5432". An unbracketed
// "::1" has too many colons. The port may be empty, as in "db:", and is not checked to be a
// number. The outputs are written only on success.
base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) { return base::New(fmt::format("address {}: {}", hostport, why)); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  size_t j = 0, k = 0;
  std::string_view h;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must come directly before the last colon. "[::1]:54:32" fails with too
    // many colons, and "[::1]x:54" with a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // `j` and `k` step past the brackets already accounted for, so only stray ones are found:
  // "[a[b]:1" fails here. Without brackets both are 0 and the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hostport.substr(i + 1));
  return {};
}

// Sources are applied in order of rising precedence: URL and user, the secure password, then the
// JSON data, which can replace any of them. The URL must still split into host and port even when
// the JSON data supplies both.
base::Result<Settings> LoadSettings(const backend::DataSourceInstanceSettings& settings) {
  Settings s;
  if (base::Error err = SplitHostPort(settings.URL, &s.Connection.Host, &s.Connection.Port)) return err;
  s.Connection.Url = settings.URL;
  s.User = settings.User;
  if (auto it = settings.DecryptedSecureJSONData.find("password"); it != settings.DecryptedSecureJSONData.end()) {
    s.Password = it->second;
  }
  if (base::Error err = DecodeSettings(settings.JSONData, &s)) return err;
  return s;
}

std::string BuildConnectionString(const Settings& s) {
  std::string out;
  AppendConninfo(out, "host", s.Connection.Host);
  AppendConninfo(out, "port", s.Connection.Port);
  AppendConninfo(out, "user", s.User);
  AppendConninfo(out, "password", s.Password);
  // libpq names the database keyword "dbname"; it rejects "database".
  AppendConninfo(out, "dbname", s.Database);
  // Only a starting value: Connect sets sslmode again from the TLS settings once the string has
  // been parsed.
  AppendConninfo(out, "sslmode", "allow");
  return out;
}

// Limits that are absent, null or empty text stay unset, which PoolOptionsFor distinguishes from
// an explicit 0.
base::Result<PoolLimits> LoadPoolLimits(const backend::DataSourceInstanceSettings& settings) {
  base::Result<nlohmann::ordered_json> doc = ParseJSONData(settings.JSONData);
  if (!doc.ok()) return doc.error();
  PoolLimits limits;
  if (doc->is_null()) return limits;
  for (const auto& [key, value] : doc->items()) {
    base::Error err;
    if (base::EqualFoldASCII(key, "maxOpenConns")) {
      err = DecodeCount(value, "maxOpenConns", &limits.MaxOpenConns);
    } else if (base::EqualFoldASCII(key, "maxIdleConns")) {
      err = DecodeCount(value, "maxIdleConns", &limits.MaxIdleConns);
    } else if (base::EqualFoldASCII(key, "connMaxLifetime")) {
      err = DecodeCount(value, "connMaxLifetime", &limits.ConnMaxLifetime);
    } else if (base::EqualFoldASCII(key, "connMaxIdleTime")) {
      err = DecodeCount(value, "connMaxIdleTime", &limits.ConnMaxIdleTime);
    }
    if (err) return err;
  }
  return limits;
}

base::Result<TLSSettings> LoadTLSSettings(const backend::DataSourceInstanceSettings& settings) {
  base::Result<nlohmann::ordered_json> doc = ParseJSONData(settings.JSONData);
  if (!doc.ok()) return doc.error();
  TLSSettings tls;
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      if (!base::EqualFoldASCII(key, "sslmode")) continue;
      std::string mode;
      if (base::Error err = DecodeString(value, "sslmode", &mode)) return err;
      // An empty or null sslmode keeps the mode already in place, be it the TLSSettings default or
      // one from an earlier key.
      if (!mode.empty()) tls.Mode = std::move(mode);
    }
  }
  const auto& secure = settings.DecryptedSecureJSONData;
  // A missing secret becomes an empty string, so absent and empty certificates look the same from
  // here on.
  auto secret = [&secure](const char* key) {
    auto it = secure.find(key);
    return it == secure.end() ? std::string() : it->second;
  };
  tls.CACert = secret("tlsCACert");
  tls.ClientCert = secret("tlsClientCert");
  tls.ClientKey = secret("tlsClientKey");
  return tls;
}

PoolOptions PoolOptionsFor(const PoolLimits& limits, const config::KorvaneCfg& host) {
  config::SQLConnectionDefaults defaults = host.SQLConnectionDefaults();
  auto pick = [](const std::optional<int64_t>& own, const std::optional<int>& host_default, int64_t fallback) {
    // The data source's own value wins, then the host's default, then the fallback. An explicit 0
    // counts as set and is not replaced by a default. Clamping turns -1 into 0 and 3000000000 into
    // 2147483647, which makes the casts to int below lossless.
    int64_t v = own ? *own : host_default ? *host_default : fallback;
    return std::clamp<int64_t>(v, 0, std::numeric_limits<int>::max());
  };
  PoolOptions options;
  options.max_open = static_cast<int>(pick(limits.MaxOpenConns, defaults.MaxOpenConns, 0));
  // The fallback is the value PoolOptions was constructed with, read before this assignment
  // replaces it.
  options.max_idle = static_cast<int>(pick(limits.MaxIdleConns, defaults.MaxIdleConns, options.max_idle));
  options.max_lifetime = std::chrono::seconds(pick(limits.ConnMaxLifetime, defaults.MaxConnLifetimeSeconds, 0));
  // The host configuration is not consulted for idle time, so an unset value becomes 0.
  options.max_idle_time = std::chrono::seconds(pick(limits.ConnMaxIdleTime, std::nullopt, 0));
  return options;
}

base::Result<std::unique_ptr<ProxyClient>> DefaultProxyClient(const backend::DataSourceInstanceSettings& settings,
                                                              const base::Context& ctx) {
  base::Result<std::unique_ptr<proxy::Client>> client = proxy::ProxyClient(settings, ctx);
  if (!client.ok()) return client.error();
  return std::unique_ptr<ProxyClient>(std::make_unique<SecureProxyClient>(std::move(*client)));
}

// The lambda captures the shared pointer by value, because the pool dials long after Connect has
// returned and its own reference is gone.
sql::DialFunc newProxyDialFunc(const std::shared_ptr<ProxyDialer>& dialer) {
  return [dialer](const base::Context& ctx, std::string_view network,
                  std::string_view address) -> base::Result<std::unique_ptr<sql::NetConn>> {
    return dialer->DialContext(ctx, network, address);
  };
}

Datasource::Datasource() : Datasource(DefaultProxyClient, DefaultLogError) {}
// Taking the proxy factory and the log function as parameters lets a caller replace both; the
// default constructor passes the ones defined above.
Datasource::Datasource(ProxyClientFactory proxy, ErrorLogFunc log_error)
    : proxy_(std::move(proxy)), log_error_(std::move(log_error)) {}

base::Result<std::shared_ptr<sql::DB>> Datasource::Connect(const base::Context& ctx,
                                                           const backend::DataSourceInstanceSettings& settings,
                                                           std::string_view /*connection_args*/) const {
  base::Result<Settings> s = LoadSettings(settings);
  if (!s.ok()) return s.error();
  std::string conninfo = BuildConnectionString(*s);
  // The password goes along both raw and escaped, since inside the conninfo string it appears in
  // its escaped form.
  base::Result<ConnConfig> cfg = ParseConnConfig(conninfo, {s->Password, Escaped(s->Password)});
  if (!cfg.ok()) return base::Errorf("unable to parse connection string: {}", cfg.error());

  base::Result<PoolLimits> limits = LoadPoolLimits(settings);
  if (!limits.ok()) return limits.error();
  base::Result<TLSSettings> tls = LoadTLSSettings(settings);
  if (!tls.ok()) return tls.error();
  // Runs before the proxy client is created and before any TLS file is written, so rejected
  // settings leave nothing behind.
  if (base::Error err = ValidateTLSSettings(*tls)) return err;

  base::Result<std::unique_ptr<ProxyClient>> client = proxy_(settings, ctx);
  if (!client.ok()) return client.error();
  if ((*client)->SecureSocksProxyEnabled()) {
    base::Result<std::shared_ptr<ProxyDialer>> dialer = (*client)->NewSecureSocksProxyContextDialer();
    if (!dialer.ok()) {
      // The cause goes to the log only; the caller receives the fixed message without it.
      log_error_("islemark proxy creation failed", dialer.error());
      return base::New("islemark proxy creation failed");
    }
    cfg->dial.dial = newProxyDialFunc(*dialer);
    // Names are resolved on the far side of the proxy.
    cfg->dial.lookup = [](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{std::string(host)};
    };
  }
  base::Result<std::shared_ptr<TLSFiles>> files = WriteTLSFiles(*tls);
  if (!files.ok()) return files.error();
  // Applied whether or not there are certificate files, replacing the mode from the conninfo
  // string.
  cfg->Set("sslmode", tls->Mode);
  // The pointer may be null even on success, in which case no certificate paths are set. Each path
  // is also optional by itself.
  if (*files) {
    if (!(*files)->ca_path().empty()) cfg->Set("sslrootcert", (*files)->ca_path());
    if (!(*files)->cert_path().empty()) cfg->Set("sslcert", (*files)->cert_path());
    if (!(*files)->key_path().empty()) cfg->Set("sslkey", (*files)->key_path());
    // libpq reads these paths whenever it opens a connection, so the files have to outlast this
    // call. The local handle ends on return; the configuration carries a further reference into
    // the pool.
    cfg->resources = *files;
  }
  return std::shared_ptr<sql::DB>(
      Open(std::move(*cfg), PoolOptionsFor(*limits, *config::KorvaneConfigFromContext(ctx))));
}

}  // namespace postgres
