// End-to-end benchmark: the built plugin, started through the handshake and
// called over its socket, against the physical floors measured in the same
// run - the same statements read through libpq directly, and a bare gRPC
// server of the same library - printed as Markdown tables with each figure
// beside its floor and its target.
//
//   e2e_bench [--rows N[,N...]] [--reps R] [--calls N] [--chunked-rows N]
//             [--sections large,small,chunked,proxy] [--order interleaved|grouped]
//             [--plugin PATH] [--baseline PATH]
//             [--plugin-cpus LIST] [--server-cpus LIST] [--client-cpus LIST]
//             [--plugin-env NAME=VALUE]... [--plugin-thp default|off]
//             [--baseline-cpus LIST] [--baseline-env NAME=VALUE]...
//             [--baseline-thp default|off] [--large-set full|table]
//             [--bare process|in-process] [--no-perf] [--small-only] [--proxy]
//
// Needs KV_TEST_PG_HOST/PORT/USER/PASSWORD/DATABASE. The plugin is --plugin,
// else $KV_PLUGIN_BINARY, else $KV_BINARY_DIR/src/plugin/<executable>, else
// build/src/plugin/<executable>. --baseline starts a second plugin (another
// build) measured in the same rounds, so that two builds meet the same
// machine state; it is started like the plugin unless a --baseline-* option
// says otherwise (with the same binary twice, that is an A/B test of a
// setting). --large-set table keeps only the binary floor and table/Arrow.
// CPU lists pin the plugin, the database server's processes (when it runs
// on this machine) and the bench itself; nothing is pinned by default.
//
// Sections:
//   large    bench_e2e.t (timestamptz, text, int4, float8; created and
//            loaded once per size, N rows over 10 hosts): libpq floors
//            (PQexec text, single-row text, single-row binary, COPY binary)
//            and the plugin's QueryData answers (table/Arrow, time series
//            long to wide, table/JSON): wall, client CPU, plugin CPU, server
//            CPU, the plugin's peak resident size per call and its resident
//            size after the call. The first size gets every measurement;
//            further sizes the binary floor and table/Arrow only.
//   small    SELECT 1 at 1 and 16 callers: libpq round trip, a bare
//            synchronous gRPC server (a child process of this executable,
//            or with --bare in-process a server inside the bench) answering
//            the same QueryData request with an empty answer over a Unix
//            socket, the plugin (p50, p99, calls/s, context switches and CPU
//            per call, system calls per call through perf where it may
//            attach).
//   chunked  QueryChunkedData of a generated result (--chunked-rows, default
//            10,000,000; text and float): time to the first chunk, total,
//            chunks, rows, peak resident size; "not served" while the plugin
//            answers Unimplemented. Beside it the libpq single-row binary
//            floor of the same statement.
//   proxy    the table query alternately direct and through the secure SOCKS
//            proxy (needs the env file of scripts/socks-throwaway.sh).
//
// Each measurement runs once to warm up, then R times; with the default
// interleaved order every round runs every measurement once, so a change in
// the machine's load meets all of them alike. Figures are medians with
// min-max; ratios are of medians.
//
// The plugin's peak per call: its VmHWM is reset through /proc/<pid>/clear_refs
// before each call and read after it (where the kernel refuses the reset, a
// thread samples VmRSS every millisecond instead, and the table says so).

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <libpq-fe.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"
#include "libpq_floor.h"
#include "proc_stats.h"

namespace {

using e2e_bench::Clock;
using e2e_bench::Env;
using e2e_bench::FloorMode;
using e2e_bench::Median;
using e2e_bench::Ms;
using e2e_bench::Percentile;

constexpr const char* kExecutable = "korvane-islemark-datasource";

struct Options {
  std::vector<int64_t> rows{1'000'000};
  int reps = 7;
  int calls = 2000;
  int64_t chunked_rows = 10'000'000;
  std::set<std::string> sections{"large", "small", "chunked"};
  bool interleaved = true;
  std::string plugin;
  std::string baseline;
  // How a plugin process is started: its CPUs, extra environment and
  // whether transparent huge pages are off for it.
  struct Setup {
    std::vector<int> cpus;
    std::vector<std::string> env;
    bool thp_off = false;
  };
  Setup plugin_setup, baseline_setup;
  std::vector<int> server_cpus, client_cpus;
  bool large_full = true;
  bool perf = true;
  bool bare_in_process = false;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "e2e_bench: %s (see the header of bench/e2e/e2e_bench.cc)\n", why.c_str());
  std::exit(2);
}

