/*
 * Wires the process from its command line to serving. datasource::Manage parses the options,
 * answers information requests, sets up profiling and tracing, and puts one instance-managing
 * handler into the handler fields. plugin::Manage then puts the default middlewares first and
 * picks standalone serving, the locator stub or normal serving, with GRPCServeOpts building the
 * protocol adapters for the two serving ways. The standalone option passes between the two Manage
 * functions through a file-level variable, so it has to be stored before the second one runs.
 */
#include "plugin/entry/entry.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "backend/adapters.h"
#include "backend/instancemgmt/manager.h"
#include "backend/middleware/middleware.h"
#include "base/error.h"
#include "log/log.h"
#include "observability/profiling/profiling.h"
#include "plugin/buildinfo.h"
#include "plugin/flags.h"
#include "plugin/handshake/handshake.h"
#include "plugin/standalone/standalone.h"
#include "plugin/stdlog.h"
#include "postgres/engine/completion.h"
#include "postgres/engine/engine_driver.h"
#include "sqlengine/datasource.h"
#include "tracing/setup.h"

namespace plugin {
namespace {

// The handler fields of the serving options as one handler: each operation
// goes to the field that serves it; an operation without one is answered as
// not implemented.
class Handlers final : public backend::Handler {
 public:
  // Copies the shared pointers, so the handlers stay alive as long as this object does, even after
  // the options are gone. An empty field is kept as a null pointer, which each operation tests
  // before it forwards.
  explicit Handlers(const BackendServeOpts& o)
      : health_(o.CheckHealthHandler),
        resource_(o.CallResourceHandler),
        data_(o.QueryDataHandler),
        chunked_(o.QueryChunkedDataHandler),
        stream_(o.StreamHandler) {}

  base::Result<std::unique_ptr<backend::QueryDataResponse>> QueryData(const base::Context& ctx,
                                                                      const backend::QueryDataRequest& req) override {
    if (!data_) return Unimplemented();
    return data_->QueryData(ctx, req);
  }
  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override {
    if (!chunked_) return Unimplemented();
    return chunked_->QueryChunkedData(ctx, req, writer);
  }
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const backend::CheckHealthRequest& req) override {
    if (!health_) return Unimplemented();
    return health_->CheckHealth(ctx, req);
  }
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override {
    if (!resource_) return Unimplemented();
    return resource_->CallResource(ctx, req, sender);
  }
  base::Result<backend::SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                 const backend::SubscribeStreamRequest& req) override {
    // Subscribe, publish and run all depend on the one stream field, so they are either all
    // forwarded or all answered as not implemented.
    if (!stream_) return Unimplemented();
    return stream_->SubscribeStream(ctx, req);
  }
  base::Result<backend::PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                             const backend::PublishStreamRequest& req) override {
    if (!stream_) return Unimplemented();
    return stream_->PublishStream(ctx, req);
  }
  base::Error RunStream(const base::Context& ctx, const backend::RunStreamRequest& req,
                        backend::StreamSender& sender) override {
    if (!stream_) return Unimplemented();
    return stream_->RunStream(ctx, req, sender);
  }
  // Answered by the diagnostics adapter itself; no admission or conversion
  // service is offered.
  base::Result<backend::CollectMetricsResult> CollectMetrics(const base::Context&,
                                                             const backend::CollectMetricsRequest&) override {
    return Unimplemented();
  }
  base::Result<backend::MutationResponse> MutateAdmission(const base::Context&,
                                                          const backend::AdmissionRequest&) override {
    return Unimplemented();
  }
  base::Result<backend::ValidationResponse> ValidateAdmission(const base::Context&,
                                                              const backend::AdmissionRequest&) override {
    return Unimplemented();
  }
  base::Result<backend::ConversionResponse> ConvertObjects(const base::Context&,
                                                           const backend::ConversionRequest&) override {
    return Unimplemented();
  }

 private:
  // Returns a plain Error, which also converts to the Result types, so operations with either kind
  // of signature can return it directly.
  static base::Error Unimplemented() { return backend::instancemgmt::ErrUnimplemented(); }

  // These pointers are set once in the constructor and are const, so concurrent calls can read
  // them without a lock.
  const std::shared_ptr<backend::CheckHealthHandler> health_;
  const std::shared_ptr<backend::CallResourceHandler> resource_;
  const std::shared_ptr<backend::QueryDataHandler> data_;
  const std::shared_ptr<backend::QueryChunkedDataHandler> chunked_;
  const std::shared_ptr<backend::StreamHandler> stream_;
};

