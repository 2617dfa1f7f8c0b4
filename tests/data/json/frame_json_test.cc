/*
 * Checks the JSON form of frames in both directions: exact text on writing, exact values or exact
 * error messages on reading, and equality after a round trip. The text has a schema part, which
 * describes the fields, and a data part, which holds one array per field. What JSON numbers can't
 * carry travels in side arrays next to the values, "entities" for NaN and infinities and "nanos"
 * for the part of a time below a millisecond. The reader needs the schema first, because the
 * element types decide how the values are parsed. Small builders make the frames, and a comparison
 * tolerant of NaN and time zones judges the results.
 */
#include "data/json/frame_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "data/arrow/sample_frames.h"
#include "data/field_config.h"
#include "data/frame_meta.h"

namespace data::json {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a field of type T from optionals, so one list form serves plain and nullable types. For a
// plain type each entry must be present, because it is dereferenced without a check.
template <FieldType T, typename... E>
std::unique_ptr<Field> MakeField(std::string name,
                                 std::initializer_list<std::optional<typename FieldTypeTraits<T>::Element>> values) {
  auto f = std::make_unique<Field>(std::move(name), std::nullopt, NewVector(T));
  auto& vec = f->Typed<T>();
  for (const auto& v : values) {
    // Decided at compile time, since a nullable vector takes the optional itself and a plain one
    // takes the bare element.
    if constexpr (FieldTypeTraits<T>::kNullable) {
      vec.Append(v);
    } else {
      vec.Append(*v);
    }
  }
  return f;
}

// Takes over the field, so labels and config have to be set before the call or through the frame
// afterwards.
std::unique_ptr<Frame> FrameOf(std::string name, std::unique_ptr<Field> f) {
  auto frame = std::make_unique<Frame>(std::move(name));
  frame->Fields.push_back(std::move(f));
  return frame;
}

TEST(FrameJSON, WritesExactText) {
  struct Case {
    const char* name;
    // A function and not a ready frame, so each frame is built inside the loop when its case runs.
    std::function<std::unique_ptr<Frame>()> make;
    // Chooses the parts to write. The value 0 chooses neither, and the result is an empty object,
    // not an error.
    FrameInclude include;
    const char* want;
  };
  // The texts are compared byte for byte, so key order, spacing and number form are all part of
  // the expectation. Parts without content are left out: an empty name, absent labels, and the
  // side arrays when no row needs them.
  const Case kCases[] = {
      {"int64 field",
       [] {
         return FrameOf("A", MakeField<FieldTypeInt64>("x", {1, 2}));
       },
       IncludeAll,
       R"({"schema":{"name":"A","fields":[{"name":"x","type":"number","typeInfo":{"frame":"int64"}}]},"data":{"values":[[1,2]]}})"},
      {"nullable float specials",
       [] {
         // Null, NaN and negative infinity are all written as null, and the entities tell them
         // apart afterwards: row 2 is NaN, row 3 is NegInf, and row 1, listed nowhere, is a real
         // null.
         return FrameOf("", MakeField<FieldTypeNullableFloat64>("v", {1.5, std::nullopt, kNaN, -kInf}));
       },
       IncludeDataOnly, R"({"data":{"values":[[1.5,null,null,null]],"entities":[{"NaN":[2],"NegInf":[3]}]}})"},
      {"float32 shortest and exponent forms",
       [] {
         // Digits are the shortest for 32 bits, so 0.1f stays 0.1 and isn't widened to a double
         // first. Exponents carry a sign and at least two digits, as in 1e-07.
         return FrameOf("", MakeField<FieldTypeFloat32>("", {0.1f, 1e-7f, 1.5e21f, kInf}));
       },
       IncludeDataOnly, R"({"data":{"values":[[0.1,1e-07,1.5e+21,null]],"entities":[{"Inf":[3]}]}})"},
      {"sub-millisecond time",
       [] {
         // 1000005 ns is 1 ms and 5 ns over, which go to values and nanos.
         return FrameOf("", MakeField<FieldTypeTime>("t", {base::Time{0, 1000005, 0}}));
       },
       IncludeDataOnly, R"({"data":{"values":[[1]],"nanos":[[5]]}})"},
      {"time on a millisecond, zone dropped",
       [] {
         // 1 s plus 2000000 ns is 1002 ms with nothing left over, so nanos is omitted. The offset
         // of 3600 s doesn't move the instant and isn't written.
         return FrameOf("", MakeField<FieldTypeNullableTime>("t", {base::Time{1, 2000000, 3600}, std::nullopt}));
       },
       IncludeDataOnly, R"({"data":{"values":[[1002,null]]}})"},
      {"times outside 64-bit nanoseconds, with their offsets",
       [] {
         // A signed 64-bit count of nanoseconds spans roughly the years 1677 to 2262, so these
         // milliseconds can't be reached through such a count. The last row shows the split:
         // 253402300799 s and 999999999 ns give 253402300799999 ms and 999999 ns. Once one row
         // needs nanos, every row gets an entry, with 0 for the null.
         return FrameOf("", MakeField<FieldTypeNullableTime>("t", {base::Time{1, 0, 3600}, kZeroTime, std::nullopt,
                                                                   base::Time{253402300799, 999999999, -18000}}));
       },
       IncludeDataOnly,
       R"({"data":{"values":[[1000,-62135596800000,null,253402300799999]],"nanos":[[0,0,0,999999]]}})"},
      {"time before the epoch",
       [] {
         // One nanosecond before the epoch. Milliseconds round down, not toward zero, so the rest
         // stays positive: -1 ms plus 999999 ns is -1 ns.
         return FrameOf("", MakeField<FieldTypeTime>("t", {base::Time{-1, 999999999, 0}}));
       },
       IncludeDataOnly, R"({"data":{"values":[[-1]],"nanos":[[999999]]}})"},
      {"json values",
       [] {
         // Well-formed raw JSON goes out unchanged, inner blanks included. Broken or empty text
         // becomes null, since copying it would spoil the whole document.
         return FrameOf("", MakeField<FieldTypeNullableJSON>(
                                "j", {RawJSON(R"({"a": [1, 2]})"), RawJSON("{"), RawJSON(""), std::nullopt}));
       },
       IncludeDataOnly, R"({"data":{"values":[[{"a": [1, 2]},null,null,null]]}})"},
      {"no fields", [] { return std::make_unique<Frame>(); }, IncludeAll,
       R"({"schema":{"fields":[]},"data":{"values":[]}})"},
      {"schema only, nullable, labels and escapes",
       [] {
         auto f = MakeField<FieldTypeNullableString>("s<1>", {"a"});
         f->Labels = Labels{{"b", "2"}, {"a", "\xc3\xa9"}};
         auto frame = FrameOf("n", std::move(f));
         frame->RefID = "B";
         return frame;
       },
       IncludeSchemaOnly,
       R"({"schema":{"name":"n","refId":"B","fields":[{"name":"s\u003c1\u003e","type":"string","typeInfo":{"frame":"string","nullable":true},"labels":{"a":")"
       "\xc3\xa9"
       R"(","b":"2"}}]}})"},
      {"empty labels and config",
       [] {
         auto f = MakeField<FieldTypeBool>("", {true, false});
         // Labels that are present but empty are written as {}, unlike absent ones, so a reader
         // can restore the difference.
         f->Labels = Labels{};
         FieldConfig c;
         c.Unit = "s";
         f->SetConfig(c);
         return FrameOf("", std::move(f));
       },
       IncludeAll,
       R"({"schema":{"fields":[{"type":"boolean","typeInfo":{"frame":"bool"},"labels":{},"config":{"unit":"s"}}]},"data":{"values":[[true,false]]}})"},
      {"enum and json type texts",
       [] { return FrameOf("", MakeField<FieldTypeNullableEnum>("e", {EnumItemIndex(3)})); }, IncludeAll,
       R"({"schema":{"fields":[{"name":"e","type":"enum","typeInfo":{"frame":"enum","nullable":true}}]},"data":{"values":[[3]]}})"},
      {"unknown include", [] { return FrameOf("A", MakeField<FieldTypeInt64>("x", {1})); },
       static_cast<FrameInclude>(0), "{}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = c.make();
    auto got = FrameToJSON(*frame, c.include);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Parsing without exceptions marks bad input as discarded, so this also catches an expected
    // text that isn't valid JSON itself.
    EXPECT_FALSE(nlohmann::json::parse(*got, nullptr, false).is_discarded());
  }
}

