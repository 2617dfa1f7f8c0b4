/*
 * Checks how SQL result rows become data frames, from the choice of a converter for a column to
 * the finished frame with its notices and errors. The first tests look at rule selection alone
 * through NewDefaultConverter and MakeScanRow; the later ones feed in-memory results through the
 * whole conversion. Many of those run the same input down the fast and the generic path and expect
 * equal outcomes, often compared as the text that Dump makes. A third road, switched on by a
 * dynamic rule, derives column kinds from the values and has tests of its own.
 */
#include "sqlutil/converter.h"

#include <gtest/gtest.h>

#include "sql/memory.h"
#include "status/status.h"

namespace sqlutil {
namespace {

using sql::ScanType;
using sql::Value;

// The nullable argument has three states: -1 leaves nullability unknown, 0 says the column has no
// NULLs, 1 says it may have them. Unknown and known-false lead to different converters, so a test
// that needs a plain field must pass 0.
sql::ColumnType Col(std::string name, std::string type, std::optional<ScanType> scan, int nullable = -1) {
  sql::ColumnType c;
  c.name = std::move(name);
  c.database_type_name = std::move(type);
  c.scan_type = scan;
  if (nullable >= 0) {
    c.nullable_known = true;
    c.nullable = nullable == 1;
  }
  return c;
}

// A text picture of a frame: per field its name and type, then the rows,
// then the notices. Two frames are equal for these tests when their
// pictures are.
std::string Dump(const data::Frame& f) {
  std::string out;
  for (const auto& field : f.Fields) out += field->Name + ":" + data::String(field->Type()) + " ";
  out += "|";
  // The first field's length stands for the frame's row count, so the loop relies on fields of
  // equal length. A frame without fields has no rows to print.
  size_t rows = f.Fields.empty() ? 0 : f.Fields[0]->Len();
  for (size_t r = 0; r < rows; ++r) {
    out += "\n";
    for (const auto& field : f.Fields) {
      data::Value v = field->At(r);
      // A NULL prints like the text "null", so a test that must tell the two apart cannot rely on
      // the picture alone.
      out += data::IsNull(v) ? std::string("null") : data::FormatValue(v);
      out += ";";
    }
  }
  // A frame without Meta and one whose Meta has no notices give the same picture. Tests that care
  // about the difference check Meta themselves.
  if (f.Meta) {
    for (const auto& n : f.Meta->Notices) out += "\nnotice(" + std::to_string(n.Severity) + "): " + n.Text;
  }
  return out;
}

// Rows that count how the converter reads them.
class CountingRows final : public sql::Rows {
 public:
  explicit CountingRows(sql::MemoryResult r) : inner_(sql::NewMemoryRows(std::move(r))) {}
  base::Result<std::vector<std::string>> Columns() override { return inner_->Columns(); }
  base::Result<std::vector<sql::ColumnType>> ColumnTypes() override { return inner_->ColumnTypes(); }
  bool Next() override { return inner_->Next(); }
  base::Error Scan(std::span<sql::ScanValue> dest) override {
    // Counted before the call is passed on, so a scan that fails is counted too.
    ++scans;
    return inner_->Scan(dest);
  }
  bool NextResultSet() override { return inner_->NextResultSet(); }
  base::Error Err() override { return inner_->Err(); }
  base::Error Close() override { return inner_->Close(); }
  base::Result<int64_t> AppendRows(std::span<sql::ColumnSink* const> sinks, int64_t max_rows) override {
    ++appends;
    return inner_->AppendRows(sinks, max_rows);
  }
  // FrameFromRows picks the road by itself, and these two counters show which one it took: appends
  // grows on the fast path, scans on the generic one.
  int scans = 0, appends = 0;

