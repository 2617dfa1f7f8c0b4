// Soak: many concurrent callers mixing large and small queries, failing
// queries and health checks on three data sources, with one restart of the
// database in the middle. Checks that nothing crashes, that every answer is
// a result or an error with a source, that queries succeed again after the
// restart without restarting the plugin, that the plugin's database
// connections stay bounded and that its resident memory comes back to
// within 20% of its level after warm-up. A plugin that exits during the run,
// or one built with ThreadSanitizer that reports anything, fails it.
//
//   e2e_soak [--seconds S] [--callers N] [--plugin PATH] [--memory-check on|off]
//
// `--memory-check off` reports the memory figures without judging them: a
// plugin built with ThreadSanitizer keeps the shadow memory of what it once
// touched, so its resident size says nothing about what it holds.
//
// Starts its own throwaway PostgreSQL (scripts/pg-throwaway.sh, found
// through KV_SOURCE_DIR or the current directory) so that the restart
// disturbs nobody else. Exits 0 when every check held, 1 otherwise, 77 when
// no PostgreSQL server can be started here.

#include <dirent.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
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

// The cluster lives in `dir`, below the run's own folder `root`.
struct PgServer {
  std::string script, root, dir, port, password;
  bool Start() {
    char tmpl[] = "/tmp/kvsoak-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    chmod(tmpl, 0755);
    root = tmpl;
    dir = root + "/pg";
    if (std::system(("bash '" + script + "' start '" + dir + "' >/dev/null 2>&1").c_str()) != 0) return false;
    std::ifstream env(dir + "/env");
    std::string line;
    while (std::getline(env, line)) {
      if (line.rfind("export KV_TEST_PG_PORT=", 0) == 0) port = line.substr(23);
      if (line.rfind("export KV_TEST_PG_PASSWORD='", 0) == 0) password = line.substr(28, line.size() - 29);
    }
    return !port.empty();
  }
  bool Restart() { return std::system(("bash '" + script + "' restart '" + dir + "' >/dev/null").c_str()) == 0; }
  void Destroy() {
    std::system(("bash '" + script + "' destroy '" + dir + "' >/dev/null 2>&1").c_str());
    std::system(("rmdir '" + root + "' 2>/dev/null").c_str());
  }
};

PGconn* Connect(const PgServer& s) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {"127.0.0.1", s.port.c_str(), "postgres", s.password.c_str(), "postgres", nullptr};
  return PQconnectdbParams(keys, vals, 0);
}

bool Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

// Connections of the plugin's role, or -1 when the server cannot be asked.
int PluginConnections(const PgServer& s) {
  PGconn* c = Connect(s);
  int n = -1;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'soak'");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) n = std::atoi(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(c);
  return n;
}

enum Op { kSmall, kLarge, kSeries, kFailing, kHealth, kOpCount };
const char* kOpNames[] = {"small", "large", "time series", "failing", "health"};

struct Stats {
  std::atomic<int64_t> calls[kOpCount] = {};
  std::atomic<int64_t> errors[kOpCount] = {};  // sourced errors (allowed)
  std::atomic<int64_t> violations{0};
  std::mutex mu;
  std::vector<std::string> samples;  // first few violations, guarded by mu

  void Violation(const std::string& what) {
    if (violations++ < 10) {
      std::lock_guard<std::mutex> lock(mu);
      samples.push_back(what);
    }
  }
};