// The metadata belongs to the schema part, between the name and the fields. Its own text comes
// from the metadata writer, so this test fixes the position and not the content.
TEST(FrameJSON, MetaIsWrittenBeforeFields) {
  auto frame = FrameOf("A", MakeField<FieldTypeInt8>("x", {1}));
  FrameMeta m;
  m.ExecutedQueryString = "SELECT 1";
  frame->SetMeta(m);
  auto got = FrameToJSON(*frame, IncludeSchemaOnly);
  ASSERT_TRUE(got.ok());
  std::string meta;
  ASSERT_FALSE(AppendFrameMetaJSON(meta, m));
  EXPECT_EQ(*got, R"({"schema":{"name":"A","meta":)" + meta +
                      R"(,"fields":[{"name":"x","type":"number","typeInfo":{"frame":"int8"}}]}})");
}

// The appending writer either adds a whole frame or returns an error with the caller's string as
// it was. Here lengths 3 and 2 make it fail.
TEST(FrameJSON, WriteFailuresLeaveTheOutputAlone) {
  Frame frame;
  frame.Fields.push_back(samples::SampleField(FieldTypeInt64, "a", 3));
  frame.Fields.push_back(samples::SampleField(FieldTypeInt64, "b", 2));
  std::string out = "keep";
  auto err = AppendFrameJSON(out, frame);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  EXPECT_EQ(out, "keep");
  // The schema alone needs no equal lengths.
  EXPECT_TRUE(FrameToJSON(frame, IncludeSchemaOnly).ok());
  // One frame that can't be written makes the whole list fail, even though the empty frame before
  // it is fine.
  Frames frames{std::make_shared<Frame>(), std::make_shared<Frame>(frame)};
  EXPECT_FALSE(MarshalJSON(frames).ok());
}

