#include "backend/instancemgmt/instancemgmt.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "backend/instancemgmt/instancemgmt_internal.h"
#include "backend/model/context.h"
#include "base/timer.h"
#include "config/config.h"
#include "log/log.h"
#include "observability/registry.h"

namespace backend::instancemgmt {

namespace internal {

InstanceMetrics& Metrics() {
  static InstanceMetrics metrics = [] {
    auto& registry = observability::DefaultRegistry();
    auto& active = prometheus::BuildGauge()
                       .Name("plugins_active_instances")
                       .Help("The number of active plugin instances")
                       .Register(registry);
    auto& created = prometheus::BuildCounter()
                        .Name("plugins_datasource_instances_total")
                        .Help("The total number of data source instances created")
                        .Register(registry);
    return InstanceMetrics{&active.Add({}), &created.Add({})};
  }();
  return metrics;
}

std::shared_mutex& Locker::GetOrCreate(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

std::shared_mutex& Locker::Existing(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) throw base::Fault(fmt::format("lock for key '{}' not initialized", key));
  return *it->second;
}

ExpiringCache::ExpiringCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds sweep_interval, SteadyClock clock,
                             Hook hook)
    : ttl_(ttl),
      sweep_interval_(sweep_interval),
      clock_(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      hook_(std::move(hook)) {
  sweeper_ = std::thread([this] { SweepLoop(); });
}

ExpiringCache::~ExpiringCache() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  sweeper_.join();
}

void ExpiringCache::SweepLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    // Real time paces the sweeps; expiry itself is judged by clock_.
    if (cv_.wait_for(lk, sweep_interval_, [this] { return stop_; })) return;
    lk.unlock();
    Sweep();
    lk.lock();
  }
}

ExpiringCache::Shared ExpiringCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || clock_() >= it->second.expires) return nullptr;
  return it->second.value;
}

bool ExpiringCache::TouchIfSame(const std::string& key, const InstancePtr& instance) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  auto now = clock_();
  if (it == entries_.end() || it->second.value->instance != instance || now >= it->second.expires) return false;
  it->second.expires = now + ttl_;
  return true;
}

void ExpiringCache::Remove(const std::string& key) {
  Shared removed;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    removed = std::move(it->second.value);
    entries_.erase(it);
  }
  hook_(key, *removed);
}

void ExpiringCache::Set(const std::string& key, CachedInstance value) {
  auto stored = std::make_shared<const CachedInstance>(std::move(value));
  Shared replaced;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto [it, inserted] = entries_.try_emplace(key);
    if (!inserted) replaced = std::move(it->second.value);
    it->second.value = std::move(stored);
    it->second.expires = clock_() + ttl_;
  }
  if (replaced) hook_(key, *replaced);
}

void ExpiringCache::Sweep() {
  std::vector<std::pair<std::string, Shared>> expired;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto now = clock_();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now >= it->second.expires) {
        expired.emplace_back(it->first, std::move(it->second.value));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [key, value] : expired) hook_(key, *value);
}

}  // namespace internal

namespace {

using internal::Metrics;

const base::Error& ErrNilSettings() {
  static const base::Error& kErr = base::Sentinel(base::New("data source instance settings cannot be nil"));
  return kErr;
}

class DataSourceProvider final : public InstanceProvider {
 public:
  explicit DataSourceProvider(InstanceFactoryFunc factory) : factory_(std::move(factory)) {}

  base::Result<std::string> GetKey(const base::Context& ctx, const backend::PluginContext& pc) override {
    if (!pc.DataSourceInstanceSettings) return ErrNilSettings();
    return fmt::format("{}#{}#{}", pc.DataSourceInstanceSettings->ID, IDFromContext(ctx),
                       config::ProxyHash(pc.KorvaneConfig.get()));
  }

  bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc, const CachedInstance& cached) override {
    const auto* cached_cfg = cached.PluginContext.KorvaneConfig.get();
    const auto* cfg = pc.KorvaneConfig.get();
    bool config_changed = !config::Equal(cached_cfg, cfg);

    base::Time cached_updated, updated;
    if (cached.PluginContext.DataSourceInstanceSettings) {
      cached_updated = cached.PluginContext.DataSourceInstanceSettings->Updated;
    }
    if (pc.DataSourceInstanceSettings) updated = pc.DataSourceInstanceSettings->Updated;
    bool settings_changed = !(cached_updated == updated);

    if (!config_changed && !settings_changed) return false;
    auto key = GetKey(ctx, pc);
    std::string key_text = key.ok() ? *key : std::string();
    if (settings_changed) {
      logging::DefaultLogger()->FromContext(ctx)->Debug("Datasource instance needs update: datasource settings changed",
                                                        "key", key_text);
    }
    if (config_changed) {
      // The changed keys only, never their values (secrets live there too).
      logging::DefaultLogger()->FromContext(ctx)->Debug(
          "Datasource instance needs update: config changed", "key", key_text, "diff",
          logging::RawJSON{nlohmann::json(config::Diff(cfg, cached_cfg)).dump()});
    }
    return true;
  }

