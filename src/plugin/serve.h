// Serving the protocol services: the plugin set, the gRPC server options and
// the hand-over to the handshake protocol.
//
// Everything here is built once at start-up and read-only afterwards.
#pragma once

#include <grpcpp/server_builder.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "plugin/grpc_plugin.h"
#include "pluginv2/backend.grpc.pb.h"

namespace plugin {

// RPC message size limits in bytes; 0 or less means the default.
struct GRPCSettings {
  int MaxReceiveMsgSize = 0;
  int MaxSendMsgSize = 0;
};

// What the process serves. A protocol service is registered exactly when its
// implementation is set; the diagnostics service is always registered (an
// unset one answers every method with Unimplemented).
struct ServeOpts {
  std::shared_ptr<pluginv2::Diagnostics::Service> diagnostics;
  std::shared_ptr<pluginv2::Resource::Service> resource;
  std::shared_ptr<pluginv2::Data::Service> data;
  std::shared_ptr<pluginv2::Stream::Service> stream;
  std::shared_ptr<pluginv2::AdmissionControl::Service> admission;
  std::shared_ptr<pluginv2::ResourceConversion::Service> conversion;
  GRPCSettings grpc_settings;
  // Additional plugins placed into the plugin set before the protocol ones.
  PluginSet extra_plugins;
};

// The receive-size limit applied when GRPCSettings asks for the default.
inline constexpr int kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;

// Idle worker threads the gRPC server keeps (ConfigureServer).
inline constexpr int kMaxIdleWorkers = 16;

// The plugin set: first the extra plugins, then "diagnostics" always and
// "resource", "data", "stream", "admission", "conversion" for the services
// that are set (a protocol plugin replaces an extra one of the same name).
PluginSet BuildPluginSet(const ServeOpts& opts);

// One server option: applied to the builder before the server is built.
using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// The standard server options, in order: the send-size limit (only when
// MaxSendMsgSize > 0), the receive-size limit (MaxReceiveMsgSize, or 16 MiB
// when it is 0 or less), the tracing instrumentation, and the interceptor
// chain (gRPC server metrics first, then fault recovery, which runs inside
// each protocol service's methods). Creates the server metrics in the
// process-wide registry.
std::vector<ServerOption> defaultGRPCMiddlewares(const ServeOpts& opts);

// Prepares `builder` for serving `plugins`: the standard options, the
// number of idle worker threads kept (kMaxIdleWorkers), both
// reflection services and every plugin's services (RegisterPlugins errors).
// `plugins` must outlive the built server.
base::Error ConfigureServer(const ServeOpts& opts, const PluginSet& plugins, grpc::ServerBuilder& builder);

// Serves through the handshake protocol until the host shuts the plugin
// down; logs "Serving plugin" (field `plugins`) first and "Plugin server
// exited" at the end. Returns no error once serving ended, and
// handshake::ErrStartupFailed (nothing more logged) where the handshake's
// failures require the process to end with status 1.
base::Error Serve(const ServeOpts& opts);

}  // namespace plugin
