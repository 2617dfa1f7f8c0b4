#include "sqlengine/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "log/log.h"

namespace sqlengine {
namespace {

// The series of one histogram family, found by their label values. The
// family's own lookup takes a label map and builds a whole new histogram
// for every observation (dropping it again when the series exists); here an
// existing series costs a shared lock and a search by a key kept in a
// per-thread buffer. Series are never removed from these families, so the
// pointers stay valid. Thread-safe.
class HistogramSeries {
 public:
  HistogramSeries(prometheus::Family<prometheus::Histogram>* family,
                  const prometheus::Histogram::BucketBoundaries& buckets, std::vector<std::string> label_names)
      : family_(family), buckets_(buckets), names_(std::move(label_names)) {}

  // `values` holds one value per label name, in the same order.
  prometheus::Histogram& Get(std::initializer_list<std::string_view> values) {
    thread_local std::string key;
    key.clear();
    for (std::string_view v : values) {
      // Each value with its length first, so that no two lists share a key.
      const size_t n = v.size();
      key.append(reinterpret_cast<const char*>(&n), sizeof n).append(v);
    }
    {
      std::shared_lock<std::shared_mutex> lock(mu_);
      if (auto it = series_.find(key); it != series_.end()) return *it->second;
    }
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (auto it = series_.find(key); it != series_.end()) return *it->second;
    prometheus::Labels labels;
    size_t i = 0;
    for (std::string_view v : values) labels.emplace(names_.at(i++), std::string(v));
    prometheus::Histogram& h = family_->Add(labels, buckets_);
    series_.emplace(key, &h);
    return h;
  }

 private:
  prometheus::Family<prometheus::Histogram>* const family_;
  const prometheus::Histogram::BucketBoundaries& buckets_;
  const std::vector<std::string> names_;
  // State below is protected by mu_.
  std::shared_mutex mu_;
  std::map<std::string, prometheus::Histogram*> series_;
};

struct Families {
  prometheus::Family<prometheus::Histogram>* duration;
  prometheus::Family<prometheus::Histogram>* rows;
  prometheus::Family<prometheus::Histogram>* cells;
  prometheus::Family<prometheus::Counter>* large;
  std::unique_ptr<HistogramSeries> duration_series;
  std::unique_ptr<HistogramSeries> rows_series;
  std::unique_ptr<HistogramSeries> cells_series;
};

const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                   0.5,   1,    2.5,   5,    10};
  return kBuckets;
}
const prometheus::Histogram::BucketBoundaries& RowBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  return kBuckets;
}
const prometheus::Histogram::BucketBoundaries& CellBuckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets = {1, 100, 1e4, 1e6, 1e7, 1e8, 1e9, 1e10};
  return kBuckets;
}

Families BuildFamilies(prometheus::Registry& reg) {
  Families f{};
  f.duration = &prometheus::BuildHistogram()
                    .Name("plugins_plugin_request_duration_seconds")
                    .Help("Duration of plugin execution")
                    .Register(reg);
  f.rows = &prometheus::BuildHistogram()
                .Name("plugins_sql_response_rows")
                .Help("Number of rows returned by a SQL datasource query")
                .Register(reg);
  f.cells = &prometheus::BuildHistogram()
                 .Name("plugins_sql_response_cells")
                 .Help("Number of cells (rows × fields) returned by a SQL datasource query")
                 .Register(reg);
  f.large = &prometheus::BuildCounter()
                 .Name("plugins_sql_large_responses_total")
                 .Help("Number of SQL datasource responses that crossed a configured size threshold (rows or bytes).")
                 .Register(reg);
  f.duration_series = std::make_unique<HistogramSeries>(
      f.duration, DurationBuckets(),
      std::vector<std::string>{"datasource_name", "datasource_type", "source", "endpoint", "status"});
  f.rows_series = std::make_unique<HistogramSeries>(f.rows, RowBuckets(), std::vector<std::string>{"datasource_type"});
  f.cells_series =
      std::make_unique<HistogramSeries>(f.cells, CellBuckets(), std::vector<std::string>{"datasource_type"});
  return f;
}

// The families in use and the registry they belong to. Installed families are
// never freed: a thread may still be observing into the previous set when
// RegisterMetrics installs another.
struct Installed {
  prometheus::Registry* registry;
  Families families;
};
std::mutex installed_mu;                    // serialises installs
std::atomic<const Installed*> installed{};  // written under installed_mu