  base::Result<InstancePtr> NewInstance(const base::Context& ctx, const backend::PluginContext& pc) override {
    Metrics().datasource_instances->Increment();
    if (!pc.DataSourceInstanceSettings) return ErrNilSettings();
    auto key = GetKey(ctx, pc);
    logging::DefaultLogger()->FromContext(ctx)->Debug("Datasource instance created", "key",
                                                      key.ok() ? *key : std::string());
    return factory_(ctx, *pc.DataSourceInstanceSettings);
  }

 private:
  InstanceFactoryFunc factory_;
};

// The per-key lookup both caches share. Under the key's read lock the
// cached instance is returned when it is up to date; otherwise, under the
// key's write lock, the cached one again when another call rebuilt it
// meanwhile, else a new one. Builds for one key are thereby serialised and
// different keys never block each other.
class LockedManager : public InstanceManager {
 public:
  explicit LockedManager(std::shared_ptr<InstanceProvider> provider) : provider_(std::move(provider)) {}

  base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) final {
    auto key_result = provider_->GetKey(ctx, pc);
    if (!key_result.ok()) return key_result.error();
    const std::string& key = *key_result;

    // The instance found outdated under the read lock. NeedsUpdate logs its
    // reasons, so an entry already judged is not judged (and logged) again.
    InstancePtr outdated;
    {
      // The read lock is held until the answer is decided, so a writer
      // cannot replace (and dispose of) the entry in between.
      internal::ReadLock rl(locker_, key);
      if (auto hit = Current(ctx, pc, key, nullptr, &outdated)) return std::move(*hit);
    }

    internal::WriteLock wl(locker_, key);
    if (auto hit = Current(ctx, pc, key, outdated, nullptr)) return std::move(*hit);
    return Rebuild(ctx, pc, key);
  }

 protected:
  // The cached instance of `key` when there is one, up to date for `pc`.
  // `known_outdated` was already found outdated and is not judged (nor its
  // reasons logged) again; an instance found outdated here is stored in
  // *outdated when that is given. Called under the key's lock.
  virtual std::optional<InstancePtr> Current(const base::Context& ctx, const backend::PluginContext& pc,
                                             const std::string& key, const InstancePtr& known_outdated,
                                             InstancePtr* outdated) = 0;
  // Builds the instance for `pc` and caches it under `key`, in place of the
  // entry there. Called under the key's write lock.
  virtual base::Result<InstancePtr> Rebuild(const base::Context& ctx, const backend::PluginContext& pc,
                                            const std::string& key) = 0;

  // Judges a cached entry for Current.
  bool UpToDate(const base::Context& ctx, const backend::PluginContext& pc, const CachedInstance& cached,
                const InstancePtr& known_outdated, InstancePtr* outdated) {
    if (known_outdated && cached.instance == known_outdated) return false;
    if (!provider_->NeedsUpdate(ctx, pc, cached)) return true;
    if (outdated) *outdated = cached.instance;
    return false;
  }

  const std::shared_ptr<InstanceProvider> provider_;

 private:
  internal::Locker locker_;
};

class StandardManager final : public LockedManager {
 public:
  StandardManager(std::shared_ptr<InstanceProvider> provider, std::chrono::nanoseconds dispose_delay)
      : LockedManager(std::move(provider)), dispose_delay_(dispose_delay) {}

 private:
  std::optional<InstancePtr> Current(const base::Context& ctx, const backend::PluginContext& pc, const std::string& key,
                                     const InstancePtr& known_outdated, InstancePtr* outdated) override {
    const CachedInstance* cached = Find(key);
    if (!cached || !UpToDate(ctx, pc, *cached, known_outdated, outdated)) return std::nullopt;
    return cached->instance;
  }

  base::Result<InstancePtr> Rebuild(const base::Context& ctx, const backend::PluginContext& pc,
                                    const std::string& key) override {
    // The instance it replaces, taken before its entry is overwritten below.
    const CachedInstance* current = Find(key);
    InstancePtr old = current ? current->instance : nullptr;

    // Build before touching the old entry: if the build fails, the outdated
    // instance stays cached and undisposed (a disposed instance must never
    // be handed out again, and calls still carrying the old settings keep
    // working); the next call for the new settings tries again.
    auto built = provider_->NewInstance(ctx, pc);
    if (!built.ok()) return built.error();
    InstancePtr instance = *built;
    {
      std::lock_guard<std::mutex> g(mu_);
      cache_[key] = CachedInstance{pc, instance};
    }
    Metrics().active_instances->Increment();
    if (old) ScheduleDispose(std::move(old));
    return instance;
  }

