// FieldConfig: the display configuration of a field, and everything it
// holds (ConfFloat64, thresholds, value mappings, data links, enum config),
// with their JSON forms.
//
// The JSON writers append compact JSON (no spaces) to a caller's string, keys
// in the documented order, empty members omitted as documented; numbers and
// strings follow the host's JSON rules (base::JSONFloat,
// base::AppendJSONString). A writer fails only for a float that JSON cannot
// hold (NaN or an infinity in a plain float member or in a free-form value),
// with the text "json: unsupported value: NaN" (or +Inf / -Inf); nothing
// useful is left in `out` then. The readers take nlohmann::json values (or a
// text) and never throw; they return an Error for input they cannot use.
//
// Plain value types; no locks.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace data {

// ---- ConfFloat64 ----

// A 64-bit float with its own JSON form: NaN and infinities are written as
// null; other values in the shortest 'g' form (1e+06, 0.5, 1e-05). Reading
// null gives -Infinity; anything else is parsed as a decimal float.
using ConfFloat64 = double;

void AppendConfFloat64JSON(std::string& out, ConfFloat64 v);
// `raw` is the JSON text of the value (e.g. "null", "1.5", "\"x\"").
base::Result<ConfFloat64> ConfFloat64FromJSONText(std::string_view raw);
base::Result<ConfFloat64> ConfFloat64FromJSON(const nlohmann::json& j);

// ---- thresholds ----

using ThresholdsMode = std::string;
inline constexpr std::string_view ThresholdsModeAbsolute = "absolute";
inline constexpr std::string_view ThresholdsModePercentage = "percentage";

struct Threshold {
  ConfFloat64 Value = -std::numeric_limits<double>::infinity();  // "value", always written
  std::string Color{};                                           // "color", omitted when empty
  std::string State{};                                           // "state", omitted when empty
  friend bool operator==(const Threshold&, const Threshold&) = default;
};

struct ThresholdsConfig {
  ThresholdsMode Mode{};           // "mode", always
  std::vector<Threshold> Steps{};  // "steps", always
  friend bool operator==(const ThresholdsConfig&, const ThresholdsConfig&) = default;
};

void AppendThresholdJSON(std::string& out, const Threshold& t);
// Starts from Value = -Infinity; keys "color", "state", "value" only ("value"
// is taken when it is a number, else skipped); another key fails with
// "bind l1: unexpected field: <key>".
base::Result<Threshold> ThresholdFromJSON(const nlohmann::json& j);
void AppendThresholdsConfigJSON(std::string& out, const ThresholdsConfig& t);
base::Result<ThresholdsConfig> ThresholdsConfigFromJSON(const nlohmann::json& j);

// ---- value mappings ----

struct ValueMappingResult {
  std::string Text{};   // "text"
  std::string Color{};  // "color"
  int64_t Index = 0;    // "index"; each omitted when empty or 0
  friend bool operator==(const ValueMappingResult&, const ValueMappingResult&) = default;
};

// Maps matched texts to results ("type":"value").
struct ValueMapper {
  std::map<std::string, ValueMappingResult> Map{};
  friend bool operator==(const ValueMapper&, const ValueMapper&) = default;
};

// A numeric range ("type":"range").
struct RangeValueMapper {
  std::optional<ConfFloat64> From{};  // "from", omitted when absent
  std::optional<ConfFloat64> To{};    // "to", omitted when absent
  ValueMappingResult Result{};        // "result", always
  friend bool operator==(const RangeValueMapper&, const RangeValueMapper&) = default;
};

using SpecialValueMatch = std::string;
inline constexpr std::string_view SpecialValueTrue = "true";
inline constexpr std::string_view SpecialValueFalse = "false";
inline constexpr std::string_view SpecialValueNull = "null";
inline constexpr std::string_view SpecialValueNaN = "nan";
inline constexpr std::string_view SpecialValueNullAndNaN = "null+nan";
inline constexpr std::string_view SpecialValueEmpty = "empty";

// A special value ("type":"special").
struct SpecialValueMapper {
  SpecialValueMatch Match{};    // "match", always
  ValueMappingResult Result{};  // "result", always
  friend bool operator==(const SpecialValueMapper&, const SpecialValueMapper&) = default;
};

using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

// The "type" text of a mapping: "value", "range" or "special".
std::string_view MappingType(const ValueMapping& m);

void AppendValueMappingResultJSON(std::string& out, const ValueMappingResult& r);
// [{"type":...,"options":{...}}, ...]; an empty list gives [].
void AppendValueMappingsJSON(std::string& out, const ValueMappings& m);
// Fails with "unknown mapping type: <text>" for a type other than the three;
// a decoding failure of "options" is returned as is.
base::Result<ValueMappings> ValueMappingsFromJSON(const nlohmann::json& j);

// ---- data links ----

