/*
 * Turns the rows of a SQL result into typed frames, choosing one conversion rule per column.
 * MakeScanRow tries the caller's rules first and then the defaults, NewFrame builds empty fields
 * from the chosen rules, and rows arrive either through sinks that append straight into the typed
 * vectors or by scan, convert and append. A dynamic rule takes another way: frameDynamic stores
 * the rows untyped and derives the field types from their values. FrameFromRows gathers later
 * result sets into the same frame up to a row limit, while FrameBatchReader hands out one set in
 * batches bounded by rows and bytes.
 */
#include "sqlutil/converter.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "sqlutil/text_internal.h"
#include "status/status.h"

namespace sqlutil {
namespace {

using data::FieldType;
using sql::ScanType;

// The field type of one plain element type of the access layer; unknown
// for bytes (the frame model has no byte-string column).
template <typename X>
constexpr FieldType PlainFieldType() {
  if constexpr (std::is_same_v<X, bool>) return data::FieldTypeBool;
  if constexpr (std::is_same_v<X, int8_t>) return data::FieldTypeInt8;
  if constexpr (std::is_same_v<X, int16_t>) return data::FieldTypeInt16;
  if constexpr (std::is_same_v<X, int32_t>) return data::FieldTypeInt32;
  if constexpr (std::is_same_v<X, int64_t>) return data::FieldTypeInt64;
  if constexpr (std::is_same_v<X, uint8_t>) return data::FieldTypeUint8;
  if constexpr (std::is_same_v<X, uint16_t>) return data::FieldTypeUint16;
  if constexpr (std::is_same_v<X, uint32_t>) return data::FieldTypeUint32;
  if constexpr (std::is_same_v<X, uint64_t>) return data::FieldTypeUint64;
  if constexpr (std::is_same_v<X, float>) return data::FieldTypeFloat32;
  if constexpr (std::is_same_v<X, double>) return data::FieldTypeFloat64;
  if constexpr (std::is_same_v<X, std::string>) return data::FieldTypeString;
  if constexpr (std::is_same_v<X, base::Time>) return data::FieldTypeTime;
  // Reached by sql::Bytes and also by the untyped sql::Value, which is how FieldTypeForScanType
  // learns that a scan type has no column type of its own.
  return data::FieldTypeUnknown;
}

// Recognizes std::optional at compile time and exposes its element type. The primary template has
// no `type` member, so it may be named only in a branch where `value` was tested first, as
// ScanToData does.
template <typename T>
struct OptionalOf : std::false_type {};
template <typename T>
struct OptionalOf<std::optional<T>> : std::true_type {
  using type = T;
};
// The same test for the sql::Null holders, which keep a `valid` flag beside the value.
template <typename T>
struct HolderOf : std::false_type {};
template <typename T>
struct HolderOf<sql::Null<T>> : std::true_type {
  using type = T;
};

// A plain element as a data::Value of its plain field type (bytes become
// text).
template <typename X>
data::Value PlainData(const X& x) {
  // Bytes need their own branch: PlainFieldType gives unknown for them, so there would be no
  // alternative to construct.
  if constexpr (std::is_same_v<X, sql::Bytes>) {
    return data::Value(std::in_place_index<data::FieldTypeString>, std::string(x.begin(), x.end()));
  } else {
    // The alternative is picked by index, not by type, because data::Value keeps its alternatives
    // in the order of the FieldType numbers. TextFits relies on the same order when it switches on
    // v.index().
    return data::Value(std::in_place_index<PlainFieldType<X>()>, x);
  }
}

// A present or absent element as a data::Value of the nullable twin.
template <typename X>
data::Value NullableData(const X* x) {
  if constexpr (std::is_same_v<X, sql::Bytes>) {
    if (!x) return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::nullopt);
    return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::string(x->begin(), x->end()));
  } else {
    // The nullable twin of a field type is numbered directly after the plain one, so adding 1
    // turns int64 into nullable int64. A new field type has to keep that pairing.
    constexpr size_t kIndex = static_cast<size_t>(PlainFieldType<X>()) + 1;
    if (!x) return data::Value(std::in_place_index<kIndex>, std::nullopt);
    return data::Value(std::in_place_index<kIndex>, *x);
  }
}

// Converts by the alternative the scan value actually holds, not by a declared type. An untyped
// value is unwrapped first and gives a plain element, while optionals and holders give the
// nullable twin even when a value is present.
data::Value ScanToData(const sql::ScanValue& in) {
  return std::visit(
      [](const auto& d) -> data::Value {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, sql::Value>) {
          return std::visit(
              [](const auto& x) -> data::Value {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, std::monostate>) {
                  // An untyped NULL carries no element type from which a nullable twin could be
                  // picked, so it becomes the bare null value.
                  return data::Value(nullptr);
                } else {
                  return PlainData(x);
                }
              },
              d);
        } else if constexpr (OptionalOf<D>::value) {
          return NullableData<typename OptionalOf<D>::type>(d ? &*d : nullptr);
        } else if constexpr (HolderOf<D>::value) {
          return NullableData<typename HolderOf<D>::type>(d.valid ? &d.value : nullptr);
        } else {
          return PlainData(d);
        }
      },
      in);
}

// Builds the message shared by the converters: the ErrConversion text, what was expected, and the
// type and text of the value that came instead.
base::Error ConversionError(std::string_view expected, const sql::Value& v) {
  return base::Errorf("{}, expected {} input but got type {} for value \"{}\"", ErrConversion(), expected,
                      sql::ValueTypeName(v), sql::ValueText(v));
}

// The conversion of a NullableScanConverters entry: holder H -> nullable
// field of its element.
template <typename H>
ConverterFunc HolderConverter() {
  return [](const sql::ScanValue& in) -> base::Result<data::Value> {
    // Only the exact holder H is accepted. An int64 holder given to the int32 rule is an error,
    // not a narrowing, so the scan type of a rule and its function must be changed together.
    if (const H* h = std::get_if<H>(&in)) return NullableData(h->valid ? &h->value : nullptr);
    // An empty H is built just to ask for its scan type name, which keeps the message right for
    // each instantiation.
    return ConversionError(sql::ScanTypeName(sql::ScanTypeOf(sql::ScanValue(std::in_place_type<H>))), sql::ToValue(in));
  };
}

// Gives the byte's character, not its number: the byte 65 becomes the text "A", and a NULL stays a
// NULL text. ByteStringSink repeats this rule for the fast path, so the two must change together.
base::Result<data::Value> ByteToString(const sql::ScanValue& in) {
  if (const sql::NullByte* h = std::get_if<sql::NullByte>(&in)) {
    if (!h->valid) return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::nullopt);
    std::string s;
    internal::AppendRune(s, h->value);
    return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::move(s));
  }
  return ConversionError("NullByte", sql::ToValue(in));
}

