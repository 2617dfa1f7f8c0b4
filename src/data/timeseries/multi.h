// Long-to-multi conversion: a long frame becomes one frame per series, each
// with one time field and one value field carrying the series' labels.
//
// Works on frames owned by the calling task: no locks, no threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "data/frame.h"

namespace data {

// The contract versions this program reads and writes.
inline constexpr FrameTypeVersion kTimeSeriesLongVersion{0, 1};
inline constexpr FrameTypeVersion kTimeSeriesMultiVersion{0, 1};

// Frames that all carry Meta typed "timeseries-multi" with the first frame's
// version and RefID, and an empty Name.
using MultiFrame = Frames;

// One series while it is being collected.
struct MetricRef {
  std::unique_ptr<Field> TimeField;   // plain time
  std::unique_ptr<Field> ValueField;  // named after the metric, with labels

  // The value field's name (empty without a value field).
  std::string GetMetricName() const;
  // The value field's labels (nullptr without a value field or labels).
  const Labels* GetLabels() const;
  // The number of points; "series has mismatched value and time field
  // lengths" when the fields differ.
  base::Result<size_t> Len() const;
  base::Result<base::Time> Time(size_t point) const;
  base::Result<std::optional<double>> NullableFloat64Value(size_t point) const;
  base::Result<std::pair<base::Time, std::optional<double>>> NullableFloat64Point(size_t point) const;
};

// Describes a contract version mismatch between data and this program.
class VersionWarning {
 public:
  // Faults with "VersionWarning created with equal versions data version %s
  // and library version %s" when both versions are equal.
  VersionWarning(FrameTypeVersion data_version, FrameTypeVersion library_version, FrameType data_type);
  bool DataNewer() const { return data_version_.Greater(library_version_); }
  // "datatype <type> version <v> is newer|older than library version <v>".
  std::string Error() const;
  const FrameTypeVersion& DataVersion() const { return data_version_; }
  const FrameTypeVersion& LibraryVersion() const { return library_version_; }
  const FrameType& DataType() const { return data_type_; }

 private:
  FrameTypeVersion data_version_, library_version_;
  FrameType data_type_;
};

// A list with one frame carrying `ref_id`, no fields and Meta typed
// "timeseries-multi" with `version`. A version above 0.1 fails.
base::Result<MultiFrame> NewMultiFrame(std::string ref_id, FrameTypeVersion version);

// Converts the first frame (Meta typed "timeseries-long") into one frame per
// series, sorted by metric name and then by the labels' text form. Later
// frames are ignored but must be present. The input is not changed.
base::Result<MultiFrame> LongToMulti(const Frames& frames);

}  // namespace data
