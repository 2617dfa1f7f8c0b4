// The process-wide metrics registry.
//
// Every metric the process reports (gRPC server metrics, request counters,
// instance and SQL metrics, process statistics) is registered here, and
// metrics collection returns this registry's contents. The registry is
// created on first use and lives until the process ends; it is safe to use
// from several threads (prometheus-cpp's Registry locks itself).
#pragma once

#include <prometheus/registry.h>

#include <memory>

namespace observability {

// The one registry of the process. Register families with
// `prometheus::BuildCounter()....Register(observability::DefaultRegistry())`.
prometheus::Registry& DefaultRegistry();

// The same registry as a shared handle, for code that keeps collectables.
const std::shared_ptr<prometheus::Registry>& DefaultRegistryPtr();

}  // namespace observability
