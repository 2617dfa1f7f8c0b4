// The connector of one engine instance: it opens the instance's SQL handles
// through the driver and keeps them in a connection cache keyed by text.
//
// A query normally runs on the default handle ("<uid>-default"). With
// multiple connections on, a query with connection arguments runs on a
// handle opened with them ("<uid>-<sha256 of the arguments>"). After any
// failure to open a handle nothing unusable is cached as a working handle:
// the next user opens it again.
//
// Safe for concurrent use: the cache is a concurrent map and the late
// opening of the default handle is serialised by its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/model/headers.h"
#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sqlengine/driver.h"
#include "sqlutil/query.h"

namespace sqlengine {

// A handle (may be absent when opening it failed) and the settings it was
// opened with. The settings are immutable and shared by every copy: an entry
// is copied out of the cache for each query, and copying the settings'
// strings and secret map each time cost a dozen allocations per query.
class CachedConnection {
 public:
  using SettingsPtr = std::shared_ptr<const backend::DataSourceInstanceSettings>;

  CachedConnection() = default;
  CachedConnection(ConnectionPtr db, backend::DataSourceInstanceSettings settings)
      : db_(std::move(db)),
        settings_(std::make_shared<const backend::DataSourceInstanceSettings>(std::move(settings))) {}
  CachedConnection(ConnectionPtr db, SettingsPtr settings) : db_(std::move(db)), settings_(std::move(settings)) {}
  const ConnectionPtr& DB() const { return db_; }
  // Empty settings for a default-constructed entry.
  const backend::DataSourceInstanceSettings& Settings() const { return settings_ ? *settings_ : EmptySettings(); }
  // The shared settings (null for a default-constructed entry).
  const SettingsPtr& SharedSettings() const { return settings_; }
  base::Error Close() const { return db_ ? db_->Close() : base::Error(); }

 private:
  static const backend::DataSourceInstanceSettings& EmptySettings() {
    static const backend::DataSourceInstanceSettings kEmpty;
    return kEmpty;
  }

  ConnectionPtr db_;
  SettingsPtr settings_;
};

// Where a connector keeps its handles. Implementations are safe for
// concurrent use.
class ConnectionCache {
 public:
  virtual ~ConnectionCache() = default;
  virtual std::pair<CachedConnection, bool> Load(const std::string& key) = 0;
  virtual void Store(const std::string& key, CachedConnection conn) = 0;
  // Stores `conn` unless an entry with a handle exists under `key`; returns
  // the entry that is cached afterwards and whether `conn` was stored.
  virtual std::pair<CachedConnection, bool> LoadOrStore(const std::string& key, CachedConnection conn) = 0;
  // Visits the entries in no fixed order while `fn` returns true.
  virtual void Range(const std::function<bool(const std::string&, const CachedConnection&)>& fn) = 0;
  // Closes every handle (errors ignored) and empties the cache.
  virtual void Dispose() = 0;
};

// The default cache: a map under a reader/writer lock (readers never block
// each other).
std::shared_ptr<ConnectionCache> NewSyncMapCache();

// "received connection arguments but the feature is not enabled", plugin.
const base::Error& ErrConnectionArgsDisabled();
// "unable to get default db connection", plugin.
const base::Error& ErrNoDefaultConnection();

// "%s-%s" of the UID and "default".
std::string defaultKey(std::string_view uid);
// "%s-%x" of the UID and the SHA-256 of the raw argument bytes.
std::string keyWithConnectionArgs(std::string_view uid, std::string_view args);
// True when one text of `retry_on` is a substring of `message`.
bool shouldRetry(const std::vector<std::string>& retry_on, std::string_view message);

class Connector;
using ConnectorOption = std::function<void(Connector&)>;
ConnectorOption WithCache(std::shared_ptr<ConnectionCache> cache);

class Connector {
 public:
  // Never fails: a failed first open is logged and deferred to the first
  // user.
  Connector(const base::Context& ctx, std::shared_ptr<Driver> driver,
            const backend::DataSourceInstanceSettings& settings, bool enable_multiple_connections,
            const std::vector<ConnectorOption>& options = {});
  // Only the driver, for a data source record not yet built.
  explicit Connector(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}

  struct QueryConnection {
    std::string key;
    CachedConnection conn;
  };
  // The handle a query runs on.
  base::Result<QueryConnection> GetConnectionFromQuery(const base::Context& ctx, const sqlutil::Query& q);
  // Opens a new handle with the old entry's settings and the query's
  // arguments, closes the old one and stores the new one under `key`.
  base::Result<ConnectionPtr> Reconnect(const base::Context& ctx, const CachedConnection& old, const sqlutil::Query& q,
                                        const std::string& key);
  // Opens the default handle when needed and pings it (with retries when the
  // driver asks for them).
  base::Error Connect(const base::Context& ctx, const backend::HTTPHeader& headers);
  void Dispose();

  const DriverSettings& driverSettings() const { return driver_settings_; }
  const std::shared_ptr<Driver>& driver() const { return driver_; }
  const std::string& UID() const { return uid_; }
  ConnectionCache& cache();
  const std::string& DefaultKey() const { return default_key_; }

 private:
  friend ConnectorOption WithCache(std::shared_ptr<ConnectionCache> cache);
  base::Result<CachedConnection> ensureDefaultDB(const base::Context& ctx);
  base::Error connect(const base::Context& ctx, const ConnectionPtr& db);
  base::Error connectWithRetries(const base::Context& ctx, const std::string& key, const backend::HTTPHeader& headers);

  std::string uid_;
  std::once_flag cache_once_;
  std::shared_ptr<ConnectionCache> cache_;
  std::shared_ptr<Driver> driver_;
  DriverSettings driver_settings_;
  std::string default_key_;
  std::mutex default_db_mu_;  // serialises the late opening of the default handle
  bool enable_multiple_connections_ = false;
};

}  // namespace sqlengine
