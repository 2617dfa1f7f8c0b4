/*
 * Gathers the process-wide metrics and writes them as Prometheus text. GatherDefault collects the
 * default registry first, then the collectables in a mutex-guarded list that starts out with the
 * process and runtime collectors, and passes everything through NormalizeFamilies.
 * WriteMetricsText then prints the families in the order it receives them, with AppendSample
 * producing each line. Normalising has to come first for sorted output, since the writer neither
 * sorts nor merges.
 */
#include "observability/metrics_text.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "base/format.h"
#include "observability/process_collector.h"
#include "observability/registry.h"

namespace observability {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Go's writeFloat: ±0 is "0", the infinities "+Inf"/"-Inf", NaN "NaN", the
// rest in the shortest round-trip 'g' form.
void AppendFloat(std::string& out, double v) {
  // Also true for negative zero, so its sign is dropped. NaN compares unequal to everything and
  // falls through to the next test.
  if (v == 0) {
    out += '0';
  } else if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == 1) {
    out += '1';
  } else if (v == -1) {
    out += "-1";
  } else {
    // Precision -1 asks for the fewest digits that read back as the same double.
    out += base::FormatFloat(v, 'g', -1, 64);
  }
}

// Backslashes are escaped too, so a literal backslash followed by n stays distinct from a line
// break. Double quotes need escaping only inside label values: a"b becomes a\"b there but stays as
// it is in HELP text, where quotes is false.
void AppendEscaped(std::string& out, const std::string& s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// name[suffix]{labels[,extra="value"]} value[ timestamp]\n
void AppendSample(std::string& out, const std::string& name, const char* suffix, const ClientMetric& m,
                  const char* extra_name, double extra_value, double value) {
  out += name;
  out += suffix;
  // The braces are left out when there is neither a label nor an extra one.
  if (!m.label.empty() || extra_name != nullptr) {
    out += '{';
    bool first = true;
    for (const auto& l : m.label) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      AppendEscaped(out, l.value, true);
      out += '"';
    }
    // The extra label goes last, outside the sorted order: name "x", suffix "_bucket", label
    // code="200", extra le=0.5 and value 3 give x_bucket{code="200",le="0.5"} 3.
    if (extra_name != nullptr) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      AppendFloat(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendFloat(out, value);
  // Zero stands for no timestamp, so none is written.
  if (m.timestamp_ms != 0) {
    out += ' ';
    out += std::to_string(m.timestamp_ms);
  }
  out += '\n';
}

const char* TypeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      break;
  }
  return "untyped";
}

// Series with fewer labels come first whatever their values (a family whose
// series disagree on their label sets still sorts reproducibly); series with
// as many labels compare their values pair by pair in label-name order.
bool SeriesLess(const ClientMetric& a, const ClientMetric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    // Values compare as strings, so "10" sorts before "9". Label names are not compared; pairing
    // by position relies on NormalizeFamilies having sorted each label list.
    if (a.label[i].value != b.label[i].value) return a.label[i].value < b.label[i].value;
  }
  // Missing (zero) timestamps last.
  if (a.timestamp_ms == 0 || b.timestamp_ms == 0) return a.timestamp_ms != 0 && b.timestamp_ms == 0;
  return a.timestamp_ms < b.timestamp_ms;
}

// Allocated once and not deleted, so it stays usable while static objects are destroyed at exit.
// The list below is kept the same way.
std::mutex& CollectablesMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::shared_ptr<prometheus::Collectable>>& Collectables() {
  // Callers must hold CollectablesMutex while using the returned reference. The first use creates
  // the two standard collectors.
  static auto* list =
      new std::vector<std::shared_ptr<prometheus::Collectable>>{NewProcessCollector(), NewRuntimeCollector()};
  return *list;
}

}  // namespace