 private:
  std::unique_ptr<sql::Rows> inner_;
};

const bool kPaths[] = {true, false};
std::string PathName(bool fast) { return fast ? "fast path" : "generic path"; }

// The result is taken by value, so a test can run one MemoryResult through both paths and change
// copies of it. The rows object dies when this returns, while the caller goes on using the frame.
// The defaults mean no row limit, no driver rules and no capacity hint.
FrameResult Convert(sql::MemoryResult r, bool fast, int64_t limit = -1, const std::vector<Converter>& rules = {},
                    int64_t capacity = 0) {
  auto rows = sql::NewMemoryRows(std::move(r));
  return frameFromRows(*rows, FrameFromRowsOptions{limit, capacity, fast}, rules);
}

// Pairs a column's scan type and nullability with the converter expected for it. The first two
// members of a case are the input, the other three the expected name, scan type and field type.
TEST(NewDefaultConverterTest, Table) {
  struct Case {
    ScanType t;
    bool nullable;
    std::string_view name;
    ScanType scan;
    data::FieldType field;
  };
  // A nullable column gets a NULL-holding converter only if its scan type is a key of the nullable
  // table or has a string fallback, as bytes and untyped values do. So a nullable kInt64 scans
  // into kNullInt64, but a nullable kInt16 stays a plain int16, because the table lists kNullInt16
  // and not kInt16. A NULL in such a column fails the scan, which the Failures test relies on.
  const Case kCases[] = {
      {ScanType::kInt64, true, "NULLABLE int64 converter", ScanType::kNullInt64, data::FieldTypeNullableInt64},
      {ScanType::kInt64, false, "Default converter for c", ScanType::kInt64, data::FieldTypeInt64},
      {ScanType::kInt32, true, "NULLABLE int32 converter", ScanType::kNullInt32, data::FieldTypeNullableInt32},
      {ScanType::kInt16, true, "Default converter for c", ScanType::kInt16, data::FieldTypeInt16},
      {ScanType::kNullInt16, true, "NULLABLE int16 converter", ScanType::kNullInt16, data::FieldTypeNullableInt16},
      {ScanType::kFloat32, true, "Default converter for c", ScanType::kFloat32, data::FieldTypeFloat32},
      {ScanType::kFloat64, true, "NULLABLE decimal converter", ScanType::kNullFloat64, data::FieldTypeNullableFloat64},
      {ScanType::kString, true, "nullable string converter", ScanType::kNullString, data::FieldTypeNullableString},
      {ScanType::kString, false, "Default converter for c", ScanType::kString, data::FieldTypeString},
      {ScanType::kTime, true, "NULLABLE time.Time converter", ScanType::kNullTime, data::FieldTypeNullableTime},
      {ScanType::kBool, true, "nullable bool converter", ScanType::kNullBool, data::FieldTypeNullableBool},
      {ScanType::kNullByte, true, "nullable byte converter", ScanType::kNullByte, data::FieldTypeNullableString},
      {ScanType::kUint8, true, "Default converter for c", ScanType::kUint8, data::FieldTypeUint8},
      {ScanType::kPtrInt64, false, "Default converter for c", ScanType::kPtrInt64, data::FieldTypeNullableInt64},
      {ScanType::kBytes, true, "[bytes] String converter", ScanType::kNullString, data::FieldTypeNullableString},
      {ScanType::kPtrBytes, true, "[*bytes] String converter", ScanType::kNullString, data::FieldTypeNullableString},
      {ScanType::kAny, true, "[any] String converter", ScanType::kNullString, data::FieldTypeNullableString},
      // A holder keeps its NULLs even when the column says it has none.
      {ScanType::kNullInt64, false, "NULLABLE int64 converter", ScanType::kNullInt64, data::FieldTypeNullableInt64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(sql::ScanTypeName(c.t)) + (c.nullable ? " nullable" : ""));
    Converter conv = NewDefaultConverter("c", c.nullable, c.t);
    EXPECT_EQ(conv.Name, c.name);
    // Stops the test here if no scan type is set, since the next line dereferences the optional.
    ASSERT_TRUE(conv.InputScanType.has_value());
    EXPECT_EQ(*conv.InputScanType, c.scan);
    EXPECT_EQ(conv.FrameConverter.FieldType, c.field);
  }
}

TEST(NullableScanConvertersTest, ExactlyTheTabledKeys) {
  const auto& table = NullableScanConverters();
  // The plain type and its NULL holder share a converter where both are listed. kInt16 and a plain
  // byte type are absent on purpose of the comparison: adding a key to the real table fails this
  // test as surely as removing one.
  std::map<ScanType, std::string> want = {
      {ScanType::kString, "nullable string converter"},      {ScanType::kNullString, "nullable string converter"},
      {ScanType::kFloat64, "NULLABLE decimal converter"},    {ScanType::kNullFloat64, "NULLABLE decimal converter"},
      {ScanType::kInt64, "NULLABLE int64 converter"},        {ScanType::kNullInt64, "NULLABLE int64 converter"},
      {ScanType::kInt32, "NULLABLE int32 converter"},        {ScanType::kNullInt32, "NULLABLE int32 converter"},
      {ScanType::kNullInt16, "NULLABLE int16 converter"},    {ScanType::kTime, "NULLABLE time.Time converter"},
      {ScanType::kNullTime, "NULLABLE time.Time converter"}, {ScanType::kBool, "nullable bool converter"},
      {ScanType::kNullBool, "nullable bool converter"},      {ScanType::kNullByte, "nullable byte converter"},
  };
  std::map<ScanType, std::string> got;
  // Reduces the table to key and name, so that one map comparison finds extra keys, lost keys and
  // changed names together.
  for (const auto& [k, v] : table) got[k] = v.Name;
  EXPECT_EQ(got, want);
  EXPECT_EQ(table.at(ScanType::kTime).InputTypeName, "TIMESTAMP");
  EXPECT_EQ(table.at(ScanType::kNullByte).InputTypeName, "BYTE");
  EXPECT_EQ(table.at(ScanType::kFloat64).InputTypeName, "DOUBLE");
}

TEST(MakeScanRowTest, DuplicateNamesAreADownstreamError) {
  // No column records are passed, yet the duplicate is what gets reported and not an unsupported
  // type. The name check therefore comes before a converter is sought. The indices in the message
  // count from zero.
  auto rc = MakeScanRow({}, {"a", "b", "a"}, {});
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().Message(),
            "duplicate column names are not allowed, found identical name \"a\" at column indices 0 and 2");
  EXPECT_TRUE(status::IsDownstreamError(rc.error()));
}

TEST(MakeScanRowTest, RulesInOrderThenDefault) {
  // This rule and the next both fit the column "ts", whose type is TIMESTAMPTZ. The one listed
  // first must win, so swapping them in the call below would change the first chosen name.
  Converter by_name;
  by_name.Name = "by name";
  by_name.InputColumnName = "ts";
  by_name.InputScanType = ScanType::kNullInt64;
  by_name.FrameConverter.FieldType = data::FieldTypeNullableInt64;
  Converter by_type;
  by_type.Name = "by type";
  by_type.InputTypeName = "TIMESTAMPTZ";
  Converter by_regex;
  by_regex.Name = "by regex";
  // No column here has the type name "-", so this rule can be chosen only through its pattern. The
  // matcher rule below uses the same device.
  by_regex.InputTypeName = "-";
  // The pattern covers only the start of NUMERIC, so the test also pins that a partial match is
  // enough.
  by_regex.InputTypeRegex = std::make_shared<RE2>("^NUM");
  Converter by_matcher;
  by_matcher.Name = "by matcher";
  by_matcher.InputTypeName = "-";
  by_matcher.InputTypeMatcher = [](std::string_view t) { return t.ends_with("[]"); };

  std::vector<sql::ColumnType> types = {
      Col("ts", "TIMESTAMPTZ", ScanType::kTime), Col("t2", "TIMESTAMPTZ", ScanType::kTime),
      Col("n", "NUMERIC", ScanType::kFloat64),   Col("arr", "INT4[]", std::nullopt),
      Col("plain", "INT8", ScanType::kInt64),
  };
  std::vector<std::string> names = {"ts", "t2", "n", "arr", "plain"};
  auto rc = MakeScanRow(types, names, {by_name, by_type, by_regex, by_matcher});
  ASSERT_TRUE(rc.ok()) << rc.error().Message();
  std::vector<std::string> chosen;
  for (const auto& c : rc->Converters) chosen.push_back(c.Name);
  // The column "plain" fits no rule and falls to the default. Its nullability is unknown, and the
  // NULLABLE converter shows that unknown is treated as nullable.
  EXPECT_EQ(chosen,
            (std::vector<std::string>{"by name", "by type", "by regex", "by matcher", "NULLABLE int64 converter"}));
  // One flag per column, in column order; only "plain" was served by a default converter.
  EXPECT_EQ(rc->Defaulted, (std::vector<bool>{false, false, false, false, true}));
  // The scan type: the rule's, else the column's, else untyped.
  EXPECT_EQ(rc->Row.Types, (std::vector<ScanType>{ScanType::kNullInt64, ScanType::kTime, ScanType::kFloat64,
                                                  ScanType::kAny, ScanType::kNullInt64}));
  // The chosen copy carries the column's record.
  EXPECT_EQ(rc->Converters[0].colType.database_type_name, "TIMESTAMPTZ");
}

TEST(MakeScanRowTest, MissingRecordsAndUnsupportedColumns) {
  // A missing record is an empty one: no scan type and no rule -> unsupported.
  auto rc = MakeScanRow({Col("a", "INT8", ScanType::kInt64)}, {"a", "b"}, {});
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().Message(), "type \"\" is not supported (column \"b\")");
  rc = MakeScanRow({Col("id", "UUID", std::nullopt)}, {"id"}, {});
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().Message(), "type \"UUID\" is not supported (column \"id\")");
  // The typed error can be found in the returned one and carries the type and column as separate
  // members, so a caller need not parse the message.
  const auto* e = base::As<ErrColumnTypeNotSupported>(rc.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Type, "UUID");
  EXPECT_EQ(e->Column, "id");
  // Nullability known as false gives the plain default rule.
  rc = MakeScanRow({Col("a", "INT8", ScanType::kInt64, 0)}, {"a"}, {});
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->Converters[0].Name, "Default converter for a");
}

