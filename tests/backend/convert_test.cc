/*
 * Checks the conversion between the plugin protocol's messages and the backend's own types in both
 * directions. Requests come first: contexts, queries, headers, absent parts, and the values a
 * thread reuses from its previous conversion. Responses follow: derived statuses, frame encoding,
 * and which failures stay within one refId and which fail the whole call. The last test compares
 * the directly serialized form with the converted message and follows the lifetime of the frame
 * memory it refers to.
 */
#include "backend/convert.h"

#include <errno.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/errors_typed.h"
#include "data/field.h"
#include "status/status.h"

namespace backend {
namespace {

// A context with everything set except app settings. The tests rely on neighbouring values being
// different, such as API version v1 for the plugin and v2 for the data source, so that a mix-up of
// fields shows.
pluginv2::PluginContext FullContext() {
  pluginv2::PluginContext p;
  p.set_orgid(3);
  p.set_pluginid("korvane-islemark-datasource");
  p.set_pluginversion("1.2.3");
  p.set_apiversion("v1");
  p.set_namespace_("org-3");
  auto* u = p.mutable_user();
  u->set_login("admin");
  u->set_name("Admin");
  u->set_email("a@example.com");
  u->set_role("Admin");
  auto* ds = p.mutable_datasourceinstancesettings();
  ds->set_id(7);
  ds->set_uid("abc");
  ds->set_name("pg");
  ds->set_url("db:5432");
  ds->set_user("reader");
  ds->set_database("metrics");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("basic");
  ds->set_jsondata(R"({"sslmode":"disable"})");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "s3cret";
  ds->set_lastupdatedms(1700000000123);
  ds->set_apiversion("v2");
  (*p.mutable_korvaneconfig())["KV_SQL_ROW_LIMIT"] = "100";
  p.set_useragent("Korvane/10.0.0 (linux; amd64)");
  return p;
}

TEST(ConvertTest, PluginContextFromProto) {
  PluginContext pc = PluginContextFromProto(FullContext());
  EXPECT_EQ(pc.OrgID, 3);
  EXPECT_EQ(pc.PluginID, "korvane-islemark-datasource");
  EXPECT_EQ(pc.PluginVersion, "1.2.3");
  EXPECT_EQ(pc.APIVersion, "v1");
  EXPECT_EQ(pc.Namespace, "org-3");
  ASSERT_NE(pc.User, nullptr);
  EXPECT_EQ(pc.User->Login, "admin");
  EXPECT_EQ(pc.User->Email, "a@example.com");
  // The message has no app settings, and absence becomes a null pointer, not an object full of
  // zeros.
  EXPECT_EQ(pc.AppInstanceSettings, nullptr);
  ASSERT_NE(pc.DataSourceInstanceSettings, nullptr);
  const auto& s = *pc.DataSourceInstanceSettings;
  EXPECT_EQ(s.ID, 7);
  EXPECT_EQ(s.UID, "abc");
  // The settings' type is taken from the context's plugin id; FullContext sets no type on the data
  // source message.
  EXPECT_EQ(s.Type, "korvane-islemark-datasource");
  EXPECT_EQ(s.Name, "pg");
  EXPECT_EQ(s.URL, "db:5432");
  EXPECT_EQ(s.User, "reader");
  EXPECT_EQ(s.Database, "metrics");
  EXPECT_TRUE(s.BasicAuthEnabled);
  EXPECT_EQ(s.BasicAuthUser, "basic");
  EXPECT_EQ(s.JSONData, R"({"sslmode":"disable"})");
  EXPECT_EQ(s.DecryptedSecureJSONData.at("password"), "s3cret");
  EXPECT_EQ(s.Updated.UnixMilli(), 1700000000123);
  // The time is given in the local zone: its offset must match what Local() yields for the same
  // instant, while the milliseconds stay as sent.
  EXPECT_EQ(s.Updated.offset_sec, base::Time::FromUnixMilli(1700000000123).Local().offset_sec);
  EXPECT_EQ(s.APIVersion, "v2");
  ASSERT_NE(pc.KorvaneConfig, nullptr);
  EXPECT_EQ(pc.KorvaneConfig->Get("KV_SQL_ROW_LIMIT"), "100");
  ASSERT_NE(pc.UserAgent, nullptr);
  EXPECT_EQ(pc.UserAgent->KorvaneVersion(), "10.0.0");
}

// Separates absent from zero: sub-messages that are not there become null, while those present
// with zero fields become objects.
TEST(ConvertTest, AbsentAndZeroParts) {
  // An absent plugin context converts as the all-zero message.
  pluginv2::QueryDataRequest empty;
  QueryDataRequest req = QueryDataRequestFromProto(empty);
  EXPECT_EQ(req.PluginContext.OrgID, 0);
  EXPECT_EQ(req.PluginContext.User, nullptr);
  EXPECT_EQ(req.PluginContext.DataSourceInstanceSettings, nullptr);
  // Unlike user and settings, the host configuration is an empty object here, not a null pointer.
  ASSERT_NE(req.PluginContext.KorvaneConfig, nullptr);
  EXPECT_TRUE(req.PluginContext.KorvaneConfig->Config().empty());
  EXPECT_EQ(req.PluginContext.UserAgent, nullptr);
  EXPECT_EQ(req.Format, DataFrameFormat::ARROW);

  // lastUpdatedMS 0 is the epoch, equal to another 0.
  pluginv2::PluginContext p;
  p.mutable_datasourceinstancesettings()->set_id(1);
  // Calling the mutable accessor is enough to mark the app settings as present, with their fields
  // left at zero.
  p.mutable_appinstancesettings();
  p.set_useragent("curl/8.0");
  PluginContext a = PluginContextFromProto(p);
  PluginContext b = PluginContextFromProto(p);
  ASSERT_NE(a.DataSourceInstanceSettings, nullptr);
  EXPECT_EQ(a.DataSourceInstanceSettings->Updated.sec, 0);
  EXPECT_EQ(a.DataSourceInstanceSettings->Updated.nsec, 0);
  EXPECT_FALSE(a.DataSourceInstanceSettings->Updated.IsZero()) << "epoch, not an unset marker";
  EXPECT_TRUE(a.DataSourceInstanceSettings->Updated == b.DataSourceInstanceSettings->Updated);
  ASSERT_NE(a.AppInstanceSettings, nullptr);
  EXPECT_EQ(a.AppInstanceSettings->Updated.UnixMilli(), 0);
  EXPECT_EQ(a.UserAgent, nullptr) << "unparsable user agent stays absent";

  // Parsed user agents are kept per thread for the next call: each call
  // still gets the parse of its own text.
  struct Case {
    const char* agent;
    const char* version;  // nullptr: absent
    const char* os;
  };
  // The order of the rows matters. Repeats follow directly to meet the kept parse, for a rejected
  // text as well, and accepted and rejected texts alternate. The rows with a trailing word or
  // space extend an accepted text, so comparing prefixes alone would wrongly hand out the earlier
  // parse.
  const Case kCases[] = {
      {"Korvane/10.0.0 (linux; amd64)", "10.0.0", "linux"},
      {"Korvane/10.0.0 (linux; amd64)", "10.0.0", "linux"},
      {"Korvane/11.2.1-pre (darwin; arm64)", "11.2.1-pre", "darwin"},
      {"curl/8.0", nullptr, nullptr},
      {"curl/8.0", nullptr, nullptr},
      {"Korvane/11.2.1-pre (darwin; arm64)", "11.2.1-pre", "darwin"},
      {"Korvane/11.2.1-pre (darwin; arm64) hostemu", nullptr, nullptr},
      {"Korvane/11.2.1-pre (darwin; arm64)", "11.2.1-pre", "darwin"},
      {"Korvane/11.2.1-pre (darwin; arm64) ", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.agent);
    p.set_useragent(c.agent);
    PluginContext pc = PluginContextFromProto(p);
    if (c.version == nullptr) {
      EXPECT_EQ(pc.UserAgent, nullptr);
      continue;
    }
    ASSERT_NE(pc.UserAgent, nullptr);
    EXPECT_EQ(pc.UserAgent->KorvaneVersion(), c.version);
    EXPECT_EQ(pc.UserAgent->OS(), c.os);
  }
}

TEST(ConvertTest, RepeatedSettingsAndConfigAreConvertedAgainWhenAnyValueChanges) {
  // A thread reuses the settings and host configuration it converted last
  // while a message carries the same values: every changed value, secrets
  // and configuration entries included, must still come through.
  struct Case {
    const char* name;
    std::function<void(pluginv2::PluginContext&)> change;
    std::function<bool(const PluginContext&)> seen;
  };
  // Returns a reference into the settings held by the context, so the context must outlive its
  // use.
  const auto ds = [](const PluginContext& pc) -> const DataSourceInstanceSettings& {
    return *pc.DataSourceInstanceSettings;
  };
  // Each row changes one part of the message and tells whether the new value came through. The
  // plugin id row leaves the settings message alone, yet the converted settings must change,
  // because their type comes from that id. A new field that is converted and reused needs a row
  // here.
  const Case kCases[] = {
      {"id", [](auto& p) { p.mutable_datasourceinstancesettings()->set_id(8); },
       [&](const auto& pc) { return ds(pc).ID == 8; }},
      {"uid", [](auto& p) { p.mutable_datasourceinstancesettings()->set_uid("abd"); },
       [&](const auto& pc) { return ds(pc).UID == "abd"; }},
      {"plugin id", [](auto& p) { p.set_pluginid("other"); }, [&](const auto& pc) { return ds(pc).Type == "other"; }},
      {"name", [](auto& p) { p.mutable_datasourceinstancesettings()->set_name("pg2"); },
       [&](const auto& pc) { return ds(pc).Name == "pg2"; }},
      {"url", [](auto& p) { p.mutable_datasourceinstancesettings()->set_url("db:5433"); },
       [&](const auto& pc) { return ds(pc).URL == "db:5433"; }},
      {"user", [](auto& p) { p.mutable_datasourceinstancesettings()->set_user("writer"); },
       [&](const auto& pc) { return ds(pc).User == "writer"; }},
      {"database", [](auto& p) { p.mutable_datasourceinstancesettings()->set_database("logs"); },
       [&](const auto& pc) { return ds(pc).Database == "logs"; }},
      {"basic auth", [](auto& p) { p.mutable_datasourceinstancesettings()->set_basicauthenabled(false); },
       [&](const auto& pc) { return !ds(pc).BasicAuthEnabled; }},
      {"basic auth user", [](auto& p) { p.mutable_datasourceinstancesettings()->set_basicauthuser("b2"); },
       [&](const auto& pc) { return ds(pc).BasicAuthUser == "b2"; }},
      {"json data", [](auto& p) { p.mutable_datasourceinstancesettings()->set_jsondata("{}"); },
       [&](const auto& pc) { return ds(pc).JSONData == "{}"; }},
      {"api version", [](auto& p) { p.mutable_datasourceinstancesettings()->set_apiversion("v9"); },
       [&](const auto& pc) { return ds(pc).APIVersion == "v9"; }},
      {"updated", [](auto& p) { p.mutable_datasourceinstancesettings()->set_lastupdatedms(1700000000001); },
       [&](const auto& pc) { return ds(pc).Updated.UnixMilli() == 1700000000001; }},
      {"secret value",
       [](auto& p) {
         (*p.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata())["password"] = "n3w";
       },
       [&](const auto& pc) { return ds(pc).DecryptedSecureJSONData.at("password") == "n3w"; }},
      {"secret added",
       [](auto& p) { (*p.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata())["token"] = "t"; },
       [&](const auto& pc) { return ds(pc).DecryptedSecureJSONData.count("token") == 1; }},
      {"secret removed",
       [](auto& p) { p.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata()->clear(); },
       [&](const auto& pc) { return ds(pc).DecryptedSecureJSONData.empty(); }},
      {"config value", [](auto& p) { (*p.mutable_korvaneconfig())["k"] = "2"; },
       [](const auto& pc) { return pc.KorvaneConfig->Get("k") == "2"; }},
      {"config key",
       [](auto& p) {
         // Clearing drops "k" along with the other entries, and looking up a missing key gives an
         // empty string, which the check relies on.
         p.mutable_korvaneconfig()->clear();
         (*p.mutable_korvaneconfig())["j"] = "1";
       },
       [](const auto& pc) { return pc.KorvaneConfig->Get("j") == "1" && pc.KorvaneConfig->Get("k").empty(); }},
      {"config removed", [](auto& p) { p.mutable_korvaneconfig()->clear(); },
       [](const auto& pc) { return pc.KorvaneConfig->Config().empty(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pluginv2::PluginContext p = FullContext();
    // Replaces the 1700000000123 of FullContext, so that the "updated" row, which sets
    // 1700000000001, differs from the held value by a single millisecond.
    p.mutable_datasourceinstancesettings()->set_lastupdatedms(1700000000000);
    (*p.mutable_korvaneconfig())["k"] = "1";
    // Converted twice first, so that the thread holds exactly these values.
    PluginContext before = PluginContextFromProto(p);
    PluginContext again = PluginContextFromProto(p);
    ASSERT_NE(again.DataSourceInstanceSettings, nullptr);
    EXPECT_EQ(again.DataSourceInstanceSettings->UID, "abc");
    EXPECT_EQ(again.KorvaneConfig->Get("k"), "1");
    // Alters the same message object in place, so reuse decided by the message's address instead
    // of its values would give a stale result here.
    c.change(p);
    PluginContext after = PluginContextFromProto(p);
    ASSERT_NE(after.DataSourceInstanceSettings, nullptr);
    EXPECT_TRUE(c.seen(after));
    // What an earlier call holds does not change under it.
    EXPECT_EQ(before.DataSourceInstanceSettings->UID, "abc");
    EXPECT_EQ(before.DataSourceInstanceSettings->DecryptedSecureJSONData.at("password"), "s3cret");
    EXPECT_EQ(before.KorvaneConfig->Get("k"), "1");
  }
}

// One query has every part the test looks at; the other lacks a time range and has an extreme
// interval. Health, resource and stream requests follow with their own fields.
TEST(ConvertTest, QueriesAndHeaders) {
  pluginv2::QueryDataRequest p;
  p.set_format(pluginv2::JSON);
  (*p.mutable_headers())["http_X-Custom"] = "1";
  auto* q = p.add_queries();
  q->set_refid("A");
  q->set_querytype("table");
  q->set_maxdatapoints(500);
  q->set_intervalms(15000);
  q->mutable_timerange()->set_fromepochms(1000);
  q->mutable_timerange()->set_toepochms(61000);
  q->set_json(R"({"rawSql":"select 1"})");
  auto* no_range = p.add_queries();
  no_range->set_refid("B");
  // The largest int64 in milliseconds would overflow when multiplied by 1,000,000 to give
  // nanoseconds.
  no_range->set_intervalms(INT64_MAX);

  QueryDataRequest req = QueryDataRequestFromProto(p);
  EXPECT_EQ(req.Format, DataFrameFormat::JSON);
  // The lookup strips the "http_" prefix and ignores case: the message's key is "http_X-Custom".
  EXPECT_EQ(req.GetHTTPHeader("x-custom"), "1");
  ASSERT_EQ(req.Queries.size(), 2u);
  const DataQuery& a = req.Queries[0];
  EXPECT_EQ(a.RefID, "A");
  EXPECT_EQ(a.QueryType, "table");
  EXPECT_EQ(a.MaxDataPoints, 500);
  EXPECT_EQ(a.Interval, std::chrono::seconds(15));
  EXPECT_EQ(a.TimeRange.From.UnixMilli(), 1000);
  // From 1000 ms to 61000 ms is 60000 ms, one minute.
  EXPECT_EQ(a.TimeRange.Duration(), std::chrono::minutes(1));
  EXPECT_EQ(a.JSON, R"({"rawSql":"select 1"})");
  const DataQuery& b = req.Queries[1];
  // Without a range both ends convert as 0 ms, the epoch.
  EXPECT_EQ(b.TimeRange.From.UnixMilli(), 0);
  EXPECT_EQ(b.TimeRange.To.UnixMilli(), 0);
  EXPECT_EQ(b.Interval, std::chrono::nanoseconds::max()) << "saturated, not wrapped";

  pluginv2::CheckHealthRequest h;
  EXPECT_TRUE(CheckHealthRequestFromProto(h).Headers.empty());

  pluginv2::CallResourceRequest r;
  r.set_path("tables");
  r.set_method("GET");
  r.set_url("/tables?schema=public");
  r.set_body("{}");
  (*r.mutable_headers())["Accept"].add_values("a");
  (*r.mutable_headers())["Accept"].add_values("b");
  CallResourceRequest rr = CallResourceRequestFromProto(r);
  EXPECT_EQ(rr.Path, "tables");
  EXPECT_EQ(rr.Method, "GET");
  EXPECT_EQ(rr.URL, "/tables?schema=public");
  EXPECT_EQ(rr.Body, "{}");
  // Repeated values of one header keep their order.
  EXPECT_EQ(rr.Headers.at("Accept"), (std::vector<std::string>{"a", "b"}));

  pluginv2::RunStreamRequest s;
  s.set_path("live");
  s.set_data(R"({"x":1})");
  RunStreamRequest sr = RunStreamRequestFromProto(s);
  EXPECT_EQ(sr.Path, "live");
  EXPECT_EQ(sr.Data, R"({"x":1})");
}

// Three rows in two columns, the second text being null. The refId is empty unless given, which
// leaves room for the conversion to fill it in.
std::shared_ptr<data::Frame> SampleFrame(std::string ref_id = "") {
  auto f = data::NewFrame(
      "sample", data::NewField("n", std::nullopt, std::vector<int64_t>{1, 2, 3}),
      data::NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"a", std::nullopt, "c"}));
  f->RefID = std::move(ref_id);
  return std::shared_ptr<data::Frame>(std::move(f));
}

TEST(ConvertTest, ResponseStatusAndSource) {
  const base::Error refused = base::DialError("tcp", "127.0.0.1:5432", ECONNREFUSED);
  struct Case {
    const char* name;
    status::Status st;
    base::Error err;
    int32_t want_status;
  };
  // Status 0 counts as not set: it becomes 200 without an error and is otherwise derived from the
  // error, 502 for the refused connection and 500 for a plain one. An invalid 42 is also replaced
  // by the derived status when there is an error, but becomes 0 when there is none. A valid 404
  // stays, even beside an error.
  const Case kCases[] = {
      {"no status, no error", 0, base::Error(), 200},     {"no status, refused connection", 0, refused, 502},
      {"invalid status, no error", 42, base::Error(), 0}, {"invalid status with error is derived", 42, refused, 502},
      {"valid status kept", 404, base::New("nope"), 404}, {"plain error", 0, base::New("boom"), 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QueryDataResponse resp;
    // The fields in order are frames, error, status and error source; the source is expected to
    // pass through unchanged in each case.
    resp.Responses["A"] = DataResponse{{}, c.err, c.st, status::ErrorSource::Downstream()};
    pluginv2::QueryDataResponse out;
    ASSERT_FALSE(QueryDataResponseToProto(resp, DataFrameFormat::ARROW, &out));
    const auto& p = out.responses().at("A");
    EXPECT_EQ(p.status(), c.want_status);
    EXPECT_EQ(p.error(), c.err ? c.err.Message() : "");
    EXPECT_EQ(p.errorsource(), "downstream");
    EXPECT_TRUE(p.jsonmeta().empty());
    EXPECT_EQ(p.format(), pluginv2::ARROW);
  }
}

TEST(ConvertTest, FramesEncodedInTheRequestedFormat) {
  for (DataFrameFormat format : {DataFrameFormat::ARROW, DataFrameFormat::JSON}) {
    SCOPED_TRACE(static_cast<int>(format));
    QueryDataResponse resp;
    auto unnamed = SampleFrame();
    // The response shares the frame with the local pointer, so the check on `unnamed` below sees
    // that the conversion writes the refId into the caller's frame. The frame named "own" keeps
    // its refId.
    resp.Responses["A"].Frames = {unnamed, SampleFrame("own")};
    resp.Responses["B"].Error = base::New("failed");
    pluginv2::QueryDataResponse out;
    ASSERT_FALSE(QueryDataResponseToProto(resp, format, &out));
    EXPECT_EQ(unnamed->RefID, "A") << "frame without RefID takes its response's key";
    const auto& a = out.responses().at("A");
    ASSERT_EQ(a.frames_size(), 2);
    // The cast works because the model's format values and the protocol's have the same numbers.
    EXPECT_EQ(a.format(), static_cast<pluginv2::DataFrameFormat>(format));
    // A response with an error and no frames still states the requested format.
    EXPECT_EQ(out.responses().at("B").format(), static_cast<pluginv2::DataFrameFormat>(format));
    if (format == DataFrameFormat::ARROW) {
      EXPECT_EQ(a.frames(0).substr(0, 6), "ARROW1");
    } else {
      auto j0 = nlohmann::json::parse(a.frames(0));
      EXPECT_EQ(j0["schema"]["refId"], "A");
      EXPECT_EQ(j0["schema"]["name"], "sample");
      EXPECT_EQ(j0["data"]["values"][0], nlohmann::json::array({1, 2, 3}));
      EXPECT_EQ(nlohmann::json::parse(a.frames(1))["schema"]["refId"], "own");
    }
  }
}

// These two failures end the whole conversion with an error, unlike a frame the encoder refuses,
// which is confined to its own response.
TEST(ConvertTest, ResponseConversionFailures) {
  QueryDataResponse nil_frame;
  // The good frame in front does not help: one null frame among them fails the call.
  nil_frame.Responses["A"].Frames = {SampleFrame(), nullptr};
  pluginv2::QueryDataResponse out;
  EXPECT_EQ(QueryDataResponseToProto(nil_frame, DataFrameFormat::ARROW, &out).Message(), "frame can not be nil");

  QueryDataResponse ok;
  ok.Responses["A"].Frames = {SampleFrame()};
  EXPECT_EQ(QueryDataResponseToProto(ok, static_cast<DataFrameFormat>(7), &out).Message(),
            "unsupported data frame format");

  // A response without frames (an error only, or an empty result) is refused
  // under an unknown format too, not sent with a format the host cannot read.
  for (int format : {2, 7, -1}) {
    SCOPED_TRACE(format);
    QueryDataResponse frameless;
    frameless.Responses["A"].Error = base::New("failed");
    // Indexing alone inserts an empty response under "B".
    frameless.Responses["B"];
    pluginv2::QueryDataResponse frameless_out;
    EXPECT_EQ(QueryDataResponseToProto(frameless, static_cast<DataFrameFormat>(format), &frameless_out).Message(),
              "unsupported data frame format");
  }
}

// A frame the encoder refuses fails its own response only; the other
// responses of the call are sent as they are.
TEST(ConvertTest, EncodingFailureFailsOnlyItsResponse) {
  // A column of one row beside the sample's columns of three.
  auto ragged = [] {
    auto f = SampleFrame();
    f->Fields.push_back(data::NewField("short", std::nullopt, std::vector<int64_t>{1}));
    return f;
  };
  // Arrow frames hold times as int64 nanoseconds since 1970, which reach back to 1677. This time
  // in the year 1, about -6.2e19 ns, lies below the smallest int64, about -9.2e18. The frame also
  // has metadata with its SQL, which must survive the refusal.
  auto ancient = [] {
    auto f = SampleFrame();
    data::FrameMeta meta;
    meta.ExecutedQueryString = "SELECT '0001-01-01'::date";
    f->SetMeta(meta);
    f->Fields.clear();
    f->Fields.push_back(data::NewField("d", std::nullopt, std::vector<base::Time>{base::Time{-62135596800, 0, 0}}));
    return f;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<data::Frame>()> make;
    std::vector<DataFrameFormat> formats;
    base::Error prior;  // the response's own error, if any
    std::string error_part;
    std::string source;
  };
  // A ragged frame is refused in both formats and blamed on the plugin. A time out of range is
  // tried in Arrow alone and blamed on the data source. When the response already has an error,
  // that error and its source stay and the encoder's message does not replace them.
  const Case kCases[] = {
      {"ragged frame",
       ragged,
       {DataFrameFormat::ARROW, DataFrameFormat::JSON},
       {},
       "different field lengths",
       "plugin"},
      {"time before 1677 in Arrow",
       ancient,
       {DataFrameFormat::ARROW},
       {},
       "column \"d\" holds the time 0001-01-01T00:00:00Z, which the Arrow frame format cannot carry",
       "downstream"},
      {"an error of its own is kept", ancient, {DataFrameFormat::ARROW}, base::New("partial"), "partial", "plugin"},
  };
  for (const Case& c : kCases) {
    for (DataFrameFormat format : c.formats) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(format)));
      QueryDataResponse resp;
      resp.Responses["A"].Frames = {SampleFrame()};
      // The refused frame comes second, after one that can be encoded. The response must still end
      // up with a single frame, so the good one is given up with it.
      resp.Responses["B"].Frames = {SampleFrame(), c.make()};
      resp.Responses["B"].Error = c.prior;
      // Starts as "plugin", so the "downstream" expected for the time out of range shows that the
      // conversion sets the source, and the "plugin" of the last row shows that it leaves a prior
      // error's source alone.
      resp.Responses["B"].ErrorSource = status::ErrorSource::Plugin();
      resp.Responses["C"].Frames = {SampleFrame()};
      pluginv2::QueryDataResponse out;
      ASSERT_FALSE(QueryDataResponseToProto(resp, format, &out));
      for (const char* good : {"A", "C"}) {
        EXPECT_EQ(out.responses().at(good).error(), "");
        EXPECT_EQ(out.responses().at(good).frames_size(), 1);
      }
      const auto& b = out.responses().at("B");
      EXPECT_NE(b.error().find(c.error_part), std::string::npos) << b.error();
      EXPECT_EQ(b.status(), 500);
      EXPECT_EQ(b.errorsource(), c.source);
      // One frame without fields, carrying the executed SQL.
      ASSERT_EQ(b.frames_size(), 1);
      const std::string& bytes = b.frames(0);
      // A fresh frame is made just to see whether this kind has metadata; the ragged one has none,
      // so no SQL is expected for it.
      const std::string sql = c.make()->Meta ? "SELECT '0001-01-01'::date" : "";
      if (format == DataFrameFormat::JSON) {
        auto j = nlohmann::json::parse(bytes);
        // Accepts both forms of a frame without columns, a missing "fields" entry and an empty
        // list.
        EXPECT_FALSE(j["schema"].contains("fields") && !j["schema"]["fields"].empty()) << bytes;
        EXPECT_EQ(j["schema"].value("refId", ""), "B");
        EXPECT_EQ(j["schema"].value("meta", nlohmann::json::object()).value("executedQueryString", ""), sql);
      } else {
        EXPECT_EQ(bytes.substr(0, 6), "ARROW1");
        // Comparing two booleans checks both directions: the SQL is in the bytes when the frame
        // had it and absent when it had not.
        EXPECT_EQ(bytes.find("SELECT '0001-01-01'::date") != std::string::npos, !sql.empty());
      }
    }
  }
}

TEST(ConvertTest, HealthAndResourceResponses) {
  struct Case {
    HealthStatus in;
    pluginv2::CheckHealthResponse::HealthStatus want;
  };
  const Case kCases[] = {{HealthStatus::Unknown, pluginv2::CheckHealthResponse::UNKNOWN},
                         {HealthStatus::OK, pluginv2::CheckHealthResponse::OK},
                         {HealthStatus::Error, pluginv2::CheckHealthResponse::ERROR}};
  for (const Case& c : kCases) {
    pluginv2::CheckHealthResponse out;
    CheckHealthResultToProto(CheckHealthResult{c.in, "msg", R"({"a":1})"}, &out);
    EXPECT_EQ(out.status(), c.want);
    EXPECT_EQ(out.message(), "msg");
    EXPECT_EQ(out.jsondetails(), R"({"a":1})");
  }
  pluginv2::CheckHealthResponse out;
  // A health status outside the enum is thrown as a Fault, not returned as an error. The explicit
  // failure catches the case where nothing is thrown.
  try {
    CheckHealthResultToProto(CheckHealthResult{static_cast<HealthStatus>(7), "", ""}, &out);
    ADD_FAILURE() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "unsupported protobuf health status type in sdk");
  }
  EXPECT_EQ(HealthStatusString(HealthStatus::OK), "OK");
  // An unknown value is printed as its number, without a fault.
  EXPECT_EQ(HealthStatusString(static_cast<HealthStatus>(7)), "7");

