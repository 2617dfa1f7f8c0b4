#include "backend/instancemgmt/instancemgmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "backend/instancemgmt/fake_instance.h"
#include "backend/instancemgmt/instancemgmt_internal.h"
#include "backend/model/context.h"
#include "log/log.h"
#include "observability/metrics_text.h"
#include "status/status.h"

namespace backend::instancemgmt {
namespace {

using testing::FakeInstance;

// A proxy client key whose fingerprint is "AwQF" (last bytes 03 04 05).
constexpr const char* kProxyKey = "-----BEGIN PRIVATE KEY-----\nAQIDBAU=\n-----END PRIVATE KEY-----\n";

PluginContext Ctx(int64_t id, int64_t updated_ms = 0, config::ConfigMap cfg = {}) {
  PluginContext pc;
  pc.OrgID = 1;
  pc.PluginID = "korvane-islemark-datasource";
  auto s = std::make_shared<DataSourceInstanceSettings>();
  s->ID = id;
  s->Name = "ds" + std::to_string(id);
  s->Updated = base::Time::FromUnixMilli(updated_ms);
  pc.DataSourceInstanceSettings = s;
  pc.KorvaneConfig = config::NewKorvaneCfg(std::move(cfg));
  return pc;
}

// Builds FakeInstances and remembers them; can be told to fail.
class Factory {
 public:
  InstanceFactoryFunc Func() {
    return [this](const base::Context&, DataSourceInstanceSettings s) -> base::Result<InstancePtr> {
      builds_.fetch_add(1);
      std::lock_guard<std::mutex> g(mu_);
      if (fail_) return fail_;
      auto inst = std::make_shared<FakeInstance>(std::move(s));
      built_.push_back(inst);
      return InstancePtr(inst);
    };
  }
  void Fail(base::Error err) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = std::move(err);
  }
  int builds() const { return builds_.load(); }

 private:
  std::atomic<int> builds_{0};
  std::mutex mu_;
  base::Error fail_;
  std::vector<std::shared_ptr<FakeInstance>> built_;
};

double Active() { return internal::Metrics().active_instances->Value(); }
double Created() { return internal::Metrics().datasource_instances->Value(); }

FakeInstance* AsFake(const InstancePtr& p) { return dynamic_cast<FakeInstance*>(p.get()); }

// Calls m.Get from `threads` threads released together, each with its own
// context for data source `id`; the instances they got (null for a failure).
std::vector<InstancePtr> GetAtOnce(InstanceManager& m, int threads, int64_t id, int64_t updated_ms,
                                   const config::ConfigMap& cfg = {}) {
  std::latch start(threads);
  std::vector<InstancePtr> got(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = m.Get(base::Context::Background(), Ctx(id, updated_ms, cfg));
      if (r.ok()) got[static_cast<size_t>(i)] = *r;
    });
  }
  for (auto& t : running) t.join();
  return got;
}

// Waits (polling, bounded) until pred holds; true when it did.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(InstanceProviderTest, KeyOfSettingsTenantAndProxyHash) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  base::Context bg = base::Context::Background();
  struct Case {
    const char* name;
    base::Context ctx;
    PluginContext pc;
    const char* want;
  };
  const Case kCases[] = {
      {"no tenant, no proxy", bg, Ctx(7), "7##"},
      {"tenant", WithTenant(bg, "t-1"), Ctx(7), "7#t-1#"},
      {"proxy key", bg, Ctx(7, 0, {{"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", kProxyKey}}), "7##AwQF"},
      {"negative id", WithTenant(bg, "x"), Ctx(-3), "-3#x#"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = provider->GetKey(c.ctx, c.pc);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, c.want);
  }
  auto missing = provider->GetKey(bg, PluginContext{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "data source instance settings cannot be nil");
}

