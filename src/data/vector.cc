/*
 * Out-of-line part of the typed vectors: the throwing paths behind their checks, ElementRef's
 * forwarding, the factory for a runtime FieldType, and the instantiations that vector.h declares
 * extern.
 */
#include "data/vector.h"

#include <fmt/format.h>

namespace data {

namespace internal {

void FaultIndex(size_t i, size_t len) {
  throw base::Fault(fmt::format("runtime error: index out of range [{}] with length {}", i, len));
}

// Doubled braces are fmt's escape, so the text reads "interface {} is ..." and only the two single
// pairs take arguments.
void FaultWrongKind(const Value& got, FieldType want) {
  throw base::Fault(
      fmt::format("interface conversion: interface {{}} is {}, not {}", ValueTypeName(got), ItemTypeString(want)));
}

void FaultNegativeExtend(int64_t n) {
  throw base::Fault(fmt::format("runtime error: makeslice: len out of range (extend by {})", n));
}

void FaultInsertIndex() { throw base::Fault("Invalid index; vector length should be greater or equal to that index"); }

void FaultVectorType(FieldType have, FieldType want) {
  throw base::Fault(fmt::format("interface conversion: vector is {}, not {}", String(have), String(want)));
}

}  // namespace internal

// Going through the index on every access keeps a reference usable after the vector reallocates
// its storage.
Value ElementRef::Get() const { return vec_->At(index_); }
void ElementRef::Set(Value v) const { vec_->Set(index_, std::move(v)); }
bool ElementRef::IsNull() const { return vec_->NilAt(index_); }

std::unique_ptr<Vector> NewVector(FieldType t, size_t n) {
  // The visitor's tag type carries the member as kType, turning the runtime t into a template
  // argument.
  return VisitFieldType(
      t, [n](auto tag) -> std::unique_ptr<Vector> { return std::make_unique<TypedVector<decltype(tag)::kType>>(n); });
}

#define KV_X(member, type, nullable, number) template class TypedVector<member>;
KV_FIELD_TYPES(KV_X)
#undef KV_X

}  // namespace data
