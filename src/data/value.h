// Value: one dynamically typed element, as the element-generic column
// operations take and return it.
//
// A Value holds exactly one of: an untyped null (std::nullptr_t), a plain
// element of one of the fifteen kinds, or an optional of one of them (a typed
// null or a present element of a nullable kind). The alternatives are ordered
// by FieldType number, so `v.index()` is the FieldType of the value
// (FieldTypeUnknown for the untyped null).
//
// Hot paths (row conversion, encoders) use the typed column access of
// vector.h instead; Value is for generic code. Values are plain data: safe to
// copy and to share read-only between threads.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "data/field_type.h"

namespace data {

// The element type stored in a Value for member T: E for a plain member,
// std::optional<E> for a nullable one.
template <FieldType T>
using ValueAlternative =
    std::conditional_t<FieldTypeTraits<T>::kNullable, std::optional<typename FieldTypeTraits<T>::Element>,
                       typename FieldTypeTraits<T>::Element>;

#define KV_X(member, type, nullable, number) , ValueAlternative<member>
using Value = std::variant<std::nullptr_t KV_FIELD_TYPES(KV_X)>;
#undef KV_X

static_assert(std::variant_size_v<Value> == kFieldTypeCount + 1);
static_assert(std::is_same_v<std::variant_alternative_t<FieldTypeNullableTime, Value>, std::optional<base::Time>>);

// The member of a single value: the plain member for a plain element, the
// nullable member for an optional (present or null), FieldTypeUnknown for the
// untyped null.
inline FieldType FieldTypeFor(const Value& v) { return static_cast<FieldType>(v.index()); }

// The member of a C++ type at compile time: FieldTypeOf<int64_t> is
// FieldTypeInt64, FieldTypeOf<std::optional<int64_t>> FieldTypeNullableInt64,
// anything else FieldTypeUnknown.
template <typename T>
struct FieldTypeOfImpl {
  static constexpr FieldType value = FieldTypeUnknown;
};
template <ElementType E>
struct FieldTypeOfImpl<E> {
  static constexpr FieldType value = ElementTraits<E>::kPlain;
};
template <ElementType E>
struct FieldTypeOfImpl<std::optional<E>> {
  static constexpr FieldType value = ElementTraits<E>::kNullable;
};
template <typename T>
inline constexpr FieldType FieldTypeOf = FieldTypeOfImpl<std::remove_cvref_t<T>>::value;

// True for the untyped null and for a typed null (an empty optional).
bool IsNull(const Value& v);

// The name of a value's type as the texts of this program print it (a %T
// form): "int64", "*int64" (an optional), "string", "time.Time",
// "json.RawMessage", "data.EnumItemIndex", "<nil>" for the untyped null.
std::string ValueTypeName(const Value& v);

// The default text form of a value (a %v form): integers in decimal, floats
// in the shortest 'g' form (for float32 at 32-bit precision), bool as
// true/false, text as is, JSON as its raw text, an enum index as its number,
// times as "2006-01-02 15:04:05.999999999 -0700 MST" (zone name UTC for
// offset 0, else the offset again). A null (typed or not) gives "<nil>".
std::string FormatValue(const Value& v);

// The default text form of an instant: "2006-01-02 15:04:05.999999999 -0700
// UTC" (fraction without trailing zeros; the zone name is UTC for offset 0,
// else the offset again).
std::string FormatTimeDefault(const base::Time& t);

// The zero element of member t (0, empty text, false, the zero instant
// 0001-01-01T00:00:00Z, empty JSON text, index 0), as a plain Value of t's
// plain twin. Faults with "unsupported FieldType" outside 1..30.
Value ZeroValue(FieldType t);

// The zero instant of time columns (0001-01-01T00:00:00Z).
inline constexpr base::Time kZeroTime{-62135596800, 0, 0};

}  // namespace data