TEST(InstanceProviderTest, NeedsUpdateComparesUpdatedAndHostConfigOnly) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  base::Context bg = base::Context::Background();
  CachedInstance cached{Ctx(1, 1000, {{"A", "1"}}), nullptr};

  PluginContext other_secrets = Ctx(1, 1000, {{"A", "1"}});
  auto s = std::make_shared<DataSourceInstanceSettings>(*other_secrets.DataSourceInstanceSettings);
  s->JSONData = R"({"changed":true})";
  s->DecryptedSecureJSONData = {{"password", "new"}};
  s->URL = "elsewhere:5432";
  other_secrets.DataSourceInstanceSettings = s;

  PluginContext no_cfg = Ctx(1, 1000);
  no_cfg.KorvaneConfig = nullptr;
  CachedInstance cached_no_cfg{no_cfg, nullptr};

  struct Case {
    const char* name;
    const CachedInstance& cached;
    PluginContext pc;
    bool want;
  };
  const Case kCases[] = {
      {"same", cached, Ctx(1, 1000, {{"A", "1"}}), false},
      {"only JSON, secrets and URL differ", cached, other_secrets, false},
      {"later Updated", cached, Ctx(1, 2000, {{"A", "1"}}), true},
      {"earlier Updated", cached, Ctx(1, 10, {{"A", "1"}}), true},
      {"config value changed", cached, Ctx(1, 1000, {{"A", "2"}}), true},
      {"config key added", cached, Ctx(1, 1000, {{"A", "1"}, {"B", ""}}), true},
      {"both configs absent", cached_no_cfg, no_cfg, false},
      {"one config absent", cached_no_cfg, Ctx(1, 1000), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider->NeedsUpdate(bg, c.pc, c.cached), c.want);
  }
  // Zero milliseconds is the epoch, equal to another zero.
  EXPECT_FALSE(provider->NeedsUpdate(bg, Ctx(1, 0), CachedInstance{Ctx(1, 0), nullptr}));
}

TEST(InstanceProviderTest, NewInstanceCountsEveryBuildIncludingFailures) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  base::Context bg = base::Context::Background();
  double before = Created();
  auto ok = provider->NewInstance(bg, Ctx(5));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(AsFake(*ok)->settings.ID, 5);
  f.Fail(base::New("bad settings"));
  auto bad = provider->NewInstance(bg, Ctx(5));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad settings");
  EXPECT_EQ(Created() - before, 2);
}

// The host scrapes these two families by name; their help texts, kinds and
// the absence of labels are part of what it reads.
TEST(InstanceMetricsTest, ExposedNamesHelpTextsAndKinds) {
  RegisterInstanceMetrics();
  const std::string text = observability::GatherMetricsText();
  const char* kLines[] = {
      "# HELP plugins_active_instances The number of active plugin instances\n",
      "# TYPE plugins_active_instances gauge\n",
      "# HELP plugins_datasource_instances_total The total number of data source instances created\n",
      "# TYPE plugins_datasource_instances_total counter\n",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // One series each, without labels.
  EXPECT_NE(text.find("\nplugins_active_instances "), std::string::npos) << text;
  EXPECT_NE(text.find("\nplugins_datasource_instances_total "), std::string::npos) << text;
  EXPECT_EQ(text.find("plugins_active_instances{"), std::string::npos) << text;
  EXPECT_EQ(text.find("plugins_datasource_instances_total{"), std::string::npos) << text;
}

TEST(InstanceManagerTest, ConcurrentFirstCallsBuildOneInstance) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  auto manager = NewInstanceManager(provider);
  double active = Active(), created = Created();

  std::vector<InstancePtr> got = GetAtOnce(*manager, 16, 42, 1000);
  EXPECT_EQ(f.builds(), 1);
  for (const auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, got[0]);
  }
  EXPECT_EQ(Created() - created, 1);
  EXPECT_EQ(Active() - active, 1);
}

