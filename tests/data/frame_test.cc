/*
 * Exercises the frame, a named list of columns, from its row operations and filtering to its
 * metadata, type names and text table. Many tests start from the same small two-column frame,
 * change it step by step and check the state after each step, so the order of statements within a
 * test matters. A recurring theme is columns of unequal length: row operations can produce them,
 * and the length check that filtering and drawing depend on reports them as an error. Misuse of a
 * row operation shows up as a fault, whose text is captured and compared.
 */
#include "data/frame.h"

#include <gtest/gtest.h>

#include "fault_matchers.h"

namespace data {
namespace {

using testing::FaultText;

// Three rows, with a labelled plain column first and an unlabelled nullable one second whose
// middle row is null. The tests rely on these positions, on the row count and on labels being
// absent from the second column.
std::unique_ptr<Frame> TwoColumns() {
  return NewFrame("f", NewField("n", Labels{{"host", "a"}}, std::vector<int64_t>{1, 2, 3}),
                  NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"x", std::nullopt, "z"}));
}

TEST(FrameTest, FrameWithoutFields) {
  Frame f("empty");
  EXPECT_EQ(f.Rows(), 0u);
  EXPECT_EQ(f.RowLen().value(), 0u);
  EXPECT_TRUE(f.TypeIndices({FieldTypeInt64}).empty());
  // No names for no fields is a match, so no error comes back; one name for no fields is a
  // mismatch.
  EXPECT_FALSE(f.SetFieldNames({}));
  EXPECT_EQ(f.SetFieldNames({"a"}).Message(),
            "can not set field names, number of names 1 does not match frame field length 0");
  // Without metadata the type is empty and the version zero, so a caller needs no check of Meta
  // first.
  auto [type, version] = f.TypeInfo();
  EXPECT_EQ(type, "");
  EXPECT_TRUE(version.IsZero());
}

