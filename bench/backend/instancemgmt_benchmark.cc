// A call for a cached instance: the per-call cost of the standard and the
// time-to-live instance managers (key, lock, compare with the cached
// settings and host configuration), from 1 and 8 threads on one key.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "backend/instancemgmt/instancemgmt.h"
#include "base/context.h"
#include "config/config.h"

namespace {

using backend::instancemgmt::InstanceManager;

// Times Get on an instance manager that already holds the instance. Thread 0 builds the provider
// and manager and makes one untimed Get, so the factory lambda has run before timing starts; the
// threads then call Get through the shared `manager` with equal contexts.
class NoopInstance : public backend::Instance {};

backend::PluginContext Ctx() {
  backend::PluginContext pc;
  pc.OrgID = 1;
  pc.PluginID = "korvane-islemark-datasource";
  pc.PluginVersion = "1.0.0";
  auto s = std::make_shared<backend::DataSourceInstanceSettings>();
  s->ID = 7;
  s->UID = "ds-uid-7";
  s->Name = "a data source with a longer name";
  s->URL = "postgres.example.internal:5432";
  s->Updated = base::Time::FromUnixMilli(1700000000000);
  pc.DataSourceInstanceSettings = s;
  pc.KorvaneConfig = config::NewKorvaneCfg({{"A", "1"}, {"B", "2"}});
  pc.APIVersion = "v0alpha1";
  pc.Namespace = "default";
  return pc;
}

// Written by thread 0 alone, before and after the timed loop. The benchmark library holds the
// threads at a barrier on entering and leaving the loop, so the others neither read it early nor
// lose it mid-run.
std::shared_ptr<InstanceManager> manager;

void CachedGet(benchmark::State& state, bool ttl) {
  if (state.thread_index() == 0) {
    auto provider = backend::instancemgmt::NewInstanceProvider(
        [](const base::Context&, const backend::DataSourceInstanceSettings&) -> base::Result<backend::InstancePtr> {
          return backend::InstancePtr(std::make_shared<NoopInstance>());
        });
    manager = ttl ? backend::instancemgmt::NewTTLInstanceManager(provider)
                  : backend::instancemgmt::NewInstanceManager(provider);
    (void)manager->Get(base::Context::Background(), Ctx());
  }
  // Built once per thread, outside the timing. Its settings object equals the first call's in
  // content but is a separate allocation.
  const backend::PluginContext pc = Ctx();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = manager->Get(ctx, pc);
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) manager.reset();
}

void BM_StandardCachedGet(benchmark::State& state) { CachedGet(state, false); }
void BM_TTLCachedGet(benchmark::State& state) { CachedGet(state, true); }

// Real time counts the wait for a contended lock, which CPU time could hide.
BENCHMARK(BM_StandardCachedGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TTLCachedGet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
