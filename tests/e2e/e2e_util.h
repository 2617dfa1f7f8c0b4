// What the end-to-end tests share: the environment and the executable under
// test.
#pragma once

#include <cstdlib>
#include <string>

namespace e2e {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The executable under test: the build's own, named at compile time
// (KV_E2E_PLUGIN_PATH); KV_BINARY_DIR in the environment may point at
// another build.
inline std::string PluginPath() {
  std::string dir = Env("KV_BINARY_DIR");
  return dir.empty() ? std::string(KV_E2E_PLUGIN_PATH) : dir + "/src/plugin/korvane-islemark-datasource";
}

}  // namespace e2e