  pluginv2::CallResourceResponse r;
  CallResourceResponseToProto(CallResourceResponse{201, {{"Content-Type", {"application/json"}}}, "{}"}, &r);
  EXPECT_EQ(r.code(), 201);
  EXPECT_EQ(r.headers().at("Content-Type").values(0), "application/json");
  EXPECT_EQ(r.body(), "{}");
}

// A frame large enough that its fixed-width columns go out by reference:
// 40,000 rows of int64, nullable float64, nullable text and time.
std::shared_ptr<data::Frame> LargeFrame(std::string ref_id = "") {
  // At 8 bytes a value, each int64 or float64 column takes 320,000 bytes.
  const size_t rows = 40000;
  std::vector<int64_t> n(rows);
  std::vector<std::optional<double>> x(rows);
  std::vector<std::optional<std::string>> s(rows);
  std::vector<base::Time> t(rows);
  for (size_t i = 0; i < rows; ++i) {
    // The values start at -3, 4, 11. Rows 0, 5, 10 and so on have no float, rows 0, 3, 6 and so on
    // no text, so the nulls of the two columns fall on different rows and coincide on multiples of
    // 15.
    n[i] = static_cast<int64_t>(i) * 7 - 3;
    if (i % 5 != 0) x[i] = static_cast<double>(i) / 4;
    if (i % 3 != 0) s[i] = "h\xc3\xa9llo-" + std::to_string(i % 11);
    // Nanoseconds and a one-hour zone offset are set so that neither is zero in the comparison.
    t[i] = base::Time{1700000000 + static_cast<int64_t>(i), 5, 3600};
  }
  auto f = data::NewFrame(
      "large", data::NewField("n", std::nullopt, std::move(n)), data::NewField("x", std::nullopt, std::move(x)),
      data::NewField("s", std::nullopt, std::move(s)), data::NewField("t", std::nullopt, std::move(t)));
  f->RefID = std::move(ref_id);
  return std::shared_ptr<data::Frame>(std::move(f));
}

