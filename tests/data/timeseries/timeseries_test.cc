/*
 * Checks how a frame is classified as a long, wide or non-series frame, and how LongToWide pivots
 * long rows into one time column plus one column per value and label set. Rows must arrive in
 * ascending time; a series without a row at some time gets a slot filled according to FillMissing.
 * The tests cover that filling from both ends, through whole conversions and through GetMissing
 * directly, which supplies a single missing value for a field. The remaining tests fix the column
 * order left by SortWideFrameFields and the JSON form of FillMissing. Expected values are read by
 * column position, so that order matters to most conversion tests.
 */
#include "data/timeseries/timeseries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace data {
namespace {

base::Time T(int64_t sec) { return base::Time{sec, 0, 0}; }

// Host b has no row at t2, which leaves exactly one gap in the wide result. The tests of fill
// modes are built around that slot.
std::unique_ptr<Frame> HostFrame() {
  // (t1, a, 1), (t1, b, 2), (t2, a, 3)
  return NewFrame("cpu", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(1), T(2)}),
                  NewField("host", std::nullopt, std::vector<std::string>{"a", "b", "a"}),
                  NewField("value", std::nullopt, std::vector<double>{1, 2, 3}));
}

// Reads the column as nullable float64, so it suits results of the null and previous fill modes,
// whose value columns are nullable. A plain double column needs another accessor.
std::vector<std::optional<double>> NullableFloats(const Field& f) {
  std::vector<std::optional<double>> out;
  for (size_t i = 0; i < f.Len(); ++i) out.push_back(f.Typed<FieldTypeNullableFloat64>().GetOptional(i));
  return out;
}

// A frame needs a time column and at least one value column to be a series at all; a factor column
// then makes it long, and without one it is wide.
TEST(TimeSeriesSchemaTest, Shapes) {
  struct Case {
    const char* name;
    std::unique_ptr<Frame> frame;
    TimeSeriesType type;
    std::vector<int> values, factors;
  };
  std::vector<Case> cases;
  cases.push_back({"no fields", std::make_unique<Frame>(), TimeSeriesTypeNot, {}, {}});
  cases.push_back(
      {"no time", NewFrame("", NewField("v", std::nullopt, std::vector<double>{1})), TimeSeriesTypeNot, {}, {}});
  // The text column is still listed as a factor at index 1 although the frame is no time series,
  // so a filled factor list does not prove that the type is long.
  cases.push_back({"time and text only",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                            NewField("s", std::nullopt, std::vector<std::string>{"x"})),
                   TimeSeriesTypeNot,
                   {},
                   {1}});
  // The first time column found, here the nullable one at index 1, becomes the time index. The
  // later time column t2 is treated as a value, which gives value indices 0 and 2.
  cases.push_back({"wide",
                   NewFrame("", NewField("v", std::nullopt, std::vector<double>{1}),
                            NewField("t", std::nullopt, std::vector<std::optional<base::Time>>{T(1)}),
                            NewField("t2", std::nullopt, std::vector<base::Time>{T(1)})),
                   TimeSeriesTypeWide,
                   {0, 2},
                   {}});
  // Bool columns are factors just like text ones, also when nullable. That single factor turns the
  // frame from wide into long.
  cases.push_back({"long with bool factor",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                            NewField("ok", std::nullopt, std::vector<std::optional<bool>>{true}),
                            NewField("v", std::nullopt, std::vector<int64_t>{1})),
                   TimeSeriesTypeLong,
                   {2},
                   {1}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = GetTimeSeriesSchema(*c.frame);
    EXPECT_EQ(s.Type, c.type);
    EXPECT_EQ(s.ValueIndices, c.values);
    EXPECT_EQ(s.FactorIndices, c.factors);
  }
  // Index 3 is the "wide" case above, so a case inserted before it would make these checks read
  // another frame.
  auto wide = GetTimeSeriesSchema(*cases[3].frame);
  EXPECT_EQ(wide.TimeIndex, 1);
  EXPECT_TRUE(wide.TimeIsNullable);
  // A number outside the enumeration prints as "not" instead of failing.
  EXPECT_EQ(TimeSeriesTypeString(static_cast<TimeSeriesType>(7)), "not");
}

