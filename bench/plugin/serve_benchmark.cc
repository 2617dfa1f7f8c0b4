// Cost of the serving layer per call: a unary round trip over a Unix socket
// with the plugin's server options (metrics interceptor, recovering
// forwarder) against the same service registered bare, and the metrics
// bookkeeping alone.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "observability/grpc_server_metrics.h"
#include "plugin/serve.h"

namespace {

// Answers at once with a fixed status, so that the measured time is that of the transport and the
// layer around it.
class Health final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse* resp) override {
    resp->set_status(pluginv2::CheckHealthResponse::OK);
    return grpc::Status::OK;
  }
};

// Both variants serve the same Health object over the same kind of socket and differ only in how
// it is registered, so the gap between their times is the cost of the layer.
void RoundTrip(benchmark::State& state, bool with_layer) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kv-serve-bench-" + std::to_string(::getpid()) + (with_layer ? "-l" : "-b") + ".sock"))
                         .string();
  plugin::ServeOpts opts;
  auto health = std::make_shared<Health>();
  opts.diagnostics = health;
  plugin::PluginSet plugins = plugin::BuildPluginSet(opts);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  if (with_layer) {
    // ConfigureServer registers the services itself and returns something that tests true on
    // failure.
    if (plugin::ConfigureServer(opts, plugins, builder)) state.SkipWithError("configure failed");
  } else {
    builder.RegisterService(health.get());
  }
  auto server = builder.BuildAndStart();
  auto stub = pluginv2::Diagnostics::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  pluginv2::CheckHealthRequest req;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
    if (!stub->CheckHealth(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
  }
  server->Shutdown();
  std::filesystem::remove(path);
}

void BM_UnaryRoundTripBare(benchmark::State& state) { RoundTrip(state, false); }
void BM_UnaryRoundTripServingLayer(benchmark::State& state) { RoundTrip(state, true); }
BENCHMARK(BM_UnaryRoundTripBare)->UseRealTime();
BENCHMARK(BM_UnaryRoundTripServingLayer)->UseRealTime();

// The function runs once in each benchmark thread, so every thread has its own registry and
// metrics; the runs with 1 to 8 threads do not share these objects.
void BM_MetricsPerCall(benchmark::State& state) {
  prometheus::Registry registry;
  auto metrics = observability::GRPCServerMetrics::Create(registry);
  for (auto _ : state) {
    auto call = metrics->StartCall(observability::GRPCType::kUnary, "/pluginv2.Data/QueryData");
    call.MessageReceived();
    call.MessageSent();
    // Code 0 is gRPC's OK status.
    call.Finish(0);
  }
}
BENCHMARK(BM_MetricsPerCall)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