// Three rows that together cover the default conversions: values of each column's own kind, then
// NULL in every column, then values of another kind for most columns. In the third row the text
// "3" must become the int32 3, the int64 5 the text "5", the int64 2 a float and the text "f" a
// false.
sql::MemoryResult Mixed() {
  sql::MemoryResult r;
  // None of the columns states its nullability, so each one gets a field that can hold the NULLs
  // of the second row.
  r.sets.push_back({{Col("time", "TIMESTAMPTZ", ScanType::kTime), Col("name", "TEXT", ScanType::kString),
                     Col("n", "INT4", ScanType::kInt32), Col("v", "FLOAT8", ScanType::kFloat64),
                     Col("ok", "BOOL", ScanType::kBool), Col("big", "INT8", ScanType::kInt64),
                     Col("raw", "BYTEA", ScanType::kBytes), Col("b", "CHAR", ScanType::kNullByte)},
                    {
                        {base::Time{1704067200, 5000, 0}, std::string("a"), int32_t{1}, 1.5, true, int64_t{-7},
                         sql::Bytes{'h', 'i'}, uint8_t{200}},
                        {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                         std::monostate{}, std::monostate{}, std::monostate{}},
                        // Values of other kinds go through the scan conversions.
                        {std::string("2024-01-01T06:00:00Z"), int64_t{5}, std::string("3"), int64_t{2},
                         std::string("f"), int32_t{9}, std::string("x"), uint8_t{'A'}},
                    }});
  return r;
}

