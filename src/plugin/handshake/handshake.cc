#include "plugin/handshake/handshake.h"

#include <cstdlib>

namespace plugin::handshake {

void Serve(const ServeConfig& config) { (void)config; }

}  // namespace plugin::handshake
