// Sample frames shared by the encoder tests: one field per field type with
// boundary values, nulls in nullable fields, and helpers to build fields.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "data/frame.h"
#include "data/vector.h"

namespace samples {

using data::FieldType;

// The sample element of kind E for row r (the rows cycle through three
// values chosen at the edges of each kind).
template <typename E>
E Element(size_t r) {
  using L = std::numeric_limits<E>;
  const size_t k = r % 3;
  if constexpr (std::is_same_v<E, bool>) {
    return k != 1;
  } else if constexpr (std::is_same_v<E, float>) {
    const float v[] = {1.5f, -0.25f, 3.4028235e38f};
    return v[k];
  } else if constexpr (std::is_same_v<E, double>) {
    const double v[] = {1.5, -2.5e-300, 1.7976931348623157e308};
    return v[k];
  } else if constexpr (std::is_same_v<E, std::string>) {
    const char* v[] = {"", "h\xc3\xa9llo \"q\" <&>", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"};
    return v[k];
  } else if constexpr (std::is_same_v<E, base::Time>) {
    // 1970-01-01T00:00:00.000000001+02:00, the epoch, and a time with
    // sub-millisecond digits.
    const base::Time v[] = {base::Time{-7200, 1, 7200}, base::Time{0, 0, 0}, base::Time{1700000000, 123456789, 0}};
    return v[k];
  } else if constexpr (std::is_same_v<E, data::RawJSON>) {
    const char* v[] = {R"({"a":1,"b":[true,null]})", "[1,2.5]", R"("x")"};
    return data::RawJSON(v[k]);
  } else if constexpr (std::is_same_v<E, data::EnumItemIndex>) {
    const uint16_t v[] = {0, 1, 65535};
    return data::EnumItemIndex(v[k]);
  } else {
    const E v[] = {L::min(), static_cast<E>(k + 1), L::max()};
    return v[k];
  }
}

// True for the rows that hold a null in a nullable sample field.
inline bool IsNullRow(size_t r) { return r % 3 == 1; }

// A field of type t named `name` with `rows` sample elements.
inline std::unique_ptr<data::Field> SampleField(FieldType t, std::string name, size_t rows) {
  auto f = std::make_unique<data::Field>(std::move(name), std::nullopt, data::NewVector(t));
  data::VisitFieldType(t, [&](auto tag) {
    constexpr FieldType T = decltype(tag)::kType;
    auto& vec = f->Typed<T>();
    for (size_t r = 0; r < rows; ++r) {
      if constexpr (decltype(tag)::kNullable) {
        if (IsNullRow(r)) {
          vec.AppendNull();
          continue;
        }
      }
      vec.Append(Element<typename decltype(tag)::Element>(r));
    }
  });
  return f;
}

// A frame with one field per type (1..30), named after the item type text.
inline std::unique_ptr<data::Frame> AllTypesFrame(size_t rows) {
  auto frame = std::make_unique<data::Frame>("all types");
  frame->RefID = "A";
  for (int t = 1; t <= data::kFieldTypeCount; ++t) {
    const auto ft = static_cast<FieldType>(t);
    frame->Fields.push_back(SampleField(ft, std::string(data::ItemTypeString(ft)), rows));
  }
  return frame;
}

}  // namespace samples