TEST(FrameFromRowsTest, DefaultRulesOnBothPaths) {
  // Two values are easy to misread. The time has 5000 nanoseconds, which print as .000005 seconds.
  // The byte 200 becomes the character with code point 200, È, and not a number or a raw byte,
  // just as the byte 65 in the last row becomes A.
  const std::string want =
      "time:[]*time.Time name:[]*string n:[]*int32 v:[]*float64 ok:[]*bool big:[]*int64 raw:[]*string b:[]*string |"
      "\n2024-01-01 00:00:00.000005 +0000 UTC;a;1;1.5;true;-7;hi;È;"
      "\nnull;null;null;null;null;null;null;null;"
      "\n2024-01-01 06:00:00 +0000 UTC;5;3;2;false;9;x;A;";
  for (bool fast : kPaths) {
    SCOPED_TRACE(PathName(fast));
    FrameResult r = Convert(Mixed(), fast);
    ASSERT_FALSE(r.error) << r.error.Message();
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(Dump(*r.frame), want);
    EXPECT_EQ(r.frame->Name, "");
    // No limit was set, so no notice is due and Meta is not created at all.
    EXPECT_FALSE(r.frame->Meta.has_value());
  }
  // The fast path really decodes into the fields, and a driver rule on any
  // column sends the whole result down the generic road.
  CountingRows direct(Mixed());
  ASSERT_FALSE(FrameFromRows(direct, -1, {}).error);
  // Only the use of AppendRows is pinned, not the number of calls, so the batch size may change
  // without breaking the test.
  EXPECT_GT(direct.appends, 0);
  EXPECT_EQ(direct.scans, 0);
  // The rule repeats what the default does for a bytes column, so the frame must stay the same and
  // only the road changes. Its column name is what ties it to "raw".
  Converter raw_rule = NewDefaultConverter("raw", true, ScanType::kBytes);
  raw_rule.InputColumnName = "raw";
  CountingRows generic(Mixed());
  FrameResult r = FrameFromRows(generic, -1, {raw_rule});
  ASSERT_FALSE(r.error);
  EXPECT_EQ(generic.appends, 0);
  // One Scan for each of the three rows of Mixed.
  EXPECT_EQ(generic.scans, 3);
  EXPECT_EQ(Dump(*r.frame), want);
}

TEST(FrameFromRowsTest, RowLimit) {
  auto three = [] {
    sql::MemoryResult r;
    r.sets.push_back({{Col("n", "INT8", ScanType::kInt64)}, {{int64_t{1}}, {int64_t{2}}, {int64_t{3}}}});
    return r;
  };
  struct Case {
    int64_t limit;
    size_t rows;
    bool notice;
  };
  // The notice depends on reaching the limit, not on losing rows: with three rows, limit 3 keeps
  // them all and still warns, while limit 4 does not. A negative limit means none. Limit 0 gives
  // an empty frame without a notice.
  const Case kCases[] = {{2, 2, true}, {3, 3, true}, {4, 3, false}, {-1, 3, false}, {0, 0, false}};
  for (bool fast : kPaths) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(PathName(fast) + " limit " + std::to_string(c.limit));
      FrameResult r = Convert(three(), fast, c.limit);
      ASSERT_FALSE(r.error);
      EXPECT_EQ(r.frame->Rows(), c.rows);
      // Must stop the test on a mismatch, because the checks below read the notices through Meta.
      ASSERT_EQ(r.frame->Meta.has_value(), c.notice);
      if (c.notice) {
        ASSERT_EQ(r.frame->Meta->Notices.size(), 1u);
        EXPECT_EQ(r.frame->Meta->Notices[0].Severity, data::NoticeSeverityWarning);
        EXPECT_EQ(r.frame->Meta->Notices[0].Text,
                  "Results have been limited to " + std::to_string(c.limit) + " because the SQL row limit was reached");
      }
    }
  }
}