// An instant range of a link (RFC 3339 with fractional seconds in JSON).
struct TimeRange {
  base::Time From{};  // "from"
  base::Time To{};    // "to"
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

using SupportedTransformationTypes = std::string;
inline constexpr std::string_view TransformationRegex = "regex";
inline constexpr std::string_view TransformationLogfmt = "logfmt";

struct LinkTransformationConfig {
  SupportedTransformationTypes Type{};  // "type"
  std::string Field{};                  // "field"
  std::string Expression{};             // "expression"
  std::string MapValue{};               // "mapValue"; each omitted when empty
  friend bool operator==(const LinkTransformationConfig&, const LinkTransformationConfig&) = default;
};

struct InternalDataLink {
  nlohmann::json Query{};                                                  // "query"; omitted when null
  std::string DatasourceUID{};                                             // "datasourceUid"
  std::string DatasourceName{};                                            // "datasourceName"
  std::optional<nlohmann::json> ExplorePanelsState{};                      // "panelsState"
  std::optional<std::vector<LinkTransformationConfig>> Transformations{};  // "transformations"
  std::optional<TimeRange> Range{};                                        // "timeRange"
  friend bool operator==(const InternalDataLink&, const InternalDataLink&) = default;
};

struct DataLink {
  std::string Title{};                         // "title"
  bool TargetBlank = false;                    // "targetBlank"
  std::string URL{};                           // "url"
  std::optional<InternalDataLink> Internal{};  // "internal"; each omitted when empty
  friend bool operator==(const DataLink&, const DataLink&) = default;
};

base::Error AppendDataLinkJSON(std::string& out, const DataLink& l);
base::Result<DataLink> DataLinkFromJSON(const nlohmann::json& j);

// ---- enum config ----

struct EnumFieldConfig {
  std::vector<std::string> Text{};         // "text", always written
  std::vector<std::string> Color{};        // "color", omitted when empty
  std::vector<std::string> Icon{};         // "icon", omitted when empty
  std::vector<std::string> Description{};  // "description", omitted when empty
  friend bool operator==(const EnumFieldConfig&, const EnumFieldConfig&) = default;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> Enum{};  // "enum", omitted when absent
  friend bool operator==(const FieldTypeConfig&, const FieldTypeConfig&) = default;
};

void AppendEnumFieldConfigJSON(std::string& out, const EnumFieldConfig& e);
base::Result<EnumFieldConfig> EnumFieldConfigFromJSON(const nlohmann::json& j);

// ---- FieldConfig ----

// Free-form JSON members ("color", "custom"): keys sorted.
using JSONMap = std::map<std::string, nlohmann::json>;

struct FieldConfig {
  std::string DisplayName{};                     // "displayName"
  std::string DisplayNameFromDS{};               // "displayNameFromDS"
  std::string Path{};                            // "path"
  std::string Description{};                     // "description"
  std::optional<bool> Filterable{};              // "filterable"
  std::optional<bool> Writeable{};               // "writeable"
  std::string Unit{};                            // "unit"
  std::optional<uint16_t> Decimals{};            // "decimals"
  std::optional<ConfFloat64> Min{};              // "min"
  std::optional<ConfFloat64> Max{};              // "max"
  double Interval = 0;                           // "interval" (omitted when 0)
  ValueMappings Mappings{};                      // "mappings"
  std::optional<ThresholdsConfig> Thresholds{};  // "thresholds"
  JSONMap Color{};                               // "color"
  std::vector<DataLink> Links{};                 // "links"
  std::string NoValue{};                         // "noValue"
  std::optional<FieldTypeConfig> TypeConfig{};   // "type"
  JSONMap Custom{};                              // "custom"

  // Setters that store a fresh value and return this config, for chaining.
  FieldConfig& SetDecimals(uint16_t v) {
    Decimals = v;
    return *this;
  }
  FieldConfig& SetMin(ConfFloat64 v) {
    Min = v;
    return *this;
  }
  FieldConfig& SetMax(ConfFloat64 v) {
    Max = v;
    return *this;
  }
  FieldConfig& SetFilterable(bool v) {
    Filterable = v;
    return *this;
  }

  friend bool operator==(const FieldConfig&, const FieldConfig&) = default;
};

// The config object, compact, members in the order above, every empty, zero
// or absent member omitted.
base::Error AppendFieldConfigJSON(std::string& out, const FieldConfig& c);
base::Result<std::string> FieldConfigToJSON(const FieldConfig& c);
// Reads a config object; unknown keys are ignored.
base::Result<FieldConfig> FieldConfigFromJSON(const nlohmann::json& j);
base::Result<FieldConfig> ParseFieldConfigJSON(std::string_view text);

// The members of a FieldConfig without the braces (used by QueryStat, whose
// JSON object holds the config's keys at its own level). `first` tells
// whether nothing has been written into the enclosing object yet; it is
// updated.
base::Error AppendFieldConfigMembersJSON(std::string& out, const FieldConfig& c, bool& first);
// Reads the config's keys from an object, ignoring others.
base::Error ReadFieldConfigMembers(const nlohmann::json& j, FieldConfig& c);

// ---- free-form JSON ----

// Writes an arbitrary JSON value in the host's JSON form: compact, object keys
// in ascending order, strings HTML-safe, floats as base::JSONFloat, integers
// as they are. NaN or an infinity fails with "json: unsupported value: ...".
base::Error AppendJSONValue(std::string& out, const nlohmann::json& v);

// An error that names a reading step, as "<op>: <msg>" (e.g. "bind l1:
// unexpected field: x").
base::Error NewReadError(std::string_view op, std::string_view msg);

}  // namespace data
