/*
 * Turns untyped driver values into typed scan destinations, and names, classifies and builds those
 * destinations. A row enters at ScanRow, which hands each value and its destination to
 * ConvertAssign. That settles NULL by the destination's shape, then passes a non-null value to
 * ConvertTo, which copies a matching type or picks the converter for the target kind. A
 * converter's failure travels back as an error value, and ScanRow adds the column index and name.
 * Names, classification and construction all rest on enumerator values being variant indexes, so
 * the kind lists and both variants must keep the same order.
 */
#include "sql/types.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/format.h"
#include "base/strconv.h"

namespace sql {
namespace {

// Indexed by ScanType: "any", then the plain names, the same names with "*" in front, and the
// holder names. KV_SQL_X is redefined between the groups because the prefix differs and the holder
// list passes four arguments instead of three.
constexpr std::array<std::string_view, kScanTypeCount> kScanTypeNames = {"any",
#define KV_SQL_X(S, T, N) N,
                                                                         KV_SQL_PLAIN_KINDS(KV_SQL_X)
#undef KV_SQL_X
#define KV_SQL_X(S, T, N) "*" N,
                                                                             KV_SQL_PLAIN_KINDS(KV_SQL_X)
#undef KV_SQL_X
#define KV_SQL_X(S, H, T, N) N,
                                                                                 KV_SQL_NULL_KINDS(KV_SQL_X)
#undef KV_SQL_X
};

// Starts of the index ranges: plain kinds take 1 to 14, pointers 15 to 28 and holders 29 to 36,
// with 0 left for kAny.
constexpr int kFirstPlain = 1;
constexpr int kFirstPtr = kFirstPlain + kPlainKindCount;
constexpr int kFirstNull = kFirstPtr + kPlainKindCount;

// Element kinds of the holders, in KV_SQL_NULL_KINDS order.
constexpr std::array<ScanType, 8> kNullElements = {ScanType::kString, ScanType::kFloat64, ScanType::kInt64,
                                                   ScanType::kInt32,  ScanType::kInt16,   ScanType::kUint8,
                                                   ScanType::kBool,   ScanType::kTime};

// Bridges a run-time index to std::in_place_index, which needs a compile-time one. The table has
// one maker per alternative, and the caller must have checked the index, since the lookup does
// not.
template <size_t... I>
ScanValue MakeScanValueImpl(size_t index, std::index_sequence<I...>) {
  static constexpr ScanValue (*kMakers[])() = {+[]() { return ScanValue(std::in_place_index<I>); }...};
  return kMakers[index]();
}

// bool counts as integral in C++, but std::in_range does not accept it and it has its own
// conversion rules, so it is kept apart here.
template <typename T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Text is quoted so that blanks and empty strings stay visible in the message. The string "abc"
// sent to int64 gives: converting string value "abc" to int64: invalid syntax.
base::Error Unsupported(const Value& src, std::string_view dest, std::string_view why) {
  std::string shown =
      std::holds_alternative<std::string>(src) ? base::Quote(std::get<std::string>(src)) : ValueText(src);
  return base::New(fmt::format("converting {} value {} to {}: {}", ValueTypeName(src), shown, dest, why));
}

template <typename T>
std::string_view NameOf() {
#define KV_SQL_X(S, CT, N) \
  if constexpr (std::is_same_v<T, CT>) return N;
  KV_SQL_PLAIN_KINDS(KV_SQL_X)
#undef KV_SQL_X
  return "?";
}

// The view points into v and must not outlive it. Call this only after IsText, because std::get
// throws for other alternatives.
std::string_view TextOf(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  const Bytes& b = std::get<Bytes>(v);
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

bool IsText(const Value& v) { return std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v); }

// Converts text ("true", "0", ...) and the integers 0 and 1 to bool.
base::Error ConvertToBool(const Value& src, bool& out) {
  if (IsText(src)) {
    base::Result<bool> b = base::ParseBool(TextOf(src));
    if (!b.ok()) return Unsupported(src, "bool", "invalid syntax");
    out = *b;
    return {};
  }
  // The visitor returns nothing, so this flag tells a converted 0 or 1 from all other input. An
  // integer such as 2, a float or a time leaves it false and ends in the error below.
  bool done = false;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (kIsInteger<V>) {
          if (v == 0 || v == 1) {
            out = v == 1;
            done = true;
          }
        }
      },
      src);
  if (done) return {};
  return Unsupported(src, "bool", "unsupported conversion");
}