// The middle set is empty on purpose: it must neither end the reading nor add a row. The three
// sets then give one frame with the values 1 to 4.
TEST(FrameFromRowsTest, LaterResultSetsAndLimitAcrossThem) {
  sql::MemoryResult r;
  r.sets.push_back({{Col("n", "INT8", ScanType::kInt64)}, {{int64_t{1}}, {int64_t{2}}}});
  r.sets.push_back({{Col("n", "INT8", ScanType::kInt64)}, {}});
  r.sets.push_back({{Col("n", "INT8", ScanType::kInt64)}, {{int64_t{3}}, {int64_t{4}}}});
  for (bool fast : kPaths) {
    SCOPED_TRACE(PathName(fast));
    FrameResult all = Convert(r, fast);
    ASSERT_FALSE(all.error);
    EXPECT_EQ(Dump(*all.frame), "n:[]*int64 |\n1;\n2;\n3;\n4;");
    // The limit counts rows over all sets together: two from the first, none from the second and
    // one from the third, which leaves out the value 4. A count restarted for each set would let
    // all four through.
    FrameResult three = Convert(r, fast, 3);
    EXPECT_EQ(three.frame->Rows(), 3u);
    ASSERT_TRUE(three.frame->Meta.has_value());
  }
}

// Declared ahead of its definition beside the dynamic tests, because the next test needs it too.
Converter DynamicRule();

// A later result set joins the first set's frame only when its columns are
// the same; otherwise its values would land under another column's name or
// type, so the conversion fails and says why.
TEST(FrameFromRowsTest, LaterResultSetWithOtherColumnsIsRefused) {
  struct Case {
    const char* name;
    std::vector<sql::ColumnType> second;
    std::vector<sql::Value> row;
    const char* columns;  // the second set's columns as the error lists them
  };
  // The last case differs from the first set only in nullability, which would turn an int32 field
  // into a nullable one. The message lists names and types but not nullability, so there both
  // lists read alike.
  const Case kCases[] = {
      {"other name", {Col("b", "INT4", ScanType::kInt32)}, {int32_t{2}}, "(\"b\" INT4)"},
      {"more columns",
       {Col("a", "INT4", ScanType::kInt32), Col("b", "INT4", ScanType::kInt32)},
       {int32_t{2}, int32_t{3}},
       "(\"a\" INT4, \"b\" INT4)"},
      {"other type", {Col("a", "TEXT", ScanType::kString)}, {std::string("2")}, "(\"a\" TEXT)"},
      {"other nullability", {Col("a", "INT4", ScanType::kInt32, 1)}, {std::monostate{}}, "(\"a\" INT4)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sql::MemoryResult r;
    // Nullability is known as false here, so the first set fixes a plain int32 field that the
    // later sets are held against.
    r.sets.push_back({{Col("a", "INT4", ScanType::kInt32, 0)}, {{int32_t{1}}}});
    r.sets.push_back({c.second, {c.row}});
    for (bool fast : kPaths) {
      SCOPED_TRACE(PathName(fast));
      FrameResult got = Convert(r, fast);
      // The row of the first set has been delivered by then, yet no partial frame comes back. The
      // set number in the message counts from one.
      EXPECT_EQ(got.frame, nullptr);
      EXPECT_EQ(got.error.Message(),
                std::string("result set 2 of the query has the columns ") + c.columns +
                    " where the first has (\"a\" INT4): the result sets of one query must have the same column "
                    "names and types; run statements with other columns as queries of their own");
      EXPECT_TRUE(status::IsDownstreamError(got.error));
    }
    auto rows = sql::NewMemoryRows(r);
    // The dynamic road must refuse these sets as well. Only the absence of a frame and the class
    // of the error are pinned for it, not the wording.
    FrameResult dynamic = FrameFromRows(*rows, -1, {DynamicRule()});
    EXPECT_EQ(dynamic.frame, nullptr);
    EXPECT_TRUE(status::IsDownstreamError(dynamic.error)) << dynamic.error.Message();
  }
  // The same columns keep appending, also after an empty set.
  sql::MemoryResult same;
  same.sets.push_back({{Col("a", "INT4", ScanType::kInt32, 0)}, {{int32_t{1}}}});
  same.sets.push_back({{Col("a", "INT4", ScanType::kInt32, 0)}, {}});
  same.sets.push_back({{Col("a", "INT4", ScanType::kInt32, 0)}, {{int32_t{2}}}});
  for (bool fast : kPaths) {
    FrameResult got = Convert(same, fast);
    ASSERT_FALSE(got.error) << got.error.Message();
    EXPECT_EQ(got.frame->Rows(), 2u);
  }
}

TEST(FrameFromRowsTest, Failures) {
  for (bool fast : kPaths) {
    SCOPED_TRACE(PathName(fast));
    // NULL in a column converted to a plain field fails the scan.
    sql::MemoryResult small;
    // The column "s" has the scan type kInt16, which stays a plain int16 even with unknown
    // nullability, so the NULL in the second row has nowhere to go. The good first row is dropped
    // with the frame. The column index in the message counts from zero.
    small.sets.push_back({{Col("a", "INT8", ScanType::kInt64), Col("s", "INT2", ScanType::kInt16)},
                          {{int64_t{1}, int16_t{1}}, {int64_t{2}, std::monostate{}}}});
    FrameResult r = Convert(small, fast);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.error.Message(), "scan error on column index 1, name \"s\": converting NULL to int16 is unsupported");

    // The iteration error comes back beside the rows read so far.
    sql::MemoryResult broken;
    broken.sets.push_back({{Col("a", "INT8", ScanType::kInt64)}, {{int64_t{1}}, {int64_t{2}}, {int64_t{3}}}});
    broken.iteration_error = base::New("connection reset by peer");
    // The error comes after two of the three rows, so the frame must hold exactly those two.
    // Unlike a scan error, a broken iteration keeps what was read and marks the error as
    // downstream.
    broken.error_after_rows = 2;
    r = Convert(broken, fast);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(r.frame->Rows(), 2u);
    EXPECT_EQ(r.error.Message(), "connection reset by peer");
    EXPECT_TRUE(status::IsDownstreamError(r.error));

    // Column records that cannot be read: no frame, the error as is.
    sql::MemoryResult no_columns = broken;
    no_columns.columns_error = base::New("bad description");
    r = Convert(no_columns, fast);
    EXPECT_EQ(r.frame, nullptr);
    EXPECT_EQ(r.error.Message(), "bad description");
    EXPECT_FALSE(status::IsDownstreamError(r.error));
  }
}

