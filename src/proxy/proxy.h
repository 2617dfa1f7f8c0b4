// The secure SOCKS proxy: the proxy options of one data source, a dialer
// that opens TCP streams through the host's SOCKS5 proxy (reached over
// mutually authenticated TLS 1.3, or plain TCP when the host allows it),
// and the metric every dial is observed in.
//
// Target host names are sent to the proxy as names (SOCKS5 CONNECT by
// domain name): the proxy resolves them, this process never does.
//
// Options and clients are plain values; a Dialer holds no mutable state and
// may dial from many threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "sql/dial.h"

namespace prometheus {
class Registry;
}  // namespace prometheus

namespace proxy {

// SOCKS5 user name and password. Password is a credential: never log it.
struct AuthOptions {
  std::string Username;
  std::string Password;
};

// Limits of the connection to the proxy: Timeout bounds the whole dial
// (TCP connect, TLS handshake and the SOCKS5 exchange); zero means no
// limit. KeepAlive is the TCP keep-alive period; zero leaves the operating
// system's default.
struct TimeoutOptions {
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds KeepAlive{0};
};

inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kDefaultKeepAlive{30};

// The proxy options of one data source.
struct Options {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  std::optional<AuthOptions> Auth;
  std::optional<TimeoutOptions> Timeouts;
  std::optional<config::ClientCfg> ClientCfg;
};

// Opens streams through the proxy. `address` is "host:port"; only the
// network "tcp" is supported. Failures are marked downstream; a context
// that is already done gives its own error, unmarked.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // DialContext with a context that is never cancelled.
  virtual base::Result<std::unique_ptr<sql::NetConn>> Dial(std::string_view network, std::string_view address) = 0;
  virtual base::Result<std::unique_ptr<sql::NetConn>> DialContext(const base::Context& ctx, std::string_view network,
                                                                  std::string_view address) = 0;
};

// What the proxy client needs of an HTTP transport: whether it is the
// process-wide shared default (which must never be routed through one data
// source's proxy) and a way to replace its dial function.
class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual bool IsSharedDefault() const = 0;
  virtual void SetDialContext(sql::DialFunc dial) = 0;
};

// The proxy client of one data source. Safe to share between threads.
class Client {
 public:
  virtual ~Client() = default;
  // When the proxy is enabled, routes `transport` through it: refuses the
  // shared default transport, returns the dialer's construction error, or
  // sets the transport's dial function. Does nothing otherwise.
  virtual base::Error ConfigureSecureSocksHTTPProxy(HTTPTransport& transport) const = 0;
  // A dialer through the proxy. Errors: "proxy not enabled", "instantiating
  // tls dialer: %w" around the TLS material's failure.
  virtual base::Result<std::shared_ptr<Dialer>> NewSecureSocksProxyContextDialer() const = 0;
  // True exactly when options exist, ask for the proxy and carry a client
  // configuration (as given, before defaults are applied).
  virtual bool SecureSocksProxyEnabled() const = 0;
};

// A client around `options` (none: a client that is never enabled).
std::unique_ptr<Client> New(std::optional<Options> options);

// The data source's proxy options: none when its JSON settings do not hold
// "enableSecureSocksProxy": true. Returns the JSON parse error for settings
// that are not JSON.
base::Result<std::optional<Options>> ProxyOptions(const backend::DataSourceInstanceSettings& settings,
                                                  std::optional<config::ClientCfg> client_cfg);
// ProxyOptions with the client configuration of the call's host
// configuration; its error when that cannot be read.
base::Result<std::optional<Options>> ProxyOptionsFromContext(const backend::DataSourceInstanceSettings& settings,
                                                             const base::Context& ctx);
// The same options wrapped in a Client.
base::Result<std::unique_ptr<Client>> ProxyClient(const backend::DataSourceInstanceSettings& settings,
                                                  const base::Context& ctx);

// Registers korvane_secure_socks_requests_duration in `registry` and
// observes every later dial there (main passes the process-wide one; until
// then dials are observed in a registry nothing exposes). Idempotent for the
// same registry, which must outlive every later dial.
void RegisterMetrics(prometheus::Registry& registry);

}  // namespace proxy