TEST(InstanceManagerTest, KeysSeparateDataSourcesTenantsAndProxyKeys) {
  Factory f;
  auto manager = NewInstanceManager(NewInstanceProvider(f.Func()));
  base::Context bg = base::Context::Background();
  auto get = [&](const base::Context& ctx, const PluginContext& pc) {
    auto r = manager->Get(ctx, pc);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  };
  InstancePtr one = get(bg, Ctx(1));
  InstancePtr two = get(bg, Ctx(2));
  InstancePtr tenant_a = get(WithTenant(bg, "a"), Ctx(1));
  InstancePtr tenant_b = get(WithTenant(bg, "b"), Ctx(1));
  std::vector<InstancePtr> all = {one, two, tenant_a, tenant_b};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "instances must be distinct";
  EXPECT_EQ(f.builds(), 4);

  // A changed proxy key makes a new key: a separate instance, and the old
  // one stays cached for calls that still carry the old configuration.
  InstancePtr proxied = get(bg, Ctx(1, 0, {{"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", kProxyKey}}));
  EXPECT_NE(proxied, one);
  EXPECT_EQ(get(bg, Ctx(1)), one);
  EXPECT_FALSE(AsFake(one)->disposed());
  EXPECT_EQ(f.builds(), 5);
}

// The replaced instance stays usable by a call that holds it and is
// disposed about five seconds after its replacement was stored.
TEST(InstanceManagerTest, UpdatedSettingsReplaceAndDisposeLater) {
  Factory f;
  auto manager = NewInstanceManager(NewInstanceProvider(f.Func()));
  base::Context bg = base::Context::Background();
  auto first = manager->Get(bg, Ctx(9, 1000));
  ASSERT_TRUE(first.ok());
  InstancePtr old = *first;
  std::weak_ptr<Instance> old_weak = old;
  double active = Active();

  // A call in flight keeps using the old instance across the replacement.
  std::latch replaced(1);
  std::atomic<bool> call_ok{false};
  std::thread in_flight([&, held = old] {
    replaced.wait();
    auto r = dynamic_cast<QueryDataHandler*>(held.get())->QueryData(bg, QueryDataRequest{});
    call_ok = r.ok();
  });

  auto t0 = std::chrono::steady_clock::now();
  auto second = manager->Get(bg, Ctx(9, 2000));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, old);
  replaced.count_down();
  in_flight.join();
  EXPECT_TRUE(call_ok);
  EXPECT_FALSE(AsFake(old)->disposed());
  EXPECT_EQ(Active() - active, 1) << "new instance counted before the old one is disposed";

  // Later calls with the new settings get the new instance, never the old.
  EXPECT_EQ(*manager->Get(bg, Ctx(9, 2000)), *second);

  ASSERT_TRUE(Eventually([&] { return AsFake(old)->disposed(); }, std::chrono::seconds(8)));
  auto disposed_after = std::chrono::steady_clock::duration(AsFake(old)->disposed_at.load()) - t0.time_since_epoch();
  EXPECT_GE(disposed_after, std::chrono::milliseconds(4900));
  EXPECT_LT(disposed_after, std::chrono::milliseconds(7000));
  EXPECT_EQ(AsFake(old)->dispose_calls.load(), 1);
  ASSERT_TRUE(Eventually([&] { return Active() == active; }, std::chrono::seconds(1)));
  EXPECT_EQ(Active(), active) << "gauge unchanged overall";
  EXPECT_FALSE(AsFake(*second)->disposed());
  // Our handle still keeps the disposed object alive.
  EXPECT_FALSE(old_weak.expired());
  old.reset();
}

