/*
 * Translates field type numbers to texts and back. One constant table, generated from the
 * element-kind macro, serves both directions: ItemTypeString indexes it by number and
 * FieldTypeFromItemTypeString searches it. The JSON functions wrap those two, so a new kind
 * reaches them through the macro alone.
 */
#include "data/field_type.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace data {
namespace {

// Each kind expands to its plain text and then its starred text, so Int8 fills slots 1 and 2 and
// Enum, the fifteenth, fills 29 and 30. The macro's order must therefore follow the member
// numbers.
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypes = {"",
#define KV_X(kind, type, text) text, "*" text,
                                                                          KV_FIELD_ELEMENT_KINDS(KV_X)
#undef KV_X
};

}  // namespace

void FaultUnsupportedFieldType() { throw base::Fault("unsupported FieldType"); }

void FaultUnsupportedPtype(FieldType t) { throw base::Fault(fmt::format("unsupported vector ptype: {}", String(t))); }

std::string_view ItemTypeString(FieldType t) {
  if (!IsValidFieldType(t)) return "invalid/unsupported type";
  return kItemTypes[static_cast<size_t>(t)];
}

std::string String(FieldType t) {
  if (t <= 0) return "invalid/unsupported";
  return fmt::format("[]{}", ItemTypeString(t));
}

std::string_view TypeFamily(FieldType t) {
  // Must come first, because NonNullableType below faults outside 1..30.
  if (!IsValidFieldType(t)) return "";
  if (t <= FieldTypeNullableFloat64) return "number";
  switch (NonNullableType(t)) {
    case FieldTypeString:
      return "string";
    case FieldTypeBool:
      return "boolean";
    case FieldTypeTime:
      return "time";
    case FieldTypeJSON:
      return "other";
    case FieldTypeEnum:
      return "enum";
    default:
      return "";
  }
}

std::string FieldTypeToJSON(FieldType t) {
  std::string out;
  out.reserve(24);
  out += '"';
  out += ItemTypeString(t);
  out += '"';
  return out;
}

base::Result<FieldType> FieldTypeFromJSONString(std::string_view text) {
  auto [t, ok] = FieldTypeFromItemTypeString(text);
  if (!ok) return base::Errorf("unknown field type: {}", text);
  return t;
}

base::Result<FieldType> FieldTypeFromJSON(std::string_view json) {
  // With exceptions off, malformed text comes back as a discarded value, which has to be tested
  // before its type is.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON for a field type");
  if (!j.is_string()) return base::Errorf("json: cannot unmarshal {} into Go value of type string", j.type_name());
  return FieldTypeFromJSONString(j.get_ref<const std::string&>());
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  // Starts at 1 so that slot 0, which belongs to no valid member, cannot match.
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    if (kItemTypes[static_cast<size_t>(i)] == s) return {static_cast<FieldType>(i), true};
  }
  // Aliases reach plain members only; "*int" is unknown.
  if (s == "int") return {FieldTypeInt64, true};
  if (s == "float" || s == "double") return {FieldTypeFloat64, true};
  if (s == "boolean") return {FieldTypeBool, true};
  if (s == "time") return {FieldTypeTime, true};
  if (s == "json") return {FieldTypeJSON, true};
  return {FieldTypeNullableString, false};
}

}  // namespace data
