// Instance management: one live instance per configured data source, built
// on first use, rebuilt when the host reports changed settings or host
// configuration, and disposed when replaced.
//
// Pieces, from the inside out: the InstanceProvider (keys, compares and
// builds instances), the standard and time-to-live InstanceManagers (the
// caches), and the wrapper that picks one of the two per call by the
// "ttlPluginInstanceManager" toggle. The routing handler is in manager.h.
//
// All managers are safe to use from several threads. Builds for one key are
// serialised by that key's write lock; different keys never block each
// other. Instances are shared (std::shared_ptr) between the cache and the
// calls in flight: a replaced or evicted instance is disposed, but it is
// destroyed only when the last call holding it lets go, and once its
// disposal has run no manager hands it out again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/model/instance.h"
#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/result.h"

namespace backend::instancemgmt {

// An instance together with the plugin context it was built for.
struct CachedInstance {
  backend::PluginContext PluginContext;
  InstancePtr instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  // The cache key of the call's instance.
  virtual base::Result<std::string> GetKey(const base::Context& ctx, const backend::PluginContext& pc) = 0;
  // True when the cached instance must be rebuilt for this call.
  virtual bool NeedsUpdate(const base::Context& ctx, const backend::PluginContext& pc,
                           const CachedInstance& cached) = 0;
  virtual base::Result<InstancePtr> NewInstance(const base::Context& ctx, const backend::PluginContext& pc) = 0;
};

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // The instance for the call's plugin context, built when needed.
  virtual base::Result<InstancePtr> Get(const base::Context& ctx, const backend::PluginContext& pc) = 0;
  // Get, then fn(instance). A null fn is a Fault ("fn cannot be nil").
  base::Error Do(const base::Context& ctx, const backend::PluginContext& pc,
                 const std::function<void(const InstancePtr&)>& fn);
};

// The data-source provider: key "%d#%s#%s" of (settings ID, tenant id of the
// call context, ProxyHash of the host configuration); rebuilds when the host
// configuration or the settings' Updated instant differ. A null factory is
// a Fault.
std::shared_ptr<InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory);

// The standard manager: entries live until the process ends; a replaced
// instance is disposed `dispose_delay` after its replacement is stored, so
// calls still using it can finish.
std::shared_ptr<InstanceManager> NewInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                    std::chrono::nanoseconds dispose_delay = std::chrono::seconds(5));

// Time source of the time-to-live cache (a seam for tests).
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The time-to-live manager: an entry unused for `ttl` expires; the cache's
// own thread sweeps expired entries every `sweep_interval`; leaving the
// cache (sweep, expiry found by a call, replacement) disposes at once.
std::shared_ptr<InstanceManager> NewTTLInstanceManager(std::shared_ptr<InstanceProvider> provider,
                                                       std::chrono::nanoseconds ttl = std::chrono::hours(1),
                                                       std::chrono::nanoseconds sweep_interval = std::chrono::hours(2),
                                                       SteadyClock clock = nullptr);

// Picks the time-to-live manager when the call's host configuration enables
// "ttlPluginInstanceManager" (creating it once, on first need, with 1 hour
// and 2 hours), else the standard manager. The choice is made per call.
std::shared_ptr<InstanceManager> NewInstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                                                           std::shared_ptr<InstanceManager> standard);

// Registers the two instance metrics in the process-wide registry (done on
// first use of any function above; idempotent). Call at start-up so that
// they are exposed before the first call.
void RegisterInstanceMetrics();

}  // namespace backend::instancemgmt
