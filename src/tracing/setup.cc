/*
 * Turns the environment and the build information into an installed tracer. SetupTracer reads the
 * configuration, then either installs a no-op provider with W3C propagation when there is no
 * address, or builds a real provider and propagator and makes both global. It keeps the provider
 * in a file-level pointer, which ShutdownTracer compares with the current global before closing
 * it. SetupTracer therefore has to run first, on the same thread.
 */
#include "tracing/setup.h"

#include <cstdlib>
#include <utility>

#include "base/strconv.h"
#include "log/log.h"
#include "tracing/provider.h"

namespace tracing {
namespace {

// Set by SetupTracer, read by ShutdownTracer (the entry's thread only).
TracerProviderPtr installed_provider;

// Folds an unset variable into an empty string, so callers cannot tell the two apart; the address
// is looked up without it because there the difference counts.
std::string Env(const LookupEnvFunc& env, std::string_view name) { return env(name).value_or(""); }

// The fixed name stands in both when the build information fails and when it holds an empty plugin
// id; only the failure is logged.
std::string remoteSamplerServiceName(const BuildInfoFunc& build_info) {
  std::string name;
  auto info = build_info();
  if (!info.ok()) {
    logging::DefaultLogger()->Warn("Could not get build info for remote sampler service name", "error", info.error());
  } else {
    name = info->PluginID;
  }
  return name.empty() ? "korvane-plugin" : name;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

tracingConfig getTracingConfig(const LookupEnvFunc& env, const BuildInfoFunc& build_info) {
  tracingConfig c;
  auto address = env("KV_INSTANCE_OTLP_ADDRESS");
  // With the address unset the other variables are not read, so a bad sampler parameter gives no
  // warning. An address set to an empty text goes on through the rest and is turned down later by
  // isEnabled.
  if (!address) return c;
  c.address = *address;
  c.propagation = Env(env, "KV_INSTANCE_OTLP_PROPAGATION");
  c.samplerType = Env(env, "KV_INSTANCE_OTLP_SAMPLER_TYPE");
  c.samplerRemoteURL = Env(env, "KV_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  std::string param = Env(env, "KV_INSTANCE_OTLP_SAMPLER_PARAM");
  auto parsed = base::ParseFloat(param);
  if (!parsed.ok()) {
    logging::DefaultLogger()->Warn("Could not parse sampler param to float, defaulting to 1.0", "samplerParam", param,
                                   "error", parsed.error());
    c.samplerParam = 1.0;
  } else {
    c.samplerParam = *parsed;
  }
  if (c.samplerType == "remote") c.samplerRemoteServiceName = remoteSamplerServiceName(build_info);
  return c;
}

std::vector<observability::Attribute> getTracerCustomAttributes(std::string_view plugin_id, const LookupEnvFunc& env,
                                                                const BuildInfoFunc& build_info) {
  std::string version;
  auto info = build_info();
  if (!info.ok()) {
    logging::DefaultLogger()->Debug("Failed to get build info", "error", info.error());
  } else {
    version = info->Version;
  }
  // Covers failed build information too, since version is then still empty.
  if (version.empty()) {
    if (auto v = env("KV_PLUGIN_VERSION")) version = *v;
  }
  return {{"service.name", std::string(plugin_id)}, {"service.version", version}};
}

base::Error SetupTracer(std::string_view plugin_id, std::vector<observability::Attribute> extra,
                        const BuildInfoFunc& build_info, const LookupEnvFunc& env) {
  tracingConfig cfg = getTracingConfig(env, build_info);
  if (!cfg.isEnabled()) {
    auto propagator = NewTextMapPropagator("w3c");
    if (!propagator.ok()) return base::Errorf("new propagator format: {}", propagator.error());
    InitGlobalTracerProvider(NoopTracerProvider(), *propagator);
    installed_provider = NoopTracerProvider();
    observability::SetDefaultTracer(NewContextualTracer(observability::NoopTracer()));
    return {};
  }
  std::vector<observability::Attribute> attrs = getTracerCustomAttributes(plugin_id, env, build_info);
  // The caller's attributes follow the two built above; a repeated key is passed on twice, not
  // merged here.
  for (auto& a : extra) attrs.push_back(std::move(a));
  auto provider = NewTracerProvider(cfg.address, cfg.samplerType, cfg.samplerRemoteURL, cfg.samplerRemoteServiceName,
                                    cfg.samplerParam, std::move(attrs));
  if (!provider.ok()) return base::Errorf("new trace provider: {}", provider.error());
  auto propagator = NewTextMapPropagator(cfg.propagation);
  // The provider is not installed yet, so a later ShutdownTracer would not reach it; it is shut
  // down here and the globals stay as they were.
  if (!propagator.ok()) {
    (void)(*provider)->Shutdown(base::Context::Background());
    return base::Errorf("new propagator format: {}", propagator.error());
  }
  InitGlobalTracerProvider(*provider, *propagator);
  installed_provider = *provider;
  // Must follow InitGlobalTracerProvider, because the tracer is taken from the global provider
  // just set.
  observability::SetDefaultTracer(NewContextualTracer(GlobalTracerProvider()->GetTracer(plugin_id)));
  const logging::LoggerPtr& log = logging::DefaultLogger();
  log->Info("Tracing enabled");
  log->Debug("Tracing configuration", "propagation", cfg.propagation, "samplerType", cfg.samplerType, "samplerParam",
             cfg.samplerParam, "samplerRemoteURL", cfg.samplerRemoteURL, "samplerRemoteServiceName",
             cfg.samplerRemoteServiceName);
  return {};
}

void ShutdownTracer() {
  // Does nothing when the global provider has been replaced since the set-up.
  if (!installed_provider || GlobalTracerProvider() != installed_provider) return;
  logging::DefaultLogger()->Debug("Closing tracing");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Error err = installed_provider->Shutdown(ctx);
  cancel();
  if (err) logging::DefaultLogger()->Error("error while shutting down tracer", "error", err);
}

}  // namespace tracing
