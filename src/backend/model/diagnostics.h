// Records of health checks and metrics collection.
#pragma once

#include <cstdint>
#include <string>

#include "backend/model/headers.h"
#include "backend/model/plugin_context.h"

namespace backend {

struct CheckHealthRequest : FlatHeaderRecord {
  backend::PluginContext PluginContext;
};

// unknown = 0, ok = 1, error = 2.
enum class HealthStatus : int32_t { Unknown = 0, OK = 1, Error = 2 };

// "UNKNOWN", "OK", "ERROR"; any other value as its decimal digits.
std::string HealthStatusString(HealthStatus status);

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::Unknown;
  std::string Message;
  std::string JSONDetails;  // JSON text or empty
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;
};

}  // namespace backend
