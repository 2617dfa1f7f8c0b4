/*
 * Pins the JSON form of field configs and their parts: thresholds, value mappings, links, enum
 * settings and free JSON values. Writers append to a string the caller owns, so tests clear it
 * before using it again, and those that can fail return an error; readers return either a value or
 * an error. Expected texts are compared in full, which fixes member order, escaping and number
 * format as well as content. Several tests read the written text back, and the places where that
 * does not restore the input involve infinities, which are written as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/field_config.h"

namespace data {
namespace {

using json = nlohmann::json;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string Conf(double v) {
  std::string out;
  AppendConfFloat64JSON(out, v);
  return out;
}

TEST(ConfFloat64Test, WritesShortestGeneralFormAndNullForSpecials) {
  struct Case {
    double v;
    std::string want;
  };
  // Plain digits are used for 123456 and 0.0001, while one step further, at 1000000 and 0.00001,
  // the exponent form starts, with a sign and at least two exponent digits. One third needs 16
  // digits to read back as the same double. Infinities and NaN have no JSON number, so they become
  // null.
  const Case kCases[] = {
      {0.5, "0.5"},
      {1000000, "1e+06"},
      {123456, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {0, "0"},
      {1.0 / 3, "0.3333333333333333"},
      {kInf, "null"},
      {-kInf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Conf(c.v), c.want);
  }
}

TEST(ConfFloat64Test, Reading) {
  EXPECT_EQ(ConfFloat64FromJSONText("null").value(), -kInf);  // so +Inf written as null reads back as -Inf
  // Spaces around the number are allowed in the text form.
  EXPECT_EQ(ConfFloat64FromJSONText(" 1e+06 ").value(), 1e6);
  EXPECT_EQ(ConfFloat64FromJSON(json(0.5)).value(), 0.5);
  EXPECT_EQ(ConfFloat64FromJSON(json()).value(), -kInf);
  // The message quotes the raw JSON token, so a string keeps its own quotes inside the quoted
  // text. A number inside a string is not accepted as a number here.
  EXPECT_EQ(ConfFloat64FromJSONText("\"5\"").error().Message(),
            "strconv.ParseFloat: parsing \"\\\"5\\\"\": invalid syntax");
  EXPECT_EQ(ConfFloat64FromJSON(json(true)).error().Message(), "strconv.ParseFloat: parsing \"true\": invalid syntax");
}

TEST(ThresholdTest, ReadingRules) {
  struct Case {
    const char* text;
    double value;
    std::string color;
    std::string error;
  };
  // A missing, null or non-numeric value leaves the threshold at -Inf, and a null color leaves it
  // empty. Member names are matched exactly, so "Color" counts as unexpected just like "other".
  // The order of the members does not matter.
  const Case kCases[] = {
      {R"({"value":null,"color":"green"})", -kInf, "green", ""},
      {R"({"color":"red","value":80,"state":"s"})", 80, "red", ""},
      {R"({"value":"5"})", -kInf, "", ""},  // not a number: skipped
      {R"({})", -kInf, "", ""},
      {R"({"color":null,"state":null,"value":1})", 1, "", ""},
      {R"({"value":5,"other":1})", 0, "", "bind l1: unexpected field: other"},
      {R"({"Color":"x"})", 0, "", "bind l1: unexpected field: Color"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ThresholdFromJSON(json::parse(c.text));
    // Rows with an error stop here, so the 0 and the empty color they list are never compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Value, c.value);
    EXPECT_EQ(got->Color, c.color);
  }
  // The first step is valid and the second is not: one bad step fails the whole list, and its
  // message comes through without a step index.
  auto config = ThresholdsConfigFromJSON(json::parse(R"({"mode":"absolute","steps":[{"value":null},{"x":1}]})"));
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(), "bind l1: unexpected field: x");
}

TEST(ThresholdTest, WritingKeepsTheBaseStepAsNull) {
  // The first step sets no Value and so keeps the default, -Inf, which is written as null. State
  // appears only on the step that sets it.
  ThresholdsConfig t{.Mode = std::string(ThresholdsModeAbsolute),
                     .Steps = {Threshold{.Color = "green"}, Threshold{.Value = 80, .Color = "red", .State = "hot"}}};
  std::string out;
  AppendThresholdsConfigJSON(out, t);
  EXPECT_EQ(out,
            R"({"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red","state":"hot"}]})");
  auto back = ThresholdsConfigFromJSON(json::parse(out));
  ASSERT_TRUE(back.ok());
  // Equality covers the base step too, since null reads back as -Inf and -Inf equals itself.
  EXPECT_EQ(*back, t);
  out.clear();
  // Mode and steps are written even when empty, unlike the optional members of a step.
  AppendThresholdsConfigJSON(out, ThresholdsConfig{});
  EXPECT_EQ(out, R"({"mode":"","steps":[]})");
}

TEST(ValueMappingsTest, WritesEachKindAndReadsItBack) {
  // The value mapping lists "b" before "a" to show that the output is sorted by key. The first
  // range has no upper bound and the second has -Inf as its lower bound, which are different
  // cases: the absent bound is left out, the infinite one is written as null.
  ValueMappings m = {
      ValueMapper{.Map = {{"b", {.Text = "y", .Index = 1}}, {"a", {.Text = "x"}}}},
      RangeValueMapper{.From = 0, .Result = {.Color = "red"}},
      RangeValueMapper{.From = -kInf, .To = 1e6, .Result = {}},
      SpecialValueMapper{.Match = std::string(SpecialValueNullAndNaN), .Result = {.Text = "none"}},
  };
  std::string out;
  AppendValueMappingsJSON(out, m);
  EXPECT_EQ(out, R"([{"type":"value","options":{"a":{"text":"x"},"b":{"text":"y","index":1}}},)"
                 R"({"type":"range","options":{"from":0,"result":{"color":"red"}}},)"
                 R"({"type":"range","options":{"from":null,"to":1e+06,"result":{}}},)"
                 R"({"type":"special","options":{"match":"null+nan","result":{"text":"none"}}}])");
  auto back = ValueMappingsFromJSON(json::parse(out));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), 4u);
  // The third mapping is checked member by member below, because its lower bound does not survive
  // the round trip and comparing it with m[2] would fail.
  EXPECT_EQ((*back)[0], m[0]);
  EXPECT_EQ((*back)[1], m[1]);
  // A null bound is an absent bound when read.
  EXPECT_EQ(std::get<RangeValueMapper>((*back)[2]).From, std::nullopt);
  EXPECT_EQ(std::get<RangeValueMapper>((*back)[2]).To, std::optional<double>(1e6));
  EXPECT_EQ((*back)[3], m[3]);

  out.clear();
  AppendValueMappingsJSON(out, {ValueMapper{.Map = {{"a", {.Text = "x"}}}}});
  EXPECT_EQ(out, R"([{"type":"value","options":{"a":{"text":"x"}}}])");
  out.clear();
  AppendValueMappingsJSON(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(ValueMappingsTest, ReadingErrors) {
  struct Case {
    const char* text;
    std::string error;
  };
  // The type must match exactly, so "Value" is unknown. A type that is not a string is shown as
  // its JSON text, 5, and a missing type as nothing after the colon. Errors inside the options
  // come through unchanged.
  const Case kCases[] = {
      {R"([{"type":"regex","options":{"pattern":"x"}}])", "unknown mapping type: regex"},
      {R"([{"type":5,"options":{}}])", "unknown mapping type: 5"},
      {R"([{"options":{}}])", "unknown mapping type: "},
      {R"([{"type":"Value","options":{}}])", "unknown mapping type: Value"},
      {R"([{"type":"range","options":{"from":"x"}}])", "strconv.ParseFloat: parsing \"\\\"x\\\"\": invalid syntax"},
      {R"([{"type":"value","options":{"a":{"text":1}}}])",
       "json: cannot unmarshal number 1 into Go struct field ValueMappingResult.text of type string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ValueMappingsFromJSON(json::parse(c.text));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Null options read like options with nothing set, and a null document reads as an empty list,
  // not as an error.
  EXPECT_TRUE(ValueMappingsFromJSON(json::parse(R"([{"type":"special","options":null}])")).ok());
  EXPECT_TRUE(ValueMappingsFromJSON(json()).value().empty());
}

TEST(FieldConfigTest, EmptyMembersAreOmittedAndOrderIsFixed) {
  std::string out;
  ASSERT_FALSE(AppendFieldConfigJSON(out, FieldConfig{}));
  EXPECT_EQ(out, "{}");

  FieldConfig c;
  c.DisplayName = "CPU <%>";
  c.DisplayNameFromDS = "ds";
  c.Path = "p";
  c.Description = "d";
  // Filterable and decimals are set to false and 0 on purpose: a value that was set is written
  // even when it equals the zero of its type. The infinite minimum must appear as null and not be
  // left out.
  c.SetFilterable(false).SetDecimals(0).SetMin(kInf).SetMax(100);
  c.Writeable = true;
  c.Unit = "percent";
  c.Interval = 1000;
  c.Mappings = {SpecialValueMapper{.Match = "true", .Result = {.Text = "yes"}}};
  c.Thresholds = ThresholdsConfig{.Mode = "percentage", .Steps = {Threshold{}}};
  // The keys are given out of order here and in Custom; the output has them sorted, so fixedColor
  // comes before mode and align before width.
  c.Color = {{"mode", "fixed"}, {"fixedColor", "red"}};
  c.Links = {DataLink{.Title = "t", .TargetBlank = true, .URL = "http://x/?a=1&b=2"}};
  c.NoValue = "-";
  c.TypeConfig = FieldTypeConfig{.Enum = EnumFieldConfig{.Text = {"a", "b"}, .Color = {"red"}}};
  c.Custom = {{"width", 3}, {"align", "left"}};
  out.clear();
  ASSERT_FALSE(AppendFieldConfigJSON(out, c));
  EXPECT_EQ(out,
            R"({"displayName":"CPU \u003c%\u003e","displayNameFromDS":"ds","path":"p","description":"d",)"
            R"("filterable":false,"writeable":true,"unit":"percent","decimals":0,"min":null,"max":100,)"
            R"("interval":1000,"mappings":[{"type":"special","options":{"match":"true","result":{"text":"yes"}}}],)"
            R"("thresholds":{"mode":"percentage","steps":[{"value":null}]},)"
            R"("color":{"fixedColor":"red","mode":"fixed"},)"
            R"("links":[{"title":"t","targetBlank":true,"url":"http://x/?a=1\u0026b=2"}],"noValue":"-",)"
            R"("type":{"enum":{"text":["a","b"],"color":["red"]}},"custom":{"align":"left","width":3}})");

  auto back = ParseFieldConfigJSON(out);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Everything but the minimum must come back equal, so the expectation is the input with that one
  // member cleared.
  FieldConfig want = c;
  want.Min = std::nullopt;  // +Inf is written null, and a null bound reads as absent
  EXPECT_EQ(*back, want);
}

// An infinite Min is written as null, but Interval and numbers inside Custom have no such rule:
// NaN or an infinity there fails the write.
TEST(FieldConfigTest, UnwritableFloatsFail) {
  FieldConfig c;
  c.Interval = std::nan("");
  std::string out;
  EXPECT_EQ(AppendFieldConfigJSON(out, c).Message(), "json: unsupported value: NaN");
  // Interval goes back to 0 so that the -Inf in Custom is the only thing left that can fail.
  c.Interval = 0;
  c.Custom = {{"x", -kInf}};
  EXPECT_EQ(FieldConfigToJSON(c).error().Message(), "json: unsupported value: -Inf");
}

TEST(FieldConfigTest, ReadingErrorsAndUnknownKeys) {
  struct Case {
    const char* text;
    std::string error;  // empty: reads
  };
  // Unknown members are ignored at this level, yet a threshold step inside still rejects them.
  // Decimals must fit 16 unsigned bits, 0 to 65535, so both 70000 and -1 fail. Null leaves a
  // member unset. Messages quote the value for numbers but only name the kind for strings and
  // arrays.
  const Case kCases[] = {
      {R"({"unknown":1,"unit":"s"})", ""},
      {R"({"displayName":null})", ""},
      {R"({"displayName":5})",
       "json: cannot unmarshal number 5 into Go struct field FieldConfig.displayName of type string"},
      {R"({"decimals":70000})",
       "json: cannot unmarshal number 70000 into Go struct field FieldConfig.decimals of type uint16"},
      {R"({"decimals":-1})",
       "json: cannot unmarshal number -1 into Go struct field FieldConfig.decimals of type uint16"},
      {R"({"min":"low"})", "strconv.ParseFloat: parsing \"\\\"low\\\"\": invalid syntax"},
      {R"({"thresholds":{"steps":[{"value":1,"bad":2}]}})", "bind l1: unexpected field: bad"},
      {R"({"mappings":[{"type":"regex"}]})", "unknown mapping type: regex"},
      {R"({"filterable":"yes"})",
       "json: cannot unmarshal string into Go struct field FieldConfig.filterable of type bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type data.FieldConfig"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFieldConfigJSON(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Text that is not JSON must give an error and not throw; its wording is left open.
  EXPECT_FALSE(ParseFieldConfigJSON("{").ok());
}

TEST(DataLinkTest, InternalLinkRoundTrip) {
  DataLink l;
  l.Title = "Explore";
  // An empty DatasourceName is left out of the text, but ExplorePanelsState is present as an empty
  // object and is written as {}.
  l.Internal = InternalDataLink{
      .Query = json{{"expr", "up"}},
      .DatasourceUID = "uid1",
      .DatasourceName = "",
      .ExplorePanelsState = json::object(),
      .Transformations = std::vector<LinkTransformationConfig>{{.Type = "regex", .Field = "f", .Expression = "(.*)"}},
      .Range = TimeRange{.From = base::Time{1709622489, 123456000, 0}, .To = base::Time{1709622490, 0, 0}},
  };
  std::string out;
  ASSERT_FALSE(AppendDataLinkJSON(out, l));
  // The middle literal uses the delimiter js because the expression (.*) is followed by a quote,
  // and that pair would end a plain raw string. In the times, 123456000 nanoseconds become .123456
  // with the trailing zeros dropped, and 0 nanoseconds give no fraction at all.
  EXPECT_EQ(out, R"({"title":"Explore","internal":{"query":{"expr":"up"},"datasourceUid":"uid1","panelsState":{},)"
                 R"js("transformations":[{"type":"regex","field":"f","expression":"(.*)"}],)js"
                 R"("timeRange":{"from":"2024-03-05T07:08:09.123456Z","to":"2024-03-05T07:08:10Z"}}})");
  auto back = DataLinkFromJSON(json::parse(out));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, l);

  out.clear();
  // An internal link with nothing set still differs from no internal link, so it is written as an
  // empty object.
  ASSERT_FALSE(AppendDataLinkJSON(out, DataLink{.Internal = InternalDataLink{}}));
  EXPECT_EQ(out, R"({"internal":{}})");
}

TEST(EnumFieldConfigTest, TextAlwaysWritten) {
  std::string out;
  AppendEnumFieldConfigJSON(out, EnumFieldConfig{});
  EXPECT_EQ(out, R"({"text":[]})");
  out.clear();
  // Color is empty and disappears, whereas an empty Text would still be written, as the first half
  // shows. The lists need not have equal lengths.
  EnumFieldConfig e{.Text = {"ok", "down"}, .Color = {}, .Icon = {"i"}, .Description = {"a", "b"}};
  AppendEnumFieldConfigJSON(out, e);
  EXPECT_EQ(out, R"({"text":["ok","down"],"icon":["i"],"description":["a","b"]})");
  EXPECT_EQ(EnumFieldConfigFromJSON(json::parse(out)).value(), e);
}

TEST(JSONValueTest, HostJSONRules) {
  struct Case {
    json value;
    std::string want;
  };
  // Free JSON values follow other number rules than the config floats above: 1e-7 has a single
  // exponent digit here, where AppendConfFloat64JSON pads to two. The largest 64-bit integer must
  // not pass through a double, which would change its digits.
  const Case kCases[] = {
      {json::parse(R"({"b":[1,2.5,"<"],"a":null,"c":true})"), R"({"a":null,"b":[1,2.5,"\u003c"],"c":true})"},
      {json(1e21), "1e+21"},
      {json(1e-7), "1e-7"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json(-3), "-3"},
      {json::array(), "[]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_FALSE(AppendJSONValue(out, c.value));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // The library's own dump would write NaN as null, so the error has to come from AppendJSONValue.
  EXPECT_EQ(AppendJSONValue(out, json(std::nan(""))).Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace data