// Fills a rule that matches by type name only. The column name, regex and matcher stay at their
// defaults, and the scan type is always set, which MakeScanRow needs when it dereferences it.
Converter Entry(std::string name, std::string type_name, ScanType scan, FieldType ft, ConverterFunc fn) {
  Converter c;
  c.Name = std::move(name);
  c.InputScanType = scan;
  c.InputTypeName = std::move(type_name);
  c.FrameConverter.FieldType = ft;
  c.FrameConverter.ConverterFunc = std::move(fn);
  return c;
}

// ---- fast path sinks: the rows append straight into the typed vectors ----

// The failure of a result whose texts in one column pass what a frame column
// holds (2 GiB, what Arrow's 32-bit offsets address, which no answer could
// carry anyway). Set by the first text that does not fit; the rows go on
// with empty texts in its place, and the frame is refused when the rows
// return.
struct TextOverflow {
  base::Error err;
  void Set(const data::Field& field, size_t index) {
    // Only the first failure is kept, so the message names the column that overflowed first,
    // however many texts follow.
    if (!err) {
      err = base::Errorf(
          "field {} ({}) holds more bytes than a frame column can ({}); select fewer rows or shorter values", index,
          field.Name, data::kMaxTextBytes);
    }
  }
};

// Appends text v to a text column, or an empty text when v would not fit.
template <typename Vec>
void AppendText(Vec& vec, std::string_view v, const data::Field& field, size_t index, TextOverflow& overflow) {
  // The room left is computed by subtraction, which cannot wrap as long as the column never holds
  // more than the limit, and this check keeps it so. With 10 bytes left, a text of 10 bytes still
  // fits and one of 11 does not.
  if (v.size() > data::kMaxTextBytes - vec.Bytes().size()) [[unlikely]] {
    overflow.Set(field, index);
    // An empty text is appended instead of nothing, so this column keeps as many rows as its
    // neighbours until the reader sees the recorded failure.
    v = {};
  }
  vec.Append(v);
}

// The bytes a text or JSON field holds; 0 for other fields.
size_t TextBytes(const data::Field& field) {
  // The field's type is known only at run time. The visitor turns it into a compile-time tag, so
  // that Bytes() is instantiated just for vectors that have it.
  return data::VisitFieldType(field.Type(), [&](auto tag) -> size_t {
    if constexpr (data::TypedVector<decltype(tag)::kType>::kText) {
      return field.Typed<decltype(tag)::kType>().Bytes().size();
    } else {
      return 0;
    }
  });
}

// False (recording the failure) when appending the text or JSON value v to
// the field would take the field past what a frame column holds; true for
// every other value.
bool TextFits(const data::Field& field, size_t index, const data::Value& v, TextOverflow& overflow) {
  // Stays 0 for an absent nullable text or JSON value, so a NULL always fits, even in a full
  // column.
  size_t n = 0;
  switch (v.index()) {
    case data::FieldTypeString:
      n = std::get<data::FieldTypeString>(v).size();
      break;
    case data::FieldTypeNullableString:
      if (const auto& o = std::get<data::FieldTypeNullableString>(v)) n = o->size();
      break;
    case data::FieldTypeJSON:
      n = std::get<data::FieldTypeJSON>(v).bytes.size();
      break;
    case data::FieldTypeNullableJSON:
      if (const auto& o = std::get<data::FieldTypeNullableJSON>(v)) n = o->bytes.size();
      break;
    default:
      // Fixed-width values leave before the field is looked at, which keeps the check cheap for
      // numbers and times.
      return true;
  }
  if (n <= data::kMaxTextBytes - TextBytes(field)) return true;
  overflow.Set(field, index);
  return false;
}

// Appends values of one column into the typed vector of its field. The row source may call any
// Append overload, but only the one whose argument type equals the vector's element type stores
// something; the others report through WrongKind. No conversion takes place here, so the scan type
// and the field type must agree beforehand, which SinkCompatible checks.
template <FieldType FT>
class FieldSink final : public sql::ColumnSink {
  using Vec = data::TypedVector<FT>;
  using E = typename Vec::Element;

 public:
  // Borrows the field and the overflow record, so both must outlive the sink. The scan type is
  // kept only to be reported by Type().
  FieldSink(data::Field& field, size_t index, ScanType t, TextOverflow& overflow)
      : vec_(field.Typed<FT>()), field_(field), index_(index), type_(t), overflow_(overflow) {}
  ScanType Type() const override { return type_; }
  void Reserve(int64_t additional) override { vec_.Grow(additional); }
  void AppendNull() override {
    // A vector without nulls has no AppendNull to compile against, hence the compile-time branch.
    // A NULL that arrives for such a column is a wrong kind and is not stored as a zero.
    if constexpr (Vec::kNullable) {
      vec_.AppendNull();
    } else {
      WrongKind("NULL");
    }
  }
  void Append(bool v) override { Put(v, "bool"); }
  void Append(int8_t v) override { Put(v, "int8"); }
  void Append(int16_t v) override { Put(v, "int16"); }
  void Append(int32_t v) override { Put(v, "int32"); }
  void Append(int64_t v) override { Put(v, "int64"); }
  void Append(uint8_t v) override { Put(v, "uint8"); }
  void Append(uint16_t v) override { Put(v, "uint16"); }
  void Append(uint32_t v) override { Put(v, "uint32"); }
  void Append(uint64_t v) override { Put(v, "uint64"); }
  void Append(float v) override { Put(v, "float32"); }
  void Append(double v) override { Put(v, "float64"); }
  void AppendString(std::string_view v) override {
    if constexpr (std::is_same_v<E, std::string>) {
      AppendText(vec_, v, field_, index_, overflow_);
    } else {
      WrongKind("string");
    }
  }
  void Append(const base::Time& v) override { Put(v, "time"); }

 private:
  template <typename T>
  void Put(const T& v, std::string_view what) {
    // The types must match exactly: an int32 sent to an int64 column ends in WrongKind instead of
    // being widened.
    if constexpr (std::is_same_v<T, E>) {
      vec_.Append(E(v));
    } else {
      WrongKind(what);
    }
  }
  Vec& vec_;
  const data::Field& field_;
  size_t index_;
  ScanType type_;
  TextOverflow& overflow_;
};

// The byte holder's rule: a byte becomes a one-character text.
class ByteStringSink final : public sql::ColumnSink {
 public:
  // Typed access fixes the field to nullable text, so MakeSink has to test the field type before
  // it builds this sink.
  ByteStringSink(data::Field& field, size_t index, TextOverflow& overflow)
      : vec_(field.Typed<data::FieldTypeNullableString>()), field_(field), index_(index), overflow_(overflow) {}
  ScanType Type() const override { return ScanType::kNullByte; }
  void Reserve(int64_t additional) override { vec_.Grow(additional); }
  void AppendNull() override { vec_.AppendNull(); }
  // Only the uint8 overload and AppendNull are overridden, since a byte holder gives nothing else.
  // The text goes through AppendText and so counts toward the column's limit.
  void Append(uint8_t v) override {
    std::string s;
    internal::AppendRune(s, v);
    AppendText(vec_, s, field_, index_, overflow_);
  }

