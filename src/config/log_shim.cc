/*
 * Prints warnings to stderr; defines the same function as log.cc, so link just one.
 */
#include <cstdio>
#include <string>

#include "config/config_internal.h"

namespace config::internal {

void LogWarn(std::string_view message) {
  std::string line = std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace config::internal
