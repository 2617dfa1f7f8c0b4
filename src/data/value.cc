/*
 * Turns field values into text and answers small questions about them: whether one is null, what
 * its kind is called and what a kind's zero is. FormatValue unwraps a nullable value and hands the
 * element to FormatElement, which picks the text form by element type and sends times on to
 * FormatTimeDefault.
 */
#include "data/value.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/format.h"

namespace data {
namespace {

template <typename E>
std::string FormatElement(const E& e) {
  if constexpr (std::is_same_v<E, bool>) {
    return e ? "true" : "false";
  } else if constexpr (std::is_same_v<E, float>) {
    return base::FormatFloat(e, 'g', -1, 32);
  } else if constexpr (std::is_same_v<E, double>) {
    return base::FormatFloat(e, 'g', -1, 64);
  } else if constexpr (std::is_same_v<E, std::string>) {
    return e;
  } else if constexpr (std::is_same_v<E, RawJSON>) {
    return e.bytes;
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    return std::to_string(e.value);
  } else if constexpr (std::is_same_v<E, base::Time>) {
    return FormatTimeDefault(e);
  } else if constexpr (std::is_same_v<E, int8_t> || std::is_same_v<E, uint8_t>) {
    return std::to_string(static_cast<int>(e));
  } else {
    return std::to_string(e);
  }
}

}  // namespace

// With an offset of 19800 seconds, half a second past 03:04:05 on 2 January 2024 gives "2024-01-02
// 03:04:05.5 +0530 +0530": 19800 / 60 is 330 minutes, or 5 hours 30. At offset 0 the last part is
// UTC.
std::string FormatTimeDefault(const base::Time& t) {
  base::CivilTime c = base::ToCivil(t);
  std::string out;
  out.reserve(48);
  if (c.year < 0) {
    // The minus is written by hand because the width of 4 would count it: year -5 gives -0005 this
    // way, not -005.
    out += fmt::format("-{:04d}", -c.year);
  } else {
    out += fmt::format("{:04d}", c.year);
  }
  out += fmt::format("-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int32_t off = t.offset_sec;
  char sign = off < 0 ? '-' : '+';
  // Taking the absolute value first keeps the quotient and the remainder from going negative;
  // seconds beyond a full minute are dropped.
  int32_t a = std::abs(off) / 60;
  std::string zone = fmt::format("{}{:02d}{:02d}", sign, a / 60, a % 60);
  out += ' ';
  out += zone;
  out += ' ';
  out += off == 0 ? std::string("UTC") : zone;
  return out;
}

bool IsNull(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return true;
        } else if constexpr (FieldTypeOf<X> != FieldTypeUnknown && FieldTypeOf<X> % 2 == 0) {
          // Plain kinds have odd numbers and their nullable twins the next even one, so here x is
          // an optional.
          return !x.has_value();
        } else {
          return false;
        }
      },
      v);
}

std::string ValueTypeName(const Value& v) {
  FieldType t = FieldTypeFor(v);
  if (t == FieldTypeUnknown) return "<nil>";
  if (NonNullableType(t) == FieldTypeEnum) return Nullable(t) ? "*data.EnumItemIndex" : "data.EnumItemIndex";
  return std::string(ItemTypeString(t));
}

std::string FormatValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (FieldTypeOf<X> % 2 == 0) {
          if (!x.has_value()) return "<nil>";
          return FormatElement(*x);
        } else {
          return FormatElement(x);
        }
      },
      v);
}

Value ZeroValue(FieldType t) {
  return VisitFieldType(t, [](auto tag) -> Value {
    using Tag = decltype(tag);
    using E = typename Tag::Element;
    // A nullable kind maps to its plain twin, one number lower, so the result is a real zero and
    // not null.
    constexpr size_t kPlain = static_cast<size_t>(Tag::kNullable ? Tag::kType - 1 : Tag::kType);
    if constexpr (std::is_same_v<E, base::Time>) {
      return Value(std::in_place_index<kPlain>, kZeroTime);
    } else {
      return Value(std::in_place_index<kPlain>, E{});
    }
  });
}

}  // namespace data