 private:
  data::NullableStringVector& vec_;
  const data::Field& field_;
  size_t index_;
  TextOverflow& overflow_;
};

// The sink of field `index` of the frame; texts that do not fit are reported
// through `overflow`.
std::unique_ptr<sql::ColumnSink> MakeSink(data::Field& field, size_t index, ScanType scan, TextOverflow& overflow) {
  // Must come before the switch. The generic sink for a nullable text field has strings as its
  // element, so a byte sent to it would be a wrong kind.
  if (scan == ScanType::kNullByte && field.Type() == data::FieldTypeNullableString) {
    return std::make_unique<ByteStringSink>(field, index, overflow);
  }
  switch (field.Type()) {
// KV_FIELD_TYPES expands this once per field type, giving one FieldSink instantiation each. The
// last three macro arguments are not used here.
#define KV_X(member, type, nullable, number) \
  case data::member:                         \
    return std::make_unique<FieldSink<data::member>>(field, index, scan, overflow);
    KV_FIELD_TYPES(KV_X)
#undef KV_X
    default:
      // No sink exists for the unknown field type. Callers come here only after DirectAppend, and
      // the default rules it accepts carry a real field type.
      return nullptr;
  }
}

// True when the default rule's field type is exactly what values scanned as
// its scan type give, so the rows may append them directly.
bool SinkCompatible(const Converter& rule) {
  // Without a scan type there is nothing to tell which values would arrive, so the column takes
  // the slow path. This test also lets MakeSinks dereference InputScanType.
  if (!rule.InputScanType) return false;
  ScanType t = *rule.InputScanType;
  FieldType ft = rule.FrameConverter.FieldType;
  // A byte holder is the exception to the comparison below: by its element it would map to
  // nullable uint8, while its default rule writes text.
  if (t == ScanType::kNullByte) return ft == data::FieldTypeNullableString;
  return FieldTypeForScanType(t) == ft;
}

// One sink per column, appending to the fields of `frame` (the fast path);
// texts that do not fit are reported through `overflow`.
struct Sinks {
  // Keeps the sinks alive for as long as `ptrs` is in use. The sinks sit on the heap, so the raw
  // pointers stay valid when the struct is moved.
  std::vector<std::unique_ptr<sql::ColumnSink>> owned;
  std::vector<sql::ColumnSink*> ptrs;
};
Sinks MakeSinks(data::Frame& frame, const RowConverter& rc, TextOverflow& overflow) {
  Sinks s;
  for (size_t i = 0; i < rc.Converters.size(); ++i) {
    // Requires that DirectAppend returned true for `rc`, since only then is each scan type known
    // to be set. Sink i writes field i, so the frame must have been built from the same rules.
    s.owned.push_back(MakeSink(*frame.Fields[i], i, *rc.Converters[i].InputScanType, overflow));
    s.ptrs.push_back(s.owned.back().get());
  }
  return s;
}

// Converts the scanned row `dest` into one element per column by its rule.
base::Error ConvertRow(const RowConverter& rc, std::vector<sql::ScanValue>& dest, std::vector<data::Value>& values) {
  // Stops at the first failing column. By then `values` mixes elements of this row with those of
  // an earlier one, so a caller must not append it after an error. `values` must already have one
  // slot per rule.
  for (size_t i = 0; i < rc.Converters.size(); ++i) {
    const Converter& rule = rc.Converters[i];
    const sqlutil::FrameConverter& fc = rule.FrameConverter;
    // ConvertWithColumn wins when a rule has both functions, because it also receives the column's
    // type. A rule with neither gives an error that names it, instead of calling an empty
    // function.
    base::Result<data::Value> v =
        fc.ConvertWithColumn
            ? fc.ConvertWithColumn(dest[i], rule.colType)
            : (fc.ConverterFunc ? fc.ConverterFunc(dest[i])
                                : base::Result<data::Value>(base::New(
                                      fmt::format("converter {} has no conversion function", base::Quote(rule.Name)))));
    if (!v.ok()) return v.error();
    values[i] = std::move(v).value();
  }
  return {};
}

// True when every column's rule is a default one that the rows may append
// into directly.
bool DirectAppend(const RowConverter& rc) {
  for (size_t i = 0; i < rc.Converters.size(); ++i) {
    // A rule supplied by the caller is never bypassed, even if its types would suit a sink,
    // because its function may change the value. One such column puts the whole result on the slow
    // path, as rows are appended for all columns together.
    if (!rc.Defaulted[i] || !SinkCompatible(rc.Converters[i])) return false;
  }
  return true;
}

// ---- later result sets ----

// The columns of the first result set, which every later set must repeat
// to be read into the same frame.
struct SetColumns {
  std::vector<std::string> names;
  std::vector<sql::ColumnType> types;
};

bool SameColumn(const std::string& name_a, const sql::ColumnType& a, const std::string& name_b,
                const sql::ColumnType& b) {
  // Unknown nullability counts as nullable, the same reading MakeScanRow uses. A set that doesn't
  // report it therefore matches one that reports nullable, but not one that reports NOT NULL.
  auto nullable = [](const sql::ColumnType& c) { return c.nullable_known ? c.nullable : true; };
  return name_a == name_b && a.database_type_name == b.database_type_name && a.scan_type == b.scan_type &&
         nullable(a) == nullable(b);
}

std::string DescribeColumns(const SetColumns& c) {
  // Keeps the error message readable for wide results: a set of 10 columns lists the first 8 and
  // ends with "and 2 more".
  constexpr size_t kMaxListed = 8;
  std::string out = "(";
  for (size_t i = 0; i < c.names.size() && i < kMaxListed; ++i) {
    if (i) out += ", ";
    out += base::Quote(c.names[i]);
    if (i < c.types.size() && !c.types[i].database_type_name.empty()) out += " " + c.types[i].database_type_name;
  }
  if (c.names.size() > kMaxListed) out += fmt::format(", and {} more", c.names.size() - kMaxListed);
  return out + ")";
}

