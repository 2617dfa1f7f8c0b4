// The plugin set offered to the handshake protocol: named plugin objects,
// each of which registers one protocol service on the gRPC server.
//
// A protocol plugin holds the service implementation it was given and, when
// asked, registers a thin forwarding service in front of it that runs every
// method under fault recovery (plugin/recovery.h). Plugin objects must
// outlive the server they registered on. They are immutable after
// construction and safe to share between threads.
#pragma once

#include <grpcpp/server_builder.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pluginv2/backend.grpc.pb.h"

namespace plugin {

// Anything that can be placed into the plugin set.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A plugin that serves over gRPC.
class GRPCPlugin : public Plugin {
 public:
  // Registers this plugin's services on `builder`; the registered services
  // live as long as this object.
  virtual base::Error GRPCServer(grpc::ServerBuilder& builder) = 0;
};

// Plugin name -> plugin, the set served under one protocol version.
using PluginSet = std::map<std::string, std::shared_ptr<Plugin>>;

// The protocol plugins. Each takes the service implementation it forwards to
// (not null).
std::shared_ptr<GRPCPlugin> DiagnosticsGRPCPlugin(std::shared_ptr<pluginv2::Diagnostics::Service> server);
std::shared_ptr<GRPCPlugin> ResourceGRPCPlugin(std::shared_ptr<pluginv2::Resource::Service> server);
std::shared_ptr<GRPCPlugin> DataGRPCPlugin(std::shared_ptr<pluginv2::Data::Service> server);
std::shared_ptr<GRPCPlugin> StreamGRPCPlugin(std::shared_ptr<pluginv2::Stream::Service> server);
std::shared_ptr<GRPCPlugin> AdmissionGRPCPlugin(std::shared_ptr<pluginv2::AdmissionControl::Service> server);
std::shared_ptr<GRPCPlugin> ConversionGRPCPlugin(std::shared_ptr<pluginv2::ResourceConversion::Service> server);

// Calls GRPCServer of every plugin in `plugins` (name order). Fails with
// "%q is not a GRPC-compatible plugin" for an object that is no GRPCPlugin
// and with "error registering %q: %s" when registration fails.
base::Error RegisterPlugins(grpc::ServerBuilder& builder, const PluginSet& plugins);

// Registers the extra plugins directly (standalone mode): for each one that
// is a GRPCPlugin, in name order, calls GRPCServer and collects its name; an
// object that is not one is skipped with the warning "Skipping extra plugin
// that does not implement GRPCPlugin" (field `plugin`). A failure ends with
// "register extra plugin %q: %w".
base::Result<std::vector<std::string>> registerExtraPlugins(grpc::ServerBuilder& builder, const PluginSet& extra);

}  // namespace plugin
