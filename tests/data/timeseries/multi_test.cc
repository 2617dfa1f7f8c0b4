/*
 * Runs long-format frames, one row per time and label set, through LongToMulti and checks the
 * frames that come back, one per series with a time and a value field. Input frames pass through
 * Long(), which stamps the type the conversion demands; the tests then read the result by index,
 * so the output order is part of what they fix. Failures are compared by their full message text.
 * The last two tests cover NewMultiFrame and VersionWarning, which guard contract versions, and
 * MetricRef, which pairs a time field with a value field.
 */
#include "data/timeseries/multi.h"

#include <gtest/gtest.h>

namespace data {
namespace {

// Whole seconds with zero nanoseconds and zero display offset, so times built here differ in their
// seconds alone.
base::Time T(int64_t sec) { return base::Time{sec, 0, 0}; }

FrameMeta LongMeta() {
  FrameMeta m;
  m.Type = "timeseries-long";
  m.TypeVersion = {0, 1};
  return m;
}

// Takes over the frame and replaces its Meta as a whole, so a test that wants another type or
// version must change Meta after this call. RefID is set to "A" so that tests can see it carried
// to the output frames.
std::shared_ptr<Frame> Long(std::unique_ptr<Frame> f) {
  f->Meta = LongMeta();
  f->RefID = "A";
  return std::shared_ptr<Frame>(std::move(f));
}

TEST(LongToMultiTest, OneFramePerSeries) {
  // The rows are (t1, b, mem 10, cpu 1), (t1, a, mem 20, cpu null) and (t2, b, mem 30, cpu 3). Two
  // value columns times two hosts give four series.
  auto in = Long(NewFrame("x", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(1), T(2)}),
                          NewField("host", std::nullopt, std::vector<std::string>{"b", "a", "b"}),
                          NewField("mem", std::nullopt, std::vector<double>{10, 20, 30}),
                          NewField("cpu", std::nullopt, std::vector<std::optional<double>>{1, std::nullopt, 3})));
  auto out = LongToMulti({in});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 4u);
  struct Want {
    std::string name, labels;
    size_t points;
  };
  // The expected order is by value name and then by labels. It differs from the input on both
  // counts: there mem comes before cpu, and host b appears before host a. Host b has two rows and
  // host a one, hence the point counts.
  const Want kWant[] = {{"cpu", "host=a", 1}, {"cpu", "host=b", 2}, {"mem", "host=a", 1}, {"mem", "host=b", 2}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Frame& f = *(*out)[i];
    EXPECT_EQ(f.Name, "");
    EXPECT_EQ(f.RefID, "A");
    EXPECT_EQ(f.Meta->Type, "timeseries-multi");
    EXPECT_EQ(f.Meta->TypeVersion, (FrameTypeVersion{0, 1}));
    ASSERT_EQ(f.Fields.size(), 2u);
    EXPECT_EQ(f.Fields[0]->Name, "time");
    EXPECT_FALSE(f.Fields[0]->Labels.has_value());
    EXPECT_EQ(f.Fields[1]->Name, kWant[i].name);
    EXPECT_EQ(f.Fields[1]->Labels->String(), kWant[i].labels);
    EXPECT_EQ(f.Fields[1]->Len(), kWant[i].points);
  }
  // The null of a nullable value field stays null.
  EXPECT_TRUE((*out)[0]->Fields[1]->NilAt(0));
  // Frame 1 is cpu for host b, built from input rows 0 and 2, so its second time is t2 and not the
  // t1 of row 1.
  EXPECT_EQ((*out)[1]->Fields[0]->Typed<FieldTypeTime>().Get(1), T(2));
  // The input is unchanged.
  EXPECT_EQ(in->Fields.size(), 4u);
  // Unlike LongToWide, which marks its input frame as wide, this conversion leaves the type of the
  // input alone.
  EXPECT_EQ(in->Meta->Type, "timeseries-long");
}

TEST(LongToMultiTest, NoFactorsAndDuplicateFactorNames) {
  // Without a text or bool column there is nothing to split by, so both rows fall into a single
  // series.
  auto no_factor = Long(NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(2)}),
                                 NewField("v", std::nullopt, std::vector<int64_t>{1, 2})));
  auto out = LongToMulti({no_factor});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  // The labels must be present but empty. A missing label set would be a different result, and the
  // next line could not read it.
  ASSERT_TRUE((*out)[0]->Fields[1]->Labels.has_value());
  EXPECT_TRUE((*out)[0]->Fields[1]->Labels->empty());
  EXPECT_EQ((*out)[0]->Fields[1]->Len(), 2u);

  auto dup = Long(NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1)}),
                           NewField("h", std::nullopt, std::vector<std::string>{"first"}),
                           NewField("h", std::nullopt, std::vector<std::string>{"second"}),
                           NewField("v", std::nullopt, std::vector<int64_t>{1})));
  out = LongToMulti({dup});
  ASSERT_TRUE(out.ok());
  // When two factor columns share a name, the later column wins. LongToWide rejects the same kind
  // of input with a duplicate key error.
  EXPECT_EQ((*out)[0]->Fields[1]->Labels->String(), "h=second");
}