TEST(FrameFromRowsTest, CapacityHintReservesRoom) {
  for (bool fast : kPaths) {
    SCOPED_TRACE(PathName(fast));
    sql::MemoryResult r;
    r.sets.push_back({{Col("n", "INT8", ScanType::kInt64)}, {{int64_t{1}}}});
    FrameResult got = Convert(r, fast, -1, {}, 1000);
    ASSERT_FALSE(got.error);
    // The hint reserves room and adds no rows: capacity is at least 1000 while the frame has one
    // row. The lower bound leaves the vector free to round its capacity up.
    EXPECT_GE(got.frame->Fields[0]->vector()->Cap(), 1000u);
    EXPECT_EQ(got.frame->Rows(), 1u);
  }
}

TEST(FrameFromRowsTest, DriverRules) {
  // Reads a nullable integer and yields a nullable time. The scan type decides which alternative
  // of ScanValue the function receives, so it has to agree with the std::get inside; a mismatch
  // would throw.
  Converter unix_ms;
  unix_ms.Name = "epoch";
  unix_ms.InputColumnName = "ts";
  unix_ms.InputScanType = ScanType::kNullInt64;
  unix_ms.FrameConverter.FieldType = data::FieldTypeNullableTime;
  unix_ms.FrameConverter.ConverterFunc = [](const sql::ScanValue& in) -> base::Result<data::Value> {
    const auto& h = std::get<sql::NullInt64>(in);
    // The value is built by the index of its field type, so the index used here must equal the
    // FieldType set above. The NULL result needs it as well, since a bare nullopt does not say
    // which nullable kind is meant.
    if (!h.valid) return data::Value(std::in_place_index<data::FieldTypeNullableTime>, std::nullopt);
    // ErrConversion is put into the error, which gives the message its "conversion error: " prefix
    // and lets base::Is find it below.
    if (h.value < 0) return base::Errorf("{}: negative epoch", ErrConversion());
    return data::Value(std::in_place_index<data::FieldTypeNullableTime>, base::Time::FromUnixMilli(h.value));
  };
  Converter with_column;
  with_column.Name = "type name";
  with_column.InputTypeName = "CITEXT";
  // The CITEXT column brings no scan type of its own, so without this it would be scanned untyped
  // and the std::get of a NullString below would not fit.
  with_column.InputScanType = ScanType::kNullString;
  with_column.FrameConverter.FieldType = data::FieldTypeString;
  // Returns an error on purpose: if this function were called in spite of ConvertWithColumn, the
  // conversion would fail and the test with it.
  with_column.FrameConverter.ConverterFunc = [](const sql::ScanValue&) -> base::Result<data::Value> {
    return base::New("not used when ConvertWithColumn is set");
  };
  with_column.FrameConverter.ConvertWithColumn = [](const sql::ScanValue& in,
                                                    const sql::ColumnType& col) -> base::Result<data::Value> {
    const auto& h = std::get<sql::NullString>(in);
    // The field is a plain string and cannot hold NULL, so the valid flag is not consulted. A NULL
    // arrives with an empty value and gives "CITEXT:".
    return data::Value(std::in_place_index<data::FieldTypeString>, col.database_type_name + ":" + h.value);
  };
  sql::MemoryResult r;
  r.sets.push_back({{Col("ts", "INT8", ScanType::kInt64), Col("c", "CITEXT", std::nullopt)},
                    {{int64_t{1000}, std::string("x")}, {std::monostate{}, std::monostate{}}}});
  for (bool fast : kPaths) {
    SCOPED_TRACE(PathName(fast));
    FrameResult got = Convert(r, fast, -1, {unix_ms, with_column});
    ASSERT_FALSE(got.error) << got.error.Message();
    // 1000 milliseconds become one second after the epoch, and the NULL beside it stays NULL.
    EXPECT_EQ(Dump(*got.frame), "ts:[]*time.Time c:[]string |\n1970-01-01 00:00:01 +0000 UTC;CITEXT:x;\nnull;CITEXT:;");
    // A copy is changed, so that r is still good for the second pass of the loop.
    sql::MemoryResult bad = r;
    bad.sets[0].rows[0][0] = int64_t{-1};
    got = Convert(bad, fast, -1, {unix_ms, with_column});
    EXPECT_EQ(got.frame, nullptr);
    EXPECT_EQ(got.error.Message(), "conversion error: negative epoch");
    EXPECT_TRUE(base::Is(got.error, ErrConversion()));
  }
}

