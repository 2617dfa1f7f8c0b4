// Frame metadata: FrameMeta, Notice, QueryStat, frame types and versions,
// with their JSON forms (the same JSON goes into the Arrow schema metadata
// and into the frame JSON).
//
// Plain value types; no locks. JSON writers and readers behave as described
// in field_config.h.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "data/field_config.h"

namespace data {

// ---- frame types ----

using FrameType = std::string;
using FrameTypeKind = std::string;

inline constexpr std::string_view FrameTypeUnknown = "";
inline constexpr std::string_view FrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view FrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view FrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view FrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view FrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view FrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view FrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view FrameTypeLogLines = "log-lines";

inline constexpr std::string_view KindTimeSeries = "timeseries";
inline constexpr std::string_view KindNumeric = "numeric";

// Exact, case-sensitive tests on a frame type text.
bool IsKnownType(std::string_view t);   // the eight types above
bool IsTimeSeries(std::string_view t);  // the four "timeseries-" types
bool IsNumeric(std::string_view t);     // the three "numeric-" types
bool IsLogs(std::string_view t);        // "log-lines"
// "timeseries", "numeric", or empty for every other text.
std::string_view Kind(std::string_view t);

// (major, minor), compared major first.
struct FrameTypeVersion {
  uint64_t Major = 0;
  uint64_t Minor = 0;

  bool Less(const FrameTypeVersion& o) const { return Major != o.Major ? Major < o.Major : Minor < o.Minor; }
  bool Greater(const FrameTypeVersion& o) const { return o.Less(*this); }
  bool IsZero() const { return Major == 0 && Minor == 0; }
  // "0.1"
  std::string String() const;
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;
};

// ---- visualisation and data topic ----

using VisType = std::string;
inline constexpr std::string_view VisTypeGraph = "graph";
inline constexpr std::string_view VisTypeTable = "table";
inline constexpr std::string_view VisTypeLogs = "logs";
inline constexpr std::string_view VisTypeTrace = "trace";
inline constexpr std::string_view VisTypeNodeGraph = "nodeGraph";
inline constexpr std::string_view VisTypeFlameGraph = "flamegraph";

using DataTopic = std::string;
inline constexpr std::string_view DataTopicAnnotations = "annotations";

// ---- notices ----

enum NoticeSeverity : int32_t {
  NoticeSeverityInfo = 0,
  NoticeSeverityWarning = 1,
  NoticeSeverityError = 2,
};
// "info", "warning", "error"; the empty text for any other number.
std::string_view NoticeSeverityString(NoticeSeverity s);
// Exactly "info", "warning" or "error"; else "unrecognized notice severity <s>".
base::Result<NoticeSeverity> ParseNoticeSeverity(std::string_view s);

enum InspectType : int32_t {
  InspectTypeNone = 0,
  InspectTypeMeta = 1,
  InspectTypeError = 2,
  InspectTypeData = 3,
  InspectTypeStats = 4,
};
// "", "meta", "error", "data", "stats"; the empty text for other numbers.
std::string_view InspectTypeString(InspectType t);

struct Notice {
  NoticeSeverity Severity = NoticeSeverityInfo;  // "severity", always, as text
  std::string Text{};                            // "text", always
  std::string Link{};                            // "link", omitted when empty
  InspectType Inspect = InspectTypeNone;         // "inspect", omitted when 0
  friend bool operator==(const Notice&, const Notice&) = default;
};

void AppendNoticeJSON(std::string& out, const Notice& n);
base::Result<Notice> NoticeFromJSON(const nlohmann::json& j);

// ---- query statistics ----

// A statistic: the display configuration of the value (its keys at the same
// level in JSON) plus the value itself ("value", always written).
struct QueryStat : FieldConfig {
  double Value = 0;
  friend bool operator==(const QueryStat&, const QueryStat&) = default;
};

base::Error AppendQueryStatJSON(std::string& out, const QueryStat& s);
base::Result<QueryStat> QueryStatFromJSON(const nlohmann::json& j);

// ---- FrameMeta ----

struct FrameMeta {
  FrameType Type{};                              // "type"
  FrameTypeVersion TypeVersion{};                // "typeVersion", always
  std::string Path{};                            // "path"
  std::string PathSeparator{};                   // "pathSeparator"
  std::optional<nlohmann::json> Custom{};        // "custom"
  std::vector<QueryStat> Stats{};                // "stats"
  std::vector<Notice> Notices{};                 // "notices"
  std::string Channel{};                         // "channel"
  VisType PreferredVisualization{};              // "preferredVisualisationType"
  std::string PreferredVisualizationPluginID{};  // "preferredVisualisationPluginId"
  std::string ExecutedQueryString{};             // "executedQueryString"
  data::DataTopic DataTopic{};                   // "dataTopic"
  std::vector<int64_t> UniqueRowIDFields{};      // "uniqueRowIdFields"
  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

// The metadata object, compact, keys in the order above, empty members
// omitted ("typeVersion" always written as a two-element array).
base::Error AppendFrameMetaJSON(std::string& out, const FrameMeta& m);
base::Result<std::string> FrameMetaToJSON(const FrameMeta& m);
// Reads a metadata object; unknown keys are ignored.
base::Result<FrameMeta> FrameMetaFromJSON(const nlohmann::json& j);
base::Result<FrameMeta> ParseFrameMetaJSON(std::string_view text);

}  // namespace data
