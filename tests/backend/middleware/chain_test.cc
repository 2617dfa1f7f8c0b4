/*
 * Tests the path of a request from the entry handler, through middlewares, to a final handler, and
 * on to the HTTP requests sent from there. Many tests put a FakeHandler at the end, make a call
 * and then read last_ctx, the context that reached it, because the middlewares hand their results
 * on through the context. For header forwarding and HAR capture, SendFrom builds an HTTP client
 * from that context over a recording transport, so the outgoing request can be examined without a
 * network.
 */
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <nlohmann/json.hpp>

#include "backend/middleware/httpclient.h"
#include "backend/middleware/middleware.h"
#include "backend/middleware/middlewares.h"
#include "backend/model/context.h"
#include "config/config.h"
#include "config/useragent.h"
#include "fake_handler.h"
#include "status/status.h"

namespace backend {
namespace {

using testing::FakeHandler;

// A middleware that notes "<name> in" / "<name> out" around QueryData.
class Tracing final : public BaseHandler {
 public:
  // The vector behind seen is borrowed and shared by the wrappers of one chain, so it must outlive
  // them.
  Tracing(std::shared_ptr<Handler> next, std::string name, std::vector<std::string>* seen)
      : BaseHandler(std::move(next)), name_(std::move(name)), seen_(seen) {}
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    seen_->push_back(name_ + " in");
    // The result is held until "out" is noted, so that entry lands after the inner handlers have
    // finished.
    auto r = next()->QueryData(ctx, req);
    seen_->push_back(name_ + " out");
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
};

// The lambda copies name, so it can wrap a handler after this function has returned; the log is
// still reached through the caller's pointer.
HandlerMiddlewarePtr Noting(std::string name, std::vector<std::string>* seen) {
  return NewHandlerMiddlewareFunc(
      [name, seen](std::shared_ptr<Handler> next) { return std::make_shared<Tracing>(std::move(next), name, seen); });
}

TEST(CompositionTest, FirstMiddlewareIsOutermost) {
  auto fake = std::make_shared<FakeHandler>();
  std::vector<std::string> seen;
  fake->query = [&](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    seen.push_back("H");
    return std::make_unique<QueryDataResponse>();
  };
  auto chain = HandlerFromMiddlewares(fake, {Noting("A", &seen), Noting("B", &seen), Noting("C", &seen)});
  ASSERT_TRUE(chain.ok());
  QueryDataRequest req;
  ASSERT_TRUE(chain.value()->QueryData(base::Context::Background(), &req).ok());
  // A, B and C are entered in list order, the fake runs once, and they are left in reverse.
  EXPECT_EQ(seen, (std::vector<std::string>{"A in", "B in", "C in", "H", "C out", "B out", "A out"}));
}

TEST(CompositionTest, NullFinalHandler) {
  // A middleware is supplied, yet the null final handler makes construction itself fail, before
  // any call.
  auto chain = HandlerFromMiddlewares(nullptr, {NewErrorSourceMiddleware()});
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().Message(), "finalHandler cannot be nil");
}

TEST(EntryTest, EmptyRequestsAndSendersFailBeforeTheChain) {
  auto fake = std::make_shared<FakeHandler>();
  MiddlewareHandler h(fake);
  const base::Context ctx = base::Context::Background();
  CallResourceRequest resource_req;
  RunStreamRequest stream_req;
  struct Case {
    const char* op;
    std::function<base::Error()> call;
    // Empty stands for the shared null-request error; otherwise this is the exact message
    // expected.
    std::string want;
  };
  // The plain CallResource and RunStream rows pass both a null request and a null sender and
  // expect the request error, so the request is checked first. The last two rows pass a real
  // request, which lets the sender check be reached.
  const Case kCases[] = {
      {"QueryData", [&] { return h.QueryData(ctx, static_cast<const QueryDataRequest*>(nullptr)).error(); }, ""},
      {"QueryChunkedData",
       [&] {
         testing::NullChunkWriter w;
         return h.QueryChunkedData(ctx, static_cast<const QueryChunkedDataRequest*>(nullptr), &w);
       },
       ""},
      {"CheckHealth", [&] { return h.CheckHealth(ctx, static_cast<const CheckHealthRequest*>(nullptr)).error(); }, ""},
      {"CallResource", [&] { return h.CallResource(ctx, nullptr, nullptr); }, ""},
      {"CollectMetrics",
       [&] { return h.CollectMetrics(ctx, static_cast<const CollectMetricsRequest*>(nullptr)).error(); }, ""},
      {"SubscribeStream",
       [&] { return h.SubscribeStream(ctx, static_cast<const SubscribeStreamRequest*>(nullptr)).error(); }, ""},
      {"PublishStream", [&] { return h.PublishStream(ctx, static_cast<const PublishStreamRequest*>(nullptr)).error(); },
       ""},
      {"RunStream", [&] { return h.RunStream(ctx, nullptr, nullptr); }, ""},
      {"ValidateAdmission",
       [&] { return h.ValidateAdmission(ctx, static_cast<const AdmissionRequest*>(nullptr)).error(); }, ""},
      {"MutateAdmission", [&] { return h.MutateAdmission(ctx, static_cast<const AdmissionRequest*>(nullptr)).error(); },
       ""},
      {"ConvertObjects", [&] { return h.ConvertObjects(ctx, static_cast<const ConversionRequest*>(nullptr)).error(); },
       ""},
      {"CallResource without sender", [&] { return h.CallResource(ctx, &resource_req, nullptr); },
       "sender cannot be nil"},
      {"RunStream without sender", [&] { return h.RunStream(ctx, &stream_req, nullptr); }, "sender cannot be nil"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.op);
    base::Error err = c.call();
    ASSERT_TRUE(err);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(err, ErrReqCannotBeNil()));
      EXPECT_EQ(err.Message(), "req cannot be nil");
    } else {
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_FALSE(base::Is(err, ErrReqCannotBeNil()));
    }
  }
  // The count covers the whole table: none of these failures got as far as the final handler.
  EXPECT_EQ(fake->calls, 0);
}

