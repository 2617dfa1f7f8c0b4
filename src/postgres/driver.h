// The program's database driver: reads a data source's connection settings,
// builds a libpq connection string, and opens a pooled handle over the
// access layer of pool.h, directly or through the host's secure proxy.
//
// Datasource holds no state; all its operations are safe from any number of
// threads. Its operations mirror the SQL engine's driver contract (connect,
// settings, macros, converters) so that an adapter can plug it into the
// engine without logic of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "postgres/pool.h"
#include "postgres/tls.h"
#include "sql/dial.h"
#include "sql/sql.h"

namespace postgres {

struct Connection {
  std::string Url;
  std::string Host;
  std::string Port;
};

// Connection settings of one data source instance. Password is a
// credential: never log or print it.
struct Settings {
  postgres::Connection Connection;
  std::string User;
  std::string Password;
  std::string Database;
};

// How a data source's connections are pooled: JSON data `maxOpenConns`,
// `maxIdleConns` and `connMaxLifetime` (seconds), each unset when the data
// source leaves it to the host's defaults, and `connMaxIdleTime` (seconds an
// idle connection is kept; the host has no default for it).
struct PoolLimits {
  std::optional<int64_t> MaxOpenConns;
  std::optional<int64_t> MaxIdleConns;
  std::optional<int64_t> ConnMaxLifetime;
  std::optional<int64_t> ConnMaxIdleTime;
};

// The pool limits of the JSON data (keys matched without regard to case;
// integers, integral numbers or texts of digits; null or an empty text
// leaves a limit unset). Fails like LoadSettings on JSON it cannot decode.
base::Result<PoolLimits> LoadPoolLimits(const backend::DataSourceInstanceSettings& settings);

// The TLS settings of a data source: JSON data `sslmode` (allow when unset
// or empty), secure `tlsCACert`, `tlsClientCert`, `tlsClientKey` (PEM
// texts). Fails like LoadSettings on JSON it cannot decode; the values are
// checked by ValidateTLSSettings when connecting.
base::Result<TLSSettings> LoadTLSSettings(const backend::DataSourceInstanceSettings& settings);

// The pool options of a data source: its own limits where set, else the
// host's SQL defaults of the call, else no limit on open connections, 16
// idle, no lifetime and no idle time-out. 0 (or less) means no limit for
// open connections, lifetime and idle time, and no idle connection for the
// idle count.
PoolOptions PoolOptionsFor(const PoolLimits& limits, const config::KorvaneCfg& host);

// Go-compatible host:port splitting ("[::1]:5433" -> "::1", "5433"); the
// error texts are "address <addr>: missing port in address" and the like.
base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// The settings of an instance: URL split into host and port, user, the
// secure `password`, then the JSON data decoded over them (keys matched
// without regard to case, unknown keys ignored, `database` for the database
// name). Returns the splitting or decoding error unchanged.
base::Result<Settings> LoadSettings(const backend::DataSourceInstanceSettings& settings);

// "host='..' port='..' user='..' password='..' dbname='..' sslmode='allow'",
// every backslash and single quote in a value preceded by a backslash.
std::string BuildConnectionString(const Settings& settings);

// A dialer through the secure proxy. DialContext lets the access layer
// stop a dial when the connection it was for is given up; by default it
// ignores the context.
class ProxyDialer {
 public:
  virtual ~ProxyDialer() = default;
  virtual base::Result<std::unique_ptr<sql::NetConn>> Dial(std::string_view network, std::string_view address) = 0;
  virtual base::Result<std::unique_ptr<sql::NetConn>> DialContext(const base::Context& ctx, std::string_view network,
                                                                  std::string_view address) {
    (void)ctx;
    return Dial(network, address);
  }
};

// The secure-proxy client of one data source.
class ProxyClient {
 public:
  virtual ~ProxyClient() = default;
  virtual bool SecureSocksProxyEnabled() const = 0;
  virtual base::Result<std::shared_ptr<ProxyDialer>> NewSecureSocksProxyContextDialer() = 0;
};

// Makes the proxy client of a data source for a call. The default one is
// the secure proxy module's client (proxy::ProxyClient): enabled when the
// JSON data's "enableSecureSocksProxy" is true and the call's host
// configuration carries a proxy client configuration.
using ProxyClientFactory = std::function<base::Result<std::unique_ptr<ProxyClient>>(
    const backend::DataSourceInstanceSettings& settings, const base::Context& ctx)>;
base::Result<std::unique_ptr<ProxyClient>> DefaultProxyClient(const backend::DataSourceInstanceSettings& settings,
                                                              const base::Context& ctx);

// The dial function that opens every connection through the dialer for the
// given network and address. The access layer never hands it a call's
// context, only one of its own that ends when the connection it dials for
// is given up; that one is passed on, so a dial stops with it.
sql::DialFunc newProxyDialFunc(const std::shared_ptr<ProxyDialer>& dialer);

// Receives the driver's error log lines: message and the failure (by
// default the process-wide logger, key "error").
using ErrorLogFunc = std::function<void(std::string_view message, const base::Error& err)>;

class Datasource {
 public:
  Datasource();
  // For tests and for the proxy module: replace the proxy client factory
  // and the error log sink.
  Datasource(ProxyClientFactory proxy, ErrorLogFunc log_error);

  // Opens a pooled handle for the instance (no connection is made yet);
  // `connection_args` is ignored. Errors: the splitting or JSON decoding
  // error, "unable to parse connection string: %w", a TLS settings error
  // (ValidateTLSSettings), the proxy client's error, or "islemark proxy
  // creation failed".
  base::Result<std::shared_ptr<sql::DB>> Connect(const base::Context& ctx,
                                                 const backend::DataSourceInstanceSettings& settings,
                                                 std::string_view connection_args) const;

  // The engine's other driver operations have fixed answers: no tuning
  // (all-zero settings), no macros and no converters, so the engine's
  // defaults apply throughout; the engine adapter returns them directly.

 private:
  ProxyClientFactory proxy_;
  ErrorLogFunc log_error_;
};

}  // namespace postgres
