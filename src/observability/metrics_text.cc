#include "observability/metrics_text.h"

#include <prometheus/text_serializer.h>

#include "observability/registry.h"

namespace observability {

std::string GatherMetricsText() {
  prometheus::TextSerializer serializer;
  return serializer.Serialize(DefaultRegistry().Collect());
}

}  // namespace observability
