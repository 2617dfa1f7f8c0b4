// Tracing set-up at start-up, from the environment: the configuration, the
// process-wide provider and propagator, the default tracer, and their
// shutdown when serving ends. Called from the entry's single start-up
// thread; not for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "observability/tracing.h"

namespace tracing {

struct tracingConfig {
  std::string address;
  std::string propagation;
  std::string samplerType;
  double samplerParam = 0;
  std::string samplerRemoteURL;
  std::string samplerRemoteServiceName;

  bool isEnabled() const { return !address.empty(); }
};

// What the set-up needs from the build information.
struct BuildInfo {
  std::string PluginID;
  std::string Version;
};
using BuildInfoFunc = std::function<base::Result<BuildInfo>()>;
// An environment variable's value; nothing when it is not set.
using LookupEnvFunc = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> LookupEnv(std::string_view name);

// The configuration from KV_INSTANCE_OTLP_*: everything empty when the
// address variable is not set at all; an unparsable sampler parameter is
// warned about and taken as 1.0; the remote sampler's service name comes
// from the build information ("korvane-plugin" when unavailable).
tracingConfig getTracingConfig(const LookupEnvFunc& env, const BuildInfoFunc& build_info);

// "service.name" = plugin id and "service.version" = the build's version
// (or KV_PLUGIN_VERSION when that is empty).
std::vector<observability::Attribute> getTracerCustomAttributes(std::string_view plugin_id, const LookupEnvFunc& env,
                                                                const BuildInfoFunc& build_info);

// Installs the global provider and propagator and the default tracer for
// `plugin_id`. Errors: "new trace provider: %w", "new propagator format: %w".
base::Error SetupTracer(std::string_view plugin_id, std::vector<observability::Attribute> extra,
                        const BuildInfoFunc& build_info, const LookupEnvFunc& env = LookupEnv);

// When SetupTracer installed the global provider: writes "Closing tracing"
// and shuts it down within 5 seconds, logging "error while shutting down
// tracer" on failure.
void ShutdownTracer();

}  // namespace tracing