TEST(LongToWideTest, FillModes) {
  struct Case {
    const char* name;
    std::optional<FillMissing> fill;
    // Whether the value columns become nullable. The null and previous modes need room for a null,
    // while no fill and a fixed value keep the plain type of the input column.
    bool nullable;
    // Host b at t1 and t2. The first entry is the real value 2 in each case, and the second is
    // what the mode puts into the gap: 0, null, the earlier 2, or the given 9.
    std::vector<std::optional<double>> b_values;
  };
  const Case kCases[] = {
      {"no fill", std::nullopt, false, {2, 0}},
      {"null", FillMissing{FillModeNull, 0}, true, {2, std::nullopt}},
      {"previous", FillMissing{FillModePrevious, 0}, true, {2, 2}},
      {"value", FillMissing{FillModeValue, 9}, false, {2, 9}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto long_frame = HostFrame();
    auto wide = LongToWide(*long_frame, c.fill);
    ASSERT_TRUE(wide.ok()) << wide.error().Message();
    const Frame& w = **wide;
    ASSERT_EQ(w.Fields.size(), 3u);
    EXPECT_EQ(w.Name, "cpu");
    EXPECT_EQ(w.RefID, "");
    EXPECT_EQ(w.Fields[0]->Name, "time");
    EXPECT_FALSE(w.Fields[0]->Labels.has_value());
    EXPECT_EQ(w.Fields[0]->Typed<FieldTypeTime>().Get(1), T(2));
    EXPECT_EQ(*w.Fields[1]->Labels, (Labels{{"host", "a"}}));
    EXPECT_EQ(*w.Fields[2]->Labels, (Labels{{"host", "b"}}));
    EXPECT_EQ(w.Fields[1]->Nullable(), c.nullable);
    std::vector<std::optional<double>> a, b;
    for (size_t i = 0; i < 2; ++i) {
      // NullableFloatAt reads plain and nullable columns alike, so one comparison serves all four
      // modes. The dereference unwraps the result and leaves the optional, which is empty for a
      // null.
      auto av = w.Fields[1]->NullableFloatAt(i);
      auto bv = w.Fields[2]->NullableFloatAt(i);
      a.push_back(*av);
      b.push_back(*bv);
    }
    EXPECT_EQ(a, (std::vector<std::optional<double>>{1, 3}));
    EXPECT_EQ(b, c.b_values);
    // HostFrame() sets no Meta, so the conversion has to create it before it can record the wide
    // type and version.
    ASSERT_TRUE(w.Meta.has_value());
    EXPECT_EQ(w.Meta->Type, "timeseries-wide");
    EXPECT_EQ(w.Meta->TypeVersion, (FrameTypeVersion{0, 1}));
  }
}

// Host "late" has its first row at t3, when two time slots already exist. Its new column must be
// filled for those slots, or its values would no longer line up with the time column.
TEST(LongToWideTest, LateSeriesGetsMissingForEarlierSlots) {
  auto make = [] {
    return NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(2), T(3), T(3)}),
                    NewField("host", std::nullopt, std::vector<std::string>{"a", "a", "a", "late"}),
                    NewField("v", std::nullopt, std::vector<double>{1, 2, 3, 4}));
  };
  {
    auto f = make();
    auto wide = LongToWide(*f, FillMissing{FillModeValue, 9});
    ASSERT_TRUE(wide.ok());
    const Field& late = *(*wide)->Fields[2];
    EXPECT_EQ(*late.Labels, (Labels{{"host", "late"}}));
    // Slots 0 and 1 are the filled ones for t1 and t2, and slot 2 holds the real value from t3.
    EXPECT_EQ(late.Typed<FieldTypeFloat64>().Values()[0], 9);
    EXPECT_EQ(late.Typed<FieldTypeFloat64>().Values()[1], 9);
    EXPECT_EQ(late.Typed<FieldTypeFloat64>().Values()[2], 4);
  }
  {
    auto f = make();
    auto wide = LongToWide(*f, FillMissing{FillModePrevious, 0});
    ASSERT_TRUE(wide.ok());
    // There is no earlier value to repeat before the first row of a series, so the previous mode
    // gives null there, not zero.
    EXPECT_EQ(NullableFloats(*(*wide)->Fields[2]), (std::vector<std::optional<double>>{std::nullopt, std::nullopt, 4}));
  }
}

