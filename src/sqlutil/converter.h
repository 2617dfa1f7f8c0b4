// Row conversion: turns the rows of a query result into one data frame, one
// typed field per column, choosing per column a conversion rule (driver
// rules first, then a built-in default) and enforcing the row limit.
//
// Rules are plain values (copied per column); the functions are
// thread-safe; a frame being built belongs to the calling task.
#pragma once

#include <re2/re2.h>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "data/field.h"
#include "data/frame.h"
#include "sql/sql.h"
#include "sqlutil/query.h"

namespace sqlutil {

// Scanned value -> element of the target field (a data::Value of that
// field's type: the element for a plain field, an optional for a nullable
// one, or the untyped null), or an error.
using ConverterFunc = std::function<base::Result<data::Value>(const sql::ScanValue& in)>;
using ConvertWithColumnFunc =
    std::function<base::Result<data::Value>(const sql::ScanValue& in, const sql::ColumnType& column)>;

// Target field type and conversion of one rule. ConvertWithColumn, when
// set, is used instead of ConverterFunc.
struct FrameConverter {
  data::FieldType FieldType = data::FieldTypeUnknown;
  sqlutil::ConverterFunc ConverterFunc;
  sqlutil::ConvertWithColumnFunc ConvertWithColumn;
};

// One conversion rule. A rule matches a column (database type name t,
// column name n) when the first of these holds: InputColumnName is not
// empty and equals n; InputTypeName equals t; InputTypeRegex finds a match
// in t; InputTypeMatcher answers true for t.
struct Converter {
  std::string Name;
  // The type to scan the column into; absent: the column's own scan type.
  std::optional<sql::ScanType> InputScanType;
  std::string InputTypeName;
  std::shared_ptr<const RE2> InputTypeRegex;
  std::string InputColumnName;
  std::function<bool(std::string_view type_name)> InputTypeMatcher;
  sqlutil::FrameConverter FrameConverter;
  // The column's record, filled when the rule is chosen for a column.
  sql::ColumnType colType;
  // The rule asks for a dynamic frame (types found from the values).
  bool Dynamic = false;
};

// True when `rule` selects a column of database type `type_name` named
// `column_name` (rules above).
bool converterMatches(const Converter& rule, std::string_view type_name, std::string_view column_name);

// Column names and scan types, in column order.
struct ScanRow {
  std::vector<std::string> Columns;
  std::vector<sql::ScanType> Types;
  void Append(std::string name, sql::ScanType t) {
    Columns.push_back(std::move(name));
    Types.push_back(t);
  }
};
inline ScanRow NewScanRow() { return ScanRow{}; }

// One fresh zero destination per scan type (reused for every row).
std::vector<sql::ScanValue> NewScannableRow(const ScanRow& row);

// The chosen rule per column, with the scan row.
struct RowConverter {
  ScanRow Row;
  std::vector<Converter> Converters;
  // Per column: true when the rule is the built-in default (no driver rule
  // matched). All true lets the rows decode straight into the fields.
  std::vector<bool> Defaulted;