TEST(FrameJSON, FramesAndLabels) {
  Frames frames{std::shared_ptr<Frame>(FrameOf("A", MakeField<FieldTypeInt64>("x", {1}))), std::make_shared<Frame>()};
  auto got = MarshalJSON(frames);
  ASSERT_TRUE(got.ok());
  // A list is the frames' own texts joined by commas without blanks, so it stays in step with the
  // single-frame writer.
  EXPECT_EQ(*got, "[" + *MarshalJSON(*frames[0]) + "," + *MarshalJSON(*frames[1]) + "]");
  EXPECT_EQ(*MarshalJSON(Frames{}), "[]");
  // Keys are written in sorted order, which keeps the text the same however the labels were
  // listed, and the quote in a value is escaped.
  EXPECT_EQ(MarshalJSON(Labels{{"z", "1"}, {"a", "\""}}), R"({"a":"\"","z":"1"})");
  EXPECT_EQ(MarshalJSON(Labels{}), "{}");

  Frames back;
  ASSERT_FALSE(UnmarshalJSON(*got, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0]->Name, "A");
  EXPECT_EQ(back[0]->Fields[0]->At(0), Value(int64_t{1}));
}

// Element equality where NaN equals NaN and times compare as instants.
bool SameValue(const Value& a, const Value& b) {
  // The held types must match before the values count: a plain int64 1 and a nullable int64 1 are
  // different.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        // The index check above ensures that b holds the same alternative, so this get can't
        // throw.
        const X& y = std::get<X>(b);
        auto same = [](const auto& p, const auto& q) {
          using P = std::decay_t<decltype(p)>;
          // Under == a NaN differs from itself, which would fail every row that holds one.
          // Infinities need no special case.
          if constexpr (std::is_floating_point_v<P>) {
            return (std::isnan(p) && std::isnan(q)) || p == q;
          } else if constexpr (std::is_same_v<P, base::Time>) {
            // The offset is left out because the JSON form doesn't carry it; a time written at +1
            // h still counts as the same instant.
            return p.sec == q.sec && p.nsec == q.nsec;
          } else {
            return p == q;
          }
        };
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          // Both sides are nullptr here, so there is nothing left to compare.
          return true;
        } else if constexpr (requires { x.has_value(); }) {
          // The requires test picks out the optionals. Two empty ones are equal, and the contents
          // are dereferenced only when both are present.
          if (x.has_value() != y.has_value()) return false;
          return !x.has_value() || same(*x, *y);
        } else {
          return same(x, y);
        }
      },
      a);
}