std::vector<int> CPUsArg(const std::string& v) {
  auto cpus = e2e_bench::ParseCPUList(v);
  if (cpus.empty()) Usage("bad CPU list " + v);
  return cpus;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.plugin = Env("KV_PLUGIN_BINARY");
  if (o.plugin.empty()) {
    o.plugin =
        (Env("KV_BINARY_DIR").empty() ? std::string("build") : Env("KV_BINARY_DIR")) + "/src/plugin/" + kExecutable;
  }
  Options::Setup baseline;
  bool cpus_given = false, env_given = false, thp_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--small-only") {
      o.sections = {"small"};
    } else if (a == "--proxy") {
      o.sections.insert("proxy");
    } else if (a == "--no-perf") {
      o.perf = false;
    } else if (a == "--rows") {
      o.rows.clear();
      std::stringstream in(value());
      std::string part;
      while (std::getline(in, part, ',')) o.rows.push_back(std::atoll(part.c_str()));
      if (o.rows.empty() || *std::min_element(o.rows.begin(), o.rows.end()) <= 0) Usage("bad --rows");
    } else if (a == "--reps") {
      o.reps = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--calls") {
      o.calls = std::max(16, std::atoi(value().c_str()));
    } else if (a == "--chunked-rows") {
      o.chunked_rows = std::atoll(value().c_str());
    } else if (a == "--sections") {
      o.sections.clear();
      std::stringstream in(value());
      std::string part;
      while (std::getline(in, part, ',')) o.sections.insert(part);
    } else if (a == "--order") {
      std::string v = value();
      if (v != "interleaved" && v != "grouped") Usage("--order is interleaved or grouped");
      o.interleaved = v == "interleaved";
    } else if (a == "--plugin") {
      o.plugin = value();
    } else if (a == "--baseline") {
      o.baseline = value();
    } else if (a == "--plugin-cpus") {
      o.plugin_setup.cpus = CPUsArg(value());
    } else if (a == "--baseline-cpus") {
      baseline.cpus = CPUsArg(value());
      cpus_given = true;
    } else if (a == "--large-set") {
      std::string v = value();
      if (v != "full" && v != "table") Usage("--large-set is full or table");
      o.large_full = v == "full";
    } else if (a == "--server-cpus") {
      o.server_cpus = CPUsArg(value());
    } else if (a == "--client-cpus") {
      o.client_cpus = CPUsArg(value());
    } else if (a == "--plugin-env") {
      o.plugin_setup.env.push_back(value());
    } else if (a == "--baseline-env") {
      baseline.env.push_back(value());
      env_given = true;
    } else if (a == "--bare") {
      std::string v = value();
      if (v != "process" && v != "in-process") Usage("--bare is process or in-process");
      o.bare_in_process = v == "in-process";
    } else if (a == "--plugin-thp" || a == "--baseline-thp") {
      std::string v = value();
      if (v != "default" && v != "off") Usage(a + " is default or off");
      if (a == "--plugin-thp") {
        o.plugin_setup.thp_off = v == "off";
      } else {
        baseline.thp_off = v == "off";
        thp_given = true;
      }
    } else {
      Usage("unknown option " + a);
    }
  }
  // The baseline is started like the plugin unless told otherwise.
  o.baseline_setup = o.plugin_setup;
  if (cpus_given) o.baseline_setup.cpus = baseline.cpus;
  if (env_given) o.baseline_setup.env = baseline.env;
  if (thp_given) o.baseline_setup.thp_off = baseline.thp_off;
  return o;
}

// ---- what one call cost ----

struct Sample {
  double wall_ms = 0;
  double first_ms = -1;  // until the first row or chunk, where that exists
  double client_cpu_ms = 0;
  double plugin_cpu_ms = -1;
  double plugin_sys_ms = -1;
  double server_cpu_ms = -1;
  long peak_kib = -1;
  long after_kib = -1;
  long minflt = -1;
  e2e_bench::VmCounters vm;
  double load1 = 0;
  double machine_busy = 0;  // share of all the machine's CPU time busy during the call
  double steal_ms = 0;      // CPU time the hypervisor took from the machine meanwhile
  size_t payload = 0;
  int64_t rows = 0;
  int64_t chunks = 0;
  std::string failure;  // a call that was not answered as wanted
};

double Load1() { return std::atof(e2e_bench::FirstLine("/proc/loadavg").c_str()); }

