// Field: one named, typed column of a frame.
//
// A field owns its vector (or has none: a default-constructed field, whose
// Len is 0 and Type FieldTypeUnknown) and its optional labels and config.
// Copying a field copies its elements. Not locked: a field follows the
// ownership of its frame.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "data/field_config.h"
#include "data/field_type.h"
#include "data/labels.h"
#include "data/value.h"
#include "data/vector.h"

namespace data {

class Field {
 public:
  Field() = default;
  Field(std::string name, std::optional<data::Labels> labels, std::unique_ptr<Vector> vec)
      : Name(std::move(name)), Labels(std::move(labels)), vec_(std::move(vec)) {}
  Field(const Field& o);
  Field& operator=(const Field& o);
  Field(Field&&) noexcept = default;
  Field& operator=(Field&&) noexcept = default;

  std::string Name;
  // Absent and empty differ in JSON: absent is left out, empty written {}.
  std::optional<data::Labels> Labels;
  std::optional<FieldConfig> Config;

  // ---- element-generic operations (forwarded to the vector) ----
  void Set(size_t i, Value v) { vec().Set(i, std::move(v)); }
  void SetConcrete(size_t i, Value v) { vec().SetConcrete(i, std::move(v)); }
  void Append(Value v) { vec().Append(std::move(v)); }
  // Appends every element of `other` (by CopyAt); nothing when other is null
  // or empty.
  void AppendAll(const Field* other);
  void Extend(int64_t n) { vec().Extend(n); }
  void Grow(int64_t n) { vec().Grow(n); }
  size_t Capacity() const { return vec_ ? vec_->Cap() : 0; }
  Value At(size_t i) const { return cvec().At(i); }
  bool NilAt(size_t i) const { return cvec().NilAt(i); }
  // 0 when the field has no vector.
  size_t Len() const { return vec_ ? vec_->Len() : 0; }
  // FieldTypeUnknown when the field has no vector.
  FieldType Type() const { return vec_ ? vec_->Type() : FieldTypeUnknown; }
  ElementRef PointerAt(size_t i) { return vec().PointerAt(i); }
  void Insert(size_t i, Value v) { vec().Insert(i, std::move(v)); }
  void Delete(size_t i) { vec().Delete(i); }
  Value CopyAt(size_t i) const { return cvec().CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const { return cvec().ConcreteAt(i); }
  // True when the type is nullable (false without a vector).
  bool Nullable() const;
  Field& SetConfig(FieldConfig c) {
    Config = std::move(c);
    return *this;
  }

  // The element at i as a 64-bit float: numbers converted, text parsed (its
  // parse error returned), bool 1/0, time in milliseconds since the epoch
  // (truncated toward zero); NaN for a null of a nullable number, text or
  // time; 0 for a null bool. JSON and enum kinds fail with
  // "unsupported field type data.FieldType". Index faults as At.
  base::Result<double> FloatAt(size_t i) const;
  // As FloatAt, but a null (of any nullable kind, bool included) gives an
  // absent value and no error.
  base::Result<std::optional<double>> NullableFloatAt(size_t i) const;

  // ---- typed access ----
  bool HasVector() const { return vec_ != nullptr; }
  Vector* vector() { return vec_.get(); }
  const Vector* vector() const { return vec_.get(); }
  // Replaces the vector.
  void SetVector(std::unique_ptr<Vector> v) { vec_ = std::move(v); }
  // The typed vector; faults when the field's type is not T (or it has no
  // vector).
  template <FieldType T>
  TypedVector<T>& Typed() {
    return AsTyped<T>(vec());
  }
  template <FieldType T>
  const TypedVector<T>& Typed() const {
    return AsTyped<T>(cvec());
  }
  // The typed vector, or nullptr when the type is not T.
  template <FieldType T>
  TypedVector<T>* TypedOrNull() {
    return vec_ && vec_->Type() == T ? static_cast<TypedVector<T>*>(vec_.get()) : nullptr;
  }
  template <FieldType T>
  const TypedVector<T>* TypedOrNull() const {
    return vec_ && vec_->Type() == T ? static_cast<const TypedVector<T>*>(vec_.get()) : nullptr;
  }

 private:
  Vector& vec();
  const Vector& cvec() const;

  std::unique_ptr<Vector> vec_;
};

// ---- construction ----

namespace internal {
template <typename V>
struct ListTraits {
  static constexpr FieldType kType = FieldTypeUnknown;
};
template <typename E>
requires ElementType<E>
struct ListTraits<std::vector<E>> {
  static constexpr FieldType kType = ElementTraits<E>::kPlain;
};
template <typename E>
requires ElementType<E>
struct ListTraits<std::vector<std::optional<E>>> {
  static constexpr FieldType kType = ElementTraits<E>::kNullable;
};
[[noreturn]] void FaultUnsupportedList(const std::string& name, const std::type_info& type);
}  // namespace internal

// True when V is a list of one of the thirty kinds (std::vector<E> or
// std::vector<std::optional<E>> for the fifteen element types), i.e. what
// NewField accepts.
template <typename V>
constexpr bool ValidFieldType() {
  return internal::ListTraits<std::remove_cvref_t<V>>::kType != FieldTypeUnknown;
}
template <typename V>
constexpr bool ValidFieldType(const V&) {
  return ValidFieldType<V>();
}

// A field named `name` with `labels` (may be absent) holding a copy of
// `values`; its type follows from the list's element kind. Any other argument
// type faults with "field '<name>' specified with unsupported type <type>".
template <typename V>
std::unique_ptr<Field> NewField(std::string name, std::optional<Labels> labels, V&& values) {
  using L = std::remove_cvref_t<V>;
  constexpr FieldType kType = internal::ListTraits<L>::kType;
  if constexpr (kType == FieldTypeUnknown) {
    internal::FaultUnsupportedList(name, typeid(L));
  } else {
    auto vec = std::make_unique<TypedVector<kType>>();
    vec->Reserve(values.size());
    for (auto&& v : values) {
      if constexpr (std::is_same_v<L, std::vector<bool>>) {
        vec->Append(static_cast<bool>(v));  // std::vector<bool> yields proxies
      } else if constexpr (std::is_rvalue_reference_v<V&&>) {
        vec->Append(std::move(v));
      } else {
        vec->Append(v);
      }
    }
    return std::make_unique<Field>(std::move(name), std::move(labels), std::move(vec));
  }
}

// A field with an empty name, no labels and no config holding n zero
// elements (nulls when nullable). Faults with "unsupported FieldType" outside
// 1..30.
std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, size_t n);

// An output field type with the function that converts one dynamically
// typed input into an element of that type (or fails).
struct FieldConverter {
  FieldType OutputFieldType = FieldTypeUnknown;
  std::function<base::Result<Value>(const std::any&)> Converter;
};

}  // namespace data
