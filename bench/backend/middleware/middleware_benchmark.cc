// Cost of the request pipeline per call: the counter alone, and the whole
// default chain (two log lines per call formatted into a discarding sink).
#include <benchmark/benchmark.h>
#include <prometheus/registry.h>

#include "backend/middleware/middleware.h"
#include "backend/middleware/middlewares.h"
#include "log/log.h"
#include "observability/tracing.h"

namespace {

using namespace backend;

// Times CheckHealth through middleware chains that end in a handler with a constant answer, so the
// figure is the chain's cost and not that of work behind it. Each benchmark builds its registry,
// chain and request once, before the loop, and then repeats the call with the same request. In the
// full chain the log lines go to a sink that drops them.
class OkHandler final : public BaseHandler {
 public:
  OkHandler() : BaseHandler(nullptr) {}
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::OK, "ok", ""};
  }
};

class DiscardSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

PluginContext Context() {
  PluginContext pc;
  pc.PluginID = "korvane-islemark-datasource";
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->Name = "pg";
  ds->UID = "uid-1";
  pc.DataSourceInstanceSettings = ds;
  return pc;
}

void BM_MetricsMiddleware(benchmark::State& state) {
  // Declared before the chain, so it is destroyed after it; being local, it also gives each run an
  // empty registry to register in.
  prometheus::Registry registry;
  auto chain =
      HandlerFromMiddlewares(std::make_shared<OkHandler>(), {NewMetricsMiddleware(registry, "korvane", false)}).value();
  CheckHealthRequest req;
  req.PluginContext = Context();
  // The background context is made anew on each pass, so its cost is part of the figure.
  for (auto _ : state) benchmark::DoNotOptimize(chain->CheckHealth(base::Context::Background(), &req));
}
BENCHMARK(BM_MetricsMiddleware);

void BM_DefaultChain(benchmark::State& state) {
  prometheus::Registry registry;
  // The benchmark's argument is the log level as an integer; the sink is the same for both, so the
  // runs differ only in the level.
  auto logger = logging::NewWithSink(static_cast<logging::Level>(state.range(0)), std::make_shared<DiscardSink>());
  auto chain =
      HandlerFromMiddlewares(
          std::make_shared<OkHandler>(),
          {newTenantIDMiddleware(), newContextualLoggerMiddleware(), NewTracingMiddleware(observability::NoopTracer()),
           NewMetricsMiddleware(registry, "korvane", false), NewLoggerMiddleware(logger), newHeaderMiddleware(),
           NewAlertForwarderMiddleware(), newHARCaptureMiddleware(), NewErrorSourceMiddleware()})
          .value();
  CheckHealthRequest req;
  req.PluginContext = Context();
  for (auto _ : state) benchmark::DoNotOptimize(chain->CheckHealth(base::Context::Background(), &req));
}
// Debug level (both lines written) and error level (no line written).
BENCHMARK(BM_DefaultChain)
    ->Arg(static_cast<int>(logging::Level::kDebug))
    ->Arg(static_cast<int>(logging::Level::kError));

}  // namespace
