// The built plugin's profiling endpoint under query load, used the way an
// operator does: google-pprof takes the CPU profile from the endpoint and
// symbolises it through the symbol route, and the report names the query
// path's own functions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hostemu/client.h"
#include "hostemu/plugin_process.h"
#include "observability/profiling/pprof_test_util.h"
#include "observability/profiling/profiling.h"

namespace {
using ::testing::HasSubstr;

// A port that was free a moment ago.
int FreePort() {
  auto s = observability::profiling::StartProfilingServer("127.0.0.1", "");
  return s.ok() ? (*s)->port() : 0;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(PluginProfiling, CPUProfileUnderQueryLoad) {
  if (Env("KV_TEST_PG_HOST").empty()) GTEST_SKIP() << "KV_TEST_PG_HOST is not set";
  hostemu::DataSourceSettings ds;
  ds.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
  ds.user = Env("KV_TEST_PG_USER");
  ds.password = Env("KV_TEST_PG_PASSWORD");
  ds.database = Env("KV_TEST_PG_DATABASE");

  const int port = FreePort();
  hostemu::StartOptions o;
  o.executable = KV_PLUGIN_PATH;
  o.env = {"KV_PLUGIN_PROFILING_ENABLED=true", "KV_PLUGIN_PROFILING_PORT=" + std::to_string(port)};
  auto p = hostemu::PluginProcess::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  hostemu::Client client((*p)->Channel(), std::chrono::seconds(60));

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      hostemu::QuerySpec q;
      q.sql = "SELECT g AS value, md5(g::text) AS name FROM generate_series(1, 20000) g";
      while (!stop) {
        auto r = client.QueryData(hostemu::MakeQueryDataRequest(ds, {q}, pluginv2::ARROW));
        // The profiler's signals interrupt system calls: no query may fail for it.
        if (r.ok() && r->responses().at("A").error().empty()) {
          ++answered;
        } else {
          ++failed;
        }
      }
    });
  }
  httplib::Client http("127.0.0.1", port);
  auto index = http.Get("/debug/pprof/");
  std::string report = pprof_test::PprofRemoteText("http://127.0.0.1:" + std::to_string(port), 2);
  stop = true;
  for (auto& t : load) t.join();
  ASSERT_TRUE(index);
  EXPECT_THAT(index->body, HasSubstr("<a href=\"profile\">"));
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // The query path's own code: the driver's rows, frames, row conversion.
  EXPECT_THAT(report, ::testing::ContainsRegex("(sqlutil|data|postgres|sqlengine|backend)::")) << report;
  (void)(*p)->Shutdown();
  (*p)->Wait(std::chrono::seconds(10));
}

}  // namespace
