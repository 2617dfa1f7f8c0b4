// The profiling endpoint: an HTTP server inside the plugin process that
// serves run-time profiles for diagnosing a running plugin. Configured only
// through environment variables, read once at start-up by setupProfiler;
// when it is off nothing listens.
//
// What the routes serve in this C++ process (each route's page says the
// same):
//   /debug/pprof/            an index of the routes below
//   /debug/pprof/cmdline     the command line, arguments separated by NUL
//   /debug/pprof/profile     a CPU profile over ?seconds=N (default 30) from
//                            the gperftools sampling profiler (SIGPROF at
//                            100 Hz across all threads), in the legacy pprof
//                            CPU format that google-pprof and go tool pprof
//                            read; one profile at a time
//   /debug/pprof/symbol      symbol lookup for program addresses (GET: the
//                            symbol count line; POST "0x1+0x2": one
//                            "0x<addr> <function>" line per address), used by
//                            pprof for remote symbolisation
//   /debug/pprof/heap        the C library allocator's totals now (text)
//   /debug/pprof/delta_heap  how those totals changed since the previous
//                            request of this route (text)
//   /debug/pprof/goroutine   a C++ process has no goroutines: the process's
//                            threads instead (id, name, state, CPU time)
//   /debug/pprof/trace, delta_block, delta_mutex
//                            501: this run-time has no execution tracer and
//                            no blocking or lock-contention sampler
//
// The endpoint runs on its own threads, independent of the RPC server; it is
// started once and runs until the process exits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace observability::profiling {

// The profiling settings read from the environment.
struct ProfilerConfig {
  bool enabled = false;
  std::string port;  // may be empty: a port that the system picks
  int64_t block_rate = 0;
  int64_t mutex_rate = 0;
};

// Reads the switch, the port and the rates for `plugin_id` from the
// environment, writing the deprecation warnings and the rate parse errors
// ("Failed to parse environment variable as integer") to the default
// logger. The rates are read only when profiling is on.
ProfilerConfig ReadProfilerConfig(std::string_view plugin_id);

// A running profiling endpoint. Stopping it (destruction) is for tests; the
// plugin's endpoint lives until the process exits.
class ProfilingServer {
 public:
  virtual ~ProfilingServer() = default;
  // The port it listens on.
  virtual int port() const = 0;
};

// Binds `host`:`port` (an empty port: one the system picks) and serves the
// routes on a background thread. Errors: "listen tcp %s: %s".
base::Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(const std::string& host, const std::string& port);

// Reads the configuration and, when profiling is on, logs "Profiling
// enabled" and starts the endpoint on all interfaces at the port. Never
// fails the start-up: a failure to serve is logged as "Error Running
// profiler" and the plugin runs on without the endpoint.
void setupProfiler(std::string_view plugin_id);

}  // namespace observability::profiling
