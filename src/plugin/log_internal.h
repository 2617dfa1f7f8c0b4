// The serving layer's log lines, behind one seam so that the sink can be
// switched to the process logger.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plugin::internal {

enum class Level { kDebug, kWarn, kError };

// Key/value fields of one line; values are plain text.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one log line. Thread-safe.
void Log(Level level, std::string_view message, const Fields& fields = {});

}  // namespace plugin::internal
