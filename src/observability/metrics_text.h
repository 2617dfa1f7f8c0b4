// Text exposition of the process-wide registry.
#pragma once

#include <string>

namespace observability {

// The contents of DefaultRegistry() in the Prometheus text format 0.0.4.
std::string GatherMetricsText();

}  // namespace observability