// Moves to the next result set. False at the end of the results. A set
// whose columns differ from the first set's in number, names or types is
// never read into the first set's fields: it fails the conversion, marked
// downstream since the query's own statements produced it. `set` counts the
// sets from 1.
base::Result<bool> NextResultSetLike(sql::Rows& rows, const SetColumns& first, int& set) {
  if (!rows.NextResultSet()) return false;
  // Callers start `set` at 1 for the set they are already reading, so the first move makes it 2
  // and the message speaks of result set 2.
  ++set;
  SetColumns next;
  auto names = rows.Columns();
  if (!names.ok()) return names.error();
  auto types = rows.ColumnTypes();
  if (!types.ok()) return types.error();
  next.names = std::move(*names);
  next.types = std::move(*types);
  static const sql::ColumnType kEmpty;
  // The counts are compared first, so the loop below can index both name lists with the same i.
  // The type lists may be shorter than the names, and a missing entry is compared as an empty
  // column type.
  bool same = next.names.size() == first.names.size();
  for (size_t i = 0; same && i < next.names.size(); ++i) {
    const sql::ColumnType& a = i < first.types.size() ? first.types[i] : kEmpty;
    const sql::ColumnType& b = i < next.types.size() ? next.types[i] : kEmpty;
    same = SameColumn(first.names[i], a, next.names[i], b);
  }
  if (same) return true;
  // Both column lists go into the message, so the statement that differs can be found without
  // running the query again.
  return status::DownstreamError(base::New(fmt::format(
      "result set {} of the query has the columns {} where the first has {}: the result sets of one query must have "
      "the same column names and types; run statements with other columns as queries of their own",
      set, DescribeColumns(next), DescribeColumns(first))));
}

// ---- dynamic frames ----

const sql::Value* AnyValue(const std::any& a) { return std::any_cast<sql::Value>(&a); }

// Chooses the converter of a dynamic column from one of its values. All integer and float widths
// share nullable float64, so a column that mixes them still fits one field. Booleans and strings
// fall to the default branch and become text.
Field Describe(const std::string& name, const sql::Value& v) {
  Field f;
  f.name = name;
  switch (sql::PlainTypeOf(v)) {
    case ScanType::kInt8:
    case ScanType::kInt16:
    case ScanType::kInt32:
    case ScanType::kInt64:
    case ScanType::kUint8:
    case ScanType::kUint16:
    case ScanType::kUint32:
    case ScanType::kUint64:
    case ScanType::kFloat32:
    case ScanType::kFloat64:
      f.kind = "float64";
      f.converter = NumberToNullableFloat64Converter();
      break;
    case ScanType::kTime:
      f.kind = "time";
      f.converter = TimeToNullableTimeConverter();
      break;
    case ScanType::kBytes:
      f.kind = "string";
      f.converter = BytesToNullableStringConverter();
      break;
    default:
      f.kind = "string";
      f.converter = AnyToNullableStringConverter();
  }
  return f;
}

// Works in passes, since no field can be created before the values are known: store the rows
// untyped, describe each column from its values, let the caller's rules override, then build the
// frame and convert. The whole result is held in memory twice for a while, once as values and once
// as fields.
FrameResult frameDynamic(sql::Rows& rows, int64_t limit, std::vector<sql::ColumnType> types,
                         const std::vector<Converter>& rules) {
  auto names = rows.Columns();
  if (!names.ok()) return {nullptr, names.error()};
  const SetColumns first{*names, std::move(types)};
  const size_t ncol = names->size();
  // Each slot holds the untyped alternative, so Scan leaves the driver's own type in place. The
  // std::get<sql::Value> below depends on that.
  std::vector<sql::ScanValue> dest(ncol, sql::ScanValue(std::in_place_index<0>));
  std::vector<std::vector<sql::Value>> stored;
  int64_t count = 0;
  int set = 1;
  while (count < limit) {
    // The count is tested before Next(), so no row is fetched beyond the limit.
    while (count < limit && rows.Next()) {
      if (base::Error err = rows.Scan(dest)) return {nullptr, err};
      std::vector<sql::Value> row;
      row.reserve(ncol);
      for (auto& d : dest) row.push_back(std::get<sql::Value>(d));
      stored.push_back(std::move(row));
      ++count;
    }
    // Leaves before moving on, so a later set with other columns cannot fail a result that already
    // has its rows.
    if (count >= limit) break;
    auto more = NextResultSetLike(rows, first, set);
    if (!more.ok()) return {nullptr, more.error()};
    if (!*more) break;
  }

  std::vector<std::optional<Field>> cols(ncol);
  size_t missing = ncol;
  for (const auto& row : stored) {
    // Once each column has shown a value that is not NULL, the remaining rows are not examined.
    // With the rows (1, NULL) and (2, "a"), the search ends after the second.
    if (missing == 0) break;
    for (size_t c = 0; c < ncol; ++c) {
      if (row[c].index() == 0) continue;
      if (!cols[c]) --missing;
      cols[c] = Describe((*names)[c], row[c]);
    }
  }
  std::vector<Field> fields;
  fields.reserve(ncol);
  for (size_t c = 0; c < ncol; ++c) {
    if (cols[c]) {
      fields.push_back(std::move(*cols[c]));
    } else {
      // A column with nothing but NULLs, or a result without rows, gives no value to judge by.
      // Nullable text is used, so the frame still has a field for each column.
      fields.push_back(Field{(*names)[c], AnyToNullableStringConverter(), "string"});
    }
  }

  // overrideConverter: a rule naming the column replaces its converter.
  for (Field& f : fields) {
    // Rules are matched here by exact column name alone, and the first match wins. This has to
    // happen before the fields are created, because a rule also changes the output field type.
    for (const Converter& rule : rules) {
      if (rule.InputColumnName != f.name) continue;
      ConverterFunc fn = rule.FrameConverter.ConverterFunc;
      std::string rule_name = rule.Name;
      f.converter.OutputFieldType = rule.FrameConverter.FieldType;
      // Adapts a rule written for scan values to the std::any interface of dynamic fields. The
      // function and the name are captured by copy, so the converter doesn't depend on the
      // lifetime of the rule. A missing function is reported when the first value is converted, so
      // a result without rows passes.
      f.converter.Converter = [fn, rule_name](const std::any& a) -> base::Result<data::Value> {
        if (!fn) return base::New(fmt::format("converter {} has no conversion function", base::Quote(rule_name)));
        const sql::Value* v = AnyValue(a);
        return fn(v ? sql::ScanValue(std::in_place_index<0>, *v) : sql::ScanValue(std::in_place_index<0>));
      };
      break;
    }
  }

  auto frame = std::make_unique<data::Frame>();
  // The fields start with length 0 and grow row by row below, with the type taken from the
  // converter as it stands after the overrides.
  for (const Field& f : fields) {
    auto field = data::NewFieldFromFieldType(f.converter.OutputFieldType, 0);
    field->Name = f.name;
    frame->Fields.push_back(std::move(field));
  }
  TextOverflow overflow;
  for (const auto& row : stored) {
    for (size_t c = 0; c < ncol; ++c) {
      base::Result<data::Value> v = fields[c].converter.Converter(std::any(row[c]));
      if (!v.ok()) return {nullptr, v.error()};
      // Checked before the append, so the column never passes the limit. Unlike in the sinks, the
      // first text that doesn't fit ends the conversion at once.
      if (!TextFits(*frame->Fields[c], c, *v, overflow)) return {nullptr, overflow.err};
      frame->Fields[c]->Append(std::move(v).value());
    }
  }
  // Reading may have stopped on a failure; a cut-off result must not pass
  // for a complete one.
  if (base::Error err = rows.Err()) return {std::move(frame), status::DownstreamError(err)};
  return {std::move(frame), base::Error()};
}

}  // namespace