// The model responses of the serialization test: large and small frames,
// errors with and without frames, a frame the encoder refuses, an empty and
// a non-ASCII refId.
std::unique_ptr<QueryDataResponse> MixedResponse() {
  auto resp = std::make_unique<QueryDataResponse>();
  // The large frame has to stay first, because the serialization test takes its first column as
  // the memory to look for in the buffer.
  resp->Responses["A"].Frames = {LargeFrame(), SampleFrame("own"), LargeFrame("second")};
  resp->Responses["B"].Error = base::New("db said no");
  resp->Responses["B"].Status = status::Status(502);
  resp->Responses["B"].ErrorSource = status::ErrorSource::Downstream();
  auto ancient = SampleFrame();
  ancient->Fields.clear();
  ancient->Fields.push_back(data::NewField("d", std::nullopt, std::vector<base::Time>{base::Time{-62135596800, 0, 0}}));
  // The second frame is the kind the Arrow encoder refuses, so in that format this response takes
  // the error path.
  resp->Responses["C"].Frames = {SampleFrame(), ancient};
  resp->Responses[""].Frames = {SampleFrame()};
  resp->Responses["\xc3\xbc"];
  return resp;
}

// The serialized form parses to the message the conversion builds, for every
// kind of response; its large pieces are the frames' own memory, kept alive
// by the buffer alone and released with it.
TEST(ConvertTest, SerializedResponseParsesToTheConvertedMessage) {
  // Keeps the model and its encoding together, since the encoding may refer to the frames. The
  // encoding is declared last and so is destroyed first, while the frames still exist.
  struct Owned {
    std::unique_ptr<QueryDataResponse> resp;
    EncodedResponses encoded;
  };
  for (DataFrameFormat format : {DataFrameFormat::ARROW, DataFrameFormat::JSON}) {
    for (bool mixed : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (mixed ? " mixed" : " no responses"));
      // A separate model of equal content supplies the expected message. The conversion writes
      // refIds into its frames, and sharing them would also keep the memory alive that is later
      // expected to be released.
      auto model = mixed ? MixedResponse() : std::make_unique<QueryDataResponse>();
      pluginv2::QueryDataResponse want;
      ASSERT_FALSE(QueryDataResponseToProto(*model, format, &want));

      auto owned = std::make_shared<Owned>();
      owned->resp = mixed ? MixedResponse() : std::make_unique<QueryDataResponse>();
      std::weak_ptr<data::Frame> large;
      const void* large_values = nullptr;
      if (mixed) {
        large = owned->resp->Responses["A"].Frames[0];
        // Address of the int64 column's bytes, used only for comparison with the slices.
        large_values = owned->resp->Responses["A"].Frames[0]->Fields[0]->vector()->FixedWidthBytes().data();
      }
      auto encoded = EncodeQueryDataResponse(*owned->resp, format);
      ASSERT_TRUE(encoded.ok());
      owned->encoded = std::move(*encoded);
      auto buffer = std::make_unique<grpc::ByteBuffer>(SerializeEncodedResponses(owned->encoded, owned));
      // Drops the test's own reference. From here on the frames live through the one the buffer
      // received.
      owned.reset();

      std::vector<grpc::Slice> slices;
      ASSERT_TRUE(buffer->Dump(&slices).ok());
      std::string bytes;
      bool references_the_frame = false;
      for (const grpc::Slice& sl : slices) {
        // A slice that begins exactly at the column's address shows that the column was passed by
        // reference and not copied.
        references_the_frame |= sl.begin() == large_values;
        bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      }
      // The dumped slices hold references of their own, so without this the frames would outlive
      // the buffer and the expiry check at the end would fail.
      slices.clear();
      EXPECT_EQ(buffer->Length(), bytes.size());
      pluginv2::QueryDataResponse got;
      ASSERT_TRUE(got.ParseFromString(bytes));
      // Compared as messages because the responses are a map, whose entries may be written in a
      // different order; the byte counts below must agree all the same.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
          << got.ShortDebugString().substr(0, 2000);
      EXPECT_EQ(bytes.size(), want.ByteSizeLong());

      // JSON frames are owned texts, so only the Arrow form points at the
      // frame's columns.
      EXPECT_EQ(references_the_frame, mixed && format == DataFrameFormat::ARROW);
      // Without responses the weak pointer was not set and counts as expired from the start, hence
      // the comparison with `mixed`.
      EXPECT_EQ(!large.expired(), mixed);
      buffer.reset();
      EXPECT_TRUE(large.expired()) << "the frames go with the last slice";
    }
  }
}

}  // namespace
}  // namespace backend