// Works through its Dynamic flag alone: no column in these tests has the type name "never", so it
// is not picked as an ordinary rule.
Converter DynamicRule() {
  Converter c;
  c.Name = "dynamic";
  c.Dynamic = true;
  c.InputTypeName = "never";
  return c;
}

TEST(DynamicFrameTest, KindsFromValues) {
  sql::MemoryResult r;
  // The columns have neither type names nor scan types, so the kinds can come only from the
  // values.
  const std::vector<sql::ColumnType> cols = {Col("late", "", std::nullopt), Col("none", "", std::nullopt),
                                             Col("t", "", std::nullopt),    Col("bytes", "", std::nullopt),
                                             Col("s", "", std::nullopt),    Col("flag", "", std::nullopt)};
  r.sets.push_back(
      {cols,
       {
           {std::monostate{}, std::monostate{}, base::Time{0, 0, 0}, sql::Bytes{'a'}, std::string("x"), true},
           {int32_t{3}, std::monostate{}, std::monostate{}, std::monostate{}, std::string("y"), false},
       }});
  // A second set with the same columns adds the third row. Its 2.5 must land in the same field as
  // the int32 3 before it, which works because numbers of either kind go into a float64 field.
  r.sets.push_back(
      {cols, {{2.5, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}}});
  auto rows = sql::NewMemoryRows(r);
  FrameResult got = FrameFromRows(*rows, -1, {DynamicRule()});
  ASSERT_FALSE(got.error) << got.error.Message();
  // "late" takes its kind from the second row, as its first value is NULL. "none" never gets a
  // value and falls back to nullable string. Bytes and booleans become strings too, so the true in
  // "flag" is text here.
  EXPECT_EQ(Dump(*got.frame),
            "late:[]*float64 none:[]*string t:[]*time.Time bytes:[]*string s:[]*string flag:[]*string |"
            "\nnull;null;1970-01-01 00:00:00 +0000 UTC;a;x;true;"
            "\n3;null;null;null;y;false;"
            "\n2.5;null;null;null;null;null;");
}

