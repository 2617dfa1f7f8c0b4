// Hostile-load runs against the built plugin through the host handshake:
// many concurrent SELECT 1 callers, one request of many queries, a standard
// error that is closed or never read, a umask of 000. Prints latencies, call
// failures and the plugin's peak thread count (sampled every 2 ms).
//
//   e2e_stress --callers 500 --calls 20
//   e2e_stress --queries 10000
//   e2e_stress --callers 16 --calls 200 --stderr unread
//   e2e_stress --umask 000 --callers 1 --calls 1
// Options: --env NAME=value (repeatable) for the plugin, --plugin PATH,
// --timeout-ms N (each call's deadline, default 60000), --sql TEXT (the
// query, default SELECT 1), --pids-cgroup DIR (a pids cgroup the plugin is
// moved into once started, as a container's task limit).
// KV_TEST_PG_* name the database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

using e2e_bench::Clock;
using e2e_bench::Env;
using e2e_bench::Ms;
using e2e_bench::Percentile;

}  // namespace

// Load failures are only printed and leave the exit status at 0. Status 1 means the run could not
// be set up: bad usage, no pipe, a plugin that did not start, or a failed cgroup move.
int main(int argc, char** argv) {
  int callers = 0, calls = 1, queries = 0, timeout_ms = 60000;
  std::string stderr_mode = "file", umask_text, plugin, cgroup, sql = "SELECT 1";
  std::vector<std::string> env;
  plugin = (Env("KV_BINARY_DIR").empty() ? std::string("build") : Env("KV_BINARY_DIR")) +
           "/src/plugin/korvane-islemark-datasource";
  // Options come in name and value pairs, so a last name without a value is ignored, as is an
  // unknown name together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--callers") callers = std::atoi(v.c_str());
    if (a == "--calls") calls = std::atoi(v.c_str());
    if (a == "--queries") queries = std::atoi(v.c_str());
    if (a == "--stderr") stderr_mode = v;
    if (a == "--umask") umask_text = v;
    if (a == "--env") env.push_back(v);
    if (a == "--plugin") plugin = v;
    if (a == "--timeout-ms") timeout_ms = std::atoi(v.c_str());
    if (a == "--pids-cgroup") cgroup = v;
    if (a == "--sql") sql = v;
  }
  // When both --callers and --queries are given, the single request of many queries runs and the
  // callers are ignored.
  if (Env("KV_TEST_PG_HOST").empty() || (callers == 0 && queries == 0)) {
    std::fprintf(stderr, "usage: KV_TEST_PG_*=... e2e_stress (--callers N [--calls M] | --queries N) ...\n");
    return 1;
  }

  hostemu::StartOptions so;
  so.executable = plugin;
  so.env = env;
  int err_pipe[2] = {-1, -1};
  if (stderr_mode == "closed" || stderr_mode == "unread") {
    // With "closed" the read end is gone before the plugin starts, so its writes to standard error
    // fail. With "unread" the read end stays open but nobody drains it, so writes can block once
    // the pipe is full.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return 1;
    if (stderr_mode == "closed") close(err_pipe[0]);
    so.stderr_fd = err_pipe[1];
  } else {
    so.stderr_path = "/tmp/e2e_stress_plugin.log";
  }
  mode_t old_umask = 0;
  // The text is read as octal, so 022 means 18. The umask belongs to the whole process and a child
  // inherits it, so it is set just around the start and then put back.
  if (!umask_text.empty()) old_umask = umask(static_cast<mode_t>(std::strtol(umask_text.c_str(), nullptr, 8)));
  auto proc = hostemu::PluginProcess::Start(so);
  if (!umask_text.empty()) umask(old_umask);
  // Start needed this descriptor, so our copy of the write end can only be closed after it.
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (!proc.ok()) {
    std::printf("plugin did not start: %s\n", proc.error().Message().c_str());
    return 1;
  }
  hostemu::PluginProcess& p = **proc;
  if (!cgroup.empty()) {
    FILE* f = std::fopen((cgroup + "/cgroup.procs").c_str(), "w");
    // The written line sits in the stdio buffer, so the kernel's refusal of the move may only show
    // when fclose flushes it. That is why fclose is part of the test.
    if (f == nullptr || std::fprintf(f, "%d\n", p.pid()) < 0 || std::fclose(f) != 0) {
      std::printf("cannot move the plugin into %s\n", cgroup.c_str());
      return 1;
    }
  }
  struct stat st {};
  // If the handshake address is not a path that can be examined, the mode line is simply left out.
  if (stat(p.handshake().address.c_str(), &st) == 0) {
    std::printf("socket mode %03o\n", static_cast<unsigned>(st.st_mode & 0777));
  }
  hostemu::Client client(p.Channel(), std::chrono::milliseconds(timeout_ms));
  hostemu::DataSourceSettings ds;
  ds.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
  ds.user = Env("KV_TEST_PG_USER");
  ds.password = Env("KV_TEST_PG_PASSWORD");
  ds.database = Env("KV_TEST_PG_DATABASE");
  // Builds one request of n queries with the distinct ids Q0 to Q(n-1), since responses are looked
  // up by id. The callers below rely on Q0.
  auto request = [&](int n) {
    std::vector<hostemu::QuerySpec> qs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      qs[i].ref_id = "Q" + std::to_string(i);
      qs[i].sql = sql;
    }
    return hostemu::MakeQueryDataRequest(ds, qs, pluginv2::ARROW);
  };
  (void)client.QueryData(request(1));  // warm-up
  std::printf("threads at rest %ld\n", p.Threads());
  std::fflush(stdout);

  // Created after the warm-up call and stopped right after the load, so the peak belongs to the
  // measured calls.
  hostemu::ThreadPeak peak(p);
  std::atomic<long> call_failures{0}, query_failures{0};
  std::string first_error;
  std::mutex mu;
  // Callers report errors concurrently, hence the lock. Only the first text is kept, while the
  // counters take them all.
  auto note = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (first_error.empty()) first_error = e;
  };
  auto t0 = Clock::now();
  std::vector<double> all;
  // One call gives one latency, so p50 and p99 print the same figure here. A failed call counts
  // once, whereas a call that succeeds can still add many query failures.
  if (queries > 0) {
    auto resp = client.QueryData(request(queries));
    if (!resp.ok()) {
      ++call_failures;
      note(resp.error().Message());
    } else {
      for (const auto& [ref, r] : resp->responses()) {
        if (!r.error().empty()) {
          ++query_failures;
          note(r.error());
        }
      }
      std::printf("responses %zu\n", resp->responses().size());
    }
    all.push_back(Ms(Clock::now() - t0));
  } else {
    // Each caller appends only to its own slot, and the outer vector is sized before any thread
    // starts, so no lock is needed.
    std::vector<std::vector<double>> lat(static_cast<size_t>(callers));
    std::vector<std::thread> threads;
    const auto req = request(1);
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < calls; ++i) {
          auto s = Clock::now();
          auto resp = client.QueryData(req);
          // Taken before the outcome is looked at, so failed calls count in the percentiles and
          // the rate too.
          lat[t].push_back(Ms(Clock::now() - s));
          if (!resp.ok()) {
            ++call_failures;
            note(resp.error().Message());
          } else if (!resp->responses().at("Q0").error().empty()) {
            ++query_failures;
            note(resp->responses().at("Q0").error());
          }
        }
      });
    }
    // The slots may only be merged once every caller has finished.
    for (auto& th : threads) th.join();
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  }
  double total_ms = Ms(Clock::now() - t0);
  const long peak_threads = peak.Stop();
  // The rate uses wall time over all callers: 500 callers with 20 calls each make 10000 calls, and
  // in 4000 ms that is 2500 calls/s.
  std::printf("calls %zu in %.0f ms: p50 %.2f ms, p99 %.2f ms, %.0f calls/s\n", all.size(), total_ms,
              Percentile(all, 0.5), Percentile(all, 0.99), static_cast<double>(all.size()) * 1000 / total_ms);
  std::printf("call failures %ld, query failures %ld%s%s\n", call_failures.load(), query_failures.load(),
              first_error.empty() ? "" : "; first: ", first_error.substr(0, 200).c_str());
  std::printf("peak threads %ld\n", peak_threads);
  // A zero timeout makes this a poll: a value means that the plugin has already exited.
  bool alive = !p.Wait(std::chrono::milliseconds(0)).has_value();
  std::printf("plugin alive %s\n", alive ? "yes" : "NO");
  if (alive) {
    auto t1 = Clock::now();
    // Shutdown returns an error that tests true on failure, hence the negation. A printed status
    // of -1 means the plugin was still running after 10 seconds.
    bool ok = !p.Shutdown();
    auto status = p.Wait(std::chrono::seconds(10));
    std::printf("shutdown %s, exit status %d after %.0f ms\n", ok ? "ok" : "failed", status ? *status : -1,
                Ms(Clock::now() - t1));
  }
  if (err_pipe[0] >= 0) close(err_pipe[0]);
  return 0;
}
