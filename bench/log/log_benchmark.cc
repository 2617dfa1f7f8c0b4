#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/error.h"
#include "log/log.h"

namespace {

int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// A debug call on a logger at info level: only the level check runs.
void BM_FilteredDebug(benchmark::State& state) {
  logging::LoggerPtr l = logging::NewWithSink(logging::Level::kInfo, logging::NewFdSink(DevNull()));
  const std::string query = "SELECT 1";
  for (auto _ : state) {
    l->Debug("running query", "refID", "A", "rawSql", query, "rows", 42);
  }
}
BENCHMARK(BM_FilteredDebug);

// An info line with five fields, written to /dev/null.
void BM_InfoFiveFields(benchmark::State& state) {
  logging::LoggerPtr l = logging::NewWithSink(logging::Level::kDebug, logging::NewFdSink(DevNull()));
  const base::Error err = base::New("pq: relation \"missing\" does not exist");
  for (auto _ : state) {
    l->Info("Plugin Request Completed", "endpoint", "queryData", "status", "error", "duration",
            std::chrono::microseconds(1534), "rows", 1000, "error", err);
  }
}
BENCHMARK(BM_InfoFiveFields);

// The same line from a logger carrying five contextual attributes.
void BM_InfoFiveFieldsWithContext(benchmark::State& state) {
  logging::LoggerPtr l = logging::NewWithSink(logging::Level::kDebug, logging::NewFdSink(DevNull()))
                             ->With("pluginId", "korvane-islemark-datasource", "pluginVersion", "0.1.0", "endpoint",
                                    "queryData", "dsName", "main", "dsUid", "abc123");
  const base::Error err = base::New("pq: relation \"missing\" does not exist");
  for (auto _ : state) {
    l->Info("Plugin Request Completed", "status", "error", "duration", std::chrono::microseconds(1534), "rows", 1000,
            "error", err, "statusSource", "downstream");
  }
}
BENCHMARK(BM_InfoFiveFieldsWithContext);

}  // namespace