std::string ErrColumnTypeNotSupported::Message() const {
  return fmt::format("type {} is not supported (column {})", base::Quote(Type), base::Quote(Column));
}

const base::Error& ErrConversion() {
  // Built on first use and shared from then on, so all conversion failures refer to one and the
  // same error object.
  static const base::Error& kErr = base::Sentinel(base::New("conversion error"));
  return kErr;
}

// The four tests are alternatives, not conditions that add up: a rule that names another column
// can still match through its type. MakeScanRow takes the first rule that matches, so the order of
// the caller's list decides between overlapping rules.
bool converterMatches(const Converter& rule, std::string_view type_name, std::string_view column_name) {
  if (!rule.InputColumnName.empty() && rule.InputColumnName == column_name) return true;
  if (rule.InputTypeName == type_name) return true;
  // The match is not anchored, so the pattern INT also matches the type BIGINT. A rule meant for
  // one type needs ^ and $ in its regex.
  if (rule.InputTypeRegex &&
      RE2::PartialMatch(re2::StringPiece(type_name.data(), type_name.size()), *rule.InputTypeRegex)) {
    return true;
  }
  return rule.InputTypeMatcher && rule.InputTypeMatcher(type_name);
}

// Makes one holder per column in column order. The alternative each holder starts with tells Scan
// which type to deliver, so the row is built once and reused for each row of the result.
std::vector<sql::ScanValue> NewScannableRow(const ScanRow& row) {
  std::vector<sql::ScanValue> out;
  out.reserve(row.Types.size());
  for (ScanType t : row.Types) out.push_back(sql::MakeScanValue(t));
  return out;
}

data::FieldType FieldTypeForScanType(ScanType t) {
  // The untyped scan type has no element to probe, so it is answered up front.
  if (t == ScanType::kAny) return data::FieldTypeUnknown;
  // Works from a sample value of the element type, which keeps PlainFieldType the single table of
  // types. For kNullInt64 the element is int64, the plain field type is int64, and since the scan
  // type is not plain the result is nullable int64.
  sql::ScanValue probe = sql::MakeScanValue(sql::ElementType(t));
  FieldType plain = std::visit(
      [](const auto& d) -> FieldType {
        using D = std::decay_t<decltype(d)>;
        return PlainFieldType<D>();
      },
      probe);
  // Bytes and their nullable forms end here, before a nullable twin of the unknown type is asked
  // for.
  if (plain == data::FieldTypeUnknown) return plain;
  return sql::IsPlain(t) ? plain : data::NullableType(plain);
}

// The scan type is not needed, because ScanToData reads the type from the value itself.
ConverterFunc DefaultConverterFunc(ScanType) {
  return [](const sql::ScanValue& in) -> base::Result<data::Value> { return ScanToData(in); };
}

const std::map<ScanType, Converter>& NullableScanConverters() {
  // The table is built once, and C++ makes the initialization of a local static thread-safe. It is
  // only read afterwards, so parallel queries can share it.
  static const std::map<ScanType, Converter> kTable = [] {
    std::map<ScanType, Converter> m;
    auto add = [&](std::initializer_list<ScanType> keys, const Converter& c) {
      for (ScanType k : keys) m[k] = c;
    };
    // The plain type and its holder share one rule that scans as the holder. A nullable column
    // reported as plain string is therefore read through NullString, which can take a NULL where a
    // plain string could not.
    add({ScanType::kString, ScanType::kNullString},
        Entry("nullable string converter", "STRING", ScanType::kNullString, data::FieldTypeNullableString,
              HolderConverter<sql::NullString>()));
    add({ScanType::kFloat64, ScanType::kNullFloat64},
        Entry("NULLABLE decimal converter", "DOUBLE", ScanType::kNullFloat64, data::FieldTypeNullableFloat64,
              HolderConverter<sql::NullFloat64>()));
    add({ScanType::kInt64, ScanType::kNullInt64},
        Entry("NULLABLE int64 converter", "INTEGER", ScanType::kNullInt64, data::FieldTypeNullableInt64,
              HolderConverter<sql::NullInt64>()));
    add({ScanType::kInt32, ScanType::kNullInt32},
        Entry("NULLABLE int32 converter", "INTEGER", ScanType::kNullInt32, data::FieldTypeNullableInt32,
              HolderConverter<sql::NullInt32>()));
    add({ScanType::kNullInt16}, Entry("NULLABLE int16 converter", "INTEGER", ScanType::kNullInt16,
                                      data::FieldTypeNullableInt16, HolderConverter<sql::NullInt16>()));
    add({ScanType::kTime, ScanType::kNullTime}, Entry("NULLABLE time.Time converter", "TIMESTAMP", ScanType::kNullTime,
                                                      data::FieldTypeNullableTime, HolderConverter<sql::NullTime>()));
    add({ScanType::kBool, ScanType::kNullBool}, Entry("nullable bool converter", "BOOLEAN", ScanType::kNullBool,
                                                      data::FieldTypeNullableBool, HolderConverter<sql::NullBool>()));
    // The one entry whose field type doesn't follow from its element: the byte goes out as text.
    // SinkCompatible and MakeSink each have a branch for it.
    add({ScanType::kNullByte},
        Entry("nullable byte converter", "BYTE", ScanType::kNullByte, data::FieldTypeNullableString, ByteToString));
    return m;
  }();
  return kTable;
}

Converter NewDefaultConverter(std::string_view name, bool nullable, ScanType t) {
  // Types the frame model has no column for, such as bytes, are read as nullable text whatever the
  // column says about NULLs. This has to come first, since the last return would otherwise build a
  // rule with an unknown field type.
  if (!sql::IsNullHolder(t) && FieldTypeForScanType(t) == data::FieldTypeUnknown) {
    return Entry(fmt::format("[{}] String converter", sql::ScanTypeName(t)), std::string(name), ScanType::kNullString,
                 data::FieldTypeNullableString, HolderConverter<sql::NullString>());
  }
  // A holder keeps its NULLs even for a column reported as not nullable: the
  // frame model has no plain field for a holder.
  if (nullable || sql::IsNullHolder(t)) {
    const auto& table = NullableScanConverters();
    if (auto it = table.find(t); it != table.end()) return it->second;
  }
  // Columns reported as not nullable end here, as do types without an entry in the table. They are
  // scanned as their own type: a NOT NULL int64 column gets a plain int64 field.
  return Entry(fmt::format("Default converter for {}", name), std::string(name), t, FieldTypeForScanType(t),
               DefaultConverterFunc(t));
}

