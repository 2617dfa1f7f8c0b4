// The profiling endpoint: the switch, port and rate rules of the
// environment, and every route of a running endpoint in this process (a CPU
// profile that google-pprof reads and that names the function that burned
// the CPU, two profiles at once, symbol lookup).

#include "observability/profiling/profiling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "observability/profiling/pprof_test_util.h"

namespace {
namespace prof = observability::profiling;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets (or unsets) the profiling variables for one scope.
class Env {
 public:
  // Clears all the names in kNames before setting the requested ones, so a value from the caller's
  // shell can't affect a case. Only names in kNames are restored later, so a new variable used in
  // a test must be added there too.
  explicit Env(const std::vector<std::pair<const char*, const char*>>& vars) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      unsetenv(name);
    }
    for (auto [name, value] : vars) setenv(name, value, 1);
  }
  ~Env() {
    // Clearing first leaves variables that were unset before unset again. One that was set but
    // empty is restored as empty, a difference the switch and port rules depend on.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {
      "KV_PLUGINS_PROFILER",      "KV_PLUGIN_PROFILING_ENABLED",    "KV_PLUGINS_PROFILER_PORT",
      "KV_PLUGIN_PROFILING_PORT", "KV_PLUGIN_PROFILING_BLOCK_RATE", "KV_PLUGIN_PROFILING_MUTEX_RATE"};
  // Holds copies, because the pointer from getenv may stop being valid once the environment
  // changes.
  std::vector<std::pair<std::string, std::string>> saved_;
};

constexpr const char* kID = "korvane-islemark-datasource";

