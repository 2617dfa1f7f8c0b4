// Helpers of the instance management module only.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/instancemgmt/instancemgmt.h"
#include "base/context.h"

namespace backend::instancemgmt::internal {

// The two instance metrics in the process-wide registry.
struct InstanceMetrics {
  prometheus::Gauge* active_instances;        // plugins_active_instances
  prometheus::Counter* datasource_instances;  // plugins_datasource_instances_total
};
InstanceMetrics& Metrics();

// Per-key read/write locks, created on first use and kept for the life of
// the process. Thread-safe.
class Locker {
 public:
  void Lock(const std::string& key) { GetOrCreate(key).lock(); }
  void Unlock(const std::string& key) { Existing(key).unlock(); }
  void RLock(const std::string& key) { GetOrCreate(key).lock_shared(); }
  void RUnlock(const std::string& key) { Existing(key).unlock_shared(); }

 private:
  std::shared_mutex& GetOrCreate(const std::string& key);
  // A Fault ("lock for key '<key>' not initialized") when the key has none.
  std::shared_mutex& Existing(const std::string& key);

  std::mutex mu_;
  // Locks are never removed, so references handed out stay valid.
  std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks_;  // guarded by mu_
};

class WriteLock {
 public:
  WriteLock(Locker& l, const std::string& key) : l_(l), key_(key) { l_.Lock(key_); }
  ~WriteLock() { l_.Unlock(key_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  Locker& l_;
  const std::string& key_;
};

class ReadLock {
 public:
  ReadLock(Locker& l, const std::string& key) : l_(l), key_(key) { l_.RLock(key_); }
  ~ReadLock() { l_.RUnlock(key_); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  Locker& l_;
  const std::string& key_;
};

// A map from key to CachedInstance whose entries expire `ttl` after they
// were stored or last touched. Whenever an entry leaves the map (explicit
// removal, replacement, sweep) the eviction hook runs, on the removing
// thread and outside the map's lock. Its own thread sweeps expired entries
// every `sweep_interval`. Thread-safe.
//
// A stored entry is never changed, only replaced, so lookups share it
// instead of copying its plugin context (settings, configuration, names)
// on every call; a shared entry stays readable after it left the map.
class ExpiringCache {
 public:
  using Hook = std::function<void(const std::string& key, const CachedInstance& value)>;
  using Shared = std::shared_ptr<const CachedInstance>;

  ExpiringCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds sweep_interval, SteadyClock clock, Hook hook);
  ~ExpiringCache();
  ExpiringCache(const ExpiringCache&) = delete;
  ExpiringCache& operator=(const ExpiringCache&) = delete;

  // The live entry under `key`, or null; expired entries count as absent.
  Shared Get(const std::string& key);
  // Restarts the lifetime of the entry under `key` if it is still live and
  // still holds `instance`; false otherwise (removed, replaced or expired
  // meanwhile), and then nothing changes.
  bool TouchIfSame(const std::string& key, const InstancePtr& instance);
  // Removes the entry (expired or not); the hook runs when one was there.
  void Remove(const std::string& key);
  // Stores with a fresh lifetime; a replaced entry goes through the hook.
  void Set(const std::string& key, CachedInstance value);
  // Removes every expired entry through the hook.
  void Sweep();

 private:
  struct Entry {
    Shared value;
    std::chrono::steady_clock::time_point expires;
  };
  void SweepLoop();

  const std::chrono::nanoseconds ttl_;
  const std::chrono::nanoseconds sweep_interval_;
  const SteadyClock clock_;
  const Hook hook_;

  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
  bool stop_ = false;                     // guarded by mu_
  std::condition_variable cv_;
  std::thread sweeper_;
};

}  // namespace backend::instancemgmt::internal
