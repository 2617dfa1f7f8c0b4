/*
 * Opens SQL handles through a driver, caches them by key and replaces them during retries. The
 * constructor stores an entry under the default key even when the first open fails, because later
 * opens take their settings from it. GetConnectionFromQuery first goes through ensureDefaultDB,
 * then returns that entry or one keyed by the query's arguments. Connect pings the default handle,
 * using Reconnect for each attempt when retries are on. The cache lock covers single operations,
 * so sequences of check and open also need default_db_mu_ or LoadOrStore.
 */
#include "sqlengine/connector.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>
#include <shared_mutex>
#include <unordered_map>

#include "log/log.h"
#include "sqlengine/sqlengine_internal.h"
#include "status/status.h"

namespace sqlengine {
namespace {

class syncMapCache final : public ConnectionCache {
 public:
  // The flag tells that an entry exists, not that it can be used: after a failed first open the
  // default entry is found with a null handle. Callers must test DB() as well.
  std::pair<CachedConnection, bool> Load(const std::string& key) override {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {CachedConnection(), false};
    return {it->second, true};
  }
  // Overwrites an entry without closing the handle it held; a caller that replaces a live handle
  // closes the old one itself, as Reconnect does.
  void Store(const std::string& key, CachedConnection conn) override {
    std::unique_lock lock(mu_);
    map_[key] = std::move(conn);
  }
  std::pair<CachedConnection, bool> LoadOrStore(const std::string& key, CachedConnection conn) override {
    std::unique_lock lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end() && it->second.DB()) return {it->second, false};
    map_[key] = conn;
    return {std::move(conn), true};
  }
  void Range(const std::function<bool(const std::string&, const CachedConnection&)>& fn) override {
    // Visit a snapshot so that `fn` may use the cache itself.
    std::vector<std::pair<std::string, CachedConnection>> entries;
    {
      std::shared_lock lock(mu_);
      entries.assign(map_.begin(), map_.end());
    }
    for (const auto& [k, v] : entries) {
      if (!fn(k, v)) return;
    }
  }
  void Dispose() override {
    // The map is emptied under the lock but the handles are closed after its release, so a slow
    // Close does not hold up other cache calls.
    std::unordered_map<std::string, CachedConnection> old;
    {
      std::unique_lock lock(mu_);
      old.swap(map_);
    }
    for (auto& [k, v] : old) (void)v.Close();
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, CachedConnection> map_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<ConnectionCache> NewSyncMapCache() { return std::make_shared<syncMapCache>(); }

const base::Error& ErrConnectionArgsDisabled() {
  static const base::Error& kErr =
      base::Sentinel(status::PluginError(base::New("received connection arguments but the feature is not enabled")));
  return kErr;
}

const base::Error& ErrNoDefaultConnection() {
  static const base::Error& kErr =
      base::Sentinel(status::PluginError(base::New("unable to get default db connection")));
  return kErr;
}

std::string defaultKey(std::string_view uid) { return fmt::format("{}-{}", uid, "default"); }

// The key is the UID, a dash and 64 hex digits, so it cannot equal the default key of the same
// UID. The raw bytes count: {"a":1} and {"a": 1} get two keys and so two handles.
std::string keyWithConnectionArgs(std::string_view uid, std::string_view args) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(args.data()), args.size(), digest);
  std::string out = fmt::format("{}-", uid);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    // High half first: byte 0xA7 gives 'a', then '7'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool shouldRetry(const std::vector<std::string>& retry_on, std::string_view message) {
  for (const auto& s : retry_on) {
    // The match is case-sensitive. An empty text in the list matches every message, while an empty
    // list matches none.
    if (message.find(s) != std::string_view::npos) return true;
  }
  return false;
}

ConnectorOption WithCache(std::shared_ptr<ConnectionCache> cache) {
  return [cache = std::move(cache)](Connector& c) {
    // A null cache is ignored, which leaves cache() to create the default map.
    if (cache) c.cache_ = cache;
  };
}

Connector::Connector(const base::Context& ctx, std::shared_ptr<Driver> driver,
                     const backend::DataSourceInstanceSettings& settings, bool enable_multiple_connections,
                     const std::vector<ConnectorOption>& options)
    : uid_(settings.UID),
      driver_(std::move(driver)),
      default_key_(defaultKey(settings.UID)),
      enable_multiple_connections_(enable_multiple_connections) {
  driver_settings_ = driver_->Settings(ctx, settings);
  // Options must run before the first Store below, since they may set cache_. Run later, they
  // would swap out the map that holds the default entry.
  for (const auto& opt : options) opt(*this);
  auto db = driver_->Connect(ctx, settings, "");
  if (!db.ok()) {
    logging::DefaultLogger()->Warn("bootstrap connect deferred; CallResource routes will still register", "error",
                                   db.error());
    // The null handle marks the open as still to be done, and the settings beside it let
    // ensureDefaultDB do it. Without this entry queries would end in ErrNoDefaultConnection.
    cache().Store(default_key_, CachedConnection(nullptr, settings));
    return;
  }
  cache().Store(default_key_, CachedConnection(db.value(), settings));
}

ConnectionCache& Connector::cache() {
  std::call_once(cache_once_, [this] {
    if (!cache_) cache_ = NewSyncMapCache();
  });
  return *cache_;
}

// Uses the cached handle without taking default_db_mu_ when there is one. A missing entry is an
// error, not a reason to open: that is also the outcome once Dispose has emptied the cache.
base::Result<CachedConnection> Connector::ensureDefaultDB(const base::Context& ctx) {
  auto [entry, ok] = cache().Load(default_key_);
  if (!ok) return ErrNoDefaultConnection();
  if (entry.DB()) return entry;
  std::lock_guard lock(default_db_mu_);
  // Look again under the lock: a task that waited may find the handle another has just opened.
  // Opening a second one would overwrite that entry and leave its handle unclosed.
  std::tie(entry, ok) = cache().Load(default_key_);
  if (!ok) return ErrNoDefaultConnection();
  if (entry.DB()) return entry;
  auto db = driver_->Connect(ctx, entry.Settings(), "");
  // The cached entry keeps its null handle, so the next caller tries again.
  if (!db.ok()) return status::DownstreamError(db.error());
  CachedConnection fresh(db.value(), entry.SharedSettings());
  cache().Store(default_key_, fresh);
  return fresh;
}

base::Result<Connector::QueryConnection> Connector::GetConnectionFromQuery(const base::Context& ctx,
                                                                           const sqlutil::Query& q) {
  const auto& log = logging::DefaultLogger();
  // Arguments are refused when neither feature is on. The text "{}" passes as no arguments here,
  // yet with multiple connections on it is non-empty and gets its own key and handle.
  if (!enable_multiple_connections_ && !driver_settings_.ForwardHeaders && !q.ConnectionArgs.empty() &&
      q.ConnectionArgs != "{}") {
    return ErrConnectionArgsDisabled();
  }
  // Needed even for a query with arguments, because the other handle is opened with the default
  // entry's settings.
  auto def = ensureDefaultDB(ctx);
  if (!def.ok()) return def.error();
  if (enable_multiple_connections_ && !q.ConnectionArgs.empty()) {
    std::string key = keyWithConnectionArgs(uid_, q.ConnectionArgs);
    auto [cached, ok] = cache().Load(key);
    if (ok && cached.DB()) {
      log->Debug("cached connection");
      return QueryConnection{key, cached};
    }
    auto db = driver_->Connect(ctx, def.value().Settings(), q.ConnectionArgs);
    if (!db.ok()) {
      log->Debug("connect error " + db.error().Message());
      return status::DownstreamError(db.error());
    }
    log->Debug("new connection(multiple) created");
    // No lock is held while connecting, so another task may have stored a handle for this key
    // meanwhile. That one is then used and ours, which nobody else has seen, is closed.
    auto [stored, stored_ours] = cache().LoadOrStore(key, CachedConnection(db.value(), def.value().SharedSettings()));
    if (!stored_ours) (void)db.value()->Close();
    return QueryConnection{key, stored};
  }
  log->Debug("using single user connection");
  return QueryConnection{default_key_, def.value()};
}

base::Result<ConnectionPtr> Connector::Reconnect(const base::Context& ctx, const CachedConnection& old,
                                                 const sqlutil::Query& q, const std::string& key) {
  auto db = driver_->Connect(ctx, old.Settings(), q.ConnectionArgs);
  // On failure the old entry stays cached and its handle stays open.
  if (!db.ok()) return status::DownstreamError(db.error());
  // Store the new handle before closing the old one, so that no other task
  // ever loads a closed handle from the cache.
  cache().Store(key, CachedConnection(db.value(), old.SharedSettings()));
  if (old.DB()) {
    if (auto err = old.DB()->Close()) {
      logging::DefaultLogger()->Warn(fmt::format("closing existing connection failed: {}", err.Message()));
    }
  }
  return db.value();
}

base::Error Connector::connect(const base::Context& ctx, const ConnectionPtr& db) {
  base::Error err;
  if (driver_settings_.Timeout.count() != 0) {
    auto [tctx, cancel] = base::WithTimeout(ctx, driver_settings_.Timeout);
    err = db->Ping(tctx);
    cancel();
  } else {
    err = db->Ping(ctx);
  }
  return status::DownstreamError(err);
}

base::Error Connector::Connect(const base::Context& ctx, const backend::HTTPHeader& headers) {
  auto def = ensureDefaultDB(ctx);
  if (!def.ok()) return def.error();
  // Without retries the cached handle is pinged once; with them even the first attempt opens a new
  // handle.
  if (driver_settings_.Retries == 0) return connect(ctx, def.value().DB());
  return connectWithRetries(ctx, default_key_, headers);
}

base::Error Connector::connectWithRetries(const base::Context& ctx, const std::string& key,
                                          const backend::HTTPHeader& headers) {
  sqlutil::Query q;
  if (driver_settings_.ForwardHeaders) internal::applyHeaders(q, headers);
  base::Error err;
  // With Retries at 3 and errors that match RetryOn, there are up to three pings and two pauses,
  // after rounds 1 and 2. A failure to open a handle ends the loop at once, whatever RetryOn
  // holds.
  for (int64_t i = 1; i <= driver_settings_.Retries; ++i) {
    auto [entry, ok] = cache().Load(key);
    if (!ok) return ErrNoDefaultConnection();
    auto db = Reconnect(ctx, entry, q, key);
    if (!db.ok()) return db.error();
    err = connect(ctx, db.value());
    if (!err) return {};
    if (!shouldRetry(driver_settings_.RetryOn, err.Message()) || i == driver_settings_.Retries) return err;
    if (driver_settings_.Pause > 0) {
      // When the sleep fails, the caller gets the ping error, not the sleep's own.
      if (auto serr = base::SleepFor(ctx, std::chrono::seconds(driver_settings_.Pause))) return err;
    }
    logging::DefaultLogger()->Warn(fmt::format("connect failed: {}. Retrying {} times", err.Message(), i));
  }
  return err;
}

void Connector::Dispose() { cache().Dispose(); }

}  // namespace sqlengine
