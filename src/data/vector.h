// Vectors: the typed column storage of a field.
//
// `Vector` is the element-generic interface (values pass as `Value`); the
// thirty concrete vectors are `TypedVector<T>`, one template instantiated for
// every FieldType member. A vector is owned by its field and has no lock: it
// follows the ownership of its frame (one writer, or any number of readers).
//
// Storage is contiguous: one buffer of the element's storage type (bool is
// stored as one byte 0/1; enum as EnumItemIndex, two bytes), and for a
// nullable vector a validity byte buffer of the same length beside it (1
// present, 0 null; a null slot holds a default element). A fixed-width
// column (integers, floats, bool bytes, enum indices) can therefore be
// copied with one memcpy of Values() and Validity(). Cap() is the capacity
// of the values buffer.
//
// Time columns are stored as Arrow lays out a nanosecond Timestamp column
// while they can be: int64 nanoseconds since the epoch (Nanos(), 8 bytes a
// row, a null slot 0) with one display offset for the whole column, that of
// its first present time. A time outside the int64 nanosecond range (before
// 1677-09-21 or after 2262-04-11) or with another display offset switches
// the column, once and for good, to base::Time per row (16 bytes; Nanos()
// is then empty and WideTimes() holds them), so every time and its offset
// stays as it was stored. Clone keeps the form. Typed access returns
// base::Time by value; Values() is a view indexed the same way.
//
// Text and JSON columns are stored as Arrow lays out Utf8 and Binary
// columns: Len() + 1 int32 offsets (the first 0) into one byte buffer that
// holds every element back to back (Offsets(), Bytes()); a null holds an
// empty element. Their typed access hands out std::string_view: a view
// stays valid until the next change of that vector. Appending and replacing
// the last element are cheap; Set, Insert and Delete before the last element
// move every byte after it (O(Len())), so builders of large columns append.
// One column holds at most 2^31 - 1 bytes of texts (what the offsets
// address); adding past that faults with "text column full: ...".
//
// Misuse is a programming error and throws base::Fault: an element of the
// wrong kind (there is no numeric conversion), an index outside the elements,
// a negative Extend, Insert past the end.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/column_buffer.h"
#include "data/field_type.h"
#include "data/value.h"

namespace data {

class Vector;

// What PointerAt returns: a reference to one element's slot (the vector and
// the index), through which the slot is read and written with the same rules
// as At and Set. It stays valid while the vector lives and has more than
// `index()` elements.
class ElementRef {
 public:
  ElementRef(Vector* vec, size_t index) : vec_(vec), index_(index) {}
  Value Get() const;
  void Set(Value v) const;
  bool IsNull() const;
  Vector& vector() const { return *vec_; }
  size_t index() const { return index_; }

 private:
  Vector* vec_;
  size_t index_;
};

// The element-generic column interface.
class Vector {
 public:
  virtual ~Vector() = default;

  // Plain vector: v must be an element of the kind. Nullable vector: v must
  // be an optional of the kind, or the untyped null (stores null).
  virtual void Append(Value v) = 0;
  // The element (plain) or the optional (nullable) at i.
  virtual Value At(size_t i) const = 0;
  virtual size_t Cap() const = 0;
  // Length 0, room kept.
  virtual void Clear() = 0;
  // (element, true); for a null: (zero element of the kind, false).
  virtual std::pair<Value, bool> ConcreteAt(size_t i) const = 0;
  // An independent copy of the element (or a typed null).
  virtual Value CopyAt(size_t i) const = 0;
  virtual void Delete(size_t i) = 0;
  // Appends n zero elements (nulls for a nullable vector); n < 0 faults.
  virtual void Extend(int64_t n) = 0;
  // When n > 0 and the free room is below n, the storage is replaced by one
  // whose capacity is exactly Len() + n; otherwise nothing happens.
  virtual void Grow(int64_t n) = 0;
  // Accepts what Set accepts; i == Len() appends; i > Len() faults with
  // "Invalid index; vector length should be greater or equal to that index".
  virtual void Insert(size_t i, Value v) = 0;
  virtual size_t Len() const = 0;
  // Plain vector: always false (i is not checked). Nullable: true for a null.
  virtual bool NilAt(size_t i) const = 0;
  virtual ElementRef PointerAt(size_t i) = 0;
  virtual void Set(size_t i, Value v) = 0;
  // Plain vector: as Set. Nullable: v must be a plain element; stored present.
  virtual void SetConcrete(size_t i, Value v) = 0;
  virtual FieldType Type() const = 0;