// Compares names, metadata, types, labels, config and every row. The two ASSERT checks on counts
// guard the indexing after them, but they leave only this helper, not the test that called it.
void ExpectSameFrame(const Frame& want, const Frame& got) {
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.RefID, want.RefID);
  EXPECT_EQ(got.Meta, want.Meta);
  ASSERT_EQ(got.Fields.size(), want.Fields.size());
  for (size_t i = 0; i < want.Fields.size(); ++i) {
    const Field& w = *want.Fields[i];
    const Field& g = *got.Fields[i];
    SCOPED_TRACE("field " + std::to_string(i) + " " + String(w.Type()));
    EXPECT_EQ(g.Name, w.Name);
    EXPECT_EQ(g.Type(), w.Type());
    EXPECT_EQ(g.Labels, w.Labels);
    EXPECT_EQ(g.Config, w.Config);
    ASSERT_EQ(g.Len(), w.Len());
    for (size_t r = 0; r < w.Len(); ++r) {
      EXPECT_TRUE(SameValue(g.At(r), w.At(r)))
          << "row " << r << ": " << FormatValue(g.At(r)) << " vs " << FormatValue(w.At(r));
    }
  }
}

// Sends a frame with the element types through the writer and the reader and back to text.
// Comparing the values finds a loss on the way, and comparing the second text with the first finds
// a difference in form.
TEST(FrameJSON, RoundTrip) {
  // Seven rows, because the float specials are placed in rows 3, 5 and 6 below.
  auto frame = samples::AllTypesFrame(7);
  // Field 0 gets empty labels and the fields after field 1 keep what the sample gave them, so
  // empty and absent must not be mixed up on the way.
  frame->Fields[0]->Labels = Labels{};
  frame->Fields[1]->Labels = Labels{{"host", "a"}, {"\xc3\xa9", "\""}};
  FieldConfig cfg;
  cfg.DisplayName = "x";
  cfg.SetDecimals(3).SetMin(-1.5);
  frame->Fields[2]->SetConfig(cfg);
  FrameMeta meta;
  meta.Type = "timeseries-wide";
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "SELECT 1";
  frame->SetMeta(meta);
  // Specials in both float widths, plain and nullable.
  for (FieldType t : {FieldTypeFloat32, FieldTypeNullableFloat32, FieldTypeFloat64, FieldTypeNullableFloat64}) {
    // The sample frame's fields are taken to follow the type numbers from 1, so type t sits at
    // index t - 1. Another field order there would break the Typed access below.
    Field& f = *frame->Fields[t - 1];
    VisitFieldType(t, [&](auto tag) {
      using E = typename decltype(tag)::Element;
      // The visitor compiles this callback for every member, strings and times included, so the
      // float code has to be discarded at compile time for the others.
      if constexpr (std::is_floating_point_v<E>) {
        auto& vec = f.Typed<decltype(tag)::kType>();
        // Overwrites the sample values in these rows. In the nullable fields a NaN must come back
        // as a present value, although its row reads null in the values array.
        vec.Put(3, std::numeric_limits<E>::quiet_NaN());
        vec.Put(5, std::numeric_limits<E>::infinity());
        vec.Put(6, -std::numeric_limits<E>::infinity());
      }
    });
  }
  auto text = MarshalJSON(*frame);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  Frame back;
  auto err = UnmarshalJSON(*text, back);
  ASSERT_FALSE(err) << err.Message();
  ExpectSameFrame(*frame, back);
  // And writing it again gives the same text.
  EXPECT_EQ(*MarshalJSON(back), *text);
}