// Every set ever installed, so that a replaced one stays reachable (it is
// kept on purpose, not leaked). Guarded by installed_mu.
std::vector<const Installed*>& AllInstalled() {
  static auto* all = new std::vector<const Installed*>();
  return *all;
}

const Installed& Install(prometheus::Registry& reg) {
  std::lock_guard<std::mutex> lock(installed_mu);
  const Installed* cur = installed.load(std::memory_order_acquire);
  if (cur != nullptr && cur->registry == &reg) return *cur;
  const auto* next = new Installed{&reg, BuildFamilies(reg)};
  AllInstalled().push_back(next);
  installed.store(next, std::memory_order_release);
  return *next;
}

// Before RegisterMetrics the engine observes into a registry of its own that
// nothing exposes, so that code running without the process wiring (tools,
// tests) still works.
const Families& GetFamilies() {
  if (const Installed* cur = installed.load(std::memory_order_acquire)) return cur->families;
  static prometheus::Registry* const kUnexposed = new prometheus::Registry();
  std::lock_guard<std::mutex> lock(installed_mu);
  if (const Installed* cur = installed.load(std::memory_order_acquire)) return cur->families;
  const auto* next = new Installed{kUnexposed, BuildFamilies(*kUnexposed)};
  AllInstalled().push_back(next);
  installed.store(next, std::memory_order_release);
  return next->families;
}

bool IsASCIILetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the UTF-8 sequence starting at s[i]; 1 for an invalid byte (Go
// decodes it as one U+FFFD).
size_t RuneLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

void RegisterMetrics(prometheus::Registry& registry) { (void)Install(registry); }

std::pair<std::string, bool> sanitizeLabelName(std::string_view name) {
  const auto& log = logging::DefaultLogger();
  if (name.empty()) {
    log->Warn(fmt::format("label name cannot be empty: {}", name));
    return {"", false};
  }
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = RuneLen(name, i);
    auto c = static_cast<unsigned char>(name[i]);
    if (n == 1 && c < 0x80) {
      if (IsASCIILetter(c) || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c >= '0' && c <= '9' && i > 0) {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('_');
      }
    }
    i += n;
  }
  if (out.empty()) {
    log->Warn(fmt::format("label name only contains invalid chars: {}", base::Quote(name)));
    return {"", false};
  }
  return {out, true};
}

Metrics NewMetrics(std::string_view name, std::string_view type, std::string_view endpoint) {
  auto [sanitized, ok] = sanitizeLabelName(name);
  if (!ok) {
    logging::DefaultLogger()->Warn("Failed to sanitize datasource name for prometheus label");
    sanitized.clear();
  }
  return Metrics{std::move(sanitized), std::string(type), std::string(endpoint)};
}

Metrics WithEndpoint(Metrics m, std::string_view endpoint) {
  m.Endpoint = std::string(endpoint);
  return m;
}

void CollectDuration(const Metrics& m, std::string_view source, std::string_view status, double seconds) {
  GetFamilies().duration_series->Get({m.DSName, m.DSType, source, m.Endpoint, status}).Observe(seconds);
}

void CollectResponseSize(const Metrics& m, int64_t rows, int64_t cells) {
  const auto& f = GetFamilies();
  f.rows_series->Get({m.DSType}).Observe(static_cast<double>(rows));
  f.cells_series->Get({m.DSType}).Observe(static_cast<double>(cells));
}

bool Observe(const base::Context& ctx, const Thresholds& t, const ResponseObservation& obs) {
  bool crosses = (t.Bytes > 0 && obs.Bytes >= t.Bytes) || (t.Rows > 0 && obs.Rows >= t.Rows);
  if (!crosses) return false;
  std::string app_url;
  if (auto cfg = config::KorvaneConfigFromContext(ctx)) {
    auto u = cfg->AppURL();
    if (u.ok()) app_url = u.value();
  }
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(obs.Duration).count();
  logging::DefaultLogger()->Warn("large datasource response", "app_url", app_url, "datasource_type", obs.Settings.Type,
                                 "datasource_uid", obs.Settings.UID, "datasource_name", obs.Settings.Name, "bytes",
                                 obs.Bytes, "rows", obs.Rows, "cells", obs.Cells, "duration_ms", ms, "ref_id",
                                 obs.RefID, "query_hash", obs.QueryHash);
  GetFamilies()
      .large->Add({{"datasource_type", obs.Settings.Type}, {"app_url", app_url}, {"datasource_uid", obs.Settings.UID}})
      .Increment();
  return true;
}

}  // namespace sqlengine