// Chooses one rule per column and records with it how the column is scanned and whether the rule
// was a default. Callers' rules come first, and defaults need a scan type reported by the driver.
// The lists in the returned RowConverter run parallel to the column names.
base::Result<RowConverter> MakeScanRow(const std::vector<sql::ColumnType>& column_types,
                                       const std::vector<std::string>& column_names,
                                       const std::vector<Converter>& converters) {
  {
    std::unordered_map<std::string_view, size_t> seen;
    // Runs before any rule is chosen, so duplicates fail even if a rule would match them. The
    // columns id, name, id give an error with the indices 0 and 2. The map's keys are views into
    // `column_names`, which outlives it.
    for (size_t i = 0; i < column_names.size(); ++i) {
      auto [it, inserted] = seen.emplace(column_names[i], i);
      if (!inserted) {
        return status::DownstreamError(base::New(
            fmt::format("duplicate column names are not allowed, found identical name \"{}\" at column indices {} "
                        "and {}",
                        column_names[i], it->second, i)));
      }
    }
  }
  RowConverter rc;
  static const sql::ColumnType kEmpty;
  for (size_t i = 0; i < column_names.size(); ++i) {
    // A driver may report fewer types than names. Such a column is treated as having no type
    // information: a rule can still claim it by name, but there is no default for it.
    const sql::ColumnType& col = i < column_types.size() ? column_types[i] : kEmpty;
    const std::string& name = column_names[i];
    bool nullable = col.nullable_known ? col.nullable : true;
    const Converter* chosen = nullptr;
    for (const Converter& rule : converters) {
      if (converterMatches(rule, col.database_type_name, name)) {
        chosen = &rule;
        break;
      }
    }
    if (chosen) {
      // A copy is taken because one rule may serve several columns, and each needs its own colType
      // for ConvertWithColumn.
      Converter rule = *chosen;
      rule.colType = col;
      // Neither the rule nor the column names a scan type: scan untyped.
      ScanType scan = rule.InputScanType.value_or(col.scan_type.value_or(ScanType::kAny));
      // The last argument records that this is not a default rule, which later keeps DirectAppend
      // from using sinks for it.
      rc.Append(name, scan, std::move(rule), false);
      continue;
    }
    // Checked only after the rules had their chance, so a column of a type the driver can't
    // describe is still readable through a rule.
    if (!col.scan_type) {
      return base::Error(std::make_shared<ErrColumnTypeNotSupported>(col.database_type_name, name));
    }
    Converter rule = NewDefaultConverter(name, nullable, *col.scan_type);
    rule.colType = col;
    // Taken from the rule, not from the column, since the two may differ: a nullable int64 column
    // is scanned as NullInt64. It is read before the rule is moved in the call below, where the
    // order of evaluating arguments is not fixed.
    ScanType scan = *rule.InputScanType;
    rc.Append(name, scan, std::move(rule), true);
  }
  return rc;
}

// Makes one field of length 0 per rule, in rule order, so field i belongs to rule i, which the
// sinks and both append loops rely on. A missing column name becomes an empty one.
std::unique_ptr<data::Frame> NewFrame(const std::vector<std::string>& columns, const std::vector<Converter>& rules) {
  auto frame = std::make_unique<data::Frame>();
  frame->Fields.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    auto field = data::NewFieldFromFieldType(rules[i].FrameConverter.FieldType, 0);
    field->Name = i < columns.size() ? columns[i] : std::string();
    frame->Fields.push_back(std::move(field));
  }
  return frame;
}

// Reads all result sets into one frame, as long as their columns repeat those of the first.
// Failures in scanning, converting or changing sets return no frame, while an error found by
// rows.Err() at the end comes with the rows read so far.
FrameResult frameFromRows(sql::Rows& rows, const FrameFromRowsOptions& options,
                          const std::vector<Converter>& converters) {
  auto types = rows.ColumnTypes();
  if (!types.ok()) return {nullptr, types.error()};
  // A negative limit means no limit. The largest int64 stands in for it, so the loops need no
  // special case. A limit of 0 reads no rows and adds no notice.
  const int64_t limit = options.row_limit < 0 ? std::numeric_limits<int64_t>::max() : options.row_limit;

  bool dynamic = false;
  std::vector<Converter> rest;
  for (const Converter& c : converters) {
    if (c.Dynamic) {
      dynamic = true;
    } else {
      rest.push_back(c);
    }
  }
  // One dynamic rule decides for the whole result, not just for a column. The other rules then
  // serve only as overrides by name, and the capacity and fast path options have no effect.
  if (dynamic) return frameDynamic(rows, limit, std::move(*types), rest);

  auto names = rows.Columns();
  if (!names.ok()) return {nullptr, names.error()};
  // Names and types are copied here because MakeScanRow still needs the originals below, and each
  // later set is compared with this record.
  const SetColumns first{*names, *types};
  int set = 1;
  auto made = MakeScanRow(*types, *names, converters);
  if (!made.ok()) return {nullptr, made.error()};
  RowConverter& rc = *made;
  std::unique_ptr<data::Frame> frame = NewFrame(rc.Row.Columns, rc.Converters);
  if (options.capacity > 0) frame->SetRowCapacity(options.capacity);

  const size_t ncol = rc.Converters.size();
  const bool fast = options.fast_path && DirectAppend(rc);

  auto limited = [&] { frame->AppendNotices({RowLimitNotice(limit)}); };

  int64_t n = 0;
  bool reached = false;
  TextOverflow overflow;
  if (fast) {
    Sinks sinks = MakeSinks(*frame, rc, overflow);
    while (n < limit) {
      // Asks only for what is left of the limit, which spans all sets: with a limit of 1000 and
      // 600 rows from the first set, the second may add 400.
      base::Result<int64_t> got = rows.AppendRows(sinks.ptrs, limit - n);
      if (!got.ok()) return {nullptr, got.error()};
      // Looked at after the call because the sinks can't stop the rows themselves. They go on with
      // empty texts, so the frame is not usable once this is set.
      if (overflow.err) return {nullptr, overflow.err};
      n += *got;
      // The limit counts as reached even when the result had exactly that many rows, since no
      // further row is asked for. A query giving 100 rows under a limit of 100 carries the notice.
      if (n >= limit) {
        reached = true;
        break;
      }
      auto more = NextResultSetLike(rows, first, set);
      if (!more.ok()) return {nullptr, more.error()};
      if (!*more) break;
    }
  } else {
    std::vector<sql::ScanValue> dest = rc.NewScannableRow();
    std::vector<data::Value> values(ncol);
    while (n < limit && !reached) {
      while (rows.Next()) {
        if (base::Error err = rows.Scan(dest)) return {nullptr, err};
        if (base::Error err = ConvertRow(rc, dest, values)) return {nullptr, err};
        // The whole row is tested before anything is appended. The test is exact, because a row
        // adds just one value to each field.
        for (size_t i = 0; i < ncol; ++i) {
          if (!TextFits(*frame->Fields[i], i, values[i], overflow)) return {nullptr, overflow.err};
        }
        for (size_t i = 0; i < ncol; ++i) frame->Fields[i]->Append(std::move(values[i]));
        if (++n == limit) {
          reached = true;
          break;
        }
      }
      // Skips the move to the next set, which could fail on its columns although none of its rows
      // would be used.
      if (reached) break;
      auto more = NextResultSetLike(rows, first, set);
      if (!more.ok()) return {nullptr, more.error()};
      if (!*more) break;
    }
  }
  // Added once after the loops, so a result made of several sets carries a single notice.
  if (reached) limited();
  if (base::Error err = rows.Err()) return {std::move(frame), status::DownstreamError(err)};
  return {std::move(frame), base::Error()};
}