// Converts text and numbers to an integer type; refuses what would be out
// of range or lose a fraction.
template <typename T>
base::Error ConvertToInteger(const Value& src, T& out) {
  if (IsText(src)) {
    std::string_view s = TextOf(src);
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over to let "+5" parse
    // as 5.
    if (!s.empty() && s[0] == '+') ++b;
    T v{};
    auto [p, ec] = std::from_chars(b, e, v);
    // Tested before the syntax check, so "300" for int8 reports its range rather than bad syntax.
    // out is written only after both checks pass.
    if (ec == std::errc::result_out_of_range) return Unsupported(src, NameOf<T>(), "value out of range");
    // p != e rejects trailing characters: "12x" parses as 12 but stops before the x.
    if (ec != std::errc() || p != e || b == e) return Unsupported(src, NameOf<T>(), "invalid syntax");
    out = v;
    return {};
  }
  base::Error err;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (kIsInteger<V>) {
          // std::in_range compares by mathematical value, so -1 is refused for uint64 instead of
          // wrapping to a huge number.
          if (std::in_range<T>(v)) {
            out = static_cast<T>(v);
          } else {
            err = Unsupported(src, NameOf<T>(), "value out of range");
          }
        } else if constexpr (std::is_floating_point_v<V>) {
          // Only whole numbers inside the range convert; anything else
          // would silently lose data.
          double d = static_cast<double>(v);
          // NaN also ends here, because it compares unequal to itself. Infinity equals its own
          // truncation and is caught by the range test instead.
          if (std::trunc(d) != d) {
            err = Unsupported(src, NameOf<T>(), "invalid syntax");
          } else if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                       d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0)) {
            err = Unsupported(src, NameOf<T>(), "value out of range");
          } else {
            out = static_cast<T>(d);
          }
        } else {
          err = Unsupported(src, NameOf<T>(), "unsupported conversion");
        }
      },
      src);
  return err;
}

// Converts text and numbers to a floating-point type.
template <typename T>
base::Error ConvertToFloat(const Value& src, T& out) {
  if (IsText(src)) {
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    std::string s(TextOf(src));
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    // strtod skips leading blanks and stops quietly at the first character it cannot use. Both
    // cases are refused, as is text with an embedded NUL, where end falls short of the full size.
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
      return Unsupported(src, NameOf<T>(), "invalid syntax");
    }
    // ERANGE is also set on underflow. Requiring infinity as well lets a tiny value through as
    // zero or a denormal, and refuses just the overflow.
    if (errno == ERANGE && std::isinf(d)) return Unsupported(src, NameOf<T>(), "value out of range");
    out = static_cast<T>(d);
    return {};
  }
  base::Error err;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (kIsInteger<V> || std::is_floating_point_v<V>) {
          out = static_cast<T>(v);
        } else {
          err = Unsupported(src, NameOf<T>(), "unsupported conversion");
        }
      },
      src);
  return err;
}

// Any value converts to its text.
base::Error ConvertToString(const Value& src, std::string& out) {
  // Bytes are copied raw because ValueText would render them as a list: 104 and 105 must become
  // "hi", not "[104 105]".
  if (auto* b = std::get_if<Bytes>(&src)) {
    out.assign(b->begin(), b->end());
  } else {
    out = ValueText(src);
  }
  return {};
}

// Any value converts to the bytes of its text.
base::Error ConvertToBytes(const Value& src, Bytes& out) {
  if (auto* s = std::get_if<std::string>(&src)) {
    out.assign(s->begin(), s->end());
  } else {
    // The bytes are those of the printed form, not of the binary value: the integer 42 becomes the
    // two bytes 52 and 50.
    std::string t = ValueText(src);
    out.assign(t.begin(), t.end());
  }
  return {};
}