// ---- set-up steps whose subsystems are not part of this build ----
// Each keeps its place in the start-up sequence, so that wiring them in
// changes nothing around them.

void setupProfiler(std::string_view plugin_id) { observability::profiling::setupProfiler(plugin_id); }

// Tracing from the environment (tracing/setup.h), with the build
// information for the service's version and the remote sampler's name.
base::Error setupTracer(std::string_view plugin_id) {
  // Build information is passed as a function, so it is read only if SetupTracer calls it. Going
  // through GetBuildInfo means that a replaced getter takes effect here too. A getter error is
  // handed on unchanged, and the build time is dropped because only the plugin ID and version are
  // copied.
  return tracing::SetupTracer(plugin_id, {}, []() -> base::Result<tracing::BuildInfo> {
    auto info = buildinfo::GetBuildInfo.GetInfo();
    if (!info.ok()) return info.error();
    return tracing::BuildInfo{info->PluginID, info->Version};
  });
}

void shutdownTracer() { tracing::ShutdownTracer(); }

// The command line's -standalone option, recorded by the data-source entry
// before backend Manage runs.
bool standalone_flag = false;

// Reads standalone_flag at the time of the call. If plugin::Manage is called without going through
// datasource::Manage, the flag still has its initial value, false.
std::optional<standalone::ServerSettings> standaloneServerEnabled(std::string_view plugin_id) {
  return standalone::ServerModeEnabled(plugin_id, standalone_flag);
}
// Unlike the server check, this one does not look at the -standalone option. Manage asks it only
// after the server check has come back empty.
std::optional<standalone::ClientSettings> standaloneClientEnabled(std::string_view plugin_id) {
  return standalone::ClientModeEnabled(plugin_id);
}

}  // namespace

// Each call creates its own driver and SQLDatasource, so no two results start from the same driver
// object. The object made here acts as the builder: what the caller gets is the result of its
// NewDatasource member, called with the settings.
base::Result<backend::InstancePtr> datasourceFactory(const base::Context& ctx,
                                                     backend::DataSourceInstanceSettings settings) {
  auto ds = sqlengine::SQLDatasource::NewDatasource(std::make_shared<postgres::EngineDriver>());
  // Completion is attached before the member NewDatasource runs, so that it is already in place
  // when the instance is built from the settings.
  ds->Completable = postgres::NewCompletion(ds);
  return ds->NewDatasource(ctx, settings);
}

// Uses the middleware list exactly as given. The default middlewares are present only when the
// caller has put them there, as Manage does before it calls GRPCServeOpts.
base::Result<std::shared_ptr<backend::MiddlewareHandler>> HandlerWithMiddlewares(const BackendServeOpts& opts) {
  return backend::HandlerFromMiddlewares(std::make_shared<Handlers>(opts), opts.HandlerMiddlewares);
}

base::Result<ServeOpts> GRPCServeOpts(const BackendServeOpts& opts) {
  auto handler = HandlerWithMiddlewares(opts);
  if (!handler.ok()) return base::Errorf("failed to create handler with middlewares: {}", handler.error());
  // Converted once to the base handler type, so that the adapters below share a single chain
  // instead of each wrapping the handlers again.
  std::shared_ptr<backend::Handler> h = *handler;
  ServeOpts s;
  // Diagnostics needs no condition, because Handlers itself answers a missing health check. The
  // other services are left unset when their handler field is empty, so with only
  // CheckHealthHandler given, diagnostics is the one service offered.
  s.diagnostics = backend::NewDiagnosticsAdapter(h);
  if (opts.CallResourceHandler) s.resource = backend::NewResourceAdapter(h);
  if (opts.QueryDataHandler) s.data = backend::NewDataAdapter(h);
  if (opts.StreamHandler) s.stream = backend::NewStreamAdapter(h);
  s.grpc_settings = opts.GRPCSettings;
  s.extra_plugins = opts.ExtraPlugins;
  return s;
}