TEST(DynamicFrameTest, OverrideLimitAndFailures) {
  Converter name_rule;
  name_rule.InputColumnName = "n";
  name_rule.FrameConverter.FieldType = data::FieldTypeNullableInt64;
  name_rule.FrameConverter.ConverterFunc = [](const sql::ScanValue& in) -> base::Result<data::Value> {
    // On the dynamic road the function receives the untyped value and not a typed holder, so it
    // has to look into sql::Value itself.
    const sql::Value& v = std::get<sql::Value>(in);
    if (v.index() == 0) return data::Value(std::in_place_index<data::FieldTypeNullableInt64>, std::nullopt);
    // The factor of ten makes the rule visible in the result: a 10 where the row has 1 proves that
    // the named rule replaced the derived conversion.
    return data::Value(std::in_place_index<data::FieldTypeNullableInt64>, std::get<int64_t>(v) * 10);
  };
  sql::MemoryResult r;
  r.sets.push_back({{Col("n", "", std::nullopt), Col("x", "", std::nullopt)},
                    {{int64_t{1}, 1.0}, {int64_t{2}, std::string("two")}, {int64_t{3}, 3.0}}});
  {
    auto rows = sql::NewMemoryRows(r);
    // With one row allowed, the text "two" in the second row is not converted, so the same data
    // that fails below succeeds here. The name rule stands beside the dynamic one and serves only
    // the column "n".
    FrameResult got = FrameFromRows(*rows, 1, {DynamicRule(), name_rule});
    ASSERT_FALSE(got.error) << got.error.Message();
    // No notice on the dynamic road.
    EXPECT_EQ(Dump(*got.frame), "n:[]*int64 x:[]*float64 |\n10;1;");
  }
  {
    // The kind comes from the first row that completes every column, so a
    // later text in a number column fails its conversion.
    auto rows = sql::NewMemoryRows(r);
    // The first row has a value in both columns, 1 and 1.0, so it settles both kinds at once and
    // makes "x" a number column.
    FrameResult got = FrameFromRows(*rows, -1, {DynamicRule()});
    EXPECT_EQ(got.frame, nullptr);
    EXPECT_EQ(got.error.Message(),
              "conversion error, expected int or float input but got type string for value \"two\"");
    EXPECT_TRUE(base::Is(got.error, ErrConversion()));
  }
  {
    // A failure while reading is reported, not taken for the end.
    sql::MemoryResult broken = r;
    broken.iteration_error = base::New("server closed the connection");
    broken.error_after_rows = 1;
    auto rows = sql::NewMemoryRows(broken);
    FrameResult got = FrameFromRows(*rows, -1, {DynamicRule()});
    ASSERT_TRUE(got.frame);
    // As on the other roads, the rows read before the failure are kept.
    EXPECT_EQ(got.frame->Rows(), 1u);
    EXPECT_EQ(got.error.Message(), "server closed the connection");
    EXPECT_TRUE(status::IsDownstreamError(got.error));
  }
}

TEST(DynamicConvertersTest, Messages) {
  // The field converters take a std::any, and what it must hold is an sql::Value, not the bare
  // int64 or string inside it.
  auto run = [](const data::FieldConverter& c, sql::Value v) { return c.Converter(std::any(v)); };
  EXPECT_EQ(run(TimeToNullableTimeConverter(), int64_t{1}).error().Message(),
            "conversion error, expected time input but got type int64 for value \"1\"");
  // This converter accepts bytes and refuses even a string. Its message lacks the "conversion
  // error" prefix, and the check below pins that its errors do not match ErrConversion, so callers
  // cannot recognise them that way.
  EXPECT_EQ(run(BytesToNullableStringConverter(), std::string("s")).error().Message(),
            "expected string input but got type string for value \"s\"");
  EXPECT_FALSE(base::Is(run(BytesToNullableStringConverter(), 1.5).error(), ErrConversion()));
  EXPECT_EQ(data::FormatValue(*run(AnyToNullableStringConverter(), 0.5)), "0.5");
  EXPECT_EQ(data::FormatValue(*run(NumberToNullableFloat64Converter(), uint64_t{7})), "7");
  // NULL is accepted as input and passed through as a null value, not refused for its type.
  EXPECT_TRUE(data::IsNull(*run(NumberToNullableFloat64Converter(), std::monostate{})));
}

TEST(ErrorFrameFromQueryTest, NamedByRefIDWithExecutedQuery) {
  Query q;
  q.RefID = "A";
  q.RawSQL = "select broken";
  // The frame has no fields, so its name and the executed query are what link it to the failed
  // query.
  auto f = ErrorFrameFromQuery(q);
  EXPECT_EQ(f->Name, "A");
  EXPECT_TRUE(f->Fields.empty());
  ASSERT_TRUE(f->Meta.has_value());
  EXPECT_EQ(f->Meta->ExecutedQueryString, "select broken");
}

TEST(NewScannableRowTest, OneFreshDestinationPerType) {
  ScanRow row;
  row.Append("a", ScanType::kPtrInt64);
  row.Append("b", ScanType::kNullTime);
  // The alternative of each destination follows the scan type: kPtrInt64 gives an optional
  // integer, kNullTime a NullTime holder. The std::get calls would throw on another alternative,
  // and both destinations must start out as NULL.
  auto dest = NewScannableRow(row);
  ASSERT_EQ(dest.size(), 2u);
  EXPECT_FALSE(std::get<std::optional<int64_t>>(dest[0]).has_value());
  EXPECT_FALSE(std::get<sql::NullTime>(dest[1]).valid);
}

}  // namespace
}  // namespace sqlutil
