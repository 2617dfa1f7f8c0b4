/*
 * Discards the module's debug log calls: both functions accept their arguments and do nothing.
 */
#include <cstdio>

#include "backend/instancemgmt/instancemgmt_internal.h"

namespace backend::instancemgmt::internal {

void LogDebug(const base::Context&, std::string_view, std::vector<LogField>) {}
void LogDebugDefault(std::string_view, std::vector<LogField>) {}

}  // namespace backend::instancemgmt::internal
