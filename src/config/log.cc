/*
 * Looks the default logger up on each call, keeping no pointer.
 */
#include "log/log.h"

#include "config/config_internal.h"

namespace config::internal {

void LogWarn(std::string_view message) { logging::DefaultLogger()->Warn(message); }

}  // namespace config::internal
