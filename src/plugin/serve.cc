#include "plugin/serve.h"

#include <grpcpp/support/server_interceptor.h>

#include <utility>

#include "base/format.h"
#include "log/log.h"
#include "observability/grpc_server_metrics.h"
#include "observability/registry.h"
#include "plugin/handshake/handshake.h"
#include "plugin/reflection.h"
#include "plugin/tracing_interceptor.h"

namespace plugin {

namespace {

// The plugin names as a JSON array of strings.
logging::RawJSON NameList(const PluginSet& plugins) {
  std::string out = "[";
  for (const auto& [name, p] : plugins) {
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, name);
  }
  return {out + "]"};
}

}  // namespace

PluginSet BuildPluginSet(const ServeOpts& opts) {
  PluginSet set = opts.extra_plugins;
  set["diagnostics"] =
      DiagnosticsGRPCPlugin(opts.diagnostics ? opts.diagnostics : std::make_shared<pluginv2::Diagnostics::Service>());
  if (opts.resource) set["resource"] = ResourceGRPCPlugin(opts.resource);
  if (opts.data) set["data"] = DataGRPCPlugin(opts.data);
  if (opts.stream) set["stream"] = StreamGRPCPlugin(opts.stream);
  if (opts.admission) set["admission"] = AdmissionGRPCPlugin(opts.admission);
  if (opts.conversion) set["conversion"] = ConversionGRPCPlugin(opts.conversion);
  return set;
}

std::vector<ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts) {
  std::vector<ServerOption> out;
  const GRPCSettings& s = opts.grpc_settings;
  if (s.MaxSendMsgSize > 0) {
    out.push_back([n = s.MaxSendMsgSize](grpc::ServerBuilder& b) { b.SetMaxSendMessageSize(n); });
  }
  int receive = s.MaxReceiveMsgSize > 0 ? s.MaxReceiveMsgSize : kDefaultMaxReceiveMsgSize;
  out.push_back([receive](grpc::ServerBuilder& b) { b.SetMaxReceiveMessageSize(receive); });

  auto metrics = observability::GRPCServerMetrics::Create(observability::DefaultRegistry());
  // The interceptors run in this order on every call. Tracing comes first so
  // that the call's span covers the others; recovery is the innermost layer
  // and lives in the forwarding services (see grpc_plugin.cc), because the
  // library would answer an escaped exception before an interceptor sees it.
  out.push_back([metrics](grpc::ServerBuilder& b) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> chain;
    chain.push_back(TracingInterceptorFactory());
    chain.push_back(metrics->InterceptorFactory());
    b.experimental().SetInterceptorCreators(std::move(chain));
  });
  return out;
}

base::Error ConfigureServer(const ServeOpts& opts, const PluginSet& plugins, grpc::ServerBuilder& builder) {
  for (const ServerOption& option : defaultGRPCMiddlewares(opts)) option(builder);
  builder.SetOption(ReflectionOption());
  // The synchronous server keeps at most this many idle worker threads
  // polling for calls (and starts with one). With the library's default of
  // two, concurrent callers make finished workers exit and the next call
  // start a new thread: at 16 callers every fourth call created one. Busy
  // workers are one per call in flight either way, so this only decides how
  // many idle threads stay around after a burst, never how many run.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxIdleWorkers);
  return RegisterPlugins(builder, plugins);
}

base::Error Serve(const ServeOpts& opts) {
  PluginSet plugins = BuildPluginSet(opts);
  logging::DefaultLogger()->Debug("Serving plugin", "plugins", NameList(plugins));

  handshake::ServeConfig config;
  config.register_services = [&](grpc::ServerBuilder& builder) { return ConfigureServer(opts, plugins, builder); };
  // A failed start-up has been reported already; the caller exits with
  // status 1 and logs nothing more.
  if (base::Error err = handshake::Serve(config)) return err;

  logging::DefaultLogger()->Debug("Plugin server exited");
  return {};
}

}  // namespace plugin
