/*
 * Follows tracing setup from environment variables to the installed globals. The environment and
 * the build information come in as functions, so the tests supply a map and fixed results and
 * leave the process environment alone. Warnings are checked as text by swapping the default log
 * output for a memory sink around a call. SetupTracer changes process-wide state, the global
 * provider and propagator, which the tests read back after each call.
 */
#include "tracing/setup.h"

#include <gtest/gtest.h>

#include <map>

#include "log/log.h"
#include "tracing/provider.h"

namespace tracing {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// An absent name gives nullopt and a name set to nothing gives an empty string, a difference the
// configuration depends on. The function owns its copy of the map, so a caller may change its own
// afterwards.
LookupEnvFunc FakeEnv(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    // Searching by string_view without building a string works because Env compares with
    // std::less<>.
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Captures copies, so the result stays usable after the arguments are gone.
BuildInfoFunc Info(const std::string& id, const std::string& version) {
  return [=]() -> base::Result<BuildInfo> { return BuildInfo{id, version}; };
}
BuildInfoFunc NoInfo() {
  return []() -> base::Result<BuildInfo> { return base::New("build info was not set when this was compiled"); };
}

// Runs `fn` with the default logger's lines captured.
template <typename F>
std::string Logged(F fn) {
  auto sink = std::make_shared<logging::MemorySink>();
  auto previous = logging::SetDefaultOutputForTesting(sink);
  // A failed ASSERT inside fn leaves only fn, so the previous output is still put back.
  fn();
  logging::SetDefaultOutputForTesting(previous);
  std::string out;
  for (const auto& l : sink->Lines()) out += l + "\n";
  return out;
}

TEST(TracingConfigTest, FromTheEnvironment) {
  tracingConfig c;
  std::string log = Logged([&] { c = getTracingConfig(FakeEnv({}), Info("p", "1")); });
  EXPECT_FALSE(c.isEnabled());
  // Without an address the sampler parameter is not read: it stays 0 and no warning is logged.
  EXPECT_EQ(c.samplerParam, 0);
  EXPECT_EQ(log, "");

  // Set but empty: read (with the warning) yet off.
  log = Logged([&] { c = getTracingConfig(FakeEnv({{"KV_INSTANCE_OTLP_ADDRESS", ""}}), Info("p", "1")); });
  EXPECT_FALSE(c.isEnabled());
  // The address is present though empty, so the missing parameter is parsed, fails and falls back
  // to 1.0.
  EXPECT_EQ(c.samplerParam, 1.0);
  EXPECT_NE(log.find(R"("@message":"Could not parse sampler param to float, defaulting to 1.0")"), std::string::npos);
  EXPECT_NE(log.find(R"("samplerParam":"")"), std::string::npos) << log;
  // Log lines are JSON, so the quotes around the empty value appear escaped.
  EXPECT_NE(log.find(R"(strconv.ParseFloat: parsing \"\": invalid syntax)"), std::string::npos) << log;

  c = getTracingConfig(FakeEnv({{"KV_INSTANCE_OTLP_ADDRESS", "collector:4317"},
                                {"KV_INSTANCE_OTLP_PROPAGATION", "jaeger"},
                                {"KV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
                                {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"},
                                {"KV_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://agent:5778/sampling"}}),
                       Info("my-plugin", "1"));
  EXPECT_TRUE(c.isEnabled());
  EXPECT_EQ(c.address, "collector:4317");
  EXPECT_EQ(c.propagation, "jaeger");
  EXPECT_EQ(c.samplerParam, 0.25);
  EXPECT_EQ(c.samplerRemoteURL, "http://agent:5778/sampling");
  // For the remote type, the service name is the id from the build information.
  EXPECT_EQ(c.samplerRemoteServiceName, "my-plugin");

  // The remote sampler's name without build information.
  Env remote{{"KV_INSTANCE_OTLP_ADDRESS", "c:1"},
             {"KV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
             {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}};
  log = Logged([&] { c = getTracingConfig(FakeEnv(remote), NoInfo()); });
  EXPECT_EQ(c.samplerRemoteServiceName, "korvane-plugin");
  EXPECT_NE(log.find("Could not get build info for remote sampler service name"), std::string::npos);
  c = getTracingConfig(FakeEnv(remote), Info("", "1"));
  // An empty id counts like missing build information and gives the same fallback name.
  EXPECT_EQ(c.samplerRemoteServiceName, "korvane-plugin");
  // Other sampler types do not ask.
  remote["KV_INSTANCE_OTLP_SAMPLER_TYPE"] = "const";
  // NoInfo would lead to the fallback name if it were asked, so an empty name shows that it was
  // not used.
  EXPECT_EQ(getTracingConfig(FakeEnv(remote), NoInfo()).samplerRemoteServiceName, "");
}

TEST(TracingConfigTest, CustomAttributes) {
  auto value = [](const std::vector<observability::Attribute>& a, size_t i) {
    return std::get<std::string>(a[i].Value);
  };
  auto a = getTracerCustomAttributes("p", FakeEnv({{"KV_PLUGIN_VERSION", "9"}}), Info("p", "1.2.3"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Key, "service.name");
  EXPECT_EQ(value(a, 0), "p");
  EXPECT_EQ(a[1].Key, "service.version");
  // Build information wins over KV_PLUGIN_VERSION: the result is 1.2.3, not 9.
  EXPECT_EQ(value(a, 1), "1.2.3");
  std::string log = Logged([&] {
    a = getTracerCustomAttributes("p", FakeEnv({{"KV_PLUGIN_VERSION", "9"}}), NoInfo());
  });
  // The variable is used once build information fails, with no more than a debug line logged.
  EXPECT_EQ(value(a, 1), "9");
  EXPECT_NE(log.find(R"("@level":"debug","@message":"Failed to get build info")"), std::string::npos) << log;
  // With neither source the version attribute is still present, with an empty value.
  EXPECT_EQ(value(getTracerCustomAttributes("p", FakeEnv({}), NoInfo()), 1), "");
}

TEST(SetupTracerTest, Errors) {
  struct Case {
    Env env;
    const char* error;
  };
  // The start of each message names the stage that failed. The second case sets no sampler type
  // and still gets the error for const.
  const Case kCases[] = {
      {{{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"KV_INSTANCE_OTLP_SAMPLER_TYPE", "b"}},
       "new trace provider: new otel SamplerType: invalid SamplerType type: b"},
      {{{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {{{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"}, {"KV_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}},
       R"(new propagator format: unsupported OpenTelemetry propagator: "b3")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    base::Error err = SetupTracer("p", {}, Info("p", "1"), FakeEnv(c.env));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    // In the last case the sampler settings are fine and only the propagator is refused, so this
    // also checks that no provider is installed when a later step fails.
    EXPECT_EQ(GlobalTracerProvider(), NoopTracerProvider());
  }
}

TEST(SetupTracerTest, InstallsAndShutsDown) {
  // Setup and shutdown both run inside the capture, since the lines checked below come from each
  // of them.
  std::string log = Logged([] {
    ASSERT_FALSE(SetupTracer("p", {{"extra", std::string("x")}}, Info("p", "1"),
                             FakeEnv({{"KV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1"},
                                      {"KV_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
                                      {"KV_INSTANCE_OTLP_PROPAGATION", "jaeger"}})));
    EXPECT_NE(GlobalTracerProvider(), NoopTracerProvider());
    // The single format installs the shared propagator itself, so comparing pointers is enough.
    EXPECT_EQ(GlobalPropagator(), JaegerPropagator());
    ShutdownTracer();
  });
  EXPECT_NE(log.find(R"("@level":"info","@message":"Tracing enabled")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("propagation":"jaeger","samplerType":"","samplerParam":1,)"
                     R"("samplerRemoteURL":"","samplerRemoteServiceName":"")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Closing tracing"), std::string::npos);

  // Off: the W3C propagator and the no-op provider.
  ASSERT_FALSE(SetupTracer("p", {}, Info("p", "1"), FakeEnv({})));
  // Setting up with an empty environment replaces what the first half installed: the Jaeger
  // propagator gives way to trace context.
  EXPECT_EQ(GlobalTracerProvider(), NoopTracerProvider());
  EXPECT_EQ(GlobalPropagator(), TraceContextPropagator());
}

}  // namespace
}  // namespace tracing
