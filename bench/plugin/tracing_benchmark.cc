// Added time of tracing per QueryData call: a unary round trip over a Unix
// socket through the plugin's server options (tracing, metrics, recovery),
// the data adapter and the default handler chain to a handler that answers
// at once, with tracing off, on with every span sampled and exported to a
// live collector on loopback, and on with a collector nobody listens on.
// Also the two spans of a call alone, without the round trip.
// KV_BENCH_COLLECTOR=host:port points the live case at a collector of
// another process instead of one in this process.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/adapters.h"
#include "backend/middleware/middleware.h"
#include "log/log.h"
#include "observability/tracing.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "plugin/serve.h"
#include "tracing/provider.h"

namespace {

namespace otlp = opentelemetry::proto::collector::trace::v1;

enum Mode { kOff = 0, kLive = 1, kDead = 2, kDiscard = 3 };

class Answer final : public backend::BaseHandler {
 public:
  Answer() : BaseHandler(nullptr) {}
  base::Result<std::unique_ptr<backend::QueryDataResponse>> QueryData(const base::Context&,
                                                                      const backend::QueryDataRequest&) override {
    return std::make_unique<backend::QueryDataResponse>();
  }
};

class DiscardSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// Exports to nowhere: the cost of recording and batching without the RPC.
class DiscardExporter final : public tracing::SpanExporter {
 public:
  base::Error Export(std::vector<tracing::SpanData>& batch, std::chrono::steady_clock::time_point) override {
    benchmark::DoNotOptimize(batch.data());
    return {};
  }
  void Shutdown() override {}
};

class Collector final : public otlp::TraceService::Service {
 public:
  grpc::Status Export(grpc::ServerContext*, const otlp::ExportTraceServiceRequest* req,
                      otlp::ExportTraceServiceResponse*) override {
    benchmark::DoNotOptimize(req->resource_spans_size());
    return grpc::Status::OK;
  }
};

// Installs the global provider for `mode` and the default tracer over it;
// returns what has to stay alive.
struct Tracing {
  explicit Tracing(Mode mode) {
    if (mode == kOff) {
      tracing::InitGlobalTracerProvider(tracing::NoopTracerProvider(), tracing::TraceContextPropagator());
      observability::SetDefaultTracer(tracing::NewContextualTracer(observability::NoopTracer()));
      return;
    }
    if (mode == kDiscard) {
      tracing::ProviderOptions o;
      o.sampler = tracing::ParentBased(tracing::AlwaysSample());
      provider = tracing::NewSDKTracerProvider(std::make_unique<DiscardExporter>(), o);
      tracing::InitGlobalTracerProvider(provider, tracing::TraceContextPropagator());
      observability::SetDefaultTracer(tracing::NewContextualTracer(provider->GetTracer("bench")));
      return;
    }
    std::string address;
    if (const char* external = std::getenv("KV_BENCH_COLLECTOR"); mode == kLive && external && *external) {
      // A collector of another process (address "host:port").
      address = external;
    } else if (mode == kLive) {
      grpc::ServerBuilder b;
      int port = 0;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      b.RegisterService(&collector);
      server = b.BuildAndStart();
      address = "127.0.0.1:" + std::to_string(port);
    } else {
      // A port that was free a moment ago: connections are refused.
      grpc::ServerBuilder b;
      int port = 0;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      b.BuildAndStart()->Shutdown();
      address = "127.0.0.1:" + std::to_string(port);
    }
    provider =
        tracing::NewTracerProvider(address, "const", "", "", 1, {{"service.name", std::string("bench")}}).value();
    tracing::InitGlobalTracerProvider(provider, tracing::TraceContextPropagator());
    observability::SetDefaultTracer(tracing::NewContextualTracer(provider->GetTracer("bench")));
  }
  ~Tracing() {
    if (provider) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)provider->Shutdown(ctx);
      cancel();
    }
    if (server) server->Shutdown();
    tracing::InitGlobalTracerProvider(nullptr, nullptr);
    observability::SetDefaultTracer(nullptr);
  }
  Collector collector;
  std::unique_ptr<grpc::Server> server;
  tracing::TracerProviderPtr provider;
};

