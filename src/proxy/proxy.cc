/*
 * Turns a data source's settings into proxy options and a client whose dialer opens connections
 * through a SOCKS proxy and times them. Settings JSON is parsed into Options, New wraps those in a
 * Client, and the client builds a forward dialer (TLS or plain TCP), a SOCKS dialer on top of it
 * and an instrumented dialer around both. Client configuration that the caller leaves out is read
 * from environment variables when a dialer is built, not when the options are parsed. Dials share
 * one piece of process-wide state, the installed histogram family; it is looked up on each dial,
 * so a later RegisterMetrics also takes effect for dialers that already exist.
 */
#include "proxy/proxy.h"

#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/errors_typed.h"
#include "base/format.h"
#include "base/strconv.h"
#include "log/log.h"
#include "proxy/proxy_internal.h"
#include "status/status.h"

namespace proxy {
namespace {

prometheus::Family<prometheus::Histogram>& BuildFamily(prometheus::Registry& registry) {
  return prometheus::BuildHistogram()
      .Name("korvane_secure_socks_requests_duration")
      .Help("Duration of requests to the secure socks proxy")
      .Register(registry);
}

// The family in use and its registry. An installed family is never freed: a
// dial may still observe into the previous one when another is installed.
struct Installed {
  prometheus::Registry* registry;
  prometheus::Family<prometheus::Histogram>* family;
};
std::mutex installed_mu;                    // serialises installs
// The release store pairs with the acquire loads, so a dial that sees the pointer without taking
// the mutex also sees both fields filled in. An Installed is not modified once published; a change
// of registry publishes a new one.
std::atomic<const Installed*> installed{};  // written under installed_mu

const Installed& Install(prometheus::Registry& registry) {
  std::lock_guard<std::mutex> lock(installed_mu);
  const Installed* cur = installed.load(std::memory_order_acquire);
  // Asking for the registry already in use returns before BuildFamily, so repeated calls neither
  // register the family again nor allocate.
  if (cur != nullptr && cur->registry == &registry) return *cur;
  const auto* next = new Installed{&registry, &BuildFamily(registry)};
  installed.store(next, std::memory_order_release);
  return *next;
}

// Until RegisterMetrics, dials are observed in a registry that nothing
// exposes, so that code without the process wiring (tools, tests) works.
prometheus::Family<prometheus::Histogram>& DurationFamily() {
  if (const Installed* cur = installed.load(std::memory_order_acquire)) return *cur->family;
  // Allocated once and never deleted, so a dial that runs during process exit still finds it
  // alive.
  static prometheus::Registry* const kUnexposed = new prometheus::Registry();
  std::lock_guard<std::mutex> lock(installed_mu);
  // Checked again under the lock because RegisterMetrics or another dial may have installed a
  // family since the first load. Without this, the unexposed family could replace the registered
  // one and later observations would vanish from the exposed metrics.
  if (const Installed* cur = installed.load(std::memory_order_acquire)) return *cur->family;
  const auto* next = new Installed{kUnexposed, &BuildFamily(*kUnexposed)};
  installed.store(next, std::memory_order_release);
  return *next->family;
}

// Upper bounds in seconds, in ascending order as the histogram needs. A dial of 0.03 s falls in
// the 0.05 bucket; one longer than 10 s is counted only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                   0.5,   1,    2.5,   5,    10};
  return kBuckets;
}

// A JSON number of seconds as a duration with the fraction dropped; other
// JSON types give zero (no limit).
std::chrono::nanoseconds Seconds(const nlohmann::json& v) {
  if (!v.is_number()) return std::chrono::nanoseconds(0);
  double secs = std::trunc(v.get<double>());
  constexpr double kMax = 9223372036.0;  // whole seconds whose nanoseconds fit in 64 bits
  // Clamping comes before the cast because converting a double outside the int64_t range is
  // undefined, and a larger count of seconds would overflow as nanoseconds. So 2.9 gives 2 s, and
  // 1e12 gives 9223372036 s.
  secs = std::clamp(secs, -kMax, kMax);
  return std::chrono::seconds(static_cast<int64_t>(secs));
}

// Keeps an unset variable (none) apart from one set to an empty string, which counts as present.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Adds timing, logging and error marking around one SocksDialer. The members are const and set at
// construction, so concurrent dials share no changing state here.
class InstrumentedSocksDialer final : public Dialer {
 public:
  InstrumentedSocksDialer(std::string datasource_name, std::string datasource_type,
                          std::shared_ptr<internal::SocksDialer> dialer)
      : datasource_name_(std::move(datasource_name)),
        datasource_type_(std::move(datasource_type)),
        dialer_(std::move(dialer)) {}

