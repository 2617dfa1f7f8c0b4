// Time-series shapes of a frame and the long-to-wide conversion.
//
// A "long" frame holds one row per (time, series): a time field, text or
// boolean fields naming the series (factors) and value fields. A "wide" frame
// holds one time field and one value field per series, the series named by
// labels. LongToWide turns the first into the second in one pass over the
// rows; gaps are filled by FillMissing.
//
// Everything here works on frames owned by the calling task: no locks, no
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "data/frame.h"

namespace data {

enum TimeSeriesType : int32_t {
  TimeSeriesTypeNot = 0,
  TimeSeriesTypeLong = 1,
  TimeSeriesTypeWide = 2,
};

// "not", "long", "wide"; "not" for any other number.
std::string_view TimeSeriesTypeString(TimeSeriesType t);

struct TimeSeriesSchema {
  TimeSeriesType Type = TimeSeriesTypeNot;
  int TimeIndex = 0;            // first time field (0 when none)
  bool TimeIsNullable = false;  // that field is nullable time
  std::vector<int> ValueIndices;
  std::vector<int> FactorIndices;
};

// The shape of a frame: time fields are the (nullable) time fields, factors
// the (nullable) string and bool fields, values every other field but the
// first time field. Not a time series without a time field or without value
// fields; long with factors, else wide.
TimeSeriesSchema GetTimeSeriesSchema(const Frame& frame);

enum FillMode : int32_t {
  FillModePrevious = 0,  // the series' value at the previous time
  FillModeNull = 1,      // null
  FillModeValue = 2,     // FillMissing::Value
};

// How a missing point of a series is filled. An absent FillMissing (an empty
// optional) means no filling.
struct FillMissing {
  FillMode Mode = FillModePrevious;
  double Value = 0;
  friend bool operator==(const FillMissing&, const FillMissing&) = default;
};

// JSON form {"Mode":<int>,"Value":<number>}.
std::string FillMissingToJSON(const FillMissing& f);
// Reads that form; a missing member keeps its zero value. Errors for a value
// that is not an object or members of the wrong JSON type.
base::Result<FillMissing> FillMissingFromJSON(const nlohmann::json& j);

// The value that fills a missing slot of `field`:
// - no fill: error "fill missing is disabled";
// - FillModePrevious: the element At(previous_row) (for nullable kinds the
//   optional itself), or null when previous_row is negative;
// - FillModeValue: Value converted to the field's kind. Integer kinds take
//   the number truncated toward zero; a number outside the kind's range
//   saturates at its minimum or maximum and NaN gives 0 (the conversion never
//   has undefined behaviour). Nullable kinds get a present value. Non-numeric
//   kinds fail with "no numeric value";
// - FillModeNull and any other mode: null.
base::Result<Value> GetMissing(const std::optional<FillMissing>& fill, const Field& field, int64_t previous_row);

// Converts a long frame into a wide one (time field first, then one value
// field per (value field, series), ordered by SortWideFrameFields with the
// factor names as keys). The wide frame takes the long frame's name and a
// copy of its metadata marked "timeseries-wide" 0.1; the long frame's own
// metadata (when present) is marked the same way, as both describe the same
// result. Errors: not a long frame, no rows, different field lengths, a null
// time, times not ascending, a duplicate factor name.
base::Result<std::unique_ptr<Frame>> LongToWide(Frame& long_frame, const std::optional<FillMissing>& fill);

// Orders the fields of a wide frame in place: time field first, then by
// name, then labels absent before present, then by the values of `keys` in
// order (or by the labels' text form when no keys are given). Stable.
// Error "field sorting for a wide time series frame called on a series that
// is not a wide frame" for any other shape.
base::Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys);

}  // namespace data