FrameResult FrameFromRows(sql::Rows& rows, int64_t row_limit, const std::vector<Converter>& converters) {
  // Capacity 0 means that no room is reserved ahead. Either way the fast path is only a
  // permission: DirectAppend still decides whether the columns allow it.
  return frameFromRows(rows, FrameFromRowsOptions{row_limit, 0, true}, converters);
}

FrameResult FrameFromRowsWithCapacity(sql::Rows& rows, int64_t row_limit, int64_t capacity,
                                      const std::vector<Converter>& converters) {
  return frameFromRows(rows, FrameFromRowsOptions{row_limit, capacity, true}, converters);
}

// ---- batches of one result set ----

namespace {

// The text bytes the frame's text and JSON columns hold.
int64_t TextBytesHeld(const data::Frame& frame) {
  int64_t held = 0;
  for (const auto& field : frame.Fields) held += static_cast<int64_t>(TextBytes(*field));
  return held;
}

// The variable part of a converted value's size: a text's length.
int64_t VariableBytes(const data::Value& v) {
  // Sizes are measured in bytes and a NULL counts as 0. The slow path of the batch reader uses
  // this where the fast path compares the sizes of whole columns.
  if (const auto* x = std::get_if<std::string>(&v)) return static_cast<int64_t>(x->size());
  if (const auto* x = std::get_if<std::optional<std::string>>(&v)) return *x ? static_cast<int64_t>((*x)->size()) : 0;
  if (const auto* x = std::get_if<data::RawJSON>(&v)) return static_cast<int64_t>(x->bytes.size());
  if (const auto* x = std::get_if<std::optional<data::RawJSON>>(&v)) {
    return *x ? static_cast<int64_t>((*x)->bytes.size()) : 0;
  }
  return 0;
}

// Must name the same types that VariableBytes measures, or a row's size would be counted wrongly
// against the byte budget.
bool IsVariableWidth(data::FieldType t) {
  return t == data::FieldTypeString || t == data::FieldTypeNullableString || t == data::FieldTypeJSON ||
         t == data::FieldTypeNullableJSON;
}

}  // namespace

// The state kept between batches of one result set. It borrows the rows, which must outlive the
// reader, and never moves on to another set. The chosen rules stay fixed, so all batches have the
// same fields.
struct FrameBatchReader::Impl {
  sql::Rows& rows;
  RowConverter rc;
  bool fast = false;
  bool done = false;
  // Fixed bytes one row takes: 8 per fixed-width value, 4 per text offset.
  int64_t row_bytes = 0;
  // Rows the last full batch held: the room reserved in the next one.
  int64_t last_rows = 0;
  // Scratch space for the slow path, reused for each row so that no vectors are allocated per row.
  std::vector<sql::ScanValue> dest;
  std::vector<data::Value> values;

  // Appends up to `want` rows of the set to `frame`, adding the bytes of
  // their texts to `bytes`; fewer than `want` only at the set's end.
  base::Result<int64_t> Append(data::Frame& frame, int64_t want, int64_t& bytes) {
    TextOverflow overflow;
    if (fast) {
      // Texts and byte strings land in the frame's text columns, whose byte
      // counts tell what the rows added, without a count per value.
      const int64_t held = TextBytesHeld(frame);
      // Built anew on each call, because sinks hold references into the fields of one frame and
      // the next batch has a different one.
      Sinks sinks = MakeSinks(frame, rc, overflow);
      base::Result<int64_t> got = rows.AppendRows(sinks.ptrs, want);
      bytes += TextBytesHeld(frame) - held;
      // An error of the read itself comes first; the overflow is reported only when the read
      // succeeded.
      if (got.ok() && overflow.err) return overflow.err;
      return got;
    }
    int64_t n = 0;
    // The count is tested before Next(), since a row fetched beyond `want` would be lost to the
    // next batch.
    while (n < want && rows.Next()) {
      if (base::Error err = rows.Scan(dest)) return err;
      if (base::Error err = ConvertRow(rc, dest, values)) return err;
      for (size_t i = 0; i < values.size(); ++i) {
        if (!TextFits(*frame.Fields[i], i, values[i], overflow)) return overflow.err;
      }
      for (size_t i = 0; i < values.size(); ++i) {
        // The size has to be taken before the move below, which may leave the text empty.
        bytes += VariableBytes(values[i]);
        frame.Fields[i]->Append(std::move(values[i]));
      }
      ++n;
    }
    return n;
  }
};

FrameBatchReader::FrameBatchReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the full type.
FrameBatchReader::~FrameBatchReader() = default;

base::Result<std::unique_ptr<FrameBatchReader>> FrameBatchReader::Make(sql::Rows& rows,
                                                                       const std::vector<Converter>& converters) {
  auto types = rows.ColumnTypes();
  if (!types.ok()) return types.error();
  auto names = rows.Columns();
  if (!names.ok()) return names.error();
  std::vector<Converter> rules;
  for (const Converter& c : converters) {
    // Dynamic rules are dropped, since they need the whole result before a field type is known.
    // Callers can ask HasDynamicConverter first and read such a result whole.
    if (!c.Dynamic) rules.push_back(c);
  }
  auto made = MakeScanRow(*types, *names, rules);
  if (!made.ok()) return made.error();
  auto impl = std::make_unique<Impl>(Impl{rows, std::move(*made)});
  impl->fast = DirectAppend(impl->rc);
  impl->dest = impl->rc.NewScannableRow();
  impl->values.resize(impl->rc.Converters.size());
  for (const Converter& rule : impl->rc.Converters) {
    // An estimate used for the budget, not the exact memory size. A row with an int64, a time and
    // a text counts 8 + 8 + 4 = 20 bytes, plus the length of the text.
    impl->row_bytes += IsVariableWidth(rule.FrameConverter.FieldType) ? 4 : 8;
  }
  return std::unique_ptr<FrameBatchReader>(new FrameBatchReader(std::move(impl)));
}