TEST(ProfilerConfig, SwitchPortAndRates) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool enabled;
    std::string port;
    int64_t block, mutex;
    std::vector<std::string> logged;  // parts of the log lines, in order
  };
  // For the switch and the port, the deprecated variable wins merely by being set. An empty
  // KV_PLUGINS_PROFILER therefore turns profiling off even beside an enabled new switch. An unset
  // port means 6060, while an empty one is passed on as empty. Rates must be whole decimal
  // integers: "-1" is kept, but "1e3" is logged and counts as 0.
  const Case kCases[] = {
      // Nothing is logged while profiling stays off.
      {"off by default", {}, false, "", 0, 0, {}},
      {"exactly true", {{"KV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "", 0, 0, {}},
      {"on, default port", {{"KV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, 0, {}},
      {"deprecated switch for another plugin wins",
       {{"KV_PLUGINS_PROFILER", "other-plugin"}, {"KV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "",
       0,
       0,
       {"Use of KV_PLUGINS_PROFILER environment variable is deprecated"}},
      {"deprecated switch, even empty, is the only one read",
       {{"KV_PLUGINS_PROFILER", ""}, {"KV_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "",
       0,
       0,
       {"Use of KV_PLUGINS_PROFILER environment variable is deprecated"}},
      {"deprecated switch naming this plugin",
       {{"KV_PLUGINS_PROFILER", kID}},
       true,
       "6060",
       0,
       0,
       {"Use of KV_PLUGINS_PROFILER environment variable is deprecated"}},
      {"empty port: the system picks one",
       {{"KV_PLUGIN_PROFILING_ENABLED", "true"}, {"KV_PLUGIN_PROFILING_PORT", ""}},
       true,
       "",
       0,
       0,
       {}},
      {"deprecated port wins",
       {{"KV_PLUGIN_PROFILING_ENABLED", "true"},
        {"KV_PLUGINS_PROFILER_PORT", "7000"},
        {"KV_PLUGIN_PROFILING_PORT", "8000"}},
       true,
       "7000",
       0,
       0,
       {"Use of KV_PLUGINS_PROFILER_PORT environment variable is deprecated"}},
      {"rates",
       {{"KV_PLUGIN_PROFILING_ENABLED", "true"},
        {"KV_PLUGIN_PROFILING_BLOCK_RATE", "5"},
        {"KV_PLUGIN_PROFILING_MUTEX_RATE", "-1"}},
       true,
       "6060",
       5,
       -1,
       {}},
      {"bad rates count as 0",
       {{"KV_PLUGIN_PROFILING_ENABLED", "true"},
        {"KV_PLUGIN_PROFILING_BLOCK_RATE", "fast"},
        {"KV_PLUGIN_PROFILING_MUTEX_RATE", "1e3"}},
       true,
       "6060",
       0,
       0,
       {R"("@message":"Failed to parse environment variable as integer")",
        R"("envVar":"KV_PLUGIN_PROFILING_BLOCK_RATE","error":"strconv.Atoi: parsing \"fast\": invalid syntax")",
        R"("envVar":"KV_PLUGIN_PROFILING_MUTEX_RATE")"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Env env(c.env);
    auto sink = std::make_shared<logging::MemorySink>();
    // Swaps the process-wide log output for a memory sink just around the call, so the captured
    // lines come from reading the configuration. The old output is put back before the checks.
    auto old = logging::SetDefaultOutputForTesting(sink);
    prof::ProfilerConfig got = prof::ReadProfilerConfig(kID);
    logging::SetDefaultOutputForTesting(old);
    EXPECT_EQ(got.enabled, c.enabled);
    std::string lines;
    for (const std::string& l : sink->Lines()) lines += l + "\n";
    for (const std::string& part : c.logged) EXPECT_THAT(lines, HasSubstr(part));
    // An empty list means that nothing at all may be logged, not that the log goes unchecked.
    if (c.logged.empty()) {
      EXPECT_EQ(lines, "");
    }
    // Port and rates are compared only when profiling is on; their values in the disabled cases
    // are fillers.
    if (!c.enabled) continue;
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.block_rate, c.block);
    EXPECT_EQ(got.mutex_rate, c.mutex);
  }
}

TEST(SetupProfiler, APortInUseIsLoggedAndTheStartGoesOn) {
  auto taken = prof::StartProfilingServer("127.0.0.1", "");
  ASSERT_TRUE(taken.ok());
  const std::string port = std::to_string((*taken)->port());
  Env env({{"KV_PLUGIN_PROFILING_ENABLED", "true"}, {"KV_PLUGIN_PROFILING_PORT", port.c_str()}});
  auto sink = std::make_shared<logging::MemorySink>();
  auto old = logging::SetDefaultOutputForTesting(sink);
  prof::setupProfiler(kID);
  logging::SetDefaultOutputForTesting(old);
  auto lines = sink->Lines();
  // Stops the test before the indexing below if a line is missing, and also rules out extra lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("@message":"Profiling enabled")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("port":")" + port + R"(","blockProfileRate":0,"mutexProfileRate":0)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("@level":"error","@message":"Error Running profiler")"));
  EXPECT_THAT(lines[1], HasSubstr("listen tcp 0.0.0.0:" + port + ": address already in use"));
}

// Burns CPU under a name the profile must show.
__attribute__((noinline)) uint64_t KvProfiledSpin(const std::atomic<bool>& stop) {
  uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    // Checking the flag once per 100000 rounds keeps nearly all the time in the arithmetic. Each
    // round needs the previous result and the last one is returned, so the work can't be dropped;
    // unsigned overflow simply wraps.
    for (int i = 0; i < 100000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  }
  return x;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no terminating zero, so the returned length sets the end of the string. A
  // failure gives an empty path.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Gives each test its own server on a port chosen by the system, with a client aimed at it.
// Members are destroyed in reverse order, so the client goes before the server it talks to.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = prof::StartProfilingServer("127.0.0.1", "");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    client_->set_read_timeout(60, 0);
  }
  std::unique_ptr<prof::ProfilingServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(Endpoint, IndexAndTextRoutes) {
  auto index = client_->Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* route :
       {"cmdline", "profile", "symbol", "heap", "delta_heap", "goroutine", "trace", "delta_block", "delta_mutex"}) {
    EXPECT_THAT(index->body, HasSubstr(std::string("<a href=\"") + route + "\">")) << route;
  }
  EXPECT_THAT(index->body, HasSubstr("no goroutines"));

  auto cmdline = client_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("profiling_test"));
  // The kernel ends each argument with a zero byte; the route must not pass on the final one.
  EXPECT_NE(cmdline->body.back(), '\0');

  auto threads = client_->Get("/debug/pprof/goroutine");
  ASSERT_TRUE(threads);
  // On Linux the main thread's id equals the process id, so the thread list must have a line that
  // starts with getpid(), followed by a name and a state letter.
  EXPECT_THAT(threads->body, ::testing::ContainsRegex("\n" + std::to_string(getpid()) + " [^ ]+ [RSD] "));

  auto delta = client_->Get("/debug/pprof/delta_heap");
  ASSERT_TRUE(delta);
  EXPECT_THAT(delta->body, HasSubstr("change since the previous request"));
  EXPECT_THAT(delta->body, HasSubstr("in_use_bytes: "));

  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // Routes that exist but have nothing behind them answer 501 with a reason, while a name the
  // endpoint doesn't know answers 404.
  const Case kCases[] = {
      {"/debug/pprof/trace", 501, "no execution tracer"},
      {"/debug/pprof/delta_block", 501, "no blocking-event sampler"},
      {"/debug/pprof/delta_mutex", 501, "no lock-contention sampler"},
      {"/debug/pprof/allocs", 404, "Unknown profile"},
  };
  for (const Case& c : kCases) {
    auto r = client_->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_THAT(r->body, HasSubstr(c.body)) << c.path;
  }
}

TEST_F(Endpoint, SymbolLookup) {
  auto count = client_->Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  // pprof asks this first and takes any number above zero to mean that symbols can be looked up.
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  const auto addr = reinterpret_cast<uintptr_t>(&KvProfiledSpin);
  char hex[32];
  snprintf(hex, sizeof hex, "%#lx", static_cast<unsigned long>(addr));
  // Addresses are joined with '+'. An address in no function and a word that is no address follow
  // the good one, to show that they don't spoil its answer.
  auto r = client_->Post("/debug/pprof/symbol", std::string(hex) + "+0x1+junk", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->body, HasSubstr(std::string(hex) + " "));
  EXPECT_THAT(r->body, HasSubstr("KvProfiledSpin"));

  // pprof sends every address of a profile in one form body, often more
  // than 8 KiB: 2,000 addresses with leading zeros, as pprof writes them.
  std::string many;
  for (int i = 0; i < 2000; ++i) {
    snprintf(hex, sizeof hex, "0x%016lx", static_cast<unsigned long>(addr));
    many += (i ? "+" : "") + std::string(hex);
  }
  // Each address takes 18 characters, so 2000 of them with 1999 separators make 37999 bytes, well
  // past the limit being tested.
  ASSERT_GT(many.size(), 8192u);
  // The form content type matters, because httplib treats such bodies separately and gives them
  // their own length limit.
  r = client_->Post("/debug/pprof/symbol", many, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // One line is due for each address sent, even though all 2000 are the same; repeats must not be
  // merged.
  EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 2000);
}

TEST_F(Endpoint, CPUProfileNamesTheHotFunction) {
  std::atomic<bool> stop{false};
  // Has to keep spinning until both requests have returned, or the profile would have little to
  // sample.
  std::thread spinner([&] { KvProfiledSpin(stop); });
  // Two at once: the process has one CPU profiler, so one is refused at once.
  auto get = [&] {
    // Each request has its own client, so the two really overlap instead of queueing on the
    // fixture's connection.
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(60, 0);
    return c.Get("/debug/pprof/profile?seconds=2");
  };
  auto a = std::async(std::launch::async, get);
  auto b = std::async(std::launch::async, get);
  httplib::Result results[] = {a.get(), b.get()};
  // Stopping and joining comes before any ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  stop = true;
  spinner.join();
  ASSERT_TRUE(results[0] && results[1]);
  // Either request may reach the profiler first, so the successful one is moved to the front
  // before the checks.
  if (results[0]->status != 200) std::swap(results[0], results[1]);
  const httplib::Result& res = results[0];
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(results[1]->status, 500);
  EXPECT_THAT(results[1]->body, HasSubstr("cpu profiling already in use"));

  // The profile was taken inside this process, so its addresses resolve against the test's own
  // executable.
  std::string report = pprof_test::PprofText(SelfPath(), res->body);
  EXPECT_THAT(report, HasSubstr("KvProfiledSpin")) << report;
}

TEST(ProfilingServer, PortInUseIsAnError) {
  auto first = prof::StartProfilingServer("127.0.0.1", "");
  ASSERT_TRUE(first.ok());
  const std::string port = std::to_string((*first)->port());
  auto second = prof::StartProfilingServer("127.0.0.1", port);
  ASSERT_FALSE(second.ok());
  // The check ends at the colon, leaving the system's own error text open.
  EXPECT_THAT(second.error().Message(), HasSubstr("listen tcp 127.0.0.1:" + port + ": "));
  // A service name isn't looked up: "http" must be refused as an unknown port, not turned into a
  // number.
  auto bad = prof::StartProfilingServer("127.0.0.1", "http");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "listen tcp 127.0.0.1:http: unknown port");
}

}  // namespace