// The reader accepts more forms than the writer produces. Each case has a single field, so these
// are the rules for a first column, whose length isn't yet fixed by another one.
TEST(FrameJSON, ReadsLenientFirstColumnsAndSideData) {
  struct Case {
    const char* name;
    const char* type;  // typeInfo of the single field
    const char* data;
    std::vector<Value> want;
  };
  // The int8 row shows the conversion: 1.9 and -1.9 are cut toward zero, 300 keeps its low 8 bits
  // as 300 - 256 = 44, and null in a plain column becomes 0. Side arrays may stand before the
  // values and are applied all the same: 1 ms with nanos 5 gives 1000005 ns, and the 6 beside a
  // null row has no effect. A float row that reads null turns into NaN or an infinity when
  // entities list its index.
  const Case kCases[] = {
      {"uint64 from strings with bases",
       R"({"frame":"uint64"})",
       R"({"values":[["0x10","0o17","0b101","42",7,null]]})",
       {uint64_t{16}, uint64_t{15}, uint64_t{5}, uint64_t{42}, uint64_t{7}, uint64_t{0}}},
      {"nullable uint64 null",
       R"({"frame":"uint64","nullable":true})",
       R"({"values":[[null,"18446744073709551615"]]})",
       {std::optional<uint64_t>(), std::optional<uint64_t>(UINT64_MAX)}},
      {"int8 from numbers and strings, kept to the width",
       R"({"frame":"int8"})",
       R"({"values":[[1.9,-1.9,300,"0x7f","-5",null]]})",
       {int8_t{1}, int8_t{-1}, int8_t{44}, int8_t{127}, int8_t{-5}, int8_t{0}}},
      {"enum from numbers",
       R"({"frame":"enum","nullable":true})",
       R"({"values":[[2,null]]})",
       {std::optional<EnumItemIndex>(EnumItemIndex(2)), std::optional<EnumItemIndex>()}},
      {"float from a string", R"({"frame":"float64"})", R"({"values":[["1.5",2]]})", {1.5, 2.0}},
      {"string from other values",
       R"({"frame":"string"})",
       R"({"values":[["a",1.5,true,1e21,[1,"b"],{"k":1}]]})",
       {std::string("a"), std::string("1.5"), std::string("true"), std::string("1e+21"), std::string("[1 b]"),
        std::string("map[k:1]")}},
      {"time from fractional milliseconds",
       R"({"frame":"time.Time"})",
       R"({"values":[[1.9,-1.9]]})",
       {base::Time::FromUnixMilli(1), base::Time::FromUnixMilli(-1)}},
      {"nanos before values",
       R"({"frame":"time.Time","nullable":true})",
       R"({"nanos":[[5,6]],"values":[[1,null]]})",
       {std::optional<base::Time>(base::Time{0, 1000005, 0}), std::optional<base::Time>()}},
      {"entities of float32",
       R"({"frame":"float32"})",
       R"({"values":[[null,null,null,1]],"entities":[{"NaN":[0],"Inf":[1],"NegInf":[2]}]})",
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 1.0f}},
      {"entities before values",
       R"({"frame":"float64"})",
       R"({"entities":[{"Inf":[1]}],"values":[[1,null]]})",
       {1.0, kInf}},
      {"unknown entity names mean NaN",
       R"({"frame":"float64","nullable":true})",
       R"({"values":[[null]],"entities":[{"Other":[0]}]})",
       {std::optional<double>(kNaN)}},
      {"raw json kept byte for byte",
       R"({"frame":"json.RawMessage"})",
       R"({"values":[[ {"b" : 1,"a":[ ]}, null]]})",
       {RawJSON(R"({"b" : 1,"a":[ ]})"), RawJSON("")}},
      {"unknown data keys ignored", R"({"frame":"bool"})", R"({"other":{"x":[1]},"values":[[true]]})", {true}},
      {"type alias", R"({"frame":"int"})", R"({"values":[[3]]})", {int64_t{3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The outer "type" holds a word that is no type at all; the field's type comes from typeInfo.
    const std::string text = std::string(R"({"schema":{"fields":[{"name":"f","type":"ignored","typeInfo":)") + c.type +
                             "}]},\"data\":" + c.data + "}";
    Frame frame;
    auto err = UnmarshalJSON(text, frame);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(frame.Fields.size(), 1u);
    // A wrong row count has to stop the test here, before the loop reads a row that doesn't exist.
    ASSERT_EQ(frame.Fields[0]->Len(), c.want.size());
    for (size_t r = 0; r < c.want.size(); ++r) {
      EXPECT_TRUE(SameValue(frame.Fields[0]->At(r), c.want[r]))
          << "row " << r << ": " << FormatValue(frame.Fields[0]->At(r)) << " vs " << FormatValue(c.want[r]);
    }
  }
}

// The first value array fixes the row count, and later ones are read strictly against it. A
// shorter one fails with "expected array" where an element is missing, a longer one with "expected
// close array" at the first element too many.
TEST(FrameJSON, LaterColumnsNeedTheFirstColumnsLength) {
  // Left open after the comma; each case adds its data part and the closing brace.
  const char* kSchema = R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}},{"typeInfo":{"frame":"string"}}]},)";
  struct Case {
    const char* data;
    const char* error;  // empty: succeeds
  };
  // A null in the plain string column is accepted and counts as a row, while a number isn't turned
  // into a string here as it is in a first column.
  const Case kCases[] = {
      {R"("data":{"values":[[1,2],["a","b"]]}})", ""},
      {R"("data":{"values":[[1,2],["a",null]]}})", ""},
      {R"("data":{"values":[[1,2],["a"]]}})", "readArrayStrict[string]: expected array"},
      {R"("data":{"values":[[1,2],[]]}})", "readArrayStrict[string]: expected array"},
      {R"("data":{"values":[[1,2],["a","b","c"]]}})", "readArrayStrict[string]: expected close array"},
      {R"("data":{"values":[[],["a"]]}})", "readArrayStrict[string]: expected close array"},
      {R"("data":{"values":[[1,2],[1,2]]}})", "ReadString: expects \" or n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.data);
    Frame frame;
    auto err = UnmarshalJSON(std::string(kSchema) + c.data, frame);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
      // Only looked at for the good cases, where both columns must have two rows, the one with the
      // null included.
      EXPECT_EQ(frame.Fields[1]->Len(), 2u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

// Each text fails for one reason, and the exact message tells which reading step refused it. A
// failure comes back as an error value.
TEST(FrameJSON, ReadFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Parsing follows the order of the text, so values before the schema fail for want of fields,
  // and so does a schema without a fields key. Strictness depends on the width: int64 refuses 1.5,
  // while int8 above cuts 1.9 to 1. Row indices in entities run from 0 to the row count minus one,
  // so with a single row both 1 and -1 are errors. Anything but blanks after the closing brace is
  // refused as well.
  const Case kCases[] = {
      {R"({"data":{"values":[[1]]},"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]}})",
       "fields is nil, malformed key order or frame without schema"},
      {R"({"schema":{"name":"x"},"data":{"values":[]}})", "fields is nil, malformed key order or frame without schema"},
      {R"({"schema":{"fields":[]},"other":1})", "bind l1: unexpected field: other"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int9"}}]}})", "unknown field type: int9"},
      {R"({"schema":{"fields":[{"name":"x","type":"number"}]}})", "read schema: field 0 has no type"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"uint64"}}]},"data":{"values":[["12x"]]}})",
       "readArrayOfNumbers[uint64]: cannot parse string"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int32"}}]},"data":{"values":[[true]]}})",
       "readArray[int32]: unable to convert int64 in json [bool]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int16"}}]},"data":{"values":[["abc"]]}})",
       "readArray[int16]: unable to convert int64 in json [string]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float32"}}]},"data":{"values":[[[1]]]}})",
       "readArray[float32]: unable to convert float64 in json [[]interface {}]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[["2020"]]}})",
       "readArray[time.Time]: error reading time"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"bool"}}]},"data":{"values":[[1]]}})",
       "readArray[bool]: unable to convert bool in json [float64]"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[1.5]]}})",
       "readArrayOfNumbers[int64]: cannot parse 1.5 as an integer of this width"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[1],[2]]}})",
       "read values: more value arrays than fields (1)"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[0]}]}})",
       "read entities: entities for a field of type int64"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[1]}]}})",
       "read entities: row index 1 out of range"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[-1]}]}})",
       "read entities: invalid row index -1"},
      {R"({"schema":{"fields":[]}} x)", "ReadEnd: unexpected data after the value"},
      {R"({"schema":{"fields":[)", "ReadObject: expected {"},
      {"", "ReadObject: expected {"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Frame frame;
    auto err = UnmarshalJSON(c.text, frame);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(FrameJSON, HostileInputIsRejectedWithoutCrashing) {
  // Opens 200000 arrays inside a raw JSON value and closes only a few. Following each level with a
  // call could exhaust the stack, so the reader has to return an error before that happens.
  const std::string deep_values =
      R"({"schema":{"fields":[{"typeInfo":{"frame":"json.RawMessage"}}]},"data":{"values":[[)" +
      std::string(200000, '[') + "]]}}";
  Frame frame;
  EXPECT_TRUE(UnmarshalJSON(deep_values, frame));
  // The same depth with objects inside the metadata, which reaches the nesting by another route
  // than the values.
  const std::string deep_meta = R"({"schema":{"meta":)" + std::string(200000, '{') + "}}";
  Frame frame2;
  EXPECT_TRUE(UnmarshalJSON(deep_meta, frame2));
  // A nanos entry far beyond the rows is ignored, not allocated.
  Frame frame3;
  EXPECT_FALSE(UnmarshalJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[1]],"nanos":[[1,2,3,4]]}})",
      frame3));
  // The values array alone decides the row count; four nanos entries don't stretch the column.
  EXPECT_EQ(frame3.Fields[0]->Len(), 1u);
}

}  // namespace
}  // namespace data::json