  // A deep copy, and an empty vector of the same type.
  virtual std::unique_ptr<Vector> Clone() const = 0;
  virtual std::unique_ptr<Vector> NewEmpty() const = 0;

  // Raw access for encoders. For the fixed-width kinds (integers, floats,
  // bool as 0/1 bytes, enum as uint16) the Len() * element-size bytes of the
  // values; empty for text, JSON and time.
  virtual std::span<const std::byte> FixedWidthBytes() const = 0;
  // The validity bytes of a nullable vector (Len() bytes, 1 present, 0
  // null); empty for a plain vector.
  virtual std::span<const uint8_t> Validity() const = 0;
  // Number of nulls (0 for a plain vector).
  virtual size_t NullCount() const = 0;
};

// The most bytes of texts (or raw JSON) one text or JSON column holds.
inline constexpr size_t kMaxTextBytes = internal::TextBuffer::kMaxBytes;

// A new vector of member t holding n zero elements (nulls when nullable).
// Faults with "unsupported FieldType" outside 1..30.
std::unique_ptr<Vector> NewVector(FieldType t, size_t n = 0);

namespace internal {
[[noreturn]] void FaultIndex(size_t i, size_t len);
[[noreturn]] void FaultWrongKind(const Value& got, FieldType want);
[[noreturn]] void FaultNegativeExtend(int64_t n);
[[noreturn]] void FaultInsertIndex();
[[noreturn]] void FaultVectorType(FieldType have, FieldType want);

// True for the kinds stored as offsets plus bytes: text and JSON.
template <FieldType T>
constexpr bool kText = std::is_same_v<typename FieldTypeTraits<T>::Element, std::string> ||
                       std::is_same_v<typename FieldTypeTraits<T>::Element, RawJSON>;

// True for the time kinds, stored in a TimeBuffer.
template <FieldType T>
constexpr bool kTime = std::is_same_v<typename FieldTypeTraits<T>::Element, base::Time>;

template <FieldType T>
using StoredOf =
    std::conditional_t<std::is_same_v<typename FieldTypeTraits<T>::Element, bool>, uint8_t,
                       std::conditional_t<kText<T>, std::string_view, typename FieldTypeTraits<T>::Element>>;

// The elements of a text or JSON column by index (unchecked), as encoders
// read them in their loops: element i is a view of the column's bytes.
struct TextValues {
  std::span<const int32_t> offsets;  // size() + 1 entries
  const char* bytes;
  size_t size() const { return offsets.size() - 1; }
  std::string_view operator[](size_t i) const {
    return {bytes + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
};

// The times of a time column by index (unchecked), by value.
struct TimeValues {
  const TimeBuffer* buf;
  size_t size() const { return buf->size(); }
  base::Time operator[](size_t i) const { return (*buf)[i]; }
};

// The bytes of a text or JSON element.
inline std::string_view TextOf(const std::string& s) { return s; }
inline std::string_view TextOf(const RawJSON& j) { return j.bytes; }

template <FieldType T>
typename FieldTypeTraits<T>::Element ZeroElement() {
  if constexpr (std::is_same_v<typename FieldTypeTraits<T>::Element, base::Time>) {
    return kZeroTime;
  } else {
    return typename FieldTypeTraits<T>::Element{};
  }
}

template <FieldType T>
constexpr bool kFixedWidth = !kText<T> && !kTime<T>;
}  // namespace internal

// The concrete vector of member T. Besides the generic interface it offers
// typed access for hot paths: Append of the exact element type (or of its
// optional, or AppendNull, when nullable), Get/IsNull/Put, and spans over the
// values (fixed-width and time kinds) or the offsets and bytes (text and
// JSON kinds) and the validity bytes.
template <FieldType T>
class TypedVector final : public Vector {
 public:
  using Traits = FieldTypeTraits<T>;
  using Element = typename Traits::Element;
  using Optional = std::optional<Element>;
  // The storage type of one element: uint8_t for bool, std::string_view (a
  // view of the column's bytes) for text and JSON, else Element.
  using Stored = internal::StoredOf<T>;
  // What Get returns: a view for text and JSON, a base::Time for time, else
  // a reference to the slot.
  using Ref = std::conditional_t<internal::kText<T>, std::string_view,
                                 std::conditional_t<internal::kTime<T>, base::Time, const Stored&>>;
  static constexpr bool kNullable = Traits::kNullable;
  static constexpr bool kText = internal::kText<T>;
  static constexpr bool kTime = internal::kTime<T>;
  static constexpr FieldType kType = T;

