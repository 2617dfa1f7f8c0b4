// Value types of the generic SQL access layer: untyped driver values, scan
// types, nullable holders, scan destinations and column-type records, plus
// the conversions that move a driver value into a destination.
//
// Everything here is a plain value type; nothing is shared or locked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace sql {

// A byte string (binary column value), distinct from text.
using Bytes = std::vector<uint8_t>;

// The plain element kinds, in one list that drives every per-kind switch:
// X(Suffix, C++ type, display name). The order is the index order of Value
// (after the null alternative) and of ScanType.
#define KV_SQL_PLAIN_KINDS(X)      \
  X(Bool, bool, "bool")            \
  X(Int8, int8_t, "int8")          \
  X(Int16, int16_t, "int16")       \
  X(Int32, int32_t, "int32")       \
  X(Int64, int64_t, "int64")       \
  X(Uint8, uint8_t, "uint8")       \
  X(Uint16, uint16_t, "uint16")    \
  X(Uint32, uint32_t, "uint32")    \
  X(Uint64, uint64_t, "uint64")    \
  X(Float32, float, "float32")     \
  X(Float64, double, "float64")    \
  X(String, std::string, "string") \
  X(Bytes, ::sql::Bytes, "bytes")  \
  X(Time, ::base::Time, "time")

// A nullable holder: a value plus a valid flag. Scanning SQL NULL into a
// holder clears `valid` (and resets `value`).
template <typename T>
struct Null {
  T value{};
  bool valid = false;
  friend bool operator==(const Null&, const Null&) = default;
};

// The holders the access layer offers, in ScanType order:
// X(Suffix, holder type, element type, display name).
#define KV_SQL_NULL_KINDS(X)                              \
  X(String, ::sql::NullString, std::string, "NullString") \
  X(Float64, ::sql::NullFloat64, double, "NullFloat64")   \
  X(Int64, ::sql::NullInt64, int64_t, "NullInt64")        \
  X(Int32, ::sql::NullInt32, int32_t, "NullInt32")        \
  X(Int16, ::sql::NullInt16, int16_t, "NullInt16")        \
  X(Byte, ::sql::NullByte, uint8_t, "NullByte")           \
  X(Bool, ::sql::NullBool, bool, "NullBool")              \
  X(Time, ::sql::NullTime, ::base::Time, "NullTime")

using NullString = Null<std::string>;
using NullFloat64 = Null<double>;
using NullInt64 = Null<int64_t>;
using NullInt32 = Null<int32_t>;
using NullInt16 = Null<int16_t>;
using NullByte = Null<uint8_t>;
using NullBool = Null<bool>;
using NullTime = Null<base::Time>;

// An untyped value as a driver delivers it or as a query argument:
// SQL NULL (std::monostate) or one plain element. Alternative i + 1 holds the
// i-th kind of KV_SQL_PLAIN_KINDS.
using Value = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                           uint64_t, float, double, std::string, Bytes, base::Time>;

// The type a column is scanned into. kAny is the untyped destination (a
// Value); kX a plain value (NULL fails the scan); kPtrX a pointer to a plain
// value, i.e. an optional (NULL leaves it empty); kNullX a nullable holder.
// The enumerator value is the index of the matching ScanValue alternative.
enum class ScanType : uint8_t {
  kAny = 0,
#define KV_SQL_X(S, T, N) k##S,
  KV_SQL_PLAIN_KINDS(KV_SQL_X)
#undef KV_SQL_X
#define KV_SQL_X(S, T, N) kPtr##S,
      KV_SQL_PLAIN_KINDS(KV_SQL_X)
#undef KV_SQL_X
#define KV_SQL_X(S, H, T, N) kNull##S,
          KV_SQL_NULL_KINDS(KV_SQL_X)
#undef KV_SQL_X
};

inline constexpr int kPlainKindCount = 14;
inline constexpr int kScanTypeCount = 1 + 2 * kPlainKindCount + 8;

// One scan destination; its active alternative is its scan type (index ==
// static_cast<int>(ScanType)).
using ScanValue =
    std::variant<Value,
                 // plain
                 bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, float, double,
                 std::string, Bytes, base::Time,
                 // pointers to plain values
                 std::optional<bool>, std::optional<int8_t>, std::optional<int16_t>, std::optional<int32_t>,
                 std::optional<int64_t>, std::optional<uint8_t>, std::optional<uint16_t>, std::optional<uint32_t>,
                 std::optional<uint64_t>, std::optional<float>, std::optional<double>, std::optional<std::string>,
                 std::optional<Bytes>, std::optional<base::Time>,
                 // nullable holders
                 NullString, NullFloat64, NullInt64, NullInt32, NullInt16, NullByte, NullBool, NullTime>;