// Gives the fields with their names and types but no rows. Read starts each batch from it, so a
// set without rows still yields a frame with the right columns.
std::unique_ptr<data::Frame> FrameBatchReader::Schema() const {
  return NewFrame(impl_->rc.Row.Columns, impl_->rc.Converters);
}

// Becomes true only when a read comes up short. If 10 rows are read with max_rows 10, it is still
// false, and the next Read returns an empty frame and sets it.
bool FrameBatchReader::Done() const { return impl_->done; }

// Reads in growing steps until the row count or the byte budget is reached. The budget is tested
// only after a step, so a batch holds at least one row unless the set has ended, and a row larger
// than the budget goes out in a batch of its own.
base::Result<std::unique_ptr<data::Frame>> FrameBatchReader::Read(int64_t max_rows, int64_t max_bytes) {
  Impl& m = *impl_;
  std::unique_ptr<data::Frame> frame = Schema();
  if (m.done || max_rows <= 0) return frame;
  // Consecutive batches tend to hold about as many rows, so the last one is a fair guess. It is
  // capped, as this call may allow fewer rows.
  if (m.last_rows > 0) frame->SetRowCapacity(std::min(m.last_rows, max_rows));
  int64_t n = 0;
  int64_t text_bytes = 0;
  // The first row measures what a row takes; each later step reads as many
  // rows as fit in what is left at the average size so far, but never more
  // than were read already, so rows much wider than the first ones overshoot
  // the budget by at most what the batch held before them.
  int64_t step = 1;
  while (n < max_rows) {
    const int64_t want = std::min(step, max_rows - n);
    base::Result<int64_t> got = m.Append(*frame, want, text_bytes);
    if (!got.ok()) return got.error();
    n += *got;
    // Append gives fewer rows than asked only at the end of the set, so no extra read is needed to
    // find that out.
    if (*got < want) {
      m.done = true;
      break;
    }
    const int64_t bytes = n * m.row_bytes + text_bytes;
    if (bytes >= max_bytes) break;
    // The outer maximum keeps the division below from dividing by zero when a row counts no bytes,
    // as in a result without columns.
    const int64_t per_row = std::max<int64_t>(1, bytes / std::max<int64_t>(1, n));
    // With 50 bytes per row and a budget of 1000, the row count goes 1, 2, 4, 8, 16 and then 20:
    // at 16 rows 200 bytes are left, which is room for 4 more. When less than one average row is
    // left, the step is still 1, so the loop goes on to pass the budget and end.
    step = std::max<int64_t>(1, std::min(n, (max_bytes - bytes) / per_row));
  }
  if (!m.done) m.last_rows = n;
  return frame;
}

bool HasDynamicConverter(const std::vector<Converter>& converters) {
  for (const Converter& c : converters) {
    if (c.Dynamic) return true;
  }
  return false;
}

data::Notice RowLimitNotice(int64_t limit) {
  return data::Notice{data::NoticeSeverityWarning,
                      fmt::format("Results have been limited to {} because the SQL row limit was reached", limit),
                      "",
                      {}};
}

// The frame has no fields. It carries the SQL text in its meta, so the statement that failed can
// still be shown with the error.
std::unique_ptr<data::Frame> ErrorFrameFromQuery(const Query& query) {
  auto frame = std::make_unique<data::Frame>(query.RefID);
  data::FrameMeta meta;
  meta.ExecutedQueryString = query.RawSQL;
  frame->Meta = std::move(meta);
  return frame;
}

// ---- dynamic converters ----

const data::FieldConverter& NumberToNullableFloat64Converter() {
  static const data::FieldConverter kConv{
      data::FieldTypeNullableFloat64, [](const std::any& a) -> base::Result<data::Value> {
        const sql::Value* v = AnyValue(a);
        // A std::any that doesn't hold a sql::Value gives a null pointer here and is treated like
        // a NULL, not as an error.
        if (!v || v->index() == 0)
          return data::Value(std::in_place_index<data::FieldTypeNullableFloat64>, std::nullopt);
        std::optional<double> d;
        std::visit(
            [&](const auto& x) {
              using X = std::decay_t<decltype(x)>;
              // bool is an arithmetic type in C++ and has to be excluded by name, or true would
              // turn into 1. `d` then stays empty, and the value is reported as neither int nor
              // float.
              if constexpr (std::is_arithmetic_v<X> && !std::is_same_v<X, bool>) d = static_cast<double>(x);
            },
            *v);
        if (!d) return ConversionError("int or float", *v);
        return data::Value(std::in_place_index<data::FieldTypeNullableFloat64>, *d);
      }};
  return kConv;
}

const data::FieldConverter& TimeToNullableTimeConverter() {
  static const data::FieldConverter kConv{
      data::FieldTypeNullableTime, [](const std::any& a) -> base::Result<data::Value> {
        const sql::Value* v = AnyValue(a);
        if (!v || v->index() == 0) return data::Value(std::in_place_index<data::FieldTypeNullableTime>, std::nullopt);
        // Only a real time value is taken. Texts that look like a time are not parsed and give a
        // conversion error.
        if (const base::Time* t = std::get_if<base::Time>(v)) {
          return data::Value(std::in_place_index<data::FieldTypeNullableTime>, *t);
        }
        return ConversionError("time", *v);
      }};
  return kConv;
}

const data::FieldConverter& BytesToNullableStringConverter() {
  static const data::FieldConverter kConv{
      data::FieldTypeNullableString, [](const std::any& a) -> base::Result<data::Value> {
        const sql::Value* v = AnyValue(a);
        if (!v || v->index() == 0) {
          return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::nullopt);
        }
        // Accepts bytes alone; a value that arrives as a string is refused below. The bytes are
        // copied as they are, without a check of their encoding.
        if (const sql::Bytes* b = std::get_if<sql::Bytes>(v)) {
          return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::string(b->begin(), b->end()));
        }
        return base::New(fmt::format("expected {} input but got type {} for value \"{}\"", "string",
                                     sql::ValueTypeName(*v), sql::ValueText(*v)));
      }};
  return kConv;
}

const data::FieldConverter& AnyToNullableStringConverter() {
  static const data::FieldConverter kConv{
      data::FieldTypeNullableString, [](const std::any& a) -> base::Result<data::Value> {
        const sql::Value* v = AnyValue(a);
        if (!v || v->index() == 0) {
          return data::Value(std::in_place_index<data::FieldTypeNullableString>, std::nullopt);
        }
        // Strings skip ValueText and are copied unchanged. All other kinds are rendered by it, so
        // this converter has no failing case, which makes it fit for columns whose type could not
        // be told.
        if (const std::string* s = std::get_if<std::string>(v)) {
          return data::Value(std::in_place_index<data::FieldTypeNullableString>, *s);
        }
        return data::Value(std::in_place_index<data::FieldTypeNullableString>, sql::ValueText(*v));
      }};
  return kConv;
}

}  // namespace sqlutil
