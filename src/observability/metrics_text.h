// Text exposition (Prometheus text format 0.0.4) of the process-wide
// metrics, written the way the Go client library's gatherer and writer do:
// families merged by name and sorted by name, empty families dropped, each
// series' labels sorted by name, series sorted by label values, HELP always
// written (escaped), numbers in Go's shortest form, histograms as buckets,
// then _sum, then _count.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

namespace observability {

// Merges, sorts and drops as described above.
std::vector<prometheus::MetricFamily> NormalizeFamilies(std::vector<prometheus::MetricFamily> families);

// Writes `families` in the order given (normalise them first).
std::string WriteMetricsText(const std::vector<prometheus::MetricFamily>& families);

// Adds a collectable gathered together with DefaultRegistry() (for
// collectors that compute their values when gathered). Kept for the process.
void RegisterDefaultCollectable(std::shared_ptr<prometheus::Collectable> collectable);

// The families of DefaultRegistry(), the registered collectables and the
// standard process and run-time collectors, normalised.
std::vector<prometheus::MetricFamily> GatherDefault();

// The contents of DefaultRegistry() in the Prometheus text format 0.0.4.
std::string GatherMetricsText();

}  // namespace observability