static_assert(std::variant_size_v<ScanValue> == kScanTypeCount);

// Display name of a scan type: "any", "int64", "*int64", "NullInt64", ...
std::string_view ScanTypeName(ScanType t);

// Classification of scan types.
bool IsPlain(ScanType t);       // kBool..kTime
bool IsPointer(ScanType t);     // kPtrBool..kPtrTime
bool IsNullHolder(ScanType t);  // kNullString..kNullTime
// True when scanning NULL into a destination of this type succeeds (kAny,
// pointers and holders).
bool AcceptsNull(ScanType t);
// The plain kind a pointer or holder carries (kPtrInt32 -> kInt32,
// kNullByte -> kUint8); a plain kind is returned unchanged; kAny -> kAny.
ScanType ElementType(ScanType t);
// The pointer type of a plain kind (kInt32 -> kPtrInt32).
ScanType PointerTo(ScanType plain);

// A fresh zero destination of the given scan type.
ScanValue MakeScanValue(ScanType t);
inline ScanType ScanTypeOf(const ScanValue& v) { return static_cast<ScanType>(v.index()); }
// The scan type of the plain kind a Value holds; kAny for NULL.
inline ScanType PlainTypeOf(const Value& v) { return static_cast<ScanType>(v.index()); }

// The value a destination holds, as an untyped Value (NULL for an empty
// pointer or an invalid holder).
Value ToValue(const ScanValue& v);

// Display name of a value's type ("int64", "string", "bytes", "time", "nil").
std::string_view ValueTypeName(const Value& v);
// Default text form of a value: numbers shortest, text as is, bytes as
// "[104 105]", times in RFC 3339 with nanoseconds, NULL as "<nil>".
std::string ValueText(const Value& v);

// Moves a driver value into a destination, converting between kinds the
// way an SQL access layer does: integers to any integer kind in range,
// numbers to floats, text parsed into numbers, bools and times, any value
// to text (its text form) and to bytes, bytes to text, NULL into a
// destination that accepts it. Returns an error (without column details)
// when the value does not fit, e.g. "converting NULL to int16 is
// unsupported".
base::Error ConvertAssign(ScanValue& dest, const Value& src);

// Column-type record of one result column.
struct ColumnType {
  std::string name;
  // The database's name of the type, e.g. "INT4", "TEXT", "TIMESTAMPTZ".
  std::string database_type_name;
  // Nullability: `nullable` is meaningful only when `nullable_known`.
  bool nullable_known = false;
  bool nullable = false;
  // The type the access layer recommends for scanning; absent when unknown.
  std::optional<ScanType> scan_type;
  // Length of variable-length types; meaningful only when `length_known`.
  bool length_known = false;
  int64_t length = 0;
  // Precision and scale of decimals; meaningful only when `decimal_size_known`.
  bool decimal_size_known = false;
  int64_t precision = 0;
  int64_t scale = 0;
};

// Typed node of a failed scan of one column: "scan error on column index
// 1, name \"v\": <cause>". Unwraps to the cause.
class ScanError final : public base::ErrorNode {
 public:
  ScanError(int index, std::string column, base::Error cause)
      : index_(index), column_(std::move(column)), cause_(std::move(cause)) {}
  int index() const { return index_; }
  const std::string& column() const { return column_; }
  std::string Message() const override;
  base::Error Unwrap() const override { return cause_; }
  std::string TypeName() const override { return "*sql.ScanError"; }

 private:
  int index_;
  std::string column_;
  base::Error cause_;
};
base::Error NewScanError(int index, std::string column, base::Error cause);

// Scans one row of driver values into destinations (same count required),
// wrapping a failure with the column index and name.
base::Error ScanRow(std::span<const Value> row, std::span<ScanValue> dest, std::span<const std::string> names);

// Returned by single-row look-ups that found no row: "no rows in result set".
const base::Error& ErrNoRows();
// Using rows or a handle after Close: "rows are closed" / "database is closed".
const base::Error& ErrRowsClosed();
const base::Error& ErrDBClosed();

}  // namespace sql
