// Field types: the thirty element kinds a column can hold.
//
// `FieldType` numbers are fixed (they index tables and travel to the host):
// every odd member 1..29 is a plain kind and the next even member is its
// nullable twin. One X-macro, KV_FIELD_TYPES, lists the thirty members with
// their C++ element type; every per-type switch in the program (vectors,
// Arrow, JSON, row conversion, typed tests) is generated from it or from the
// `VisitFieldType` helper below, so that a missing case fails to compile.
//
// All functions here are pure and thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace data {

// The element of a JSON column: raw JSON text, stored byte for byte as given
// (it is not validated on the way in). A distinct type, so that a JSON value
// and a text value never pass for each other.
struct RawJSON {
  std::string bytes;

  RawJSON() = default;
  explicit RawJSON(std::string b) : bytes(std::move(b)) {}
  std::string_view view() const { return bytes; }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// The element of an enum column: an index into the field's enum texts
// (`EnumFieldConfig::Text`). A distinct type from uint16_t with the same
// layout, so that an enum column can be copied as a uint16 buffer.
struct EnumItemIndex {
  uint16_t value = 0;

  constexpr EnumItemIndex() = default;
  constexpr explicit EnumItemIndex(uint16_t v) : value(v) {}
  friend constexpr bool operator==(EnumItemIndex, EnumItemIndex) = default;
  friend constexpr auto operator<=>(EnumItemIndex, EnumItemIndex) = default;
};
static_assert(sizeof(EnumItemIndex) == sizeof(uint16_t));
static_assert(std::is_trivially_copyable_v<EnumItemIndex>);

// The fifteen element kinds: X(Kind, C++ element type, item type text).
#define KV_FIELD_ELEMENT_KINDS(X)             \
  X(Int8, int8_t, "int8")                     \
  X(Int16, int16_t, "int16")                  \
  X(Int32, int32_t, "int32")                  \
  X(Int64, int64_t, "int64")                  \
  X(Uint8, uint8_t, "uint8")                  \
  X(Uint16, uint16_t, "uint16")               \
  X(Uint32, uint32_t, "uint32")               \
  X(Uint64, uint64_t, "uint64")               \
  X(Float32, float, "float32")                \
  X(Float64, double, "float64")               \
  X(String, std::string, "string")            \
  X(Bool, bool, "bool")                       \
  X(Time, ::base::Time, "time.Time")          \
  X(JSON, ::data::RawJSON, "json.RawMessage") \
  X(Enum, ::data::EnumItemIndex, "enum")

// The thirty members in number order:
// X(member, C++ element type, nullable, number).
#define KV_FIELD_TYPES(X)                             \
  X(FieldTypeInt8, int8_t, false, 1)                  \
  X(FieldTypeNullableInt8, int8_t, true, 2)           \
  X(FieldTypeInt16, int16_t, false, 3)                \
  X(FieldTypeNullableInt16, int16_t, true, 4)         \
  X(FieldTypeInt32, int32_t, false, 5)                \
  X(FieldTypeNullableInt32, int32_t, true, 6)         \
  X(FieldTypeInt64, int64_t, false, 7)                \
  X(FieldTypeNullableInt64, int64_t, true, 8)         \
  X(FieldTypeUint8, uint8_t, false, 9)                \
  X(FieldTypeNullableUint8, uint8_t, true, 10)        \
  X(FieldTypeUint16, uint16_t, false, 11)             \
  X(FieldTypeNullableUint16, uint16_t, true, 12)      \
  X(FieldTypeUint32, uint32_t, false, 13)             \
  X(FieldTypeNullableUint32, uint32_t, true, 14)      \
  X(FieldTypeUint64, uint64_t, false, 15)             \
  X(FieldTypeNullableUint64, uint64_t, true, 16)      \
  X(FieldTypeFloat32, float, false, 17)               \
  X(FieldTypeNullableFloat32, float, true, 18)        \
  X(FieldTypeFloat64, double, false, 19)              \
  X(FieldTypeNullableFloat64, double, true, 20)       \
  X(FieldTypeString, std::string, false, 21)          \
  X(FieldTypeNullableString, std::string, true, 22)   \
  X(FieldTypeBool, bool, false, 23)                   \
  X(FieldTypeNullableBool, bool, true, 24)            \
  X(FieldTypeTime, ::base::Time, false, 25)           \
  X(FieldTypeNullableTime, ::base::Time, true, 26)    \
  X(FieldTypeJSON, ::data::RawJSON, false, 27)        \
  X(FieldTypeNullableJSON, ::data::RawJSON, true, 28) \
  X(FieldTypeEnum, ::data::EnumItemIndex, false, 29)  \
  X(FieldTypeNullableEnum, ::data::EnumItemIndex, true, 30)

// The element kind of a column. Values outside 0..30 can exist (a cast from
// an integer); the functions below treat them as documented.
enum FieldType : int32_t {
  FieldTypeUnknown = 0,
#define KV_X(member, type, nullable, number) member = number,
  KV_FIELD_TYPES(KV_X)
#undef KV_X
};

inline constexpr int kFieldTypeCount = 30;

// True for a member 1..30.
constexpr bool IsValidFieldType(FieldType t) { return t >= 1 && t <= kFieldTypeCount; }

// Faults with "unsupported vector ptype: <String(t)>".
[[noreturn]] void FaultUnsupportedPtype(FieldType t);

// True for the even members 2..30. Faults like NullableType outside 1..30.
constexpr bool Nullable(FieldType t) {
  if (!IsValidFieldType(t)) FaultUnsupportedPtype(t);
  return t % 2 == 0;
}
// True for the integer and float members 1..20.
constexpr bool Numeric(FieldType t) { return t >= FieldTypeInt8 && t <= FieldTypeNullableFloat64; }
// True for FieldTypeTime and FieldTypeNullableTime. (The type's `Time`
// predicate; named IsTime so it never hides base::Time in this namespace.)
constexpr bool IsTime(FieldType t) { return t == FieldTypeTime || t == FieldTypeNullableTime; }
// True for FieldTypeJSON and FieldTypeNullableJSON (the `JSON` predicate).
constexpr bool IsJSON(FieldType t) { return t == FieldTypeJSON || t == FieldTypeNullableJSON; }

// The nullable twin of a plain member (a nullable member is its own); and the
// plain twin of a nullable member. Outside 1..30: a Fault with the text
// "unsupported vector ptype: <String(t)>".
constexpr FieldType NullableType(FieldType t) {
  if (!IsValidFieldType(t)) FaultUnsupportedPtype(t);
  return t % 2 == 0 ? t : static_cast<FieldType>(t + 1);
}
constexpr FieldType NonNullableType(FieldType t) {
  if (!IsValidFieldType(t)) FaultUnsupportedPtype(t);
  return t % 2 == 0 ? static_cast<FieldType>(t - 1) : t;
}

// "int8", "*int8", ..., "*enum"; "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);

// The text form: "invalid/unsupported" for 0 or a negative number, else
// "[]" + ItemTypeString(t) (so "[]invalid/unsupported type" above 30).
std::string String(FieldType t);

// The type family text ("number", "string", "boolean", "time", "other",
// "enum"); empty for 0 and numbers outside 1..30.
std::string_view TypeFamily(FieldType t);

// The JSON form: the item type text as a JSON string (no escaping needed).
std::string FieldTypeToJSON(FieldType t);
// Reads a JSON string (the whole text, e.g. "\"int8\"") and maps it with
// FieldTypeFromItemTypeString. Errors: a text that is not a JSON string, or
// "unknown field type: <text>".
base::Result<FieldType> FieldTypeFromJSON(std::string_view json);
// The same for an already decoded string value.
base::Result<FieldType> FieldTypeFromJSONString(std::string_view text);

// Maps an item type text (and the aliases "int", "float", "double",
// "boolean", "time", "json") to its member; exact, case-sensitive. Unknown
// texts give {FieldTypeNullableString, false}.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);

// ---- compile-time traits ----

template <FieldType T>
struct FieldTypeTraits;  // defined for the thirty members only

#define KV_X(member, type, nullable, number)    \
  template <>                                   \
  struct FieldTypeTraits<member> {              \
    using Element = type;                       \
    static constexpr bool kNullable = nullable; \
    static constexpr FieldType kType = member;  \
  };
KV_FIELD_TYPES(KV_X)
#undef KV_X

// The members of an element type: ElementTraits<int64_t>::kPlain is
// FieldTypeInt64, ::kNullable FieldTypeNullableInt64. Only defined for the
// fifteen element types.
template <typename E>
struct ElementTraits;
#define KV_X(kind, type, text)                                      \
  template <>                                                       \
  struct ElementTraits<type> {                                      \
    static constexpr FieldType kPlain = FieldType##kind;            \
    static constexpr FieldType kNullable = FieldTypeNullable##kind; \
  };
KV_FIELD_ELEMENT_KINDS(KV_X)
#undef KV_X

template <typename E>
concept ElementType = requires {
  ElementTraits<E>::kPlain;
};

// A tag carrying one member as a compile-time constant.
template <FieldType T>
struct FieldTypeTag {
  static constexpr FieldType kType = T;
  using Traits = FieldTypeTraits<T>;
  using Element = typename Traits::Element;
  static constexpr bool kNullable = Traits::kNullable;
};

// Calls fn(FieldTypeTag<T>{}) for the member t and returns its result.
// Outside 1..30 it faults with "unsupported FieldType".
[[noreturn]] void FaultUnsupportedFieldType();
template <typename Fn>
decltype(auto) VisitFieldType(FieldType t, Fn&& fn) {
  switch (t) {
#define KV_X(member, type, nullable, number) \
  case member:                               \
    return fn(FieldTypeTag<member>{});
    KV_FIELD_TYPES(KV_X)
#undef KV_X
    default:
      break;
  }
  FaultUnsupportedFieldType();
}

}  // namespace data