// Rows that name their series in another order at each time, skip one or
// bring a new one each land in their own series, whether the times are held
// as nanoseconds or (one of them before 1677) as base::Time.
TEST(LongToWideTest, SeriesInChangingOrderAndBothTimeForms) {
  for (int64_t base_sec : {int64_t{1000}, int64_t{-62135596800}}) {
    SCOPED_TRACE(base_sec);
    auto t = [&](int64_t k) { return base::Time{base_sec + k, 0, 0}; };
    // t1: a b c; t2: c a; t3: b d a; t4: a b c d
    auto f = NewFrame("",
                      NewField("time", std::nullopt,
                               std::vector<std::optional<base::Time>>{t(1), t(1), t(1), t(2), t(2), t(3), t(3), t(3),
                                                                      t(4), t(4), t(4), t(4)}),
                      NewField("host", std::nullopt,
                               std::vector<std::string>{"a", "b", "c", "c", "a", "b", "d", "a", "a", "b", "c", "d"}),
                      NewField("v", std::nullopt, std::vector<double>{11, 12, 13, 23, 21, 32, 34, 31, 41, 42, 43, 44}));
    // Confirms that the input column really took the form this pass is meant to cover. Without
    // this check both passes could run on the same form and still succeed.
    EXPECT_EQ(f->Fields[0]->Typed<FieldTypeNullableTime>().Wide(), base_sec < 0);
    auto wide = LongToWide(*f, std::nullopt);
    ASSERT_TRUE(wide.ok()) << wide.error().Message();
    ASSERT_EQ((*wide)->Fields.size(), 5u);
    // Without a fill mode a missing slot holds 0.
    const std::vector<std::vector<double>> want = {{11, 21, 31, 41}, {12, 0, 32, 42}, {13, 23, 0, 43}, {0, 0, 34, 44}};
    // Each value spells its place: the tens digit is the time and the units digit the series, so
    // 32 is series b at t3. Column 0 is the time, hence the s + 1 below. Series b has no row at t2
    // and gives 12, 0, 32, 42; series d starts at t3 and gives 0, 0, 34, 44.
    for (size_t s = 0; s < want.size(); ++s) {
      const Field& field = *(*wide)->Fields[s + 1];
      SCOPED_TRACE(field.Labels->String());
      const auto values = field.Typed<FieldTypeFloat64>().Values();
      EXPECT_EQ(std::vector<double>(values.begin(), values.end()), want[s]);
    }
    EXPECT_EQ((*wide)->Fields[0]->Typed<FieldTypeTime>().Get(3), t(4));
    auto back = NewFrame("", NewField("time", std::nullopt, std::vector<std::optional<base::Time>>{t(2), t(1)}),
                         NewField("host", std::nullopt, std::vector<std::string>{"a", "a"}),
                         NewField("v", std::nullopt, std::vector<double>{1, 2}));
    // Times that step back from t2 to t1 must be refused in both time forms, so the order check
    // cannot rest on the nanosecond form alone.
    EXPECT_FALSE(LongToWide(*back, std::nullopt).ok());
  }
}

TEST(LongToWideTest, EqualTimeAndSeriesOverwrites) {
  // Both rows name host a at t1, so they compete for one slot. The result has a single row that
  // holds 2, the value of the later row.
  auto f = NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(1)}),
                    NewField("host", std::nullopt, std::vector<std::string>{"a", "a"}),
                    NewField("v", std::nullopt, std::vector<int64_t>{1, 2}));
  auto wide = LongToWide(*f, std::nullopt);
  ASSERT_TRUE(wide.ok());
  ASSERT_EQ((*wide)->Fields[1]->Len(), 1u);
  EXPECT_EQ((*wide)->Fields[1]->Typed<FieldTypeInt64>().Get(0), 2);
}