TEST(LongToMultiTest, SeriesIdentityIsTheLabelText) {
  // Different label maps with the same text form ("a=1, c=2, c=3") are one
  // series; it keeps the labels of the row that created it.
  auto in = Long(NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(2)}),
                          NewField("a", std::nullopt, std::vector<std::string>{"1, c=2", "1"}),
                          NewField("c", std::nullopt, std::vector<std::string>{"3", "2, c=3"}),
                          NewField("v", std::nullopt, std::vector<double>{1, 2})));
  auto out = LongToMulti({in});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 1u);
  const Field& v = *(*out)[0]->Fields[1];
  EXPECT_EQ(v.Len(), 2u);
  // Compares the label map itself, because the text is equal for both rows and could not show
  // which one the labels came from. Row 1 has a="1, c=2" and c="3"; row 2 has a="1" and c="2,
  // c=3".
  EXPECT_EQ(*v.Labels, (Labels{{"a", "1, c=2"}, {"c", "3"}}));
}

TEST(LongToMultiTest, OtherLongVersionsStillConvert) {
  // A long frame of another contract version is converted as 0.1 data and
  // the result carries this program's multi version.
  for (FrameTypeVersion version : {FrameTypeVersion{0, 0}, FrameTypeVersion{0, 2}, FrameTypeVersion{1, 0}}) {
    SCOPED_TRACE(version.String());
    auto in = Long(NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1)}),
                            NewField("v", std::nullopt, std::vector<double>{1})));
    // Set after Long(), which would otherwise overwrite it with 0.1.
    in->Meta->TypeVersion = version;
    auto out = LongToMulti({in});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0]->Meta->TypeVersion, (FrameTypeVersion{0, 1}));
    EXPECT_EQ((*out)[0]->Fields.size(), 2u);
  }
}

TEST(LongToMultiTest, SameNameOtherTypeIsASeriesOfItsOwn) {
  // Both value columns have the same name and no labels, so the element type is all that keeps
  // them apart. Merging them by name would have to mix doubles with integers in one field.
  auto in = Long(NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1), T(2)}),
                          NewField("v", std::nullopt, std::vector<double>{1.5, 2.5}),
                          NewField("v", std::nullopt, std::vector<int64_t>{1, 2})));
  auto out = LongToMulti({in});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0]->Fields[1]->Type(), FieldTypeFloat64);
  EXPECT_EQ((*out)[1]->Fields[1]->Type(), FieldTypeInt64);
  EXPECT_EQ((*out)[1]->Fields[1]->Len(), 2u);
}

TEST(LongToMultiTest, EmptyFrameGivesOneEmptyMultiFrame) {
  // The frame has no fields, but Long() still gives it the long type, so it passes the type check.
  // It yields one frame without fields, while an empty list of frames is an error.
  auto empty = Long(std::make_unique<Frame>());
  auto out = LongToMulti({empty});
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0]->Fields.empty());
  EXPECT_EQ((*out)[0]->RefID, "A");
}