// Prints to standard error and removes the files in `dir` whose names start
// with `prefix`; returns how many there were.
int DrainReports(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    std::fprintf(stderr, "--- %s\n%s", name.c_str(), text.str().c_str());
    unlink(name.c_str());
  }
  return static_cast<int>(names.size());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120, callers = 32;
  bool memory_check = true;
  std::string plugin = Env("KV_BINARY_DIR").empty() ? "build/src/plugin/korvane-islemark-datasource"
                                                    : Env("KV_BINARY_DIR") + "/src/plugin/korvane-islemark-datasource";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::max(10, std::atoi(argv[i + 1]));
    if (a == "--callers") callers = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--plugin") plugin = argv[i + 1];
    if (a == "--memory-check") memory_check = std::string(argv[i + 1]) != "off";
  }
  PgServer pg;
  pg.script = (Env("KV_SOURCE_DIR").empty() ? std::string(".") : Env("KV_SOURCE_DIR")) + "/scripts/pg-throwaway.sh";
  if (!pg.Start()) {
    std::fprintf(stderr, "cannot start a throwaway PostgreSQL; skipping\n");
    return 77;
  }
  int rc = 1;
  {
    PGconn* admin = Connect(pg);
    const std::string soak_password = "soak-" + std::to_string(getpid());
    bool ok = PQstatus(admin) == CONNECTION_OK && Exec(admin, "SET client_min_messages = warning") &&
              Exec(admin, "CREATE ROLE soak LOGIN PASSWORD '" + soak_password + "'") &&
              Exec(admin, "CREATE TABLE t (time timestamptz, host text, value_i int4, value_f float8)") &&
              Exec(admin,
                   "INSERT INTO t SELECT timestamptz '2026-01-01T00:00:00Z' + (i / 10) * interval '1 second', "
                   "'host-' || (i % 10), i, i * 0.5 FROM generate_series(0, 49999) AS i") &&
              Exec(admin, "GRANT SELECT ON t TO soak");
    PQfinish(admin);
    if (!ok) {
      pg.Destroy();
      return 1;
    }

    // After the handshake the plugin's descriptor 2 feeds its stdio stream,
    // where a ThreadSanitizer report would be lost: with the caller's
    // options, an instrumented plugin writes its reports to files in our
    // folder instead (the runtime appends the process id). The child takes
    // our environment, so ours is changed before it starts; our own runtime
    // read its options at start-up. No other thread of ours runs yet.
    const std::string report_prefix = "plugin-tsan";
    setenv("TSAN_OPTIONS", (Env("TSAN_OPTIONS") + ":log_path=" + pg.root + "/" + report_prefix).c_str(), 1);
    hostemu::StartOptions so;
    so.executable = plugin;
    auto proc = hostemu::PluginProcess::Start(so);
    if (!proc.ok()) {
      std::fprintf(stderr, "start plugin: %s\n", proc.error().Message().c_str());
      DrainReports(pg.root, report_prefix + ".");
      pg.Destroy();
      return 1;
    }
    hostemu::Client client((*proc)->Channel(), std::chrono::seconds(60));
    std::vector<hostemu::DataSourceSettings> sources(3);
    for (int i = 0; i < 3; ++i) {
      sources[i].id = i + 1;
      sources[i].uid = "soak-" + std::to_string(i + 1);
      sources[i].url = "127.0.0.1:" + pg.port;
      sources[i].user = "soak";
      sources[i].password = soak_password;
      sources[i].database = "postgres";
    }

    Stats stats;
    std::atomic<bool> stop{false};
    std::atomic<bool> restarted{false};     // the restart has begun
    std::atomic<bool> restart_done{false};  // the server is back
    std::atomic<int64_t> ok_after_restart{0};
    auto t0 = Clock::now();
    auto run_one = [&](std::mt19937& rng) {
      int op = static_cast<int>(rng() % 20);
      Op kind = op < 8 ? kSmall : op < 11 ? kLarge : op < 13 ? kSeries : op < 16 ? kFailing : kHealth;
      const auto& ds = sources[rng() % 3];
      stats.calls[kind]++;
      if (kind == kHealth) {
        auto h = client.CheckHealth(ds);
        if (!h.ok()) return stats.Violation("health call failed: " + h.error().Message());
        if (h->status() == pluginv2::CheckHealthResponse::ERROR) {
          stats.errors[kind]++;
          if (h->message().empty()) stats.Violation("health error without a message");
        } else if (h->status() != pluginv2::CheckHealthResponse::OK) {
          stats.Violation("health status UNKNOWN");
        }
        return;
      }
      hostemu::QuerySpec q;
      q.from_ms = 1767225600000;
      q.to_ms = q.from_ms + 3'600'000;
      switch (kind) {
        case kSmall:
          q.sql = "SELECT 1 AS one";
          break;
        case kLarge:
          q.sql = "SELECT time, host, value_i, value_f FROM t";
          break;
        case kSeries:
          q.sql = "SELECT time, host, value_f FROM t WHERE $__timeFilter(time) ORDER BY time";
          q.format = "time_series";
          break;
        default:
          q.sql = "SELECT * FROM no_such_table";
          break;
      }
      auto resp = client.QueryData(hostemu::MakeQueryDataRequest(ds, {q}, pluginv2::ARROW));
      if (!resp.ok()) return stats.Violation("query call failed: " + resp.error().Message());
      auto it = resp->responses().find("A");
      if (it == resp->responses().end()) return stats.Violation("no response for the query");
      const auto& r = it->second;
      if (!r.error().empty()) {
        stats.errors[kind]++;
        if (r.errorsource() != "plugin" && r.errorsource() != "downstream") {
          stats.Violation("error without a source: " + r.error());
        }
        if (kind != kFailing && !restarted) stats.Violation("unexpected failure before the restart: " + r.error());
        return;
      }
      if (kind == kFailing) return stats.Violation("failing query answered without error");
      if (r.frames_size() == 0) return stats.Violation("result without frames");
      if (restart_done && kind == kSmall) ok_after_restart++;
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < callers; ++i) {
      workers.emplace_back([&, i] {
        std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
        while (!stop) run_one(rng);
      });
    }

    // Monitor: connections and memory once a second; restart at half time.
    // A plugin that exits ends the run at once.
    int max_conn = 0;
    long warm_rss = -1, peak_rss = 0;
    bool restart_ok = true;
    std::optional<int> exit_status;
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    while (elapsed() < seconds) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      exit_status = (*proc)->Wait(std::chrono::milliseconds(0));
      if (exit_status) {
        std::printf("t=%.0fs the plugin exited with status %d\n", elapsed(), *exit_status);
        break;
      }
      int c = PluginConnections(pg);
      max_conn = std::max(max_conn, c);
      long rss = (*proc)->RSSKiB();
      peak_rss = std::max(peak_rss, rss);
      if (warm_rss < 0 && elapsed() >= seconds * 0.2) warm_rss = rss;
      if (!restarted && elapsed() >= seconds * 0.5) {
        std::printf("t=%.0fs restarting the database\n", elapsed());
        std::fflush(stdout);
        restarted = true;
        restart_ok = pg.Restart();
        restart_done = true;
      }
    }
    stop = true;
    for (auto& w : workers) w.join();
    // After the load: one more round of each kind must succeed.
    int64_t before = stats.violations;
    for (int i = 0; i < 3 && !exit_status; ++i) {
      hostemu::QuerySpec q;
      q.sql = "SELECT 1";
      auto resp = client.QueryData(hostemu::MakeQueryDataRequest(sources[i], {q}, pluginv2::ARROW));
      if (!resp.ok() || !resp->responses().at("A").error().empty()) {
        stats.Violation("data source " + std::to_string(i + 1) + " does not answer after the restart");
      }
    }
    if (!exit_status) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      exit_status = (*proc)->Wait(std::chrono::milliseconds(0));
    }
    long final_rss = exit_status ? -1 : (*proc)->RSSKiB();
    bool alive = !exit_status;

    std::printf("soak: %d s, %d callers, 3 data sources, one database restart (%s)\n", seconds, callers,
                !restarted   ? "not reached"
                : restart_ok ? "done"
                             : "FAILED");
    for (int k = 0; k < kOpCount; ++k) {
      std::printf("  %-12s %8lld calls, %6lld sourced errors\n", kOpNames[k],
                  static_cast<long long>(stats.calls[k].load()), static_cast<long long>(stats.errors[k].load()));
    }
    std::printf("  small queries answered after the restart: %lld\n", static_cast<long long>(ok_after_restart.load()));
    std::printf("  plugin connections (max seen): %d\n", max_conn);
    std::printf("  plugin RSS: after warm-up %.1f MB, peak %.1f MB, at the end %.1f MB\n", warm_rss / 1024.0,
                peak_rss / 1024.0, final_rss / 1024.0);
    std::printf("  violations: %lld\n", static_cast<long long>(stats.violations.load()));
    for (const auto& s : stats.samples) std::printf("    %s\n", s.c_str());

    // Each data source's pool opens a connection only when all of its
    // connections are busy, so it never holds more than it had calls at once,
    // and it keeps at most 16 of them idle; a margin covers connections still
    // closing around the restart.
    const int conn_bound = std::min(3 * callers, callers + 3 * 16) + 10;
    bool pass = alive && restart_ok && stats.violations == 0 && before == stats.violations && ok_after_restart > 0 &&
                max_conn >= 0 && max_conn <= conn_bound;
    bool memory_back = final_rss <= warm_rss * 1.2;
    if (memory_check) pass = pass && memory_back;
    if (!alive) std::printf("  FAIL: the plugin exited during the run (status %d)\n", *exit_status);
    if (alive && !memory_back) {
      std::printf("  %s: memory did not come back to within 20%%\n", memory_check ? "FAIL" : "not judged");
    }
    if (max_conn > conn_bound) std::printf("  FAIL: connections not bounded (at most %d)\n", conn_bound);
    if (alive) {
      if (base::Error err = (*proc)->Shutdown()) {
        std::printf("  FAIL: Shutdown: %s\n", err.Message().c_str());
        pass = false;
      }
      auto st = (*proc)->Wait(std::chrono::seconds(10));
      if (!st || *st != 0) {
        std::printf("  FAIL: the plugin did not exit cleanly after Shutdown (%s %d)\n", st ? "status" : "still running",
                    st ? *st : 0);
        pass = false;
      }
    }
    std::fflush(stdout);
    // Written by the time the plugin has exited.
    if (int reports = DrainReports(pg.root, report_prefix + "."); reports > 0) {
      std::printf("  FAIL: %d ThreadSanitizer report file(s) of the plugin, on standard error\n", reports);
      pass = false;
    }
    std::printf("%s\n", pass ? "PASS" : "FAIL");
    rc = pass ? 0 : 1;
  }
  pg.Destroy();
  return rc;
}