// Samples VmRSS every millisecond while alive: the peak of a call where the
// kernel does not let us reset VmHWM.
class RSSSampler {
 public:
  explicit RSSSampler(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            peak_ = std::max(peak_.load(), e2e_bench::ResidentKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  long Stop() {
    done_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

bool g_reset_peak_works = true;

// CPU time of every client backend of the server, by process id (the
// server runs on this machine: its processes are read through /proc).
std::map<int, double> BackendCPU(PGconn* monitor) {
  std::map<int, double> out;
  PGresult* r = PQexec(monitor, "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend'");
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      int pid = std::atoi(PQgetvalue(r, i, 0));
      out[pid] = e2e_bench::ReadProcCounters(pid).cpu_ms;
    }
  }
  PQclear(r);
  return out;
}

// Runs `call` (which fills wall_ms and what it returned) and adds the
// process figures around it: client CPU, the plugin's CPU, faults and
// per-call peak (`plugin` may be 0: none involved), the server's CPU.
Sample Observe(PGconn* monitor, pid_t plugin, const std::function<void(Sample&)>& call) {
  Sample s;
  s.load1 = Load1();
  auto server0 = BackendCPU(monitor);
  e2e_bench::ProcCounters p0;
  std::unique_ptr<RSSSampler> sampler;
  if (plugin > 0) {
    if (g_reset_peak_works) g_reset_peak_works = e2e_bench::ResetPeakResident(plugin);
    if (!g_reset_peak_works) sampler = std::make_unique<RSSSampler>(plugin);
    p0 = e2e_bench::ReadProcCounters(plugin);
  }
  auto vm0 = e2e_bench::ReadVmCounters();
  auto m0 = e2e_bench::ReadMachineCPU();
  double c0 = e2e_bench::SelfCPUMs();
  call(s);
  s.client_cpu_ms = e2e_bench::SelfCPUMs() - c0;
  auto m1 = e2e_bench::ReadMachineCPU();
  s.vm = e2e_bench::ReadVmCounters() - vm0;
  if (m1.total > m0.total) {
    s.machine_busy = static_cast<double>(m1.busy - m0.busy) / static_cast<double>(m1.total - m0.total);
  }
  s.steal_ms = static_cast<double>(m1.steal - m0.steal) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (plugin > 0) {
    auto p1 = e2e_bench::ReadProcCounters(plugin);
    s.plugin_cpu_ms = p1.cpu_ms - p0.cpu_ms;
    s.plugin_sys_ms = p1.sys_ms - p0.sys_ms;
    s.minflt = p1.minflt - p0.minflt;
    s.peak_kib = sampler ? sampler->Stop() : e2e_bench::PeakResidentKiB(plugin);
    s.after_kib = e2e_bench::ResidentKiB(plugin);
  }
  auto server1 = BackendCPU(monitor);
  double server = 0;
  for (const auto& [pid, ms] : server1) {
    auto it = server0.find(pid);
    server += ms - (it == server0.end() ? 0 : it->second);
  }
  s.server_cpu_ms = server;
  return s;
}

// ---- the plugin processes ----

struct Target {
  std::string label;  // "plugin" or "baseline"
  std::string path;
  std::unique_ptr<hostemu::PluginProcess> proc;
  std::unique_ptr<hostemu::Client> client;
  Options::Setup setup;
  long idle_kib = -1;
  pid_t pid() const { return proc->pid(); }
};

cpu_set_t g_own_affinity;

std::unique_ptr<Target> StartTarget(const std::string& label, const std::string& path, const Options::Setup& setup) {
  auto t = std::make_unique<Target>();
  t->label = label;
  t->path = path;
  t->setup = setup;
  hostemu::StartOptions so;
  so.executable = path;
  so.env = setup.env;
  // The child inherits the starting thread's CPU set and the THP switch.
  if (!setup.cpus.empty()) e2e_bench::PinThread(0, setup.cpus);
  if (setup.thp_off) prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  auto proc = hostemu::PluginProcess::Start(so);
  if (setup.thp_off) prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
  if (!setup.cpus.empty()) sched_setaffinity(0, sizeof g_own_affinity, &g_own_affinity);
  if (!proc.ok()) {
    std::fprintf(stderr, "start %s: %s\n", path.c_str(), proc.error().Message().c_str());
    std::exit(1);
  }
  t->proc = std::move(*proc);
  t->client = std::make_unique<hostemu::Client>(t->proc->Channel(), std::chrono::minutes(10));
  return t;
}

hostemu::DataSourceSettings DataSourceFromEnv() {
  hostemu::DataSourceSettings ds;
  ds.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
  ds.user = Env("KV_TEST_PG_USER");
  ds.password = Env("KV_TEST_PG_PASSWORD");
  ds.database = Env("KV_TEST_PG_DATABASE");
  return ds;
}

hostemu::QuerySpec Query(const std::string& sql, const std::string& format) {
  hostemu::QuerySpec q;
  q.sql = sql;
  q.format = format;
  q.from_ms = 1767225600000;
  q.to_ms = q.from_ms + 86'400'000;
  return q;
}

// One QueryData call of one query "A"; fills wall time, payload and frames.
void PluginQuery(hostemu::Client& client, const hostemu::DataSourceSettings& ds, const std::string& sql,
                 const std::string& format, pluginv2::DataFrameFormat encoding, Sample& s) {
  auto req = hostemu::MakeQueryDataRequest(ds, {Query(sql, format)}, encoding);
  auto t0 = Clock::now();
  auto resp = client.QueryData(req);
  s.wall_ms = Ms(Clock::now() - t0);
  if (!resp.ok()) {
    s.failure = resp.error().Message();
    return;
  }
  const auto& r = resp->responses().at("A");
  if (!r.error().empty()) {
    s.failure = r.error();
    return;
  }
  for (const auto& f : r.frames()) s.payload += f.size();
  s.chunks = r.frames_size();
}

// ---- printing ----

std::string Fmt(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string MB(long kib) { return kib < 0 ? "-" : Fmt("%.1f MB", static_cast<double>(kib) / 1024); }
std::string MBBytes(double bytes) { return Fmt("%.1f MB", bytes / 1e6); }

template <typename Get>
std::vector<double> Values(const std::vector<Sample>& v, Get get) {
  std::vector<double> out;
  for (const Sample& s : v) out.push_back(get(s));
  return out;
}

std::string Spread(const std::vector<double>& v, const char* unit = "ms") {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.1f %s (%.1f-%.1f)", Median(v), unit, *lo, *hi);
  return buf;
}

std::string Verdict(bool met) { return met ? "met" : "**missed**"; }

void PrintMachine(const Options& o, const std::vector<std::unique_ptr<Target>>& targets) {
  std::printf("## e2e_bench\n\n");
  std::printf("- kernel %s, %ld CPUs, load average at start: %s\n",
              e2e_bench::FirstLine("/proc/sys/kernel/osrelease").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              e2e_bench::FirstLine("/proc/loadavg").c_str());
  std::printf("- transparent huge pages: enabled %s, defrag %s\n",
              e2e_bench::FirstLine("/sys/kernel/mm/transparent_hugepage/enabled").c_str(),
              e2e_bench::FirstLine("/sys/kernel/mm/transparent_hugepage/defrag").c_str());
  auto cpus = [](const std::vector<int>& v) {
    std::string s;
    for (int c : v) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s.empty() ? std::string("inherited") : s;
  };
  std::printf("- CPUs: bench %s, server %s\n", cpus(o.client_cpus).c_str(), cpus(o.server_cpus).c_str());
  for (const auto& t : targets) {
    std::string env;
    for (const auto& e : t->setup.env) env += " " + e;
    std::printf("- %s: %s (pid %d, idle RSS %s); CPUs %s; THP %s; environment:%s\n", t->label.c_str(), t->path.c_str(),
                t->pid(), MB(t->idle_kib).c_str(), cpus(t->setup.cpus).c_str(),
                t->setup.thp_off ? "off (PR_SET_THP_DISABLE)" : "as the system says",
                env.empty() ? " inherited" : env.c_str());
  }
  std::printf("- rounds: one warm-up, then %d, %s\n\n", o.reps, o.interleaved ? "interleaved" : "grouped");
}

// ---- measurements made in rounds ----

struct Measurement {
  std::string name;
  const Target* target = nullptr;  // null for a floor
  std::function<Sample()> run;
  std::vector<Sample> samples;
  bool failed = false;
};

void RunRounds(std::vector<Measurement>& ms, int reps, bool interleaved) {
  auto once = [](Measurement& m, bool keep) {
    if (m.failed) return;
    Sample s = m.run();
    if (!s.failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", m.name.c_str(), s.failure.c_str());
      m.failed = true;
      return;
    }
    if (keep) m.samples.push_back(s);
  };
  if (interleaved) {
    for (int r = 0; r <= reps; ++r) {
      for (Measurement& m : ms) once(m, r > 0);
    }
  } else {
    for (Measurement& m : ms) {
      for (int r = 0; r <= reps; ++r) once(m, r > 0);
    }
  }
}

double MedianWall(const Measurement& m) {
  return Median(Values(m.samples, [](const Sample& s) { return s.wall_ms; }));
}

std::string TableName(int64_t rows) {
  return rows == 1'000'000 ? "bench_e2e.t" : "bench_e2e.t_" + std::to_string(rows);
}

void LoadTable(PGconn* pg, int64_t rows) {
  const std::string t = TableName(rows);
  e2e_bench::ExecOrDie(pg, "CREATE SCHEMA IF NOT EXISTS bench_e2e");
  e2e_bench::ExecOrDie(
      pg, "CREATE TABLE IF NOT EXISTS " + t + " (time timestamptz, host text, value_i int4, value_f float8)");
  if (std::atoll(e2e_bench::QueryValue(pg, "SELECT count(*) FROM " + t).c_str()) == rows) return;
  std::fprintf(stderr, "loading %lld rows into %s...\n", static_cast<long long>(rows), t.c_str());
  e2e_bench::ExecOrDie(pg, "TRUNCATE " + t);
  e2e_bench::ExecOrDie(pg, "INSERT INTO " + t +
                               " SELECT timestamptz '2026-01-01T00:00:00Z' + (i / 10) * interval '1 second', "
                               "'host-' || (i % 10), (i % 100000)::int4, i * 0.25 FROM generate_series(0, " +
                               std::to_string(rows - 1) + ") AS i");
  e2e_bench::ExecOrDie(pg, "VACUUM ANALYZE " + t);
}

void LargeSection(const Options& o, int64_t rows, bool full, PGconn* pg, PGconn* monitor,
                  const std::vector<std::unique_ptr<Target>>& targets, const hostemu::DataSourceSettings& ds) {
  LoadTable(pg, rows);
  const std::string sql = "SELECT time, host, value_i, value_f FROM " + TableName(rows);
  std::vector<Measurement> ms;
  auto floor = [&](FloorMode mode) {
    Measurement m;
    m.name = e2e_bench::FloorName(mode);
    m.run = [=] {
      return Observe(monitor, 0, [&](Sample& s) {
        auto run = e2e_bench::RunFloor(pg, sql, mode);
        s.wall_ms = run.ms;
        s.first_ms = run.first_row_ms;
        s.rows = run.rows;
      });
    };
    ms.push_back(std::move(m));
  };
  if (full) {
    floor(FloorMode::kExec);
    floor(FloorMode::kSingleRowText);
  }
  floor(FloorMode::kSingleRowBinary);
  if (full) floor(FloorMode::kCopyBinary);
  const size_t binary_floor = full ? 2 : 0;
  const size_t first_plugin = ms.size();
  struct Kind {
    const char* name;
    const char* format;
    pluginv2::DataFrameFormat encoding;
  };
  std::vector<Kind> kinds{{"table, Arrow", "table", pluginv2::ARROW}};
  if (full) {
    kinds.push_back({"time series (10 series, long to wide), Arrow", "time_series", pluginv2::ARROW});
    kinds.push_back({"table, JSON", "table", pluginv2::JSON});
  }
  for (const auto& t : targets) {
    for (const Kind& k : kinds) {
      Measurement m;
      m.name = t->label + " " + k.name;
      m.target = t.get();
      Target* tp = t.get();
      m.run = [=, &ds] {
        return Observe(monitor, tp->pid(),
                       [&](Sample& s) { PluginQuery(*tp->client, ds, sql, k.format, k.encoding, s); });
      };
      ms.push_back(std::move(m));
    }
  }
  RunRounds(ms, o.reps, o.interleaved);

  const double floor_ms = MedianWall(ms[binary_floor]);
  std::printf("### Large result, %lld rows of %s\n\n", static_cast<long long>(rows), TableName(rows).c_str());
  std::printf(
      "| measurement | wall, median (min-max) | client CPU | plugin CPU | server CPU | plugin peak RSS, median "
      "(max) | RSS after | ratio | target |\n|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < ms.size(); ++i) {
    const Measurement& m = ms[i];
    if (m.samples.empty()) {
      std::printf("| %s | failed | | | | | | | |\n", m.name.c_str());
      continue;
    }
    auto med = [&](auto get) { return Median(Values(m.samples, get)); };
    std::string cpu_client = Fmt("%.0f ms", med([](const Sample& s) { return s.client_cpu_ms; }));
    std::string cpu_server = Fmt("%.0f ms", med([](const Sample& s) { return s.server_cpu_ms; }));
    std::string cpu_plugin, peak, after, ratio, target;
    if (m.target) {
      cpu_plugin = Fmt("%.0f ms", med([](const Sample& s) { return s.plugin_cpu_ms; }));
      auto peaks = Values(m.samples, [](const Sample& s) { return static_cast<double>(s.peak_kib); });
      peak = MB(static_cast<long>(Median(peaks))) + " (" +
             MB(static_cast<long>(*std::max_element(peaks.begin(), peaks.end()))) + ")";
      after = MB(static_cast<long>(med([](const Sample& s) { return static_cast<double>(s.after_kib); }))) + " (idle " +
              MB(m.target->idle_kib) + ")";
      // The kinds of one target follow each other: table, time series, JSON.
      size_t kind = (i - first_plugin) % kinds.size();
      double wall = MedianWall(m);
      if (kind == 0) {
        double r = wall / floor_ms;
        ratio = Fmt("%.2f x binary floor", r);
        target = "<= 1.15: " + Verdict(r <= 1.15);
      } else {
        double table = MedianWall(ms[i - kind]);
        double r = wall / table;
        if (kind == 1) {
          ratio = Fmt("%.2f x table", r);
          target = "<= 1.10: " + Verdict(r <= 1.10);
        } else {
          ratio = Fmt("%.2f x Arrow", r);
          target = "<= 1.3: " + Verdict(r <= 1.3);
        }
      }
    } else if (i != binary_floor) {
      ratio = Fmt("%.2f x binary floor", MedianWall(m) / floor_ms);
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", m.name.c_str(),
                Spread(Values(m.samples, [](const Sample& s) { return s.wall_ms; })).c_str(), cpu_client.c_str(),
                cpu_plugin.empty() ? "-" : cpu_plugin.c_str(), cpu_server.c_str(), peak.empty() ? "-" : peak.c_str(),
                after.empty() ? "-" : after.c_str(), ratio.c_str(), target.c_str());
  }
  // The memory target is the table/Arrow answer's; the other kinds' peaks
  // are shown beside the same formula for reference (long to wide holds the
  // long frame besides the smaller wide one it sends; JSON holds its text
  // besides the columns).
  std::printf(
      "\n| memory | payload | plugin peak RSS (max of the calls) | limit 1.3 x payload + 40 MB | target |\n"
      "|---|---|---|---|---|\n");
  for (size_t i = 0; i < ms.size(); ++i) {
    const Measurement& m = ms[i];
    if (!m.target || m.samples.empty()) continue;
    const bool targeted = (i - first_plugin) % kinds.size() == 0;
    double payload = Median(Values(m.samples, [](const Sample& s) { return static_cast<double>(s.payload); }));
    long peak = 0;
    for (const Sample& s : m.samples) peak = std::max(peak, s.peak_kib);
    double limit_kib = (1.3 * payload / 1e6 + 40) * 1e6 / 1024;
    std::printf("| %s | %s | %s%s | %s | %s |\n", m.name.c_str(), MBBytes(payload).c_str(), MB(peak).c_str(),
                g_reset_peak_works ? "" : " (sampled)", MB(static_cast<long>(limit_kib)).c_str(),
                targeted ? Verdict(static_cast<double>(peak) <= limit_kib).c_str() : "(no target)");
  }
  // Every round of the floor and the table answers: what moved with what.
  // "busy" is the share of the whole machine's CPU time in use during the
  // call (everyone's, not only ours).
  std::printf("\n| round | binary floor | server CPU | busy | steal |");
  for (const auto& t : targets) {
    std::printf(
        " %s table/Arrow | plugin CPU (system) | minor faults | compaction stalls | THP faults (fallbacks) | busy | "
        "steal |",
        t->label.c_str());
  }
  std::printf(" load |\n|---|---|---|---|---|");
  for (size_t i = 0; i < targets.size(); ++i) std::printf("---|---|---|---|---|---|---|");
  std::printf("---|\n");
  size_t rounds = ms[binary_floor].samples.size();
  for (size_t r = 0; r < rounds; ++r) {
    const Sample& f = ms[binary_floor].samples[r];
    std::printf("| %zu | %.1f ms | %.0f ms | %.0f%% | %.0f ms |", r + 1, f.wall_ms, f.server_cpu_ms,
                100 * f.machine_busy, f.steal_ms);
    for (size_t ti = 0; ti < targets.size(); ++ti) {
      const Measurement& m = ms[first_plugin + ti * kinds.size()];
      if (r >= m.samples.size()) {
        std::printf(" - | - | - | - | - | - | - |");
        continue;
      }
      const Sample& x = m.samples[r];
      std::printf(" %.1f ms | %.0f (%.0f) ms | %ld | %ld | %ld (%ld) | %.0f%% | %.0f ms |", x.wall_ms, x.plugin_cpu_ms,
                  x.plugin_sys_ms, x.minflt, x.vm.compact_stall, x.vm.thp_fault_alloc, x.vm.thp_fault_fallback,
                  100 * x.machine_busy, x.steal_ms);
    }
    std::printf(" %.1f |\n", f.load1);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- small queries ----

// The transport floor: a bare synchronous server of the same gRPC library,
// answering QueryData at once with an empty answer. By default it runs in a
// child process (this executable with --serve-bare), so that it meets its
// client across processes as the plugin does; --bare in-process runs it in
// the bench's own process, where client and server share one poller.
class BareData final : public pluginv2::Data::Service {
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest*,
                         pluginv2::QueryDataResponse*) override {
    return grpc::Status::OK;
  }
};

std::unique_ptr<grpc::Server> BuildBareServer(const std::string& address, BareData& service) {
  grpc::ServerBuilder b;
  b.AddListeningPort(address, grpc::InsecureServerCredentials());
  b.RegisterService(&service);
  return b.BuildAndStart();
}

// The child's side: serves until its standard input ends.
int ServeBare(const std::string& socket_path) {
  BareData service;
  auto server = BuildBareServer("unix:" + socket_path, service);
  if (!server) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  server->Shutdown();
  return 0;
}

class BareServer {
 public:
  // Starts on `cpus` (when given): the server's threads inherit the CPU set
  // of the thread that starts them, so they run where the plugin runs.
  BareServer(bool in_process, const std::vector<int>& cpus) {
    char tmpl[] = "/tmp/kv-e2e-bare-XXXXXX";
    if (!mkdtemp(tmpl)) std::exit(1);
    dir_ = tmpl;
    const std::string path = dir_ + "/grpc.sock";
    if (in_process) {
      std::thread([&] {
        if (!cpus.empty()) e2e_bench::PinThread(0, cpus);
        server_ = BuildBareServer("unix:" + path, service_);
      }).join();
      if (!server_) Die("bare gRPC server did not start");
    } else {
      StartChild(path, cpus);
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
  }
  ~BareServer() {
    if (server_) server_->Shutdown();
    if (stdin_fd_ >= 0) close(stdin_fd_);  // the child's signal to end
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    unlink((dir_ + "/grpc.sock").c_str());
    rmdir(dir_.c_str());
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // The child's process id; 0 when the server runs in this process.
  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
  }

  void StartChild(const std::string& path, const std::vector<int>& cpus) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    if (!cpus.empty()) e2e_bench::PinThread(0, cpus);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/proc/self/exe", "e2e_bench", "--serve-bare", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!cpus.empty()) sched_setaffinity(0, sizeof g_own_affinity, &g_own_affinity);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (pid_ < 0 || line != "ready") Die("bare gRPC server did not start");
  }

  std::string dir_;
  BareData service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
};

struct Latency {
  double p50 = 0, p99 = 0, per_sec = 0;
  int calls = 0;
};

// `callers` threads each making `calls` calls of `fn(thread)`.
template <typename Fn>
Latency Measure(int callers, int calls, Fn fn) {
  std::vector<std::vector<double>> lat(callers);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      lat[t].reserve(calls);
      for (int i = 0; i < calls; ++i) {
        auto s = Clock::now();
        fn(t);
        lat[t].push_back(Ms(Clock::now() - s));
      }
    });
  }
  for (auto& th : threads) th.join();
  double total_s = Ms(Clock::now() - t0) / 1000;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return {Percentile(all, 0.5), Percentile(all, 0.99), static_cast<double>(all.size()) / total_s,
          static_cast<int>(all.size())};
}

// Latency of `call` at `callers` callers, with what the serving process
// `pid` spent per call (nothing where pid is 0): context switches and CPU
// from /proc, then system calls and context switches counted by perf in a
// second, shorter pass (perf's counts include threads that came and went).
struct CallCost {
  Latency lat;
  std::string switches = "-", syscalls = "-", cpu = "-";
};

// `call` gets the caller's index.
CallCost MeasureServed(pid_t pid, bool perf, int callers, int per, const std::function<void(int)>& call) {
  CallCost c;
  for (int i = 0; i < 50; ++i) call(0);
  auto cs0 = pid > 0 ? e2e_bench::ReadContextSwitches(pid) : e2e_bench::ContextSwitches{};
  auto p0 = pid > 0 ? e2e_bench::ReadProcCounters(pid) : e2e_bench::ProcCounters{};
  c.lat = Measure(callers, per, call);
  if (pid <= 0) return c;
  auto p1 = e2e_bench::ReadProcCounters(pid);
  auto cs = e2e_bench::ReadContextSwitches(pid).Since(cs0);
  const double n = c.lat.calls;
  c.switches = Fmt("%.1f", static_cast<double>(cs.first) / n) + " + " + Fmt("%.1f", static_cast<double>(cs.second) / n);
  c.cpu = Fmt("%.3f ms", (p1.cpu_ms - p0.cpu_ms) / n);
  if (!perf) return c;
  e2e_bench::PerfCounter counter(pid);
  const int counted_per = std::max(1, per / 2);
  if (counter.ok() && counter.Start()) {
    Measure(callers, counted_per, call);
    auto counts = counter.Stop();
    const double m = static_cast<double>(counted_per * callers);
    if (counts.count("raw_syscalls:sys_enter")) {
      c.syscalls = Fmt("%.1f", static_cast<double>(counts["raw_syscalls:sys_enter"]) / m);
      c.switches += Fmt(" (perf: %.1f)", static_cast<double>(counts["context-switches"]) / m);
    }
  }
  return c;
}

// Sessions the server has seen start in the current database.
int64_t Sessions(PGconn* c) {
  return std::atoll(
      e2e_bench::QueryValue(c, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()").c_str());
}

// One SELECT 1 call; the bare server answers without any response, the
// plugin must answer "A" without an error.
void SelectOne(hostemu::Client& client, const pluginv2::QueryDataRequest& req, bool bare = false) {
  auto resp = client.QueryData(req);
  std::string failure;
  if (!resp.ok()) {
    failure = resp.error().Message();
  } else if (!bare) {
    auto it = resp->responses().find("A");
    failure = it == resp->responses().end() ? "no answer for A" : it->second.error();
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "SELECT 1: %s\n", failure.c_str());
    std::exit(1);
  }
}

void HealthCheck(grpc::Channel* channel) {
  grpc::ClientContext ctx;
  grpc::Slice empty_slice("", 0);
  grpc::ByteBuffer req(&empty_slice, 1), resp;
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel, grpc::internal::RpcMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
      req, &resp);
  if (!st.ok()) {
    std::fprintf(stderr, "health check: %s\n", st.error_message().c_str());
    std::exit(1);
  }
}

void SmallSection(const Options& o, PGconn* monitor, const std::vector<std::unique_ptr<Target>>& targets,
                  const hostemu::DataSourceSettings& ds) {
  BareServer bare(o.bare_in_process, o.plugin_setup.cpus);
  hostemu::Client bare_client(bare.channel(), std::chrono::minutes(1));
  const auto select1 = hostemu::MakeQueryDataRequest(ds, {Query("SELECT 1", "table")}, pluginv2::ARROW);
  const auto empty_req = hostemu::MakeQueryDataRequest(ds, {}, pluginv2::ARROW);

  std::printf("### Small query: SELECT 1, table, Arrow (%d calls per line)\n\n", o.calls);
  std::printf(
      "| measurement | callers | p50 | p99 | calls/s | server context switches per call (voluntary + "
      "involuntary) | server system calls per call | server CPU per call | target |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (int callers : {1, 16}) {
    const int per = std::max(1, o.calls / callers);
    auto row = [&](const std::string& name, const CallCost& c, const std::string& target) {
      std::printf("| %s | %d | %.3f ms | %.3f ms | %.0f | %s | %s | %s | %s |\n", name.c_str(), callers, c.lat.p50,
                  c.lat.p99, c.lat.per_sec, c.switches.c_str(), c.syscalls.c_str(), c.cpu.c_str(), target.c_str());
    };
    std::vector<PGconn*> conns;
    for (int i = 0; i < callers; ++i) conns.push_back(e2e_bench::ConnectFromEnv());
    CallCost libpq =
        MeasureServed(0, false, callers, per, [&](int caller) { PQclear(PQexec(conns[caller], "SELECT 1")); });
    row("libpq round trip (kept-open connections)", libpq, "");
    CallCost bare_c =
        MeasureServed(bare.pid(), o.perf, callers, per, [&](int) { SelectOne(bare_client, select1, true); });
    row(o.bare_in_process ? "bare gRPC server in the bench process, same request, empty answer"
                          : "bare gRPC server (own process), same request, empty answer",
        bare_c, "");
    const double floor_p50 = bare_c.lat.p50 + libpq.lat.p50 + 0.05;
    if (callers == 1) {
      std::printf("| floor: bare gRPC p50 + libpq p50 + 0.05 ms | 1 | %.3f ms | | | | | | |\n", floor_p50);
    }
    for (const auto& t : targets) {
      int64_t sessions0 = Sessions(monitor);
      CallCost plug = MeasureServed(t->pid(), o.perf, callers, per, [&](int) { SelectOne(*t->client, select1); });
      // Statistics reach the view with a delay of up to a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      int64_t sessions = Sessions(monitor) - sessions0;
      std::string target;
      if (callers == 1) {
        target = Fmt("p50 <= %.3f ms: ", floor_p50) + Verdict(plug.lat.p50 <= floor_p50);
      } else {
        target = Fmt(">= 15,000/s (%.2f x bare): ", plug.lat.per_sec / bare_c.lat.per_sec) +
                 Verdict(plug.lat.per_sec >= 15000);
      }
      if (sessions > callers) target += "; " + std::to_string(sessions) + " new database sessions";
      row(t->label + " SELECT 1", plug, target);
      // Diagnostics: the plugin's own transport alone (the standard health
      // service) and its road without a query.
      auto channel = t->proc->Channel();
      row(t->label + " gRPC health (its transport alone)",
          MeasureServed(0, false, callers, per, [&](int) { HealthCheck(channel.get()); }), "");
      row(t->label + " QueryData without queries",
          MeasureServed(0, false, callers, per,
                        [&](int) {
                          if (!t->client->QueryData(empty_req).ok()) std::exit(1);
                        }),
          "");
    }
    for (PGconn* c : conns) PQfinish(c);
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- chunked answers ----

void ChunkedQuery(Target& t, const hostemu::DataSourceSettings& ds, const std::string& sql, Sample& s) {
  auto q = Query(sql, "table");
  auto full = hostemu::MakeQueryDataRequest(ds, {q}, pluginv2::ARROW);
  pluginv2::QueryChunkedDataRequest req;
  *req.mutable_plugincontext() = full.plugincontext();
  *req.mutable_queries() = full.queries();
  req.set_format(pluginv2::ARROW);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  ctx.set_wait_for_ready(true);
  auto t0 = Clock::now();
  auto reader = t.client->data().QueryChunkedData(&ctx, req);
  pluginv2::QueryChunkedDataResponse msg;
  std::set<std::string> frame_ids;
  while (reader->Read(&msg)) {
    if (s.chunks++ == 0) s.first_ms = Ms(Clock::now() - t0);
    if (!msg.error().empty() && s.failure.empty()) s.failure = "chunk error: " + msg.error();
    s.payload += msg.frame().size();
    frame_ids.insert(msg.frameid());
    if (!msg.frame().empty()) {
      auto rows = hostemu::ArrowFileRows(msg.frame());
      if (rows.ok()) {
        s.rows += *rows;
      } else if (s.failure.empty()) {
        s.failure = "chunk " + std::to_string(s.chunks) + ": " + rows.error().Message();
      }
    }
  }
  grpc::Status st = reader->Finish();
  s.wall_ms = Ms(Clock::now() - t0);
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    s.failure = "not served";
  } else if (!st.ok()) {
    s.failure = "rpc error: " + st.error_message();
  }
}

void ChunkedSection(const Options& o, PGconn* pg, PGconn* monitor, const std::vector<std::unique_ptr<Target>>& targets,
                    const hostemu::DataSourceSettings& ds) {
  // Two small series joined: the server streams the rows at once, where one
  // series of N rows would first be collected in a tuple store.
  const std::string sql =
      "SELECT 'host-' || (b % 100) AS host, ((a * 1000 + b) * 0.25)::float8 AS value FROM generate_series(0, " +
      std::to_string(o.chunked_rows / 1000) + ") AS a, generate_series(0, 999) AS b LIMIT " +
      std::to_string(o.chunked_rows);
  std::printf("### Chunked answers: QueryChunkedData, %lld generated rows (text, float8), Arrow\n\n",
              static_cast<long long>(o.chunked_rows));
  std::printf(
      "| measurement | first rows | total | chunks | rows | payload | client CPU | plugin CPU | plugin peak RSS | "
      "target |\n|---|---|---|---|---|---|---|---|---|---|\n");
  Sample f = Observe(monitor, 0, [&](Sample& s) {
    auto run = e2e_bench::RunFloor(pg, sql, FloorMode::kSingleRowBinary);
    s.wall_ms = run.ms;
    s.first_ms = run.first_row_ms;
    s.rows = run.rows;
  });
  std::printf("| %s | %.1f ms | %.1f ms | - | %lld | - | %.0f ms | - | - | |\n",
              e2e_bench::FloorName(FloorMode::kSingleRowBinary), f.first_ms, f.wall_ms, static_cast<long long>(f.rows),
              f.client_cpu_ms);
  for (const auto& t : targets) {
    Sample s = Observe(monitor, t->pid(), [&](Sample& out) { ChunkedQuery(*t, ds, sql, out); });
    if (s.failure == "not served") {
      std::printf("| %s QueryChunkedData | not served (Unimplemented) | | | | | | | | < 200 MB: not served |\n",
                  t->label.c_str());
      continue;
    }
    std::string target = "peak < 200 MB: " + Verdict(s.peak_kib >= 0 && s.peak_kib < 200 * 1024);
    if (s.rows != o.chunked_rows)
      target += Fmt("; **rows %.0f, want ", static_cast<double>(s.rows)) + std::to_string(o.chunked_rows) + "**";
    if (!s.failure.empty()) target += "; **" + s.failure + "**";
    std::printf("| %s QueryChunkedData | %.1f ms | %.1f ms | %lld | %lld | %s | %.0f ms | %.0f ms | %s | %s |\n",
                t->label.c_str(), s.first_ms, s.wall_ms, static_cast<long long>(s.chunks),
                static_cast<long long>(s.rows), MBBytes(static_cast<double>(s.payload)).c_str(), s.client_cpu_ms,
                s.plugin_cpu_ms, MB(s.peak_kib).c_str(), target.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- through the secure proxy ----

// The data source `ds` reached through the proxies that
// scripts/socks-throwaway.sh started (its env file sourced: KV_SOCKS_*):
// the no-authentication TLS service, the database by the name only the
// proxy resolves.
hostemu::DataSourceSettings Proxied(hostemu::DataSourceSettings ds) {
  const std::string dir = Env("KV_SOCKS_DIR");
  if (dir.empty() || Env("KV_SOCKS_TLS_PORT").empty()) {
    std::fprintf(stderr, "the proxy section needs the KV_SOCKS_* variables of scripts/socks-throwaway.sh\n");
    std::exit(1);
  }
  ds.uid = ds.name = "hostemu-proxied";
  ds.url = Env("KV_SOCKS_DB_NAME") + ":" + Env("KV_TEST_PG_PORT");
  ds.extra_json_data = R"({"enableSecureSocksProxy":true})";
  ds.korvane_config = {
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:" + Env("KV_SOCKS_TLS_PORT")},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", e2e_bench::ReadWholeFile(dir + "/client.pem")},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", e2e_bench::ReadWholeFile(dir + "/client.key")},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", e2e_bench::ReadWholeFile(dir + "/ca.pem")},
      {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", Env("KV_SOCKS_SERVER_NAME")}};
  return ds;
}

void ProxySection(const Options& o, PGconn* pg, PGconn* monitor, Target& t, const hostemu::DataSourceSettings& ds) {
  LoadTable(pg, o.rows.front());
  const std::string sql = "SELECT time, host, value_i, value_f FROM " + TableName(o.rows.front());
  const hostemu::DataSourceSettings proxied = Proxied(ds);
  std::vector<Measurement> ms(2);
  ms[0].name = t.label + " table, Arrow, direct";
  ms[1].name = t.label + " table, Arrow, through the secure proxy";
  for (int i = 0; i < 2; ++i) {
    const hostemu::DataSourceSettings* d = i == 0 ? &ds : &proxied;
    ms[i].target = &t;
    ms[i].run = [&, d] {
      return Observe(monitor, t.pid(),
                     [&](Sample& s) { PluginQuery(*t.client, *d, sql, "table", pluginv2::ARROW, s); });
    };
  }
  RunRounds(ms, o.reps, true);
  std::printf(
      "### Through the secure SOCKS proxy\n\n| measurement | wall, median (min-max) | ratio |\n|---|---|---|\n");
  for (const Measurement& m : ms) {
    std::printf("| %s | %s | %.2f |\n", m.name.c_str(),
                Spread(Values(m.samples, [](const Sample& s) { return s.wall_ms; })).c_str(),
                m.samples.empty() || ms[0].samples.empty() ? 0.0 : MedianWall(m) / MedianWall(ms[0]));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve-bare") return ServeBare(argv[2]);
  Options o = ParseOptions(argc, argv);
  if (Env("KV_TEST_PG_HOST").empty()) {
    std::fprintf(stderr, "KV_TEST_PG_* must name a PostgreSQL server\n");
    return 1;
  }
  if (!o.client_cpus.empty() && !e2e_bench::PinThread(0, o.client_cpus)) Usage("cannot pin the bench");
  sched_getaffinity(0, sizeof g_own_affinity, &g_own_affinity);

  PGconn* pg = e2e_bench::ConnectFromEnv();
  PGconn* monitor = e2e_bench::ConnectFromEnv();
  e2e_bench::ExecOrDie(pg, "SET client_min_messages = warning");
  if (!o.server_cpus.empty()) {
    // New backends are forked by the server's main process and inherit its
    // CPU set; the ones running now are pinned directly.
    pid_t postmaster = e2e_bench::ParentPid(PQbackendPID(pg));
    if (postmaster <= 1 || e2e_bench::PinProcessAndChildren(postmaster, o.server_cpus) == 0) {
      std::fprintf(stderr, "cannot pin the database server (is it on this machine?)\n");
      return 1;
    }
  }

  std::vector<std::unique_ptr<Target>> targets;
  targets.push_back(StartTarget("plugin", o.plugin, o.plugin_setup));
  if (!o.baseline.empty()) targets.push_back(StartTarget("baseline", o.baseline, o.baseline_setup));
  const hostemu::DataSourceSettings ds = DataSourceFromEnv();
  for (auto& t : targets) {
    t->idle_kib = t->proc->RSSKiB();
    // One call opens the data source's instance and connection.
    Sample s;
    PluginQuery(*t->client, ds, "SELECT 1", "table", pluginv2::ARROW, s);
    if (!s.failure.empty()) {
      std::fprintf(stderr, "%s: SELECT 1: %s\n", t->label.c_str(), s.failure.c_str());
      return 1;
    }
  }
  PrintMachine(o, targets);

  if (o.sections.count("large")) {
    for (size_t i = 0; i < o.rows.size(); ++i) {
      LargeSection(o, o.rows[i], i == 0 && o.large_full, pg, monitor, targets, ds);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& t : targets) {
      std::printf("%s RSS one second after the last large call: %s (idle %s)\n\n", t->label.c_str(),
                  MB(t->proc->RSSKiB()).c_str(), MB(t->idle_kib).c_str());
    }
  }
  if (o.sections.count("small")) SmallSection(o, monitor, targets, ds);
  if (o.sections.count("chunked") && o.chunked_rows > 0) ChunkedSection(o, pg, monitor, targets, ds);
  if (o.sections.count("proxy")) ProxySection(o, pg, monitor, *targets.front(), ds);
  std::printf("load average at the end: %s\n", e2e_bench::FirstLine("/proc/loadavg").c_str());

  int status = 0;
  for (auto& t : targets) {
    if (base::Error err = t->proc->Shutdown()) {
      std::fprintf(stderr, "%s: %s\n", t->label.c_str(), err.Message().c_str());
      status = 1;
    }
    t->proc->Wait(std::chrono::seconds(10));
  }
  PQfinish(monitor);
  PQfinish(pg);
  return status;
}