TEST(LongToMultiTest, Errors) {
  // Builds a new frame on each call, because several cases below alter theirs in place and a
  // shared frame would carry one case's damage into another.
  auto good = [] {
    return Long(NewFrame("", NewField("time", std::nullopt, std::vector<base::Time>{T(1)}),
                         NewField("v", std::nullopt, std::vector<double>{1})));
  };
  struct Case {
    const char* name;
    Frames frames;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty list", {}, "missing frame, must be at least one frame"});
  cases.push_back({"nil first", {nullptr}, "frame 0 must not be nil"});
  cases.push_back({"nil later", {good(), good(), nullptr}, "nil frame at 1 which is invalid"});
  {
    auto f = good();
    f->Meta.reset();
    cases.push_back({"no meta", {f}, "frame 0 is missing long type indicator"});
  }
  {
    auto f = good();
    f->Meta->Type = "timeseries-wide";
    cases.push_back({"wide meta", {f}, "frame 0 is missing long type indicator"});
  }
  // A nullable time column does not count as the time field here, although GetTimeSeriesSchema
  // accepts one.
  cases.push_back({"nullable time only",
                   {Long(NewFrame("", NewField("t", std::nullopt, std::vector<std::optional<base::Time>>{T(1)}),
                                  NewField("v", std::nullopt, std::vector<double>{1})))},
                   "frame 0 is missing a []time.Time field"});
  // The text column is taken as a factor, which leaves no column to supply values.
  cases.push_back({"text values only",
                   {Long(NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                                  NewField("v", std::nullopt, std::vector<std::string>{"x"})))},
                   "frame is missing a numeric value field"});
  cases.push_back({"mismatched lengths",
                   {Long(NewFrame("", NewField("t", std::nullopt, std::vector<base::Time>{T(1)}),
                                  NewField("v", std::nullopt, std::vector<double>{1, 2})))},
                   "frame 0 has mismatched field lengths: frame has different field lengths, field 0 is len 1 but "
                   "field 1 is len 2"});
  {
    auto f = good();
    // good() has two fields, so the null one lands at index 2, the index named in the message.
    f->Fields.push_back(nullptr);
    cases.push_back({"nil field", {f}, "frame 0 has a nil field at 2"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = LongToMulti(c.frames);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.message);
  }
}

TEST(MultiFrameTest, NewMultiFrameAndVersionWarning) {
  // The library version is 0.1, so asking for 0.2 fails, while 0.1 below gives a list whose first
  // frame already carries the multi type.
  EXPECT_EQ(NewMultiFrame("A", {0, 2}).error().Message(),
            "can not create MultiFrame of version 0.2 because it is newer than library version 0.1");
  auto mf = NewMultiFrame("A", {0, 1});
  ASSERT_TRUE(mf.ok());
  EXPECT_EQ((*mf)[0]->Meta->Type, "timeseries-multi");

  // The data version comes first and the library version second; swapping them would turn "newer"
  // into "older" in the message.
  VersionWarning newer({0, 2}, {0, 1}, "timeseries-long");
  EXPECT_TRUE(newer.DataNewer());
  EXPECT_EQ(newer.Error(), "datatype timeseries-long version 0.2 is newer than library version 0.1");
  VersionWarning older({0, 0}, {0, 1}, "timeseries-long");
  EXPECT_EQ(older.Error(), "datatype timeseries-long version 0.0 is older than library version 0.1");
  try {
    // The constructor itself throws on equal versions, so FAIL is reached only if it returns
    // normally.
    VersionWarning equal({0, 1}, {0, 1}, "timeseries-long");
    FAIL() << "equal versions must fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "VersionWarning created with equal versions data version 0.1 and library version 0.1");
  }
}

TEST(MetricRefTest, Accessors) {
  MetricRef ref;
  // With neither field set, the name is empty and the labels are a null pointer, so callers must
  // test the pointer before reading labels.
  EXPECT_EQ(ref.GetMetricName(), "");
  EXPECT_EQ(ref.GetLabels(), nullptr);
  ref.TimeField = NewField("t", std::nullopt, std::vector<base::Time>{T(1), T(2)});
  ref.ValueField = NewField("cpu", Labels{{"h", "a"}}, std::vector<std::optional<double>>{1.5, std::nullopt});
  EXPECT_EQ(ref.GetMetricName(), "cpu");
  EXPECT_EQ(*ref.Len(), 2u);
  auto p = ref.NullableFloat64Point(0);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->first, T(1));
  EXPECT_EQ(p->second, 1.5);
  // Two levels are involved: the outer result holds no error, and the optional inside it is empty.
  // A null point is therefore a valid answer, unlike the out-of-range index on the next line.
  EXPECT_FALSE(ref.NullableFloat64Value(1)->has_value());
  EXPECT_EQ(ref.Time(2).error().Message(), "pointIdx 2 is out of bounds for series");
  // Appending to the value field alone makes it three long against two times, which Len() reports
  // as an error instead of picking one of the lengths.
  ref.ValueField->Append(Value(std::optional<double>(3)));
  EXPECT_EQ(ref.Len().error().Message(), "series has mismatched value and time field lengths");
  // Three times bring the lengths back in step, so what fails now is the nullable element type:
  // Time() wants plain times even when no entry is null.
  ref.TimeField = NewField("t", std::nullopt, std::vector<std::optional<base::Time>>{T(1), T(2), T(3)});
  EXPECT_EQ(ref.Time(0).error().Message(), "series field is not of expected type time.Time, got *time.Time");
}

}  // namespace
}  // namespace data