TEST(InstanceManagerTest, FailedBuildCachesNothingAndFailedRebuildKeepsTheOldInstance) {
  Factory f;
  auto manager = NewInstanceManager(NewInstanceProvider(f.Func()), std::chrono::milliseconds(1));
  base::Context bg = base::Context::Background();

  f.Fail(status::DownstreamError(base::New("bad settings")));
  auto failed = manager->Get(bg, Ctx(3, 1000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "bad settings");
  f.Fail(base::Error());
  auto built = manager->Get(bg, Ctx(3, 1000));
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(f.builds(), 2) << "the failure was not cached";

  f.Fail(base::New("still bad"));
  auto rebuild = manager->Get(bg, Ctx(3, 2000));
  ASSERT_FALSE(rebuild.ok());
  EXPECT_EQ(rebuild.error().Message(), "still bad");
  // Give a wrongly scheduled disposal the chance to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(AsFake(*built)->disposed());
  auto old_settings = manager->Get(bg, Ctx(3, 1000));
  ASSERT_TRUE(old_settings.ok());
  EXPECT_EQ(*old_settings, *built);
  EXPECT_EQ(f.builds(), 3);
}

TEST(InstanceManagerTest, NonDisposableReplacementDecrementsAtOnce) {
  base::Context bg = base::Context::Background();
  auto manager = NewInstanceManager(
      NewInstanceProvider([](const base::Context&, DataSourceInstanceSettings) -> base::Result<InstancePtr> {
        return InstancePtr(std::make_shared<testing::BareInstance>());
      }));
  ASSERT_TRUE(manager->Get(bg, Ctx(11, 1)).ok());
  double active = Active();
  ASSERT_TRUE(manager->Get(bg, Ctx(11, 2)).ok());
  EXPECT_EQ(Active(), active);
}

TEST(InstanceManagerTest, DoCallsBackOrFaults) {
  Factory f;
  auto manager = NewInstanceManager(NewInstanceProvider(f.Func()));
  base::Context bg = base::Context::Background();
  InstancePtr seen;
  EXPECT_FALSE(manager->Do(bg, Ctx(1), [&](const InstancePtr& p) { seen = p; }));
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(manager->Do(bg, PluginContext{}, [](const InstancePtr&) {}).Message(),
            "data source instance settings cannot be nil");
  try {
    (void)manager->Do(bg, Ctx(1), nullptr);
    ADD_FAILURE() << "no fault";
  } catch (const base::Fault& fault) {
    EXPECT_STREQ(fault.what(), "fn cannot be nil");
  }
}

TEST(LockerTest, UnlockOfUnknownKeyIsAFault) {
  internal::Locker locker;
  try {
    locker.Unlock("nope");
    ADD_FAILURE() << "no fault";
  } catch (const base::Fault& fault) {
    EXPECT_STREQ(fault.what(), "lock for key 'nope' not initialized");
  }
  locker.Lock("k");
  locker.Unlock("k");
  locker.RLock("k");
  locker.RLock("k");
  locker.RUnlock("k");
  locker.RUnlock("k");
}

// A controllable clock for the time-to-live cache.
class FakeClock {
 public:
  SteadyClock Func() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> now_{1'000'000'000};
};

// A time-to-live manager of `f`'s instances with a lifetime of one hour
// judged by `clock`, sweeping every `sweep_interval` of real time.
std::shared_ptr<InstanceManager> OnFakeClock(Factory& f, FakeClock& clock,
                                             std::chrono::nanoseconds sweep_interval = std::chrono::hours(2)) {
  return NewTTLInstanceManager(NewInstanceProvider(f.Func()), std::chrono::hours(1), sweep_interval, clock.Func());
}

TEST(TTLInstanceManagerTest, IdleInstanceExpiresAndIsRebuiltOnTheNextCall) {
  Factory f;
  FakeClock clock;
  auto manager = OnFakeClock(f, clock);
  base::Context bg = base::Context::Background();
  double active = Active();
  InstancePtr first = *manager->Get(bg, Ctx(1));
  EXPECT_EQ(Active() - active, 1);

  // Use within the lifetime restarts it.
  clock.Advance(std::chrono::minutes(50));
  EXPECT_EQ(*manager->Get(bg, Ctx(1)), first);
  clock.Advance(std::chrono::minutes(50));
  EXPECT_EQ(*manager->Get(bg, Ctx(1)), first);
  EXPECT_EQ(f.builds(), 1);

  clock.Advance(std::chrono::minutes(61));
  InstancePtr second = *manager->Get(bg, Ctx(1));
  EXPECT_NE(second, first);
  EXPECT_TRUE(AsFake(first)->disposed());
  EXPECT_EQ(f.builds(), 2);
  EXPECT_EQ(Active() - active, 1);
}

TEST(TTLInstanceManagerTest, UpdateDisposesAtOnceAndFailedBuildLeavesKeyAbsent) {
  Factory f;
  FakeClock clock;
  auto manager = OnFakeClock(f, clock);
  base::Context bg = base::Context::Background();
  double active = Active();
  InstancePtr first = *manager->Get(bg, Ctx(2, 1));
  f.Fail(base::New("boom"));
  auto failed = manager->Get(bg, Ctx(2, 2));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(AsFake(first)->disposed()) << "removed before the rebuild";
  EXPECT_EQ(Active(), active);
  f.Fail(base::Error());
  // Nothing is cached any more: even the old settings build anew.
  InstancePtr again = *manager->Get(bg, Ctx(2, 1));
  EXPECT_NE(again, first);
  EXPECT_EQ(f.builds(), 3);
}

TEST(TTLInstanceManagerTest, SweepEvictsExpiredEntries) {
  Factory f;
  FakeClock clock;
  auto manager = OnFakeClock(f, clock, std::chrono::milliseconds(5));
  base::Context bg = base::Context::Background();
  double active = Active();
  InstancePtr first = *manager->Get(bg, Ctx(3));
  InstancePtr other = *manager->Get(bg, Ctx(4));
  clock.Advance(std::chrono::minutes(30));
  EXPECT_EQ(*manager->Get(bg, Ctx(4)), other);  // restarts only this one
  clock.Advance(std::chrono::minutes(31));
  ASSERT_TRUE(Eventually([&] { return AsFake(first)->disposed(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(AsFake(other)->disposed());
  // The sweeper decrements the gauge right after disposing.
  EXPECT_TRUE(Eventually([&] { return Active() - active == 1; }, std::chrono::seconds(5)));
}

TEST(TTLInstanceManagerTest, ConcurrentCallsNeverGetAnInstanceAfterItsDisposal) {
  // Threads alternate between two settings versions, so every call forces a
  // rebuild that disposes the previous instance at once. A call may finish
  // with an instance disposed after it was handed out, but the manager must
  // never return one whose disposal had already run when it was looked up.
  Factory f;
  auto manager = NewTTLInstanceManager(NewInstanceProvider(f.Func()));
  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> stale{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        auto before = std::chrono::steady_clock::now().time_since_epoch().count();
        auto r = manager->Get(base::Context::Background(), Ctx(77, (t + i) % 2));
        if (!r.ok()) continue;
        int64_t at = AsFake(*r)->disposed_at.load();
        if (at != 0 && at < before) stale.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST(InstanceManagerWrapperTest, ToggleChoosesTheCachePerCall) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  auto wrapper = NewInstanceManagerWrapper(provider, NewInstanceManager(provider));
  base::Context bg = base::Context::Background();
  config::ConfigMap ttl_on = {{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}};
  config::ConfigMap other_toggle = {{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "somethingElse"}};

  InstancePtr standard = *wrapper->Get(bg, Ctx(1));
  InstancePtr ttl = *wrapper->Get(bg, Ctx(1, 0, ttl_on));
  EXPECT_NE(standard, ttl);
  // Each cache keeps its own instance for the same key.
  EXPECT_EQ(*wrapper->Get(bg, Ctx(1)), standard);
  EXPECT_EQ(*wrapper->Get(bg, Ctx(1, 0, ttl_on)), ttl);
  EXPECT_EQ(f.builds(), 2);
  EXPECT_FALSE(AsFake(standard)->disposed());
  EXPECT_FALSE(AsFake(ttl)->disposed());
  // Another toggle is a config change for the standard cache.
  EXPECT_NE(*wrapper->Get(bg, Ctx(1, 0, other_toggle)), standard);
}

TEST(InstanceManagerWrapperTest, ConcurrentFirstToggledCallsShareOneCache) {
  Factory f;
  auto provider = NewInstanceProvider(f.Func());
  auto wrapper = NewInstanceManagerWrapper(provider, NewInstanceManager(provider));
  config::ConfigMap ttl_on = {{"KV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}};
  std::vector<InstancePtr> got = GetAtOnce(*wrapper, 12, 21, 0, ttl_on);
  EXPECT_EQ(f.builds(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

}  // namespace
}  // namespace backend::instancemgmt

namespace backend::instancemgmt {
namespace {

// Captures the default logger's lines for the life of the object.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<logging::MemorySink>()) {
    previous_ = logging::SetDefaultOutputForTesting(sink_);
  }
  ~CapturedLog() { logging::SetDefaultOutputForTesting(previous_); }
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : sink_->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  std::shared_ptr<logging::MemorySink> sink_;
  std::shared_ptr<logging::Sink> previous_;
};

TEST(InstanceLogTest, RebuildReasonsAreLoggedWithKeyAndChangedKeysOnly) {
  CapturedLog log;
  auto provider =
      NewInstanceProvider([](const base::Context&, DataSourceInstanceSettings) -> base::Result<InstancePtr> {
        return InstancePtr(std::make_shared<testing::BareInstance>());
      });
  base::Context bg = base::Context::Background();
  PluginContext cached = Ctx(5, 1000, {{"KV_PLUGIN_APP_CLIENT_SECRET", "old-secret"}, {"A", "1"}});
  PluginContext call = Ctx(5, 2000, {{"KV_PLUGIN_APP_CLIENT_SECRET", "new-secret"}, {"A", "1"}, {"B", "2"}});
  ASSERT_TRUE(provider->NeedsUpdate(bg, call, CachedInstance{cached, nullptr}));
  ASSERT_TRUE(provider->NewInstance(bg, call).ok());

  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["@level"], "debug");
  EXPECT_EQ(lines[0]["@message"], "Datasource instance needs update: datasource settings changed");
  EXPECT_EQ(lines[0]["key"], "5##");
  EXPECT_EQ(lines[1]["@message"], "Datasource instance needs update: config changed");
  EXPECT_EQ(lines[1]["key"], "5##");
  std::vector<std::string> diff = lines[1]["diff"];
  std::sort(diff.begin(), diff.end());
  EXPECT_EQ(diff, (std::vector<std::string>{"B", "KV_PLUGIN_APP_CLIENT_SECRET"}));
  EXPECT_EQ(lines[2]["@message"], "Datasource instance created");
  EXPECT_EQ(lines[2]["key"], "5##");
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.dump().find("secret\""), std::string::npos) << "no config values in the log: " << l.dump();
    EXPECT_EQ(l.dump().find("new-secret"), std::string::npos);
  }
}

// A rebuild states its reason once, through either cache.
TEST(InstanceLogTest, EachRebuildLogsItsReasonOnce) {
  Factory f;
  FakeClock clock;
  struct Case {
    const char* name;
    std::shared_ptr<InstanceManager> manager;
  };
  const Case kCases[] = {
      {"standard", NewInstanceManager(NewInstanceProvider(f.Func()), std::chrono::milliseconds(1))},
      {"time-to-live", NewTTLInstanceManager(NewInstanceProvider(f.Func()), std::chrono::hours(1),
                                             std::chrono::hours(2), clock.Func())},
  };
  base::Context bg = base::Context::Background();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    ASSERT_TRUE(c.manager->Get(bg, Ctx(6, 1000, {{"A", "1"}})).ok());
    ASSERT_TRUE(c.manager->Get(bg, Ctx(6, 2000, {{"A", "2"}})).ok());
    ASSERT_TRUE(c.manager->Get(bg, Ctx(6, 2000, {{"A", "2"}})).ok());
    int settings = 0, config = 0, created = 0;
    for (const auto& l : log.Lines()) {
      std::string m = l["@message"];
      settings += m == "Datasource instance needs update: datasource settings changed";
      config += m == "Datasource instance needs update: config changed";
      created += m == "Datasource instance created";
    }
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(config, 1);
    EXPECT_EQ(created, 2);
  }
}

}  // namespace
}  // namespace backend::instancemgmt