std::vector<MetricFamily> NormalizeFamilies(std::vector<MetricFamily> families) {
  std::map<std::string, MetricFamily> by_name;
  for (MetricFamily& f : families) {
    // The first family of a name supplies the help and type, even if it has no series; later ones
    // add just their series. Iterating the map afterwards yields the names in order.
    auto [it, inserted] = by_name.try_emplace(f.name);
    if (inserted) {
      it->second = std::move(f);
    } else {
      for (ClientMetric& m : f.metric) it->second.metric.push_back(std::move(m));
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    if (f.metric.empty()) continue;
    for (ClientMetric& m : f.metric) {
      // Must precede the series sort, because SeriesLess matches labels by position.
      std::sort(m.label.begin(), m.label.end(),
                [](const ClientMetric::Label& a, const ClientMetric::Label& b) { return a.name < b.name; });
    }
    // Stable, so series that compare equal keep the order in which they were gathered.
    std::stable_sort(f.metric.begin(), f.metric.end(), SeriesLess);
    out.push_back(std::move(f));
  }
  return out;
}

std::string WriteMetricsText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (f.metric.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const ClientMetric& m : f.metric) {
      switch (f.type) {
        case MetricType::Counter:
          AppendSample(out, f.name, "", m, nullptr, 0, m.counter.value);
          break;
        case MetricType::Gauge:
          AppendSample(out, f.name, "", m, nullptr, 0, m.gauge.value);
          break;
        case MetricType::Untyped:
          AppendSample(out, f.name, "", m, nullptr, 0, m.untyped.value);
          break;
        case MetricType::Summary:
          for (const auto& q : m.summary.quantile) AppendSample(out, f.name, "", m, "quantile", q.quantile, q.value);
          AppendSample(out, f.name, "_sum", m, nullptr, 0, m.summary.sample_sum);
          AppendSample(out, f.name, "_count", m, nullptr, 0, static_cast<double>(m.summary.sample_count));
          break;
        case MetricType::Histogram: {
          bool has_inf = false;
          // The bucket counts are already cumulative and are written unchanged.
          for (const auto& b : m.histogram.bucket) {
            if (std::isinf(b.upper_bound) && b.upper_bound > 0) has_inf = true;
            AppendSample(out, f.name, "_bucket", m, "le", b.upper_bound, static_cast<double>(b.cumulative_count));
          }
          // The format requires a "+Inf" bucket equal to _count. With buckets 0.1 at 2 and 1 at 5
          // and a sample count of 7, a line with le="+Inf" and 7 is added.
          if (!has_inf) {
            AppendSample(out, f.name, "_bucket", m, "le", HUGE_VAL, static_cast<double>(m.histogram.sample_count));
          }
          AppendSample(out, f.name, "_sum", m, nullptr, 0, m.histogram.sample_sum);
          AppendSample(out, f.name, "_count", m, nullptr, 0, static_cast<double>(m.histogram.sample_count));
          break;
        }
      }
    }
  }
  return out;
}

// A null pointer is ignored. Register a collectable once: a second entry would be collected again,
// and merging keeps equal series.
void RegisterDefaultCollectable(std::shared_ptr<prometheus::Collectable> collectable) {
  if (!collectable) return;
  std::lock_guard lock(CollectablesMutex());
  Collectables().push_back(std::move(collectable));
}

std::vector<MetricFamily> GatherDefault() {
  std::vector<MetricFamily> families = DefaultRegistry().Collect();
  std::vector<std::shared_ptr<prometheus::Collectable>> extra;
  {
    std::lock_guard lock(CollectablesMutex());
    // Copies the list so that Collect runs without the lock. A slow collector then does not block
    // registration, and one that registers another collectable does not deadlock.
    extra = Collectables();
  }
  for (const auto& c : extra) {
    // Appended after the registry's families, so on a name clash the registry's help and type win.
    for (MetricFamily& f : c->Collect()) families.push_back(std::move(f));
  }
  return NormalizeFamilies(std::move(families));
}

std::string GatherMetricsText() { return WriteMetricsText(GatherDefault()); }

}  // namespace observability