  TypedVector() = default;
  // n zero elements (nulls when nullable).
  explicit TypedVector(size_t n) { Extend(static_cast<int64_t>(n)); }

  // ---- element-generic interface ----
  void Append(Value v) override;
  Value At(size_t i) const override;
  size_t Cap() const override { return values_.capacity(); }
  void Clear() override {
    values_.clear();
    valid_.clear();
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override;
  Value CopyAt(size_t i) const override { return At(i); }
  void Delete(size_t i) override;
  void Extend(int64_t n) override;
  void Grow(int64_t n) override;
  void Insert(size_t i, Value v) override;
  size_t Len() const override { return values_.size(); }
  bool NilAt(size_t i) const override {
    if constexpr (kNullable) {
      Check(i);
      return valid_[i] == 0;
    } else {
      (void)i;
      return false;
    }
  }
  ElementRef PointerAt(size_t i) override {
    Check(i);
    return ElementRef(this, i);
  }
  void Set(size_t i, Value v) override;
  void SetConcrete(size_t i, Value v) override;
  FieldType Type() const override { return T; }
  std::unique_ptr<Vector> Clone() const override { return std::make_unique<TypedVector>(*this); }
  std::unique_ptr<Vector> NewEmpty() const override { return std::make_unique<TypedVector>(); }
  std::span<const std::byte> FixedWidthBytes() const override {
    if constexpr (internal::kFixedWidth<T>) {
      return std::as_bytes(std::span<const Stored>(values_.data(), values_.size()));
    } else {
      return {};
    }
  }
  std::span<const uint8_t> Validity() const override { return {valid_.data(), valid_.size()}; }
  size_t NullCount() const override {
    size_t n = 0;
    for (uint8_t b : valid_) n += (b == 0);
    return n;
  }

  // ---- typed access ----
  using Vector::Append;

  // Appends a present element of exactly the element type.
  template <typename U>
  requires std::same_as<std::remove_cvref_t<U>, Element>
  void Append(U&& v) {
    if constexpr (kText) {
      values_.push_back(internal::TextOf(v));
    } else {
      values_.push_back(std::forward<U>(v));
    }
    if constexpr (kNullable) valid_.push_back(1);
  }
  // Appends the bytes of a present text or JSON element (copied; they may be
  // a view of this vector). No allocation beyond the column's own growth.
  // (Bodies of constrained members compile for every T: some compilers
  // instantiate them with the class.)
  void Append(std::string_view v) requires kText {
    if constexpr (kText) values_.push_back(v);
    if constexpr (kNullable) valid_.push_back(1);
  }
  // Appends an optional (nullable vectors only).
  template <typename U>
  requires(kNullable&& std::same_as<std::remove_cvref_t<U>, Optional>) void Append(U&& v) {
    if (v.has_value()) {
      Append(*std::forward<U>(v));
    } else {
      AppendNull();
    }
  }
  void AppendNull() requires kNullable {
    values_.emplace_back();
    valid_.push_back(0);
  }

  // The stored element at i (a default element for a null); checked. For
  // text and JSON a view valid until the next change of this vector.
  Ref Get(size_t i) const {
    Check(i);
    return values_[i];
  }
  // True for a null (always false for a plain vector); checked.
  bool IsNull(size_t i) const {
    Check(i);
    if constexpr (kNullable) return valid_[i] == 0;
    return false;
  }
  Optional GetOptional(size_t i) const {
    Check(i);
    if constexpr (kNullable) {
      if (valid_[i] == 0) return std::nullopt;
    }
    return Optional(ElementOf(values_[i]));
  }
  // Stores a present element at i; checked. For text and JSON O(Len()) unless
  // i is the last element (see the file comment).
  template <typename U>
  requires std::same_as<std::remove_cvref_t<U>, Element>
  void Put(size_t i, U&& v) {
    Check(i);
    if constexpr (kText) {
      StoreAt(i, internal::TextOf(v));
    } else {
      StoreAt(i, std::forward<U>(v));
    }
    if constexpr (kNullable) valid_[i] = 1;
  }
  void Put(size_t i, std::string_view v) requires kText {
    Check(i);
    if constexpr (kText) StoreAt(i, v);
    if constexpr (kNullable) valid_[i] = 1;
  }
  void PutNull(size_t i) requires kNullable {
    Check(i);
    StoreAt(i, Stored{}, false);
    valid_[i] = 0;
  }

  // The values (Len() entries; null slots hold a default element). For text
  // and JSON a TextValues over Offsets() and Bytes(), for time a TimeValues
  // handing out base::Time, indexed the same way; valid until the next
  // change of this vector.
  auto Values() const {
    if constexpr (kText) {
      return internal::TextValues{values_.offsets(), values_.bytes().data()};
    } else if constexpr (kTime) {
      return internal::TimeValues{&values_};
    } else {
      return std::span<const Stored>(values_.data(), values_.size());
    }
  }
  std::span<Stored> MutableValues() requires(!kText && !kTime) {
    if constexpr (!kText && !kTime) return {values_.data(), values_.size()};
    return {};
  }

  // Time: while the column is in its compact form, its Len() times as int64
  // nanoseconds since the epoch (a null slot 0), Arrow's Timestamp(ns) data
  // buffer as it is; empty once the column has switched to base::Time per
  // row (then WideTimes() holds them). Valid until the next change.
  std::span<const int64_t> Nanos() const requires kTime {
    if constexpr (kTime) return values_.nanos();
    return {};
  }
  // Time: true once the column holds base::Time per row.
  bool Wide() const requires kTime {
    if constexpr (kTime) return values_.wide();
    return false;
  }
  // Time, wide form: the Len() times as stored (a null slot the epoch at
  // offset 0); empty in the compact form.
  std::span<const base::Time> WideTimes() const requires kTime {
    if constexpr (kTime) return values_.times();
    return {};
  }

  // Text and JSON: Len() + 1 ascending offsets into Bytes(), the first 0;
  // element i is Bytes()[Offsets()[i], Offsets()[i + 1]) and a null is empty.
  // Arrow's Utf8 / Binary offsets buffer as it is. Valid until the next
  // change of this vector.
  std::span<const int32_t> Offsets() const requires kText {
    if constexpr (kText) return values_.offsets();
    return {};
  }
  // Text and JSON: every element's bytes back to back (Offsets().back()
  // bytes); Arrow's data buffer as it is. Valid until the next change.
  std::span<const char> Bytes() const requires kText {
    if constexpr (kText) return values_.bytes();
    return {};
  }
  // Same as Grow(n) for a non-negative n.
  void Reserve(size_t n) { Grow(static_cast<int64_t>(n)); }

 private:
  void Check(size_t i) const {
    if (i >= values_.size()) internal::FaultIndex(i, values_.size());
  }
  // Decodes a Value as Set accepts it: {element or nothing, present}. For
  // text and JSON the element is a view of the string inside v, which must
  // outlive its use.
  std::pair<Stored, bool> Accept(Value&& v) const;
  Stored AcceptConcrete(Value&& v) const;
  template <typename E>
  static Stored StoredFrom(E&& e) {
    if constexpr (kText) {
      return internal::TextOf(e);
    } else {
      return Stored(std::forward<E>(e));
    }
  }
  static Element ElementOf(const Stored& s) {
    if constexpr (std::is_same_v<Element, std::string>) {
      return std::string(s);
    } else if constexpr (std::is_same_v<Element, RawJSON>) {
      return RawJSON(std::string(s));
    } else {
      return static_cast<Element>(s);
    }
  }
  // Stores s at i; `present` false stores the slot of a null (for time a
  // blank, which never decides the column's form).
  void StoreAt(size_t i, Stored s, bool present = true) {
    if constexpr (kText) {
      values_.set(i, s);
    } else if constexpr (kTime) {
      if (present) {
        values_.set(i, s);
      } else {
        values_.set_blank(i);
      }
    } else {
      (void)present;
      values_[i] = s;
    }
  }
  void PushStored(Stored&& s, bool present) {
    if constexpr (kTime) {
      if (!present) {
        values_.push_blank();
        return;
      }
    }
    values_.push_back(std::move(s));
  }

  // Fixed-width elements (numbers, bool bytes, enum indices) live in a
  // PodBuffer; texts and JSON in a TextBuffer (offsets plus bytes); times in
  // a TimeBuffer (nanoseconds, or base::Time when they need it).
  using Storage = std::conditional_t<kText, internal::TextBuffer,
                                     std::conditional_t<kTime, internal::TimeBuffer, internal::PodBuffer<Stored>>>;
  static_assert(kText || std::is_trivially_copyable_v<Stored>);

  Storage values_;
  internal::PodBuffer<uint8_t> valid_;  // nullable vectors only; same length as values_
};

// ---- template members ----

template <FieldType T>
std::pair<typename TypedVector<T>::Stored, bool> TypedVector<T>::Accept(Value&& v) const {
  if constexpr (kNullable) {
    if (auto* o = std::get_if<static_cast<size_t>(T)>(&v)) {
      if (o->has_value()) return {StoredFrom(std::move(**o)), true};
      return {Stored{}, false};
    }
    if (std::holds_alternative<std::nullptr_t>(v)) return {Stored{}, false};
    internal::FaultWrongKind(v, T);
  } else {
    if (auto* e = std::get_if<static_cast<size_t>(T)>(&v)) return {StoredFrom(std::move(*e)), true};
    internal::FaultWrongKind(v, T);
  }
}

template <FieldType T>
typename TypedVector<T>::Stored TypedVector<T>::AcceptConcrete(Value&& v) const {
  constexpr size_t kPlainIndex = static_cast<size_t>(kNullable ? T - 1 : T);
  if (auto* e = std::get_if<kPlainIndex>(&v)) return StoredFrom(std::move(*e));
  internal::FaultWrongKind(v, static_cast<FieldType>(kPlainIndex));
}

template <FieldType T>
void TypedVector<T>::Append(Value v) {
  auto [stored, present] = Accept(std::move(v));
  PushStored(std::move(stored), present);  // a view of v's text, which is still alive
  if constexpr (kNullable) valid_.push_back(present ? 1 : 0);
}

template <FieldType T>
Value TypedVector<T>::At(size_t i) const {
  Check(i);
  if constexpr (kNullable) {
    if (valid_[i] == 0) return Value(std::in_place_index<static_cast<size_t>(T)>, std::nullopt);
    return Value(std::in_place_index<static_cast<size_t>(T)>, ElementOf(values_[i]));
  } else {
    return Value(std::in_place_index<static_cast<size_t>(T)>, ElementOf(values_[i]));
  }
}

template <FieldType T>
std::pair<Value, bool> TypedVector<T>::ConcreteAt(size_t i) const {
  Check(i);
  constexpr size_t kPlainIndex = static_cast<size_t>(kNullable ? T - 1 : T);
  if constexpr (kNullable) {
    if (valid_[i] == 0) return {Value(std::in_place_index<kPlainIndex>, internal::ZeroElement<T>()), false};
  }
  return {Value(std::in_place_index<kPlainIndex>, ElementOf(values_[i])), true};
}

template <FieldType T>
void TypedVector<T>::Delete(size_t i) {
  Check(i);
  if constexpr (kText || kTime) {
    values_.erase(i);
  } else {
    values_.erase(values_.begin() + static_cast<ptrdiff_t>(i));
  }
  if constexpr (kNullable) valid_.erase(valid_.begin() + static_cast<ptrdiff_t>(i));
}

template <FieldType T>
void TypedVector<T>::Extend(int64_t n) {
  if (n < 0) internal::FaultNegativeExtend(n);
  if (n == 0) return;
  size_t len = values_.size() + static_cast<size_t>(n);
  if constexpr (kNullable || kText) {
    values_.resize(len);  // empty texts, default elements
    if constexpr (kNullable) valid_.resize(len, 0);
  } else {
    values_.resize(len, Stored(internal::ZeroElement<T>()));
  }
}

template <FieldType T>
void TypedVector<T>::Grow(int64_t n) {
  if (n <= 0) return;
  size_t len = values_.size();
  if (values_.capacity() - len >= static_cast<size_t>(n)) return;
  // reserve() allocates exactly the requested room, which is the capacity
  // rule callers rely on (length + n, not a doubling).
  values_.reserve(len + static_cast<size_t>(n));
  if constexpr (kNullable) valid_.reserve(len + static_cast<size_t>(n));
}

template <FieldType T>
void TypedVector<T>::Insert(size_t i, Value v) {
  size_t len = values_.size();
  if (i > len) internal::FaultInsertIndex();
  auto [stored, present] = Accept(std::move(v));
  if constexpr (kText) {
    values_.insert(i, stored);
  } else if constexpr (kTime) {
    if (present) {
      values_.insert(i, stored);
    } else {
      values_.insert_blank(i);
    }
  } else {
    values_.insert(values_.begin() + static_cast<ptrdiff_t>(i), std::move(stored));
  }
  if constexpr (kNullable) valid_.insert(valid_.begin() + static_cast<ptrdiff_t>(i), present ? 1 : 0);
}

template <FieldType T>
void TypedVector<T>::Set(size_t i, Value v) {
  Check(i);
  auto [stored, present] = Accept(std::move(v));
  StoreAt(i, std::move(stored), present);
  if constexpr (kNullable) valid_[i] = present ? 1 : 0;
}

template <FieldType T>
void TypedVector<T>::SetConcrete(size_t i, Value v) {
  Check(i);
  StoreAt(i, AcceptConcrete(std::move(v)));
  if constexpr (kNullable) valid_[i] = 1;
}

// The thirty instantiations live in vector.cc.
#define KV_X(member, type, nullable, number) extern template class TypedVector<member>;
KV_FIELD_TYPES(KV_X)
#undef KV_X

// Named aliases, e.g. NullableInt64Vector = TypedVector<FieldTypeNullableInt64>.
#define KV_X(kind, type, text)                       \
  using kind##Vector = TypedVector<FieldType##kind>; \
  using Nullable##kind##Vector = TypedVector<FieldTypeNullable##kind>;
KV_FIELD_ELEMENT_KINDS(KV_X)
#undef KV_X

// The typed vector behind a generic one; faults (wrong kind) when `v` is not
// a TypedVector<T>.
template <FieldType T>
TypedVector<T>& AsTyped(Vector& v) {
  if (v.Type() != T) internal::FaultVectorType(v.Type(), T);
  return static_cast<TypedVector<T>&>(v);
}
template <FieldType T>
const TypedVector<T>& AsTyped(const Vector& v) {
  if (v.Type() != T) internal::FaultVectorType(v.Type(), T);
  return static_cast<const TypedVector<T>&>(v);
}

}  // namespace data