TEST(LongToWideTest, Errors) {
  struct Case {
    const char* name;
    std::unique_ptr<Frame> frame;
    std::string message;
  };
  std::vector<Case> cases;
  // The rows are not sorted on the caller's behalf: a time smaller than the one before it ends the
  // conversion with an error.
  cases.push_back({"unsorted",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(2), T(1)}),
                            NewField("h", std::nullopt, std::vector<std::string>{"a", "a"}),
                            NewField("v", std::nullopt, std::vector<double>{1, 2})),
                   "unable to process the data because it is not sorted in ascending order by time, please updated "
                   "your query to sort the data by time if possible"});
  // The nullable column type is accepted; it is the null entry in the second row that fails, since
  // such a row has no place on the time axis.
  cases.push_back({"null time",
                   NewFrame("", NewField("t", std::nullopt, std::vector<std::optional<base::Time>>{T(1), std::nullopt}),
                            NewField("h", std::nullopt, std::vector<std::string>{"a", "a"}),
                            NewField("v", std::nullopt, std::vector<double>{1, 2})),
                   "unable to process the data to wide series because input has null time values, make sure all "
                   "time values are not null"});
  // Without a factor column the frame is already wide, and converting it again is an error, not a
  // no-op.
  cases.push_back({"wide input",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                            NewField("v", std::nullopt, std::vector<double>{1})),
                   "can not convert to wide series, expected long format series input but got wide series"});
  cases.push_back({"not a time series",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                            NewField("s", std::nullopt, std::vector<std::string>{"x"})),
                   "can not convert to wide series, expected long format series input but got not series"});
  // The columns alone would make this a valid long frame, so the failure comes from the missing
  // rows.
  cases.push_back({"no rows",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{}),
                            NewField("h", std::nullopt, std::vector<std::string>{}),
                            NewField("v", std::nullopt, std::vector<double>{})),
                   "can not convert to wide series, input fields have no rows"});
  // Two factors named h cannot both become labels of one series. LongToMulti keeps the last of
  // them instead.
  cases.push_back({"duplicate factor names",
                   NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                            NewField("h", std::nullopt, std::vector<std::string>{"a"}),
                            NewField("h", std::nullopt, std::vector<std::string>{"b"}),
                            NewField("v", std::nullopt, std::vector<double>{1})),
                   "duplicate key 'h' in lables: [[h a] [h b]]"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wide = LongToWide(*c.frame, std::nullopt);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().Message(), c.message);
  }
}

TEST(LongToWideTest, NullFactorsAndKeyOrder) {
  // A null text joins the empty-text series; factors at indices 2 and 10
  // (key text "10" sorts before "2") still give labels by name.
  auto f = std::make_unique<Frame>();
  // Rows are (t1, null, false, 1), (t1, "", false, 2) and (t2, "x", true, 3). The first two share
  // both time and series once null counts as empty text.
  f->Fields.push_back(NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(1), T(2)}));
  f->Fields.push_back(NewField("v", std::nullopt, std::vector<double>{1, 2, 3}));
  f->Fields.push_back(
      NewField("a", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt, std::string(""), "x"}));
  // Seven filler columns at indices 3 to 9 push factor b to index 10. They are value columns too,
  // so each adds one output column per series to the count below.
  for (int i = 3; i < 10; ++i)
    f->Fields.push_back(NewField("n" + std::to_string(i), std::nullopt, std::vector<double>{0, 0, 0}));
  f->Fields.push_back(NewField("b", std::nullopt, std::vector<bool>{false, false, true}));
  auto wide = LongToWide(*f, std::nullopt);
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  const Frame& w = **wide;
  // 8 value fields x 2 series (("",false) twice, ("x",true)) + time.
  ASSERT_EQ(w.Fields.size(), 1u + 8 * 2);
  int v_fields = 0;
  for (const auto& fld : w.Fields) {
    if (fld->Name != "v") continue;
    ++v_fields;
    // The two v columns are told apart by their labels, so this loop does not depend on which
    // series comes first.
    if (*fld->Labels == Labels{{"a", ""}, {"b", "false"}}) {
      EXPECT_EQ(fld->Typed<FieldTypeFloat64>().Get(0), 2) << "the second row overwrote the first";
    } else {
      EXPECT_EQ(*fld->Labels, (Labels{{"a", "x"}, {"b", "true"}}));
    }
  }
  // Guards the loop above, whose checks would not run at all if no column were named v.
  EXPECT_EQ(v_fields, 2);
  // Sorted by name: time first, then n3..n9, then v.
  EXPECT_EQ(w.Fields[1]->Name, "n3");
  EXPECT_EQ(w.Fields.back()->Name, "v");
}

