// The process's plain standard logger: a line of text prefixed with the
// local date and time ("2024/05/01 13:45:07 "), written to standard error.
// Used by the developer modes and the build-information mode, which talk to
// a person at a terminal rather than to the host.
#pragma once

#include <string_view>

namespace plugin {

// Writes "<local date and time> <text>\n" to standard error in one piece.
void logStd(std::string_view text);

}  // namespace plugin