base::Error Manage(std::string_view plugin_id, BackendServeOpts opts) {
  // Builds the list as defaults first, then the caller's: defaults A and B with a caller's C give
  // A, B, C. The options were taken by value, so an lvalue passed by the caller keeps its own
  // list.
  std::vector<backend::HandlerMiddlewarePtr> middlewares = backend::defaultHandlerMiddlewares();
  middlewares.insert(middlewares.end(), opts.HandlerMiddlewares.begin(), opts.HandlerMiddlewares.end());
  opts.HandlerMiddlewares = std::move(middlewares);

  base::Error result;
  // The server check comes first, so it wins when both standalone checks would succeed. The
  // serving options are built inside the branches that serve, which means the locator branch
  // creates no adapters and cannot fail on the middleware chain.
  if (auto server = standaloneServerEnabled(plugin_id)) {
    auto serve_opts = GRPCServeOpts(opts);
    result = serve_opts.ok() ? standalone::GracefulStandaloneServe(*server, *serve_opts) : serve_opts.error();
  } else if (auto client = standaloneClientEnabled(plugin_id)) {
    logging::DefaultLogger()->Debug("Running dummy plugin locator", "addr", client->address, "pid",
                                    std::to_string(client->pid));
    standalone::RunDummyPluginLocator(client->address);
  } else {
    auto serve_opts = GRPCServeOpts(opts);
    result = serve_opts.ok() ? Serve(*serve_opts) : serve_opts.error();
  }
  // A failed handshake start-up ends the process at once, as it reported.
  if (!base::Is(result, handshake::ErrStartupFailed())) shutdownTracer();
  return result;
}

namespace datasource {

// Returns to its caller only with a tracer error or with the result of serving. The help,
// bad-option and information paths leave through std::exit, which does not run the destructors of
// this function's locals.
base::Error Manage(std::string_view plugin_id, backend::InstanceFactoryFunc factory, const ManageOpts& /*opts*/,
                   std::span<const std::string_view> args, std::string_view program) {
  FlagsResult parsed = ParseFlags(args, program, std::cerr);
  if (parsed.outcome == FlagsOutcome::kHelp) std::exit(0);
  if (parsed.outcome == FlagsOutcome::kError) std::exit(2);
  standalone_flag = parsed.flags.standalone;

  // Information mode comes before profiling, tracing and the factory check, so it needs none of
  // them and works even with a null factory.
  if (parsed.flags.buildinfo || parsed.flags.version) {
    if (base::Error err = buildinfo::RunInfoMode(parsed.flags, std::cout)) {
      logStd(err.Message());
      std::exit(1);
    }
    std::cout.flush();
    std::exit(0);
  }

  setupProfiler(plugin_id);
  if (base::Error err = setupTracer(plugin_id)) return base::Errorf("setup tracer: {}", err);
  // A null factory is a programming error and throws, while a tracer failure, checked just before,
  // is returned as an error value.
  if (!factory) throw base::Fault("fn cannot be nil");

  // The five fields share this one object, so the operations work on the same managed instances.
  // With the fields all set, GRPCServeOpts creates the resource, data and stream adapters as well
  // as diagnostics.
  auto handler = backend::instancemgmt::NewInstanceManagingHandler(std::move(factory));
  BackendServeOpts opts;
  opts.CheckHealthHandler = handler;
  opts.CallResourceHandler = handler;
  opts.QueryDataHandler = handler;
  opts.QueryChunkedDataHandler = handler;
  opts.StreamHandler = handler;
  return plugin::Manage(plugin_id, std::move(opts));
}

}  // namespace datasource
}  // namespace plugin