void BM_QueryDataRoundTrip(benchmark::State& state) {
  auto previous = logging::SetDefaultOutputForTesting(std::make_shared<DiscardSink>());
  {
    Tracing t(static_cast<Mode>(state.range(0)));
    std::string path = (std::filesystem::temp_directory_path() / ("kv-trace-bench-" + std::to_string(::getpid()) + "-" +
                                                                  std::to_string(state.range(0)) + ".sock"))
                           .string();
    auto chain = backend::HandlerFromMiddlewares(std::make_shared<Answer>(), backend::defaultHandlerMiddlewares());
    plugin::ServeOpts opts;
    opts.data = backend::NewDataAdapter(std::shared_ptr<backend::Handler>(*chain));
    plugin::PluginSet plugins = plugin::BuildPluginSet(opts);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    if (plugin::ConfigureServer(opts, plugins, builder)) state.SkipWithError("configure failed");
    auto server = builder.BuildAndStart();
    auto stub = pluginv2::Data::NewStub(grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
    pluginv2::QueryDataRequest req;
    req.mutable_plugincontext()->set_pluginid("korvane-islemark-datasource");
    req.mutable_plugincontext()->set_orgid(1);
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"rawSql":"SELECT 1"})");
    for (auto _ : state) {
      grpc::ClientContext ctx;
      pluginv2::QueryDataResponse resp;
      if (!stub->QueryData(&ctx, req, &resp).ok()) state.SkipWithError("call failed");
    }
    server->Shutdown();
    std::filesystem::remove(path);
  }
  logging::SetDefaultOutputForTesting(previous);
}
// Off, on with a live collector, on with a dead collector, on with spans
// batched and thrown away (no export RPC).
BENCHMARK(BM_QueryDataRoundTrip)->Arg(kOff)->Arg(kLive)->Arg(kDead)->Arg(kDiscard)->UseRealTime();

// The spans of one call (a server span and the chain's span under it).
void BM_TwoSpans(benchmark::State& state) {
  auto previous = logging::SetDefaultOutputForTesting(std::make_shared<DiscardSink>());
  Tracing t(static_cast<Mode>(state.range(0)));
  auto server = tracing::GlobalTracerProvider()->GetTracer("server");
  auto chain = observability::DefaultTracer();
  for (auto _ : state) {
    auto [sctx, s] = server->StartWithKind(base::Context::Background(), "pluginv2.Data/QueryData",
                                           {{"rpc.system", std::string("grpc")}}, observability::SpanKind::kServer);
    auto [cctx, c] = chain->Start(sctx, "sdk.queryData", {{"plugin_id", std::string("p")}, {"org_id", int64_t{1}}});
    c->SetAttributes({{"request_status", std::string("ok")}, {"status_source", std::string("plugin")}});
    c->End();
    s->SetAttributes({{"rpc.grpc.status_code", int64_t{0}}});
    s->End();
  }
  logging::SetDefaultOutputForTesting(previous);
}
BENCHMARK(BM_TwoSpans)->Arg(kOff)->Arg(kLive)->Arg(kDead);

}  // namespace

namespace {
// Building and serialising the export request of one full batch.
void BM_EncodeBatch(benchmark::State& state) {
  std::vector<tracing::SpanData> proto(512);
  for (auto& d : proto) {
    d.name = "sdk.queryData";
    d.context.TraceID[0] = 1;
    d.context.SpanID[0] = 1;
    d.attributes = {{"plugin_id", std::string("korvane-islemark-datasource")},
                    {"org_id", int64_t{1}},
                    {"request_status", std::string("ok")},
                    {"status_source", std::string("plugin")}};
    d.scope = std::make_shared<const std::string>("bench");
  }
  for (auto _ : state) {
    auto batch = proto;
    opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
    tracing::BuildExportRequest({{"service.name", std::string("bench")}}, batch, req);
    benchmark::DoNotOptimize(req.SerializeAsString());
  }
}
BENCHMARK(BM_EncodeBatch);
}  // namespace