namespace data::json {
namespace {

// Frames and labels also convert to and from nlohmann::json values, so they can sit inside larger
// documents. The result must equal the parsed text of the direct writer, which ties the two ways
// together.
TEST(FrameJSON, NestedInJSONDocuments) {
  // The null and the NaN both read null in the values, so the way back through the document must
  // carry the entities too.
  auto frame = FrameOf("A", MakeField<FieldTypeNullableFloat64>("x", {1.5, std::nullopt, kNaN}));
  frame->Fields[0]->Labels = Labels{{"b", "1"}, {"a", "2"}};
  nlohmann::json doc = {{"frame", *frame}, {"labels", *frame->Fields[0]->Labels}};
  EXPECT_EQ(doc["frame"], nlohmann::json::parse(*MarshalJSON(*frame)));
  // nlohmann::json keeps object keys sorted by default, so a comes before b although the labels
  // list b first.
  EXPECT_EQ(doc["labels"].dump(), R"({"a":"2","b":"1"})");
  Frame back = doc["frame"].get<Frame>();
  EXPECT_EQ(*MarshalJSON(back), *MarshalJSON(*frame));

  // Lengths 2 and 1, which the writer refuses with an error.
  Frame bad;
  bad.Fields.push_back(samples::SampleField(FieldTypeInt64, "a", 2));
  bad.Fields.push_back(samples::SampleField(FieldTypeInt64, "b", 1));
  nlohmann::json j;
  // A conversion inside nlohmann::json has no result through which to report a failure, so the
  // error becomes that library's exception. Callers of this way must catch it, unlike callers of
  // the direct functions.
  EXPECT_THROW(j = bad, nlohmann::json::other_error);
  // Well-formed JSON that isn't a frame fails on the way in with the same exception type. The cast
  // discards the unused result on purpose.
  EXPECT_THROW((void)nlohmann::json::parse(R"({"x":1})").get<Frame>(), nlohmann::json::other_error);
}

}  // namespace
}  // namespace data::json
