// kv-callprof: starts the plugin through the host handshake, warms it up,
// then makes a run of identical small QueryData calls while an observer
// command watches the plugin process, and prints the calls' latencies and
// the plugin's log lines per call.
//
//   KV_TEST_PG_* (see scripts/pg-throwaway.sh) name the database.
//   kv-callprof --plugin build/src/plugin/korvane-islemark-datasource
//     --calls 2000 --callers 1 [--pause-ms 1500: idle time after each call]
//     [--no-queries 1: QueryData calls without queries, the path around them]
//     --attach 'perf stat -e context-switches,raw_syscalls:sys_enter,probe_libc:malloc -p {pid}'
//
// The observer gets the plugin's pid for {pid}, is given a second to
// attach, and is stopped with SIGINT when the calls are done, so that
// `perf stat -p`, `strace -c -f -p` and the like print their totals for
// exactly the measured calls (plus the plugin's idle background, which a
// run with --calls 0 shows).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long CountLines(const std::string& path) {
  std::ifstream in(path);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

// User plus system CPU time of the whole process (every thread, exited
// ones included), in seconds.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::istringstream rest(text.substr(at + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t StartObserver(std::string cmd, pid_t pid) {
  for (size_t at; (at = cmd.find("{pid}")) != std::string::npos;) cmd.replace(at, 5, std::to_string(pid));
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    cmd = "exec " + cmd;
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  std::string plugin = "build/src/plugin/korvane-islemark-datasource";
  std::string attach, sql = "SELECT 1", log_path = "/tmp/kv-callprof-plugin.log";
  int calls = 2000, callers = 1, warmup = 500, pause_ms = 0;
  bool no_queries = false;
  std::vector<std::string> env;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--plugin")
      plugin = v;
    else if (a == "--attach")
      attach = v;
    else if (a == "--sql")
      sql = v;
    else if (a == "--calls")
      calls = std::atoi(v.c_str());
    else if (a == "--callers")
      callers = std::max(1, std::atoi(v.c_str()));
    else if (a == "--warmup")
      warmup = std::atoi(v.c_str());
    else if (a == "--pause-ms")
      pause_ms = std::atoi(v.c_str());
    else if (a == "--plugin-log")
      log_path = v;
    else if (a == "--env")
      env.push_back(v);
    else if (a == "--no-queries")
      no_queries = v == "1";
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (Env("KV_TEST_PG_HOST").empty()) {
    std::fprintf(stderr, "KV_TEST_PG_* must name a PostgreSQL server\n");
    return 2;
  }
  std::remove(log_path.c_str());
  hostemu::StartOptions so;
  so.executable = plugin;
  so.stderr_path = log_path;
  so.env = env;
  auto proc = hostemu::PluginProcess::Start(so);
  if (!proc.ok()) {
    std::fprintf(stderr, "start plugin: %s\n", proc.error().Message().c_str());
    return 1;
  }
  hostemu::Client client((*proc)->Channel(), std::chrono::seconds(30));
  hostemu::DataSourceSettings ds;
  ds.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
  ds.user = Env("KV_TEST_PG_USER");
  ds.password = Env("KV_TEST_PG_PASSWORD");
  ds.database = Env("KV_TEST_PG_DATABASE");
  hostemu::QuerySpec q;
  q.sql = sql;
  q.format = "table";
  q.from_ms = 1767225600000;
  q.to_ms = q.from_ms + 86'400'000;
  const auto req = no_queries ? hostemu::MakeQueryDataRequest(ds, {}, pluginv2::ARROW)
                              : hostemu::MakeQueryDataRequest(ds, {q}, pluginv2::ARROW);
  auto call = [&] {
    auto resp = client.QueryData(req);
    if (!resp.ok() || (!no_queries && !resp->responses().at("A").error().empty())) {
      std::fprintf(stderr, "query failed\n");
      std::exit(1);
    }
  };

  // Warm-up: the instance, its connections and the server's threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < warmup / callers + 1; ++i) call();
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();

  pid_t observer = -1;
  if (!attach.empty()) {
    observer = StartObserver(attach, (*proc)->pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  long lines_before = CountLines(log_path);
  double cpu_before = ProcessCPUSeconds((*proc)->pid());
  std::vector<std::vector<double>> lat(callers);
  int per = calls / callers;
  auto t0 = Clock::now();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per; ++i) {
        auto s = Clock::now();
        call();
        lat[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = ProcessCPUSeconds((*proc)->pid()) - cpu_before;
  // Lines reach the file through the plugin's log writer thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long lines = CountLines(log_path) - lines_before;
  if (observer > 0) {
    kill(-observer, SIGINT);
    int status;
    waitpid(observer, &status, 0);
  }
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  int n = static_cast<int>(all.size());
  if (n > 0) {
    std::printf(
        "%d calls, %d caller(s): p50 %.3f p99 %.3f ms, %.0f calls/s, plugin CPU %.1f us per call, %.2f log lines per "
        "call\n",
        n, callers, all[n / 2], all[std::min(n - 1, n * 99 / 100)], n / secs, cpu * 1e6 / n,
        static_cast<double>(lines) / n);
  }
  (void)(*proc)->Shutdown();
  return 0;
}
