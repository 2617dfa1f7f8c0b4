/*
 * Pins the JSON form of frame metadata, its notices and its query stats, together with exact error
 * texts. Writers are checked against literal strings, so key order and escaping count, and
 * filled-in values are then parsed back and compared with the original. The append functions write
 * into a caller's string, while FrameMetaToJSON and ParseFrameMetaJSON return a result that holds
 * either a value or an error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "data/frame_meta.h"

namespace data {
namespace {

using json = nlohmann::json;

TEST(NoticeTest, SeverityAndInspectTexts) {
  struct Case {
    int number;
    std::string_view severity;
    std::string_view inspect;
  };
  const Case kCases[] = {
      {0, "info", ""}, {1, "warning", "meta"}, {2, "error", "error"}, {3, "", "data"}, {4, "", "stats"},
      {7, "", ""},     {-1, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    // The same number goes through both enums, which name different ranges: 3 is no severity but
    // is the inspect type data. Numbers without a name give an empty string rather than an error.
    EXPECT_EQ(NoticeSeverityString(static_cast<NoticeSeverity>(c.number)), c.severity);
    EXPECT_EQ(InspectTypeString(static_cast<InspectType>(c.number)), c.inspect);
  }
  EXPECT_EQ(ParseNoticeSeverity("warning").value(), NoticeSeverityWarning);
  // Matching is case-sensitive, and the rejected text is echoed at the end of the message, which
  // for an empty input leaves a trailing space.
  EXPECT_EQ(ParseNoticeSeverity("Warning").error().Message(), "unrecognized notice severity Warning");
  EXPECT_EQ(ParseNoticeSeverity("").error().Message(), "unrecognized notice severity ");
}

TEST(NoticeTest, JSON) {
  struct Case {
    Notice notice;
    std::string want;
  };
  // Severity is written as text and inspect as its number. The link and inspect keys vanish when
  // unset, whereas an empty text is still written.
  const Case kCases[] = {
      {Notice{.Text = "hi"}, R"({"severity":"info","text":"hi"})"},
      {Notice{.Severity = NoticeSeverityError, .Text = "", .Link = "http://a", .Inspect = InspectTypeData},
       R"({"severity":"error","text":"","link":"http://a","inspect":3})"},
      {Notice{.Severity = static_cast<NoticeSeverity>(7), .Text = "x"}, R"({"severity":"","text":"x"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendNoticeJSON(out, c.notice);
    EXPECT_EQ(out, c.want);
  }
  auto back = NoticeFromJSON(json::parse(kCases[1].want));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kCases[1].notice);
  EXPECT_EQ(NoticeFromJSON(json::parse(R"({"severity":"Warning","text":"x"})")).error().Message(),
            "unrecognized notice severity Warning");
  EXPECT_FALSE(NoticeFromJSON(json::parse(R"({"severity":1})")).ok());
}

TEST(QueryStatTest, ConfigKeysThenValue) {
  QueryStat s;
  s.DisplayName = "rows";
  s.Unit = "short";
  s.Value = 1.5;
  std::string out;
  // The returned error converts to true when set, so ASSERT_FALSE here means success.
  ASSERT_FALSE(AppendQueryStatJSON(out, s));
  EXPECT_EQ(out, R"({"displayName":"rows","unit":"short","value":1.5})");
  EXPECT_EQ(QueryStatFromJSON(json::parse(out)).value(), s);
  out.clear();
  ASSERT_FALSE(AppendQueryStatJSON(out, QueryStat{}));
  EXPECT_EQ(out, R"({"value":0})");
  // JSON has no NaN, so the call must report an error. Only the message is checked, and out still
  // holds the previous text when the call starts.
  s.Value = std::nan("");
  EXPECT_EQ(AppendQueryStatJSON(out, s).Message(), "json: unsupported value: NaN");
}

TEST(FrameMetaTest, EmptyMetaWritesOnlyTheVersion) {
  EXPECT_EQ(FrameMetaToJSON(FrameMeta{}).value(), R"({"typeVersion":[0,0]})");
}

TEST(FrameMetaTest, AllKeysInOrderAndRoundTrip) {
  FrameMeta m;
  m.Type = FrameTypeTimeSeriesMulti;
  m.TypeVersion = {0, 1};
  m.Path = "a/b";
  m.PathSeparator = "/";
  // The nested braces make an object, because nlohmann reads a list of pairs with string first
  // elements as keys and values.
  m.Custom = json{{"k", json::array({1, "x"})}};
  QueryStat stat;
  stat.DisplayName = "n";
  stat.Value = 3;
  m.Stats = {stat};
  m.Notices = {Notice{.Severity = NoticeSeverityWarning, .Text = "limited"}};
  m.Channel = "ds/x";
  m.PreferredVisualization = VisTypeGraph;
  m.PreferredVisualizationPluginID = "plug";
  m.ExecutedQueryString = "SELECT 1 WHERE a < b";
  m.DataTopic = DataTopicAnnotations;
  m.UniqueRowIDFields = {0, 2};
  auto out = FrameMetaToJSON(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"type":"timeseries-multi","typeVersion":[0,1],"path":"a/b","pathSeparator":"/",)"
                  R"("custom":{"k":[1,"x"]},"stats":[{"displayName":"n","value":3}],)"
                  R"("notices":[{"severity":"warning","text":"limited"}],"channel":"ds/x",)"
                  R"("preferredVisualisationType":"graph","preferredVisualisationPluginId":"plug",)"
                  R"("executedQueryString":"SELECT 1 WHERE a \u003c b","dataTopic":"annotations",)"
                  R"("uniqueRowIdFields":[0,2]})");
  auto back = ParseFrameMetaJSON(*out);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, m);
}

TEST(FrameMetaTest, ReadingErrors) {
  struct Case {
    const char* text;
    std::string error;  // empty: reads
  };
  // Unknown keys are ignored and a short typeVersion array is accepted, but a negative element
  // rejects the whole array. The notice case surfaces the same message as the severity parser,
  // without the unmarshal prefix.
  const Case kCases[] = {
      {R"({"unknownKey":true,"type":"log-lines"})", ""},
      {R"({"typeVersion":[1]})", ""},
      {R"({"typeVersion":"0.1"})",
       "json: cannot unmarshal string into Go struct field FrameMeta.typeVersion of type data.FrameTypeVersion"},
      {R"({"typeVersion":[-1,0]})",
       "json: cannot unmarshal array into Go struct field FrameMeta.typeVersion of type data.FrameTypeVersion"},
      {R"({"notices":[{"severity":"fatal"}]})", "unrecognized notice severity fatal"},
      {R"({"stats":[{"value":"x"}]})",
       "json: cannot unmarshal string into Go struct field QueryStat.value of type float64"},
      {R"({"executedQueryString":1})",
       "json: cannot unmarshal number 1 into Go struct field FrameMeta.executedQueryString of type string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFrameMetaJSON(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      // Fatal, since error() is read next and a successful result has none to give.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The element left out reads as 0, giving {1, 0}.
  EXPECT_EQ(ParseFrameMetaJSON(R"({"typeVersion":[1]})").value().TypeVersion, (FrameTypeVersion{1, 0}));
}

}  // namespace
}  // namespace data