  void Append(std::string name, sql::ScanType t, Converter rule, bool defaulted) {
    Row.Append(std::move(name), t);
    Converters.push_back(std::move(rule));
    Defaulted.push_back(defaulted);
  }
  std::vector<sql::ScanValue> NewScannableRow() const { return sqlutil::NewScannableRow(Row); }
};
inline RowConverter NewRowConverter() { return RowConverter{}; }

// `ErrColumnTypeNotSupported`: a column without scan type that no rule
// matches. Message "type %q is not supported (column %q)".
class ErrColumnTypeNotSupported final : public base::ErrorNode {
 public:
  ErrColumnTypeNotSupported(std::string type, std::string column) : Type(std::move(type)), Column(std::move(column)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "ErrColumnTypeNotSupported"; }
  const std::string Type;
  const std::string Column;
};

// "conversion error"; wrapped by conversion failures
// ("%w, expected %s input but got type %T for value \"%v\"").
const base::Error& ErrConversion();

// Chooses the rule of every column. Fails with the duplicate-name error
// (marked downstream) or ErrColumnTypeNotSupported.
base::Result<RowConverter> MakeScanRow(const std::vector<sql::ColumnType>& column_types,
                                       const std::vector<std::string>& column_names,
                                       const std::vector<Converter>& converters);

// The built-in rules for nullable columns, keyed by scan type (plain types
// and their holders; the int16 and byte holders only as holders).
const std::map<sql::ScanType, Converter>& NullableScanConverters();

// The built-in default rule for a column: the text rule for types without
// a field type ("[%s] String converter"), the NullableScanConverters entry
// for a nullable column (always for a holder), else "Default converter for
// %s" scanning into `scan_type` itself.
Converter NewDefaultConverter(std::string_view name, bool nullable, sql::ScanType scan_type);

// The conversion of the default rule: the scanned value as the element of
// the field type of `scan_type` (a pointer or holder becomes an optional).
ConverterFunc DefaultConverterFunc(sql::ScanType scan_type);

// The field type of values scanned as `t` (a pointer or holder gives the
// nullable type); FieldTypeUnknown when the frame model has none (bytes,
// any).
data::FieldType FieldTypeForScanType(sql::ScanType t);

// A frame with one empty field per rule, named by the column at the same
// position; no name, no metadata.
std::unique_ptr<data::Frame> NewFrame(const std::vector<std::string>& columns, const std::vector<Converter>& rules);

// A frame or an error, or both: rows read before an iteration error stay in
// the frame beside the error.
struct FrameResult {
  std::unique_ptr<data::Frame> frame;
  base::Error error;
};

// Reads all rows (every result set) into one frame, at most `row_limit`
// rows (negative: no limit); reaching the limit adds a warning notice
// "Results have been limited to %v because the SQL row limit was reached".
// Later result sets append to the same fields only when their columns equal
// the first set's in number, names and types; a set that differs fails with
// an error naming both column lists (marked downstream), rather than having
// its values poured into columns of other names or types.
// A failure to read the column records, a scan or a conversion failure
// gives no frame; the rows' iteration error comes back beside the frame,
// marked downstream. The rows are not closed.
FrameResult FrameFromRows(sql::Rows& rows, int64_t row_limit, const std::vector<Converter>& converters);
// The same, with room for `capacity` rows reserved in every field first.
FrameResult FrameFromRowsWithCapacity(sql::Rows& rows, int64_t row_limit, int64_t capacity,
                                      const std::vector<Converter>& converters);

// Options of the shared body; `fast_path` false forces the generic
// scan-and-convert road even when every rule is a default one.
struct FrameFromRowsOptions {
  int64_t row_limit = -1;
  int64_t capacity = 0;
  bool fast_path = true;
};
FrameResult frameFromRows(sql::Rows& rows, const FrameFromRowsOptions& options,
                          const std::vector<Converter>& converters);

// Reads the rows of the current result set into frames of bounded size, so
// that a large result can be sent in chunks while the query still runs. The
// rules are chosen per column as FrameFromRows chooses them; dynamic rules
// are not taken (their types come from every row, see HasDynamicConverter).
// Belongs to one task; borrows the rows, which it never closes or moves to
// another result set.
class FrameBatchReader {
 public:
  // Fails as FrameFromRows does on the column records, duplicate names or a
  // column without rule.
  static base::Result<std::unique_ptr<FrameBatchReader>> Make(sql::Rows& rows,
                                                              const std::vector<Converter>& converters);
  ~FrameBatchReader();

  // A frame with the set's fields (names and types) and no rows; no name, no
  // metadata.
  std::unique_ptr<data::Frame> Schema() const;

  // A new frame (as Schema) holding the next rows of the set: at most
  // `max_rows`, and no more once the values read take `max_bytes` (counted
  // as their Arrow body takes them: 8 bytes per fixed-width value, a text's
  // length plus 4; rows far wider than those before them may carry a batch
  // up to twice past it); at least one row while the set has any. A frame with
  // fewer rows than `max_rows` means the set ended or reading stopped (Done;
  // the rows' Err tells which). A scan or conversion failure is returned as
  // the error; the rows are then to be closed.
  base::Result<std::unique_ptr<data::Frame>> Read(int64_t max_rows, int64_t max_bytes);

  // True once the set has no more rows to give (or reading stopped).
  bool Done() const;

 private:
  struct Impl;
  explicit FrameBatchReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The warning a frame carries when the row limit cut its rows: "Results have
// been limited to %v because the SQL row limit was reached".
data::Notice RowLimitNotice(int64_t limit);

// True when one of `converters` asks for a dynamic frame.
bool HasDynamicConverter(const std::vector<Converter>& converters);

// A frame named by the query's RefID, without fields, whose metadata holds
// the query's RawSQL as executed query string.
std::unique_ptr<data::Frame> ErrorFrameFromQuery(const Query& query);

// ---- dynamic frames ----

// A column of a dynamic frame: its name, its converter and its kind
// ("float64", "time" or "string").
struct Field {
  std::string name;
  data::FieldConverter converter;
  std::string kind;
};

// Converters of dynamic frames; their input is a std::any holding an
// sql::Value.
const data::FieldConverter& NumberToNullableFloat64Converter();
const data::FieldConverter& TimeToNullableTimeConverter();
const data::FieldConverter& BytesToNullableStringConverter();
const data::FieldConverter& AnyToNullableStringConverter();

}  // namespace sqlutil