// Only RFC 3339 text converts to a time.
base::Error ConvertToTime(const Value& src, base::Time& out) {
  if (IsText(src)) {
    auto parsed = base::ParseRFC3339(TextOf(src));
    if (!parsed.ok()) return Unsupported(src, "time", "invalid syntax");
    out = *parsed;
    return {};
  }
  return Unsupported(src, "time", "unsupported conversion");
}

// Converts a non-null driver value to the element type T.
template <typename T>
base::Error ConvertTo(const Value& src, T& out) {
  // An exact type match is copied first, so the converters below see only differing types.
  // ConvertToTime relies on this, as it refuses a value that is already a time.
  if (auto* same = std::get_if<T>(&src)) {
    out = *same;
    return {};
  }
  if constexpr (std::is_same_v<T, bool>) {
    return ConvertToBool(src, out);
  } else if constexpr (kIsInteger<T>) {
    return ConvertToInteger(src, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    return ConvertToFloat(src, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ConvertToString(src, out);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return ConvertToBytes(src, out);
  } else if constexpr (std::is_same_v<T, base::Time>) {
    return ConvertToTime(src, out);
  }
  return {};
}

// These traits let the visitors in ToValue and ConvertAssign recognise optionals and holders by
// shape, without listing each alternative.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsNull : std::false_type {};
template <typename T>
struct IsNull<Null<T>> : std::true_type {};

}  // namespace

std::string_view ScanTypeName(ScanType t) {
  size_t i = static_cast<size_t>(t);
  return i < kScanTypeNames.size() ? kScanTypeNames[i] : std::string_view("invalid");
}

bool IsPlain(ScanType t) {
  int i = static_cast<int>(t);
  return i >= kFirstPlain && i < kFirstPtr;
}
bool IsPointer(ScanType t) {
  int i = static_cast<int>(t);
  return i >= kFirstPtr && i < kFirstNull;
}
bool IsNullHolder(ScanType t) {
  int i = static_cast<int>(t);
  return i >= kFirstNull && i < kScanTypeCount;
}
// kAny has index 0, below the plain range, so it counts as accepting NULL together with pointers
// and holders.
bool AcceptsNull(ScanType t) { return !IsPlain(t); }

ScanType ElementType(ScanType t) {
  int i = static_cast<int>(t);
  // Pointers repeat the plain order, so a fixed shift is enough: kPtrInt32 is 18, and 18 - 14 = 4
  // is kInt32. Holders follow their own order and need the table: kNullByte is 34, and entry 34 -
  // 29 = 5 is kUint8.
  if (IsPointer(t)) return static_cast<ScanType>(i - kPlainKindCount);
  if (IsNullHolder(t)) return kNullElements[i - kFirstNull];
  return t;
}

ScanType PointerTo(ScanType plain) {
  // Shifting anything but a plain kind would land on an unrelated enumerator or past the end, so
  // it throws instead.
  if (!IsPlain(plain)) throw base::Fault(fmt::format("PointerTo of non-plain scan type {}", ScanTypeName(plain)));
  return static_cast<ScanType>(static_cast<int>(plain) + kPlainKindCount);
}

ScanValue MakeScanValue(ScanType t) {
  size_t i = static_cast<size_t>(t);
  // This check guards the unchecked table lookup in MakeScanValueImpl, since a cast can produce a
  // ScanType outside the enumerators.
  if (i >= kScanTypeCount) throw base::Fault("MakeScanValue: invalid scan type");
  return MakeScanValueImpl(i, std::make_index_sequence<kScanTypeCount>());
}

Value ToValue(const ScanValue& v) {
  return std::visit(
      [](const auto& d) -> Value {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Value>) {
          return d;
        } else if constexpr (IsOptional<D>::value) {
          if (!d) return std::monostate{};
          return Value(*d);
        } else if constexpr (IsNull<D>::value) {
          if (!d.valid) return std::monostate{};
          return Value(d.value);
        } else {
          return Value(d);
        }
      },
      v);
}

