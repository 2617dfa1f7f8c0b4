/*
 * Implements a column's copying, bulk append and numeric reading on top of the typed vector it
 * owns. Access to the vector goes through vec() or cvec(), which throw when there is none, while
 * Nullable and the copy operations accept its absence. FloatAt picks the conversion from the
 * run-time type, and NullableFloatAt filters out nulls before relying on it.
 */
#include "data/field.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/strconv.h"
#include "data/json_internal.h"

namespace data {

namespace internal {

void FaultUnsupportedList(const std::string& name, const std::type_info& type) {
  int status = 0;
  // The demangler allocates the returned buffer with malloc, so the name is copied into a
  // std::string before free. On failure the mangled name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string type_name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  throw base::Fault(fmt::format("field '{}' specified with unsupported type {}", name, type_name));
}

}  // namespace internal

namespace {

[[noreturn]] void FaultNoVector() {
  throw base::Fault("runtime error: invalid memory address or nil pointer dereference");
}

base::Error UnsupportedFieldType() { return base::New("unsupported field type data.FieldType"); }

// Milliseconds since the epoch of an instant, truncated toward zero (an
// instant 0.5 ms before the epoch gives 0, not -1). Computed from seconds and
// nanoseconds so that no instant overflows.
int64_t TruncatedMillis(const base::Time& t) {
  // Whole negative seconds need no rounding. For sec = -2, nsec = 300000000 (-1.7 s) the last line
  // gives -(1 * 1000 + 700) = -1700.
  if (t.sec >= 0 || t.nsec == 0) return t.sec * 1000 + (t.sec >= 0 ? t.nsec / 1000000 : 0);
  // A negative instant with a fraction: -(|instant| / 1ms), where |instant| =
  // (-sec - 1) s + (1e9 - nsec) ns.
  return -((-t.sec - 1) * 1000 + (1000000000 - t.nsec) / 1000000);
}

}  // namespace

Field::Field(const Field& o)
    : Name(o.Name), Labels(o.Labels), Config(o.Config), vec_(o.vec_ ? o.vec_->Clone() : nullptr) {}

Field& Field::operator=(const Field& o) {
  if (this != &o) {
    Name = o.Name;
    Labels = o.Labels;
    Config = o.Config;
    vec_ = o.vec_ ? o.vec_->Clone() : nullptr;
  }
  return *this;
}

Vector& Field::vec() {
  if (!vec_) FaultNoVector();
  return *vec_;
}

const Vector& Field::cvec() const {
  if (!vec_) FaultNoVector();
  return *vec_;
}

void Field::AppendAll(const Field* other) {
  // Returning before vec() lets an empty source be appended even to a field without a vector.
  if (other == nullptr || other->Len() == 0) return;
  Vector& v = vec();
  // The length is fixed before the loop, so appending a field to itself doubles it and ends.
  size_t n = other->Len();
  for (size_t i = 0; i < n; ++i) v.Append(other->CopyAt(i));
}

bool Field::Nullable() const { return vec_ != nullptr && data::Nullable(vec_->Type()); }

base::Result<double> Field::FloatAt(size_t i) const {
  const Vector& v = cvec();
  return VisitFieldType(v.Type(), [&](auto tag) -> base::Result<double> {
    using Tag = decltype(tag);
    using E = typename Tag::Element;
    const auto& tv = static_cast<const TypedVector<Tag::kType>&>(v);
    // Tested before nullness, so a null JSON or enum element is an error too.
    if constexpr (std::is_same_v<E, RawJSON> || std::is_same_v<E, EnumItemIndex>) {
      return UnsupportedFieldType();
    } else {
      if (tv.IsNull(i)) {
        if constexpr (std::is_same_v<E, bool>) return 0.0;
        return std::numeric_limits<double>::quiet_NaN();
      }
      const auto& x = tv.Get(i);
      if constexpr (std::is_same_v<E, std::string>) {
        return base::ParseFloat(x);
      } else if constexpr (std::is_same_v<E, bool>) {
        return x ? 1.0 : 0.0;
      } else if constexpr (std::is_same_v<E, base::Time>) {
        return static_cast<double>(TruncatedMillis(x));
      } else {
        return static_cast<double>(x);
      }
    }
  });
}

base::Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  const Vector& v = cvec();
  FieldType t = v.Type();
  // Kinds are refused before the null test; otherwise a null JSON element would come back as
  // absent instead of failing.
  if (IsJSON(t) || NonNullableType(t) == FieldTypeEnum) return UnsupportedFieldType();
  if (data::Nullable(t) && v.NilAt(i)) return std::optional<double>();
  auto f = FloatAt(i);
  if (!f.ok()) return f.error();
  return std::optional<double>(*f);
}

std::unique_ptr<Field> NewFieldFromFieldType(FieldType t, size_t n) {
  return std::make_unique<Field>("", std::nullopt, NewVector(t, n));
}

}  // namespace data