  // The entry of `key`, read in place, without copying its settings. Only
  // valid while the caller holds `key`'s lock: an entry is replaced only
  // under the key's write lock, and the map's nodes stay where they are
  // when other keys are added.
  const CachedInstance* Find(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = cache_.find(key);
    return it == cache_.end() ? nullptr : &it->second;
  }

  // The replaced instance is no longer reachable through the cache; calls
  // that got it earlier keep their shared ownership and may finish within
  // the delay. Dispose runs on the process-wide timer thread.
  void ScheduleDispose(InstancePtr old) {
    if (dynamic_cast<InstanceDisposer*>(old.get()) == nullptr) {
      Metrics().active_instances->Decrement();
      return;
    }
    base::TimerQueue::Default().After(dispose_delay_, [old = std::move(old)] {
      dynamic_cast<InstanceDisposer*>(old.get())->Dispose();
      Metrics().active_instances->Decrement();
    });
  }

  const std::chrono::nanoseconds dispose_delay_;
  std::mutex mu_;
  std::unordered_map<std::string, CachedInstance> cache_;  // guarded by mu_
};

class TTLManager final : public LockedManager {
 public:
  TTLManager(std::shared_ptr<InstanceProvider> provider, std::chrono::nanoseconds ttl,
             std::chrono::nanoseconds sweep_interval, SteadyClock clock)
      : LockedManager(std::move(provider)), cache_(ttl, sweep_interval, std::move(clock), &TTLManager::Evicted) {}

 private:
  // Also restarts the entry's lifetime, and is a hit only when the entry is
  // still in the cache after that (the sweeper may have taken it).
  std::optional<InstancePtr> Current(const base::Context& ctx, const backend::PluginContext& pc, const std::string& key,
                                     const InstancePtr& known_outdated, InstancePtr* outdated) override {
    auto cached = cache_.Get(key);
    if (!cached || !UpToDate(ctx, pc, *cached, known_outdated, outdated)) return std::nullopt;
    if (!cache_.TouchIfSame(key, cached->instance)) return std::nullopt;
    return cached->instance;
  }

  base::Result<InstancePtr> Rebuild(const base::Context& ctx, const backend::PluginContext& pc,
                                    const std::string& key) override {
    // Disposes whatever was there (outdated or expired but not yet swept).
    cache_.Remove(key);
    auto built = provider_->NewInstance(ctx, pc);
    if (!built.ok()) return built.error();
    InstancePtr instance = *built;
    cache_.Set(key, CachedInstance{pc, instance});
    Metrics().active_instances->Increment();
    return instance;
  }

  static void Evicted(const std::string& key, const CachedInstance& value) {
    if (auto* d = dynamic_cast<InstanceDisposer*>(value.instance.get())) d->Dispose();
    logging::DefaultLogger()->Debug("Evicted instance", "key", key);
    Metrics().active_instances->Decrement();
  }

  internal::ExpiringCache cache_;
};

class Wrapper final : public InstanceManager {
 public:
  Wrapper(std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard)
      : provider_(std::move(provider)), standard_(std::move(standard)) {}

  base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) override {
    return Pick(pc).Get(ctx, pc);
  }

 private:
  InstanceManager& Pick(const backend::PluginContext& pc) {
    if (pc.KorvaneConfig && pc.KorvaneConfig->FeatureToggles().IsEnabled(config::kToggleTTLPluginInstanceManager)) {
      std::call_once(ttl_once_, [this] { ttl_ = NewTTLInstanceManager(provider_); });
      return *ttl_;
    }
    return *standard_;
  }

  const std::shared_ptr<InstanceProvider> provider_;
  const std::shared_ptr<InstanceManager> standard_;
  std::once_flag ttl_once_;
  std::shared_ptr<InstanceManager> ttl_;  // written once under ttl_once_
};

}  // namespace

base::Error InstanceManager::Do(const base::Context& ctx, const backend::PluginContext& pc,
                                const std::function<void(const InstancePtr&)>& fn) {
  if (!fn) throw base::Fault("fn cannot be nil");
  auto r = Get(ctx, pc);
  if (!r.ok()) return r.error();
  fn(*r);
  return base::Error();
}

void RegisterInstanceMetrics() { Metrics(); }

std::shared_ptr<InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory) {
  if (!factory) throw base::Fault("instance factory cannot be nil");
  RegisterInstanceMetrics();
  return std::make_shared<DataSourceProvider>(std::move(factory));
}

std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay) {
  RegisterInstanceMetrics();
  return std::make_shared<StandardManager>(std::move(provider), dispose_delay);
}

std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                       std::chrono::nanoseconds ttl,
                                                       std::chrono::nanoseconds sweep_interval, SteadyClock clock) {
  RegisterInstanceMetrics();
  return std::make_shared<TTLManager>(std::move(provider), ttl, sweep_interval, std::move(clock));
}

std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                                                           std::shared_ptr<InstanceManager> standard) {
  return std::make_shared<Wrapper>(std::move(provider), std::move(standard));
}

}  // namespace backend::instancemgmt