std::string_view ValueTypeName(const Value& v) {
  // Index 0 means NULL in a Value but "any" in the name table, so it is answered separately. The
  // other indexes match the plain part of the table.
  if (v.index() == 0) return "nil";
  return kScanTypeNames[v.index()];
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (kIsInteger<X>) {
          // Widening keeps the signedness, so a uint64 above the int64 maximum does not print as
          // negative.
          return fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<X>, int64_t, uint64_t>>(x));
        } else if constexpr (std::is_same_v<X, float>) {
          // Formatted at 32 bits because a float widened to double shows extra digits: 0.1 would
          // become 0.10000000149011612.
          return base::FormatFloat(x, 'g', -1, 32);
        } else if constexpr (std::is_same_v<X, double>) {
          return base::FormatFloat(x, 'g', -1, 64);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, Bytes>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ' ';
            out += std::to_string(x[i]);
          }
          return out + "]";
        } else {
          return base::FormatRFC3339Nano(x);
        }
      },
      v);
}

base::Error ConvertAssign(ScanValue& dest, const Value& src) {
  return std::visit(
      [&](auto& d) -> base::Error {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, Value>) {
          d = src;
          return {};
        } else if constexpr (IsOptional<D>::value) {
          if (src.index() == 0) {
            d.reset();
            return {};
          }
          // Converting into a temporary means a failed conversion leaves the optional as it was.
          typename D::value_type v{};
          if (base::Error err = ConvertTo(src, v)) return err;
          d = std::move(v);
          return {};
        } else if constexpr (IsNull<D>::value) {
          if (src.index() == 0) {
            d = D{};
            return {};
          }
          // Here the conversion writes straight into the holder, so a failure must clear valid, or
          // an earlier row's value would still pass for a current one.
          if (base::Error err = ConvertTo(src, d.value)) {
            d.valid = false;
            return err;
          }
          d.valid = true;
          return {};
        } else {
          if (src.index() == 0) return base::New(fmt::format("converting NULL to {} is unsupported", NameOf<D>()));
          return ConvertTo(src, d);
        }
      },
      dest);
}

std::string ScanError::Message() const {
  return fmt::format("scan error on column index {}, name {}: {}", index_, base::Quote(column_), cause_.Message());
}

base::Error NewScanError(int index, std::string column, base::Error cause) {
  return base::Error(std::make_shared<ScanError>(index, std::move(column), std::move(cause)));
}

base::Error ScanRow(std::span<const Value> row, std::span<ScanValue> dest, std::span<const std::string> names) {
  // Checked before anything is written, so a count mismatch leaves all destinations untouched.
  if (row.size() != dest.size()) {
    return base::New(fmt::format("expected {} destination arguments in Scan, not {}", row.size(), dest.size()));
  }
  for (size_t i = 0; i < row.size(); ++i) {
    // Stops at the first failing column. Destinations before it already hold the new row's values,
    // so after an error the row is partly updated.
    if (base::Error err = ConvertAssign(dest[i], row[i])) {
      // The index is zero-based. names may be shorter than the row, in which case the error
      // carries an empty column name.
      return NewScanError(static_cast<int>(i), i < names.size() ? names[i] : std::string(), err);
    }
  }
  return {};
}

// The static is initialised once, on the first call and safely across threads, so callers share
// one error object. The two functions after it work the same way.
const base::Error& ErrNoRows() {
  static const base::Error& kErr = base::Sentinel(base::New("no rows in result set"));
  return kErr;
}
const base::Error& ErrRowsClosed() {
  static const base::Error& kErr = base::Sentinel(base::New("rows are closed"));
  return kErr;
}
const base::Error& ErrDBClosed() {
  static const base::Error& kErr = base::Sentinel(base::New("database is closed"));
  return kErr;
}

}  // namespace sql
