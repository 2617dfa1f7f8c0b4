// Metrics of the SQL engine: query and health-check durations, response
// sizes in rows and cells, and large-response observation.
//
// The metric families live in the registry that RegisterMetrics installs at
// start-up (main passes the process-wide one; until then the engine observes
// into one that nothing exposes). prometheus-cpp offers only classic
// histograms, so the two size histograms keep their classic buckets; the
// sparse (native) form is not produced. Everything here is safe to use from
// several threads.
#pragma once

#include <prometheus/registry.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "backend/model/plugin_context.h"
#include "base/context.h"

namespace sqlengine {

// The labels of one engine instance.
struct Metrics {
  std::string DSName;  // sanitised
  std::string DSType;
  std::string Endpoint;  // "query" or "health"
};

// Large-response thresholds; a value of 0 or less switches that one off.
struct Thresholds {
  int64_t Bytes = 0;
  int64_t Rows = 0;
};

struct ResponseObservation {
  backend::DataSourceInstanceSettings Settings;  // UID, Type and Name are used
  int64_t Bytes = 0;
  int64_t Rows = 0;
  int64_t Cells = 0;
  std::chrono::nanoseconds Duration{0};
  std::string RefID;
  std::string QueryHash;
};

// Registers the four families in `registry` and observes into them from then
// on; idempotent for the same registry. `registry` must outlive every later
// observation.
void RegisterMetrics(prometheus::Registry& registry);

// Metrics with the name passed through sanitizeLabelName (the empty text and
// a warn line "Failed to sanitize datasource name for prometheus label" when
// that fails).
Metrics NewMetrics(std::string_view name, std::string_view type, std::string_view endpoint);
Metrics WithEndpoint(Metrics m, std::string_view endpoint);

// Observes `seconds` in plugins_plugin_request_duration_seconds under
// (DSName, DSType, source, Endpoint, status).
void CollectDuration(const Metrics& m, std::string_view source, std::string_view status, double seconds);
// Observes rows and cells in the two size histograms under DSType.
void CollectResponseSize(const Metrics& m, int64_t rows, int64_t cells);

// A Prometheus label value made of letters, _ and digits (not first); a
// blank becomes _, other characters are dropped. False (with a warn line)
// for an empty text or one with nothing left.
std::pair<std::string, bool> sanitizeLabelName(std::string_view name);

// Logs "large datasource response" and counts it when the observation
// crosses a threshold; returns whether it did.
bool Observe(const base::Context& ctx, const Thresholds& thresholds, const ResponseObservation& obs);

}  // namespace sqlengine