TEST(LongToWideTest, WideFieldsFollowValueNameThenFactorColumnOrder) {
  // Factor columns z then a: series order is by the z value first, not by
  // the labels' text (which would put a=1 first).
  auto f = NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(1)}),
                    NewField("z", std::nullopt, std::vector<std::string>{"2", "1"}),
                    NewField("a", std::nullopt, std::vector<std::string>{"1", "2"}),
                    NewField("b", std::nullopt, std::vector<int64_t>{10, 20}),
                    NewField("a_value", std::nullopt, std::vector<int64_t>{30, 40}));
  auto wide = LongToWide(*f, std::nullopt);
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  struct Want {
    std::string name;
    Labels labels;
    int64_t value;
  };
  // The first expected entry is a_value for z=1, the 40 of the second input row: the value name
  // decides first, and then z, because it is the leftmost factor column.
  const Want kWant[] = {
      {"a_value", Labels{{"z", "1"}, {"a", "2"}}, 40},
      {"a_value", Labels{{"z", "2"}, {"a", "1"}}, 30},
      {"b", Labels{{"z", "1"}, {"a", "2"}}, 20},
      {"b", Labels{{"z", "2"}, {"a", "1"}}, 10},
  };
  const Frame& w = **wide;
  ASSERT_EQ(w.Fields.size(), 5u);
  EXPECT_EQ(w.Fields[0]->Name, "time");
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Field& fld = *w.Fields[i + 1];
    EXPECT_EQ(fld.Name, kWant[i].name);
    EXPECT_EQ(*fld.Labels, kWant[i].labels);
    EXPECT_EQ(fld.Typed<FieldTypeInt64>().Get(0), kWant[i].value);
  }
}

// The query string is carried into the wide frame's Meta, and the conversion also writes to the
// frame it was given.
TEST(LongToWideTest, MetaIsMarkedOnBothFrames) {
  auto f = HostFrame();
  f->Meta.emplace();
  f->Meta->ExecutedQueryString = "SELECT 1";
  auto wide = LongToWide(*f, std::nullopt);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ((*wide)->Meta->ExecutedQueryString, "SELECT 1");
  // The input frame now claims to be wide although its columns are still long. Code that goes by
  // the type of the input must read it before converting.
  EXPECT_EQ(f->Meta->Type, "timeseries-wide");
}

TEST(SortWideFrameFieldsTest, Rules) {
  // The columns have no rows, since sorting looks at names, labels and column types and not at
  // values.
  auto f = std::make_unique<Frame>();
  f->Fields.push_back(NewField("b", Labels{{"host", "2"}}, std::vector<double>{}));
  f->Fields.push_back(NewField("a", Labels{{"host", "10"}, {"dc", "x"}}, std::vector<double>{}));
  f->Fields.push_back(NewField("time", std::nullopt, std::vector<base::Time>{}));
  f->Fields.push_back(NewField("a", Labels{{"host", "2"}}, std::vector<double>{}));
  f->Fields.push_back(NewField("a", std::nullopt, std::vector<double>{}));
  auto names = [](const Frame& fr) {
    std::vector<std::string> out;
    // Shows a column without labels by its bare name, so it can be told from a labelled column of
    // the same name in the expected lists.
    for (const auto& x : fr.Fields) out.push_back(x->Name + (x->Labels ? "{" + x->Labels->String() + "}" : ""));
    return out;
  };
  // Each call sorts a copy of its own, because the order left by one sort could otherwise hide a
  // rule that the next one fails to apply.
  Frame by_key = *f;
  // The call returns an error object that tests false on success, which is why success is asserted
  // with ASSERT_FALSE.
  ASSERT_FALSE(SortWideFrameFields(by_key, {"host"}));
  // Time goes first, then columns are ordered by name, and a column without labels precedes the
  // labelled ones of that name. Label values compare as text, so host 10 comes before host 2.
  EXPECT_EQ(names(by_key), (std::vector<std::string>{"time", "a", "a{dc=x, host=10}", "a{host=2}", "b{host=2}"}));
  Frame by_text = *f;
  // With no keys given, the whole label text decides: "dc=x, host=10" sorts before "host=2"
  // because d precedes h.
  ASSERT_FALSE(SortWideFrameFields(by_text, {}));
  EXPECT_EQ(names(by_text), (std::vector<std::string>{"time", "a", "a{dc=x, host=10}", "a{host=2}", "b{host=2}"}));
  Frame by_dc = *f;
  // The column with host=2 has no dc label, and a missing key sorts before a present one. This
  // swaps the two labelled a columns compared with the sorts above.
  ASSERT_FALSE(SortWideFrameFields(by_dc, {"dc"}));
  EXPECT_EQ(names(by_dc), (std::vector<std::string>{"time", "a", "a{host=2}", "a{dc=x, host=10}", "b{host=2}"}));

  auto not_wide = NewFrame("", NewField("s", std::nullopt, std::vector<std::string>{}));
  EXPECT_EQ(SortWideFrameFields(*not_wide, {}).Message(),
            "field sorting for a wide time series frame called on a series that is not a wide frame");
}