// Fills in the user, configuration and user agent, so the lookups in the context test below have
// something to find.
PluginContext FullPluginContext() {
  PluginContext pc;
  pc.OrgID = 3;
  pc.PluginID = "korvane-islemark-datasource";
  pc.PluginVersion = "1.2.3";
  pc.User = std::make_shared<User>(User{"jdoe", "Jane Doe", "jane@example.com", "Admin"});
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->ID = 7;
  ds->UID = "ds-uid";
  ds->Name = "My PG";
  pc.DataSourceInstanceSettings = ds;
  pc.KorvaneConfig = config::NewKorvaneCfg({{"KV_APP_URL", "http://host"}});
  pc.UserAgent = std::make_shared<config::UserAgent>("10.1.0", "amd64", "linux");
  return pc;
}

TEST(EntryTest, PreparesTheCallContextForEveryOperation) {
  auto fake = std::make_shared<FakeHandler>();
  MiddlewareHandler h(fake);
  const base::Context ctx = base::Context::Background();
  const PluginContext pc = FullPluginContext();
  testing::NullChunkWriter writer;
  testing::NullPacketSender packets;
  StreamSender stream_sender(packets);
  CallResourceResponseSenderFunc resource_sender([](CallResourceResponse) { return base::Error(); });

  struct Case {
    std::string endpoint;
    std::function<void()> call;
  };
  // The requests are declared before the table because its lambdas capture them by reference and
  // run later, in the loop.
  QueryDataRequest qd{{}, pc, {}, {}};
  QueryChunkedDataRequest qcd{{}, pc, {}, {}};
  CheckHealthRequest ch{{}, pc};
  CallResourceRequest cr{pc, "", "", "", {}, ""};
  CollectMetricsRequest cm{pc};
  SubscribeStreamRequest ss{{}, pc, "", ""};
  PublishStreamRequest ps{{}, pc, "", ""};
  RunStreamRequest rs{{}, pc, "", ""};
  AdmissionRequest ar;
  ar.PluginContext = pc;
  ConversionRequest cv;
  cv.PluginContext = pc;
  const Case kCases[] = {
      {"queryData", [&] { (void)h.QueryData(ctx, &qd); }},
      {"queryChunkedData", [&] { (void)h.QueryChunkedData(ctx, &qcd, &writer); }},
      {"checkHealth", [&] { (void)h.CheckHealth(ctx, &ch); }},
      {"callResource", [&] { (void)h.CallResource(ctx, &cr, &resource_sender); }},
      {"collectMetrics", [&] { (void)h.CollectMetrics(ctx, &cm); }},
      {"subscribeStream", [&] { (void)h.SubscribeStream(ctx, &ss); }},
      {"publishStream", [&] { (void)h.PublishStream(ctx, &ps); }},
      {"runStream", [&] { (void)h.RunStream(ctx, &rs, &stream_sender); }},
      {"validateAdmission", [&] { (void)h.ValidateAdmission(ctx, &ar); }},
      {"mutateAdmission", [&] { (void)h.MutateAdmission(ctx, &ar); }},
      {"convertObjects", [&] { (void)h.ConvertObjects(ctx, &cv); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    // Clears the context left by the previous row; otherwise a call that never reached the fake
    // would be judged on the old one.
    fake->last_ctx.reset();
    c.call();
    ASSERT_TRUE(fake->last_ctx.has_value());
    const base::Context& got = *fake->last_ctx;
    EXPECT_EQ(EndpointFromContext(got).String(), c.endpoint);
    // A fresh slot holding "plugin" that can be written.
    EXPECT_EQ(status::ErrorSourceFromContext(got), status::ErrorSource::Plugin());
    // False means the write was accepted. The slot now holds downstream, which the check after the
    // loop relies on.
    EXPECT_FALSE(status::WithSource(got, status::ErrorSource::Downstream()));
    EXPECT_EQ(PluginContextFromContext(got).PluginID, pc.PluginID);
    EXPECT_EQ(PluginContextFromContext(got).OrgID, 3);
    EXPECT_EQ(config::KorvaneConfigFromContext(got)->Get("KV_APP_URL"), "http://host");
    ASSERT_TRUE(UserFromContext(got));
    EXPECT_EQ(UserFromContext(got)->Login, "jdoe");
    ASSERT_TRUE(config::UserAgentFromContext(got));
    EXPECT_EQ(config::UserAgentFromContext(got)->KorvaneVersion(), "10.1.0");
  }
  // Every call got its own slot: the writes above did not leak into a later
  // call's context.
  (void)h.QueryData(ctx, &qd);
  // The same ctx served all the calls, so a slot shared through it would now read downstream.
  EXPECT_EQ(status::ErrorSourceFromContext(*fake->last_ctx), status::ErrorSource::Plugin());
}

// User and user agent come back null, but the configuration comes back as an object with no
// entries, so it can be dereferenced even when the request set none.
TEST(EntryTest, AbsentMembersReadBackAsAbsent) {
  auto fake = std::make_shared<FakeHandler>();
  MiddlewareHandler h(fake);
  QueryDataRequest req;
  (void)h.QueryData(base::Context::Background(), &req);
  ASSERT_TRUE(fake->last_ctx.has_value());
  EXPECT_FALSE(UserFromContext(*fake->last_ctx));
  EXPECT_FALSE(config::UserAgentFromContext(*fake->last_ctx));
  EXPECT_TRUE(config::KorvaneConfigFromContext(*fake->last_ctx)->Config().empty());
}

TEST(TenantMiddlewareTest, TenantFromMetadata) {
  struct Case {
    const char* name;
    std::optional<RPCMetadata> md;
    std::string want;
  };
  // The first value for "tenantid" decides: t-1 and t-2 together give t-1, and an empty first
  // value is not skipped in favour of t-2. Missing metadata or a missing key reads as an empty
  // tenant.
  const Case kCases[] = {
      {"no metadata", std::nullopt, ""},
      {"other keys only", RPCMetadata{{"x-other", "v"}}, ""},
      {"tenant", RPCMetadata{{"tenantid", "t-1"}}, "t-1"},
      {"first value wins", RPCMetadata{{"tenantid", "t-1"}, {"tenantid", "t-2"}}, "t-1"},
      {"empty first value", RPCMetadata{{"tenantid", ""}, {"tenantid", "t-2"}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeHandler>();
    auto chain = HandlerFromMiddlewares(fake, {newTenantIDMiddleware()});
    base::Context ctx = base::Context::Background();
    if (c.md) ctx = WithIncomingMetadata(ctx, *c.md);
    CheckHealthRequest req;
    ASSERT_TRUE(chain.value()->CheckHealth(ctx, &req).ok());
    EXPECT_EQ(IDFromContext(*fake->last_ctx), c.want);
    // Chunked queries reach the tenant's own instance as well: the tenant is
    // part of the instance key.
    fake->last_ctx.reset();
    QueryChunkedDataRequest chunked;
    testing::NullChunkWriter writer;
    ASSERT_FALSE(chain.value()->QueryChunkedData(ctx, &chunked, &writer));
    ASSERT_TRUE(fake->last_ctx.has_value());
    EXPECT_EQ(IDFromContext(*fake->last_ctx), c.want);
  }
}

// A transport that keeps the requests it was given.
class RecordingTransport final : public httpclient::RoundTripper {
 public:
  // Stores a copy of the request, then gives a fixed reply without any network. The HAR test looks
  // for this status and body in its capture.
  base::Result<httpclient::Response> RoundTrip(const base::Context&, httpclient::Request& req) override {
    requests.push_back(req);
    httpclient::Response resp;
    resp.StatusCode = 200;
    resp.Header["Content-Type"] = {"application/json"};
    resp.Body = R"({"ok":true})";
    return resp;
  }
  std::vector<httpclient::Request> requests;
};

// Runs one outgoing request through a client built from the call context.
httpclient::Request SendFrom(const base::Context& ctx, bool forward, httpclient::Request out) {
  auto transport = std::make_shared<RecordingTransport>();
  httpclient::Options opts;
  opts.ForwardHTTPHeaders = forward;
  auto rt = httpclient::NewTransportFromContext(ctx, opts, transport);
  EXPECT_TRUE(rt->RoundTrip(ctx, out).ok());
  EXPECT_EQ(transport->requests.size(), 1u);
  // EXPECT does not stop the function, so an empty list needs a fallback in place of index 0.
  return transport->requests.empty() ? httpclient::Request{} : transport->requests[0];
}

class ForwardingTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHandler> fake = std::make_shared<FakeHandler>();
  // Must stay declared after fake: members are initialised in declaration order, and the chain
  // wraps it.
  std::shared_ptr<MiddlewareHandler> chain =
      HandlerFromMiddlewares(fake, {newHeaderMiddleware(), NewAlertForwarderMiddleware()}).value();
};

TEST_F(ForwardingTest, QueryDataForwardsHTTPAndAuthHeadersOnlyToClientsThatAsk) {
  QueryDataRequest req;
  // Two of the three go out: "http_X-Custom" loses its prefix and becomes X-Custom,
  // "authorization" becomes Authorization, and "custom" is dropped.
  req.Headers = {{"http_X-Custom", "c1"}, {"authorization", "Bearer tok"}, {"custom", "no"}};
  ASSERT_TRUE(chain->QueryData(base::Context::Background(), &req).ok());
  const base::Context ctx = *fake->last_ctx;

  httpclient::Request sent = SendFrom(ctx, true, {});
  EXPECT_EQ(sent.Header, (HTTPHeader{{"Authorization", {"Bearer tok"}}, {"X-Custom", {"c1"}}}));

  // A header the client has set itself wins over the forwarded one, while X-Custom, which it did
  // not set, is still added.
  httpclient::Request own;
  own.SetHeader("authorization", "Basic mine");
  sent = SendFrom(ctx, true, own);
  EXPECT_EQ(sent.Header.at("Authorization"), std::vector<std::string>{"Basic mine"});
  EXPECT_EQ(sent.Header.at("X-Custom"), std::vector<std::string>{"c1"});

  // The context still carries the headers, but a client with ForwardHTTPHeaders off sends none of
  // them.
  EXPECT_TRUE(SendFrom(ctx, false, {}).Header.empty());
}

TEST_F(ForwardingTest, CallResourceForwardsEveryValue) {
  CallResourceRequest req;
  // Resource headers hold lists of values and need no "http_" prefix here. Names are put in
  // canonical form, x-multi to X-Multi, and "a" and "b" keep their order.
  req.Headers = {{"x-multi", {"a", "b"}}, {"Cookie", {"k=v"}}};
  CallResourceResponseSenderFunc sender([](CallResourceResponse) { return base::Error(); });
  ASSERT_FALSE(chain->CallResource(base::Context::Background(), &req, &sender));
  httpclient::Request sent = SendFrom(*fake->last_ctx, true, {});
  EXPECT_EQ(sent.Header, (HTTPHeader{{"Cookie", {"k=v"}}, {"X-Multi", {"a", "b"}}}));
}

TEST_F(ForwardingTest, AlertHeaderMarksEveryOutgoingRequest) {
  struct Case {
    const char* name;
    FlatHeaders headers;
    std::optional<std::string> want;
  };
  // An empty value counts the same as an absent header.
  const Case kCases[] = {
      {"alert", {{"FromAlert", "true"}}, "true"},
      {"empty value", {{"FromAlert", ""}}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckHealthRequest req;
    req.Headers = c.headers;
    ASSERT_TRUE(chain->CheckHealth(base::Context::Background(), &req).ok());
    // The alert mark does not depend on ForwardHTTPHeaders, so both settings must give the same
    // result.
    for (bool forward : {false, true}) {
      httpclient::Request own;
      // The preset value tells the outcomes apart: an alert replaces it with "true", and without
      // one it stays "stale".
      own.SetHeader("FromAlert", "stale");
      httpclient::Request sent = SendFrom(*fake->last_ctx, forward, own);
      EXPECT_EQ(sent.GetHeader("FromAlert"), c.want.value_or("stale"));
      // The stored key is the canonical "Fromalert". A single value shows that the old one was
      // replaced, not added to.
      EXPECT_EQ(sent.Header.at("Fromalert").size(), 1u);
    }
  }
}

// Capture needs the header value to be exactly "true" and at least one HTTP call made through the
// context. The response then gains an extra entry that holds the traffic.
TEST(HARCaptureTest, RecordsOutgoingTrafficOnRequest) {
  struct Case {
    const char* name;
    FlatHeaders headers;
    bool makes_http_call;
    bool want_entry;
  };
  const Case kCases[] = {
      {"capture", {{"http_X-Korvane-HAR-Capture", "true"}}, true, true},
      {"capture but no traffic", {{"http_X-Korvane-HAR-Capture", "true"}}, false, false},
      {"not exactly true", {{"http_X-Korvane-HAR-Capture", "TRUE"}}, true, false},
      {"no header", {}, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeHandler>();
    // The client must be built from the ctx passed in here, since that is how the capture
    // middleware gets to see the outgoing call.
    fake->query = [&](const base::Context& ctx) -> base::Result<std::unique_ptr<QueryDataResponse>> {
      if (c.makes_http_call) {
        httpclient::Request out;
        out.URL = "http://upstream/api";
        out.SetHeader("Accept", "application/json");
        SendFrom(ctx, false, out);
      }
      auto resp = std::make_unique<QueryDataResponse>();
      resp->Responses["A"] = DataResponse{};
      return resp;
    };
    auto chain = HandlerFromMiddlewares(fake, {newHARCaptureMiddleware()}).value();
    QueryDataRequest req;
    req.Headers = c.headers;
    auto ds = std::make_shared<DataSourceInstanceSettings>();
    // The UID becomes the suffix of the extra entry: "u1" gives "__har__u1", used as both response
    // key and frame name.
    ds->UID = "u1";
    req.PluginContext.DataSourceInstanceSettings = ds;
    auto result = chain->QueryData(base::Context::Background(), &req);
    ASSERT_TRUE(result.ok());
    const Responses& responses = result.value()->Responses;
    EXPECT_TRUE(responses.count("A"));
    ASSERT_EQ(responses.count("__har__u1"), c.want_entry ? 1u : 0u);
    // Rows without capture end here, having shown that "A" is intact and no entry was added.
    if (!c.want_entry) continue;
    const DataResponse& har = responses.at("__har__u1");
    ASSERT_EQ(har.Frames.size(), 1u);
    EXPECT_EQ(har.Frames[0]->Name, "__har__u1");
    ASSERT_TRUE(har.Frames[0]->Meta && har.Frames[0]->Meta->Custom);
    const nlohmann::json& custom = *har.Frames[0]->Meta->Custom;
    EXPECT_FALSE(custom.contains("queryError"));
    // HAR keeps its requests under log.entries; at() throws if a level is missing, which fails the
    // test.
    const auto& entries = custom.at("har").at("log").at("entries");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["request"]["url"], "http://upstream/api");
    EXPECT_EQ(entries[0]["response"]["status"], 200);
    // This is the recording transport's fixed body, so the reply was captured as well as the
    // request.
    EXPECT_EQ(entries[0]["response"]["content"]["text"], R"({"ok":true})");
  }
}

}  // namespace
}  // namespace backend