// The first field sets the expected length and the error names the first field that differs from
// it. An absent field and a field without a vector give the same "is nil" text with their index.
TEST(FrameTest, RowLenChecksEveryField) {
  struct Case {
    const char* name;
    std::unique_ptr<Frame> frame;
    std::string error;  // empty: no error
    size_t rows;
  };
  Case cases[] = {
      {"equal", TwoColumns(), "", 3},
      {"lengths 3 and 2",
       NewFrame("", NewField("a", std::nullopt, std::vector<int64_t>{1, 2, 3}),
                NewField("b", std::nullopt, std::vector<int64_t>{1, 2})),
       "frame has different field lengths, field 0 is len 3 but field 1 is len 2", 0},
      {"absent field", NewFrame("", NewField("a", std::nullopt, std::vector<int64_t>{1}), std::unique_ptr<Field>()),
       "frame's field at index 1 is nil", 0},
      {"field without vector", NewFrame("", std::make_unique<Field>()), "frame's field at index 0 is nil", 0},
  };
  // By reference, since each case owns its frame through a unique_ptr and can't be copied.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.frame->RowLen();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.rows);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The steps build on each other. Column n goes from 1,2,3 to 1,2,3,4 by the append, to 0,1,2,3,4
// by the insert and to 0,10,2,3,4 by the set; deleting row 0 then leaves 10,2,3,4. Column s moves
// along with it and ends as xx, null, z, w.
TEST(FrameTest, RowOperations) {
  auto f = TwoColumns();
  f->AppendRow({int64_t{4}, std::optional<std::string>("w")});
  // A bare nullptr is taken for a nullable column and stored as an empty optional of that column's
  // type, as the RowCopy(0) comparison shows.
  f->InsertRow(0, {int64_t{0}, nullptr});
  f->SetRow(1, {int64_t{10}, std::optional<std::string>("xx")});
  ASSERT_EQ(f->Rows(), 5u);
  EXPECT_EQ(f->RowCopy(0), (std::vector<Value>{int64_t{0}, std::optional<std::string>()}));
  EXPECT_EQ(f->RowCopy(1), (std::vector<Value>{int64_t{10}, std::optional<std::string>("xx")}));
  // The field index comes first and the row second: column 1, row 4 is the appended "w".
  EXPECT_EQ(f->At(1, 4), Value(std::optional<std::string>("w")));
  EXPECT_TRUE(f->NilAt(1, 0));
  f->DeleteRow(0);
  EXPECT_EQ(f->At(0, 0), Value(int64_t{10}));
  f->Set(0, 0, int64_t{11});
  // The plain string goes into a nullable column without being wrapped in an optional; it replaces
  // "z", and ConcreteAt hands it back unwrapped with true for present.
  f->SetConcrete(1, 2, std::string("set"));
  EXPECT_EQ(f->ConcreteAt(1, 2), std::make_pair(Value(std::string("set")), true));
  EXPECT_EQ(f->FloatAt(0, 0).value(), 11);

  // Fewer values leave the other fields alone; more values fault after the
  // earlier fields were appended to (nothing is rolled back).
  f->AppendRow({int64_t{5}});
  EXPECT_EQ(f->Fields[0]->Len(), 5u);
  EXPECT_EQ(f->Fields[1]->Len(), 4u);
  // Brings the second column from 4 back to 5 rows, so that both lengths read 6 after the faulting
  // append below.
  f->Fields[1]->Append(nullptr);
  EXPECT_EQ(FaultText([&] {
              f->AppendRow({int64_t{6}, nullptr, int64_t{7}});
            }),
            "runtime error: index out of range [2] with length 2");
  EXPECT_EQ(f->Fields[0]->Len(), 6u);
  EXPECT_EQ(f->Fields[1]->Len(), 6u);
  // A wrong kind in a row is a fault too.
  EXPECT_NE(FaultText([&] { f->AppendRow({std::string("x")}); }), "<no fault>");

  // Both columns hold 6 rows here, which also shows that the refused string added nothing to the
  // first one; 6 + 2 gives 8.
  f->Extend(2);
  EXPECT_EQ(f->RowLen().value(), 8u);
  f->SetRowCapacity(100);
  // The capacity is room beyond the present rows: 8 rows plus 100 gives 108. Clear drops the rows
  // but keeps that room.
  EXPECT_EQ(f->Fields[0]->Capacity(), 108u);
  f->Clear();
  EXPECT_EQ(f->RowLen().value(), 0u);
  EXPECT_EQ(f->Fields[1]->Capacity(), 108u);
}

// The copy takes over names, labels, element types and RefID but no rows. Labels are the one place
// where it differs from the source in shape: absent labels become present and empty.
TEST(FrameTest, EmptyCopyKeepsShapeNotConfigOrMeta) {
  auto f = TwoColumns();
  f->RefID = "A";
  f->Fields[0]->SetConfig(FieldConfig().SetMin(1));
  f->SetMeta(FrameMeta{.Type = FrameType(FrameTypeTimeSeriesWide)});
  auto c = f->EmptyCopy();
  EXPECT_EQ(c->Name, "f");
  EXPECT_EQ(c->RefID, "A");
  EXPECT_FALSE(c->Meta);
  ASSERT_EQ(c->Fields.size(), 2u);
  EXPECT_EQ(c->Fields[0]->Name, "n");
  EXPECT_EQ(c->Fields[0]->Type(), FieldTypeInt64);
  EXPECT_EQ(c->Fields[0]->Len(), 0u);
  EXPECT_FALSE(c->Fields[0]->Config);
  EXPECT_EQ(*c->Fields[0]->Labels, (Labels{{"host", "a"}}));
  ASSERT_TRUE(c->Fields[1]->Labels.has_value()) << "labels are present (empty) even where the source had none";
  EXPECT_TRUE(c->Fields[1]->Labels->empty());
  EXPECT_EQ(c->Fields[1]->Type(), FieldTypeNullableString);
}

TEST(FrameTest, FilterRowsByField) {
  auto f = TwoColumns();
  // The remainder becomes the keep flag, so 1 and 3 stay and 2 goes. Row 1 of the result is
  // therefore row 2 of the source, with both columns filtered together.
  auto odd = f->FilterRowsByField(0, [](const Value& v) -> base::Result<bool> { return std::get<int64_t>(v) % 2; });
  ASSERT_TRUE(odd.ok());
  ASSERT_EQ((*odd)->Rows(), 2u);
  EXPECT_EQ((*odd)->RowCopy(1), (std::vector<Value>{int64_t{3}, std::optional<std::string>("z")}));
  EXPECT_TRUE((*odd)->Fields[1]->Labels.has_value());

  // Counts the callbacks to show that the first error ends the scan: row 0 passes, row 1 is null
  // and fails, and row 2 isn't asked.
  int calls = 0;
  auto failed = f->FilterRowsByField(1, [&](const Value& v) -> base::Result<bool> {
    ++calls;
    if (IsNull(v)) return base::New("null row");
    return true;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "null row");
  EXPECT_EQ(calls, 2);

  // The second column now has 4 rows against 3, and the filter reports that even though its
  // callback accepts every row.
  f->Fields[1]->Append(nullptr);
  auto uneven = f->FilterRowsByField(0, [](const Value&) -> base::Result<bool> { return true; });
  ASSERT_FALSE(uneven.ok());
  EXPECT_EQ(uneven.error().Message(), "frame has different field lengths, field 0 is len 3 but field 1 is len 4");
}

TEST(FrameTest, NamesTypesAndNotices) {
  auto f = TwoColumns();
  // A second column named "n", to show that a lookup by name returns the first match.
  f->Fields.push_back(NewField("n", std::nullopt, std::vector<double>{1, 2, 3}));
  EXPECT_EQ(f->TypeIndices({FieldTypeInt64, FieldTypeFloat64}), (std::vector<int>{0, 2}));
  EXPECT_TRUE(f->TypeIndices({FieldTypeTime}).empty());
  auto [field, index] = f->FieldByName("n");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(field, f->Fields[0].get());
  // Names are case-sensitive, and a miss is index -1.
  EXPECT_EQ(f->FieldByName("N").second, -1);
  EXPECT_EQ(f->SetFieldNames({"a", "b"}).Message(),
            "can not set field names, number of names 2 does not match frame field length 3");
  // The count is checked before any name is assigned, so a mismatch leaves the old names in place.
  EXPECT_EQ(f->Fields[0]->Name, "n");
  EXPECT_FALSE(f->SetFieldNames({"a", "b", "c"}));
  EXPECT_EQ(f->Fields[2]->Name, "c");

  // The frame has no metadata yet; the first call creates it and the second adds behind the notice
  // already there.
  f->AppendNotices({Notice{.Severity = NoticeSeverityWarning, .Text = "one"}});
  f->AppendNotices({Notice{.Text = "two"}, Notice{.Text = "three"}});
  ASSERT_TRUE(f->Meta);
  ASSERT_EQ(f->Meta->Notices.size(), 3u);
  EXPECT_EQ(f->Meta->Notices[2].Text, "three");

  f->Meta->Type = FrameTypeTimeSeriesMulti;
  f->Meta->TypeVersion = {0, 1};
  auto [type, version] = f->TypeInfo();
  EXPECT_EQ(type, "timeseries-multi");
  EXPECT_EQ(version.String(), "0.1");

  // Fields holds pointers, so a copy that shared them would let the write of 99 show through in
  // the original.
  Frame copy = *f;
  copy.Fields[0]->Set(0, int64_t{99});
  EXPECT_EQ(f->At(0, 0), Value(int64_t{1})) << "a frame copy is deep";
}

// The type texts are matched exactly, upper and lower case included. A known type may have an
// empty kind, as log-lines does, so an empty kind doesn't mean the type is unknown.
TEST(FrameTest, FrameTypesAndVersions) {
  struct Case {
    std::string_view type;
    bool known, ts, numeric, logs;
    std::string_view kind;
  };
  const Case kCases[] = {
      {"timeseries-wide", true, true, false, false, "timeseries"},
      {"timeseries-long", true, true, false, false, "timeseries"},
      {"timeseries-many", true, true, false, false, "timeseries"},
      {"timeseries-multi", true, true, false, false, "timeseries"},
      {"numeric-wide", true, false, true, false, "numeric"},
      {"numeric-long", true, false, true, false, "numeric"},
      {"numeric-multi", true, false, true, false, "numeric"},
      {"log-lines", true, false, false, true, ""},
      {"TimeSeries-Wide", false, false, false, false, ""},
      {"", false, false, false, false, ""},
      {"directory-listing", false, false, false, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(IsKnownType(c.type), c.known);
    EXPECT_EQ(IsTimeSeries(c.type), c.ts);
    EXPECT_EQ(IsNumeric(c.type), c.numeric);
    EXPECT_EQ(IsLogs(c.type), c.logs);
    EXPECT_EQ(Kind(c.type), c.kind);
  }
  // The first number outweighs the second, so 0.1 is less than 1.0. Both comparisons are strict: a
  // version is neither less nor greater than itself.
  FrameTypeVersion v01{0, 1}, v10{1, 0}, v11{1, 1};
  EXPECT_TRUE(v01.Less(v10));
  EXPECT_FALSE(v10.Less(v01));
  EXPECT_TRUE(v11.Greater(v10));
  EXPECT_FALSE(v10.Greater(v10));
  EXPECT_FALSE(v10.Less(v10));
  EXPECT_TRUE(FrameTypeVersion{}.IsZero());
  EXPECT_FALSE(v01.IsZero());
  EXPECT_EQ(v01.String(), "0.1");
}

// The grid drawing is free; these tests look at the texts and at which rows
// and columns appear. The marker header "...+N field..." holds two "...".
TEST(FrameTest, StringTableTruncation) {
  auto f =
      NewFrame("T", NewField("a", Labels{{"k", "v"}}, std::vector<int64_t>{1, 2, 3}),
               NewField("b", std::nullopt, std::vector<std::optional<double>>{0.5, std::nullopt, 1e6}),
               NewField("c", std::nullopt, std::vector<RawJSON>{RawJSON("{\"x\":1}"), RawJSON("[]"), RawJSON("2")}));
  // Counts the occurrences of a text, moving on by one character after each match.
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };

  auto all = f->StringTable(-1, -1);
  ASSERT_TRUE(all.ok());
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(all->rfind("Name: T\nDimensions: 3 Fields by 3 Rows\n", 0), 0u) << *all;
  EXPECT_NE(all->find("Name: a"), std::string::npos);
  EXPECT_NE(all->find("Labels: k=v"), std::string::npos);
  EXPECT_NE(all->find("Type: []*float64"), std::string::npos);
  EXPECT_NE(all->find("null"), std::string::npos);
  EXPECT_NE(all->find("1e+06"), std::string::npos);
  EXPECT_NE(all->find("{\"x\":1}"), std::string::npos) << "JSON as raw text";
  EXPECT_EQ(count(*all, "..."), 0u);

  struct Case {
    const char* name;
    int64_t max_fields, max_rows;
    std::vector<std::string> present, absent;
    size_t ellipses;
  };
  // A limit that cuts gives up one place to the marker: 2 of 3 fields shows one field and "+2",
  // and 2 of 3 rows shows one row and an ellipsis row. Ellipses then add up as 2 in the marker
  // header plus one per body row for cut fields, 3 for an ellipsis row across three columns, and 2
  // + 1 + 2 when both are cut. A limit of 0 means no limit for fields but no rows at all for rows.
  const Case kCases[] = {
      {"two fields: one shown plus the marker", 2, -1, {"Name: a", "...+2 field..."}, {"Name: b"}, 2 + 3},
      {"fields unlimited at 0", 0, -1, {"Name: c"}, {"field..."}, 0},
      {"max fields equal to count", 3, -1, {"Name: c"}, {"field..."}, 0},
      {"two rows: first row then ellipsis row", -1, 2, {"| 1 "}, {"| 2 ", "| 3 "}, 3},
      {"zero rows", -1, 0, {"Name: a"}, {"| 1 "}, 0},
      {"rows equal to count", -1, 3, {"| 3 "}, {}, 0},
      {"both cut", 2, 2, {"| 1 ", "...+2 field..."}, {"| 2 "}, 2 + 1 + 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = f->StringTable(c.max_fields, c.max_rows);
    ASSERT_TRUE(got.ok());
    for (const auto& p : c.present) EXPECT_NE(got->find(p), std::string::npos) << p << "\n" << *got;
    for (const auto& a : c.absent) EXPECT_EQ(got->find(a), std::string::npos) << a << "\n" << *got;
    EXPECT_EQ(count(*got, "..."), c.ellipses) << *got;
  }

  // A field limit of 1 is an error, whereas 0 and the negatives mean no limit and 2 is the
  // smallest limit that cuts.
  EXPECT_EQ(f->StringTable(1, -1).error().Message(),
            "maxFields must be less than 0 (unlimited) or greather than 2, got 1");
  // Lengths are checked for the table too, and the error names field 2 because field 1 still
  // agrees with field 0.
  f->Fields[2]->Append(RawJSON("3"));
  EXPECT_EQ(f->StringTable(-1, -1).error().Message(),
            "frame has different field lengths, field 0 is len 3 but field 2 is len 4");
}

}  // namespace
}  // namespace data