// The field passed in decides the type of the value returned, and the last argument is the row the
// previous mode copies from.
TEST(GetMissingTest, Modes) {
  auto int8f = NewField("i", std::nullopt, std::vector<int8_t>{5});
  auto ni64 = NewField("n", std::nullopt, std::vector<std::optional<int64_t>>{std::nullopt, 7});
  auto text = NewField("s", std::nullopt, std::vector<std::string>{"x"});
  auto u8 = NewField("u", std::nullopt, std::vector<uint8_t>{1});
  auto i64 = NewField("l", std::nullopt, std::vector<int64_t>{1});
  auto f32 = NewField("f", std::nullopt, std::vector<float>{1});

  // Having no fill setting at all is an error here, so a caller must handle that case itself.
  // LongToWide does accept it and leaves zeros.
  EXPECT_EQ(GetMissing(std::nullopt, *int8f, 0).error().Message(), "fill missing is disabled");
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, 2.7}, *int8f, 0), Value(int8_t{2}));
  // A nullable field gets the number wrapped in an optional, so the result matches what such a
  // column stores.
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, 2.7}, *ni64, 0), Value(std::optional<int64_t>(2)));
  EXPECT_EQ(GetMissing(FillMissing{FillModeValue, 2.7}, *text, 0).error().Message(), "no numeric value");
  // The fraction is cut off toward zero: -2.7 becomes -2, where rounding down would give -3.
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, -2.7}, *int8f, 0), Value(int8_t{-2}));
  // Out of range saturates; NaN gives zero.
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, 1000}, *int8f, 0), Value(int8_t{127}));
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, -1000}, *u8, 0), Value(uint8_t{0}));
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, 1e300}, *i64, 0), Value(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, std::nan("")}, *i64, 0), Value(int64_t{0}));
  // For float the result is infinity, not the largest finite float, which differs from the integer
  // types above.
  EXPECT_EQ(*GetMissing(FillMissing{FillModeValue, 1e300}, *f32, 0), Value(std::numeric_limits<float>::infinity()));

  // The field holds null at row 0 and 7 at row 1. Row 1 therefore gives 7, while row 0 repeats its
  // null.
  EXPECT_EQ(*GetMissing(FillMissing{FillModePrevious, 0}, *ni64, 1), Value(std::optional<int64_t>(7)));
  EXPECT_EQ(*GetMissing(FillMissing{FillModePrevious, 0}, *ni64, 0), Value(std::optional<int64_t>()));
  // Row -1 stands for having no earlier row, as for a series that starts late, and must give null
  // without reading the field.
  EXPECT_TRUE(IsNull(*GetMissing(FillMissing{FillModePrevious, 0}, *ni64, -1)));
  // Row 1 holds 7, so a null here shows that this mode ignores the row it is given.
  EXPECT_TRUE(IsNull(*GetMissing(FillMissing{FillModeNull, 0}, *ni64, 1)));
  // A mode number outside the enumeration is treated like the null mode and raises no error.
  EXPECT_TRUE(IsNull(*GetMissing(FillMissing{static_cast<FillMode>(42), 0}, *ni64, 1)));
}

TEST(FillMissingTest, Json) {
  // The mode is written as its number, so renumbering the enumeration would change the meaning of
  // stored JSON.
  EXPECT_EQ(FillMissingToJSON(FillMissing{FillModeValue, 1.5}), R"({"Mode":2,"Value":1.5})");
  auto f = FillMissingFromJSON(nlohmann::json::parse(R"({"Mode":1,"Value":3})"));
  ASSERT_TRUE(f.ok());
  // The value 3 is kept although the null mode has no use for it, so reading and writing back does
  // not lose it.
  EXPECT_EQ(*f, (FillMissing{FillModeNull, 3}));
  // A mode of the wrong JSON type, and below it a document that is not an object, come back as
  // failed results and do not throw out of the call.
  EXPECT_FALSE(FillMissingFromJSON(nlohmann::json::parse(R"({"Mode":"x"})")).ok());
  EXPECT_FALSE(FillMissingFromJSON(nlohmann::json::parse("[]")).ok());
}

}  // namespace
}  // namespace data