  base::Result<std::unique_ptr<sql::NetConn>> Dial(std::string_view network, std::string_view address) override {
    return DialContext(base::Context::Background(), network, address);
  }

  base::Result<std::unique_ptr<sql::NetConn>> DialContext(const base::Context& ctx, std::string_view network,
                                                          std::string_view address) override {
    const logging::LoggerPtr& log = logging::DefaultLogger();
    // A context that has already ended returns before the clock starts, so it adds no observation
    // and its error goes back without the downstream mark.
    if (base::Error err = ctx.Err()) {
      log->Debug("context cancelled or deadline exceeded, returning context error");
      return err;
    }
    auto start = std::chrono::steady_clock::now();
    base::Result<std::unique_ptr<sql::NetConn>> conn = dialer_->DialContext(ctx, network, address);
    std::string code = "0";
    if (!conn.ok()) {
      const base::Error& err = conn.error();
      // An OpError gets its label from the message text through SocksCodeLabel, so rewording those
      // messages can change the metric's labels. Any other error type is labelled dial_error, and
      // success keeps "0".
      if (base::As<base::OpError>(err) != nullptr) {
        code = internal::SocksCodeLabel(err.Message());
        log->Error("received opErr from dialer", "network", std::string(network), "addr", std::string(address), "opErr",
                   err, "code", code);
      } else {
        code = "dial_error";
        log->Error("received err from dialer", "network", std::string(network), "addr", std::string(address), "err",
                   err);
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Add returns the existing histogram when the label set has been seen before, so this both
    // creates and looks up. Failed dials are observed too, under their own code.
    DurationFamily()
        .Add({{"code", code}, {"datasource", datasource_name_}, {"datasource_type", datasource_type_}},
             DurationBuckets())
        .Observe(secs);
    if (!conn.ok()) return status::DownstreamError(conn.error());
    return conn;
  }

 private:
  const std::string datasource_name_;
  const std::string datasource_type_;
  const std::shared_ptr<internal::SocksDialer> dialer_;
};

class cfgProxyWrapper final : public Client {
 public:
  explicit cfgProxyWrapper(std::optional<Options> opts) : opts_(std::move(opts)) {}

  // The dialer is built before the transport is touched, so a construction error leaves the
  // transport's dial function as it was.
  base::Error ConfigureSecureSocksHTTPProxy(HTTPTransport& transport) const override {
    if (!SecureSocksProxyEnabled()) return {};
    if (transport.IsSharedDefault()) {
      return base::New("cannot use the process-wide default HTTP transport with the secure socks proxy");
    }
    base::Result<std::shared_ptr<Dialer>> dialer = NewSecureSocksProxyContextDialer();
    if (!dialer.ok()) return dialer.error();
    // The lambda holds its own shared_ptr, which keeps the dialer alive for as long as the
    // transport keeps the dial function.
    transport.SetDialContext([d = *dialer](const base::Context& ctx, std::string_view network,
                                           std::string_view address) { return d->DialContext(ctx, network, address); });
    return {};
  }

  base::Result<std::shared_ptr<Dialer>> NewSecureSocksProxyContextDialer() const override {
    // Defaults are applied to a copy, since opts_ is const and SecureSocksProxyEnabled must go on
    // answering from the options as given.
    std::optional<Options> opts = opts_;
    if (opts) internal::setDefaults(*opts);
    // Tested after setDefaults, so a client configuration found only in the environment is enough
    // here, although SecureSocksProxyEnabled is false for the same options. Absent options skip
    // the environment altogether. Past this point Timeouts is set too, which the dereferences
    // below rely on.
    if (!opts || !opts->Enabled || !opts->ClientCfg) return base::New("proxy not enabled");
    const config::ClientCfg& cfg = *opts->ClientCfg;
    std::shared_ptr<internal::ForwardDialer> forward;
    if (cfg.AllowInsecure) {
      forward = internal::NewTCPDialer(opts->Timeouts->KeepAlive);
    } else {
      base::Result<std::shared_ptr<internal::ForwardDialer>> tls =
          internal::getTLSDialer(cfg, opts->Timeouts->KeepAlive);
      if (!tls.ok()) return base::Errorf("instantiating tls dialer: {}", tls.error());
      forward = *tls;
    }
    auto socks =
        std::make_shared<internal::SocksDialer>(cfg.ProxyAddress, forward, opts->Auth, opts->Timeouts->Timeout);
    return std::shared_ptr<Dialer>(
        std::make_shared<InstrumentedSocksDialer>(opts->DatasourceName, opts->DatasourceType, std::move(socks)));
  }

  bool SecureSocksProxyEnabled() const override { return opts_ && opts_->Enabled && opts_->ClientCfg.has_value(); }

 private:
  const std::optional<Options> opts_;
};

}  // namespace

namespace internal {

// Gives a complete configuration or none: the first missing variable or unreadable file ends the
// attempt. ReadFile's error is dropped, so the caller only sees that there is no configuration.
std::optional<config::ClientCfg> clientCfgFromEnv() {
  if (std::optional<std::string> enabled = Env("KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED")) {
    // An unset switch lets the search go on; one that is set must parse as true.
    if (base::Result<bool> on = base::ParseBool(*enabled); !on.ok() || !*on) return std::nullopt;
  }
  std::optional<std::string> address = Env("KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  if (!address) return std::nullopt;
  if (std::optional<std::string> insecure = Env("KV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE")) {
    // A value that does not parse counts as false and leads to the TLS branch, which needs the
    // certificate, key, root CAs and server name.
    if (base::Result<bool> on = base::ParseBool(*insecure); on.ok() && *on) {
      config::ClientCfg cfg;
      cfg.ProxyAddress = *address;
      cfg.AllowInsecure = true;
      return cfg;
    }
  }
  auto file_of = [](const char* var) -> std::optional<std::string> {
    std::optional<std::string> path = Env(var);
    if (!path) return std::nullopt;
    base::Result<std::string> contents = ReadFile(*path);
    if (!contents.ok()) return std::nullopt;
    return std::move(*contents);
  };
  std::optional<std::string> cert = file_of("KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT");
  if (!cert) return std::nullopt;
  std::optional<std::string> key = file_of("KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY");
  if (!key) return std::nullopt;
  std::optional<std::string> roots = Env("KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT");
  if (!roots) return std::nullopt;
  std::vector<std::string> root_vals;
  size_t start = 0;
  for (;;) {
    size_t space = roots->find(' ', start);
    // On the last path space is npos, and substr cuts the oversized length at the end of the
    // string. For "a.pem b.pem" the first pass reads [0, 5), start becomes 6, and the second pass
    // reads "b.pem" and stops. Two spaces in a row produce an empty path.
    base::Result<std::string> pem = ReadFile(roots->substr(start, space - start));
    if (!pem.ok()) return std::nullopt;
    root_vals.push_back(std::move(*pem));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  std::optional<std::string> server_name = Env("KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME");
  if (!server_name) return std::nullopt;
  config::ClientCfg cfg;
  cfg.ClientCertVal = std::move(*cert);
  cfg.ClientKeyVal = std::move(*key);
  cfg.RootCAsVals = std::move(root_vals);
  cfg.ProxyAddress = std::move(*address);
  cfg.ServerName = std::move(*server_name);
  return cfg;
}

// Fills only what is absent; a TimeoutOptions that is present is kept whole, zeros included.
void setDefaults(Options& options) {
  if (!options.Timeouts) options.Timeouts = TimeoutOptions{kDefaultTimeout, kDefaultKeepAlive};
  if (!options.ClientCfg) options.ClientCfg = clientCfgFromEnv();
}

}  // namespace internal

std::unique_ptr<Client> New(std::optional<Options> options) {
  return std::make_unique<cfgProxyWrapper>(std::move(options));
}

base::Result<std::optional<Options>> ProxyOptions(const backend::DataSourceInstanceSettings& settings,
                                                  std::optional<config::ClientCfg> client_cfg) {
  // Empty settings text leaves this empty object in place, so the result is "no options" rather
  // than a parse error.
  nlohmann::json doc = nlohmann::json::object();
  if (!settings.JSONData.empty()) {
    try {
      doc = nlohmann::json::parse(settings.JSONData);
    } catch (const nlohmann::json::exception& e) {
      return base::New(fmt::format("invalid JSON data: {}", base::WithoutInputExcerpt(e.what())));
    }
    // Valid JSON of another kind is an error, not "proxy off": [1] reports "cannot unmarshal
    // array". The doubled braces in the format string print as {}.
    if (!doc.is_object()) {
      return base::New(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                   doc.is_array()     ? "array"
                                   : doc.is_string()  ? "string"
                                   : doc.is_boolean() ? "bool"
                                   : doc.is_null()    ? "null"
                                                      : "number"));
    }
  }
  auto enabled = doc.find("enableSecureSocksProxy");
  // The type is checked before get<bool>, which throws on other types and would do so outside the
  // try above. The string "true" or the number 1 therefore leaves the proxy off.
  if (enabled == doc.end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::optional<Options>();

  Options opts;
  opts.Enabled = true;
  opts.DatasourceName = settings.Name;
  opts.DatasourceType = settings.Type;
  AuthOptions auth;
  // The UID is the user name unless the settings hold a string under secureSocksProxyUsername; the
  // password stays empty when no secret is stored.
  auth.Username = settings.UID;
  if (auto user = doc.find("secureSocksProxyUsername"); user != doc.end() && user->is_string()) {
    auth.Username = user->get<std::string>();
  }
  if (auto it = settings.DecryptedSecureJSONData.find("secureSocksProxyPassword");
      it != settings.DecryptedSecureJSONData.end()) {
    auth.Password = it->second;
  }
  opts.Auth = std::move(auth);
  TimeoutOptions timeouts{kDefaultTimeout, kDefaultKeepAlive};
  // A missing key keeps the 30 s default, while a present one replaces it. Timeouts is then set,
  // so setDefaults will not change it later.
  if (auto t = doc.find("timeout"); t != doc.end()) timeouts.Timeout = Seconds(*t);
  if (auto k = doc.find("keepAlive"); k != doc.end()) timeouts.KeepAlive = Seconds(*k);
  opts.Timeouts = timeouts;
  // May be empty; the environment is then consulted when a dialer is built.
  opts.ClientCfg = std::move(client_cfg);
  return std::optional<Options>(std::move(opts));
}

base::Result<std::optional<Options>> ProxyOptionsFromContext(const backend::DataSourceInstanceSettings& settings,
                                                             const base::Context& ctx) {
  base::Result<config::Proxy> proxy = config::KorvaneConfigFromContext(ctx)->Proxy();
  if (!proxy.ok()) return proxy.error();
  return ProxyOptions(settings, proxy->ClientCfg);
}

base::Result<std::unique_ptr<Client>> ProxyClient(const backend::DataSourceInstanceSettings& settings,
                                                  const base::Context& ctx) {
  base::Result<std::optional<Options>> opts = ProxyOptionsFromContext(settings, ctx);
  if (!opts.ok()) return opts.error();
  // Disabled settings still give a usable client: it holds no options, leaves transports alone and
  // answers dialer requests with "proxy not enabled".
  return New(std::move(*opts));
}

void RegisterMetrics(prometheus::Registry& registry) { (void)Install(registry); }

}  // namespace proxy
