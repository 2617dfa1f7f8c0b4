/*
 * Checks what the logging middlewares write and which attributes they leave in the context, using
 * a memory sink and the fake handler. A request passes the contextual attributes first, then the
 * logger, then the error-source middleware, and the answer comes back the other way, so the
 * completed line can include the final source. The fixture shares one sink and one chain within a
 * test, and a test that makes several calls has to clear the sink between them. The last tests
 * look at the contextual attributes alone and at chunked queries, which are not logged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/middleware/middleware.h"
#include "backend/middleware/middlewares.h"
#include "backend/model/context.h"
#include "fake_handler.h"
#include "log/log.h"
#include "observability/tracing.h"
#include "status/status.h"

namespace backend {
namespace {

using nlohmann::json;
using testing::FakeHandler;

// The chain the default one has around the logger: contextual attributes,
// the logger itself and the error-source middleware, with captured lines.
class LoggingChain : public ::testing::Test {
 protected:
  // The sink and the fake are declared before the chain because members are initialised in that
  // order and the chain's initialiser uses both.
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<FakeHandler> fake = std::make_shared<FakeHandler>();
  // The order matters: attributes must be in the context before the logger writes, and the source
  // must be set before the completed line is written. The debug level is needed to capture the
  // started line.
  std::shared_ptr<MiddlewareHandler> chain =
      HandlerFromMiddlewares(
          fake, {newContextualLoggerMiddleware(),
                 NewLoggerMiddleware(logging::NewWithSink(logging::Level::kDebug, sink)), NewErrorSourceMiddleware()})
          .value();

  // A line that is not valid JSON makes `parse` throw, which fails the test.
  std::vector<json> Lines() {
    std::vector<json> out;
    for (const std::string& l : sink->Lines()) out.push_back(json::parse(l));
    return out;
  }
};

TEST_F(LoggingChain, DataCallWithOneDownstreamFailure) {
  fake->query = [](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    auto resp = std::make_unique<QueryDataResponse>();
    resp->Responses["A"] = DataResponse{};
    DataResponse failed;
    failed.Error = status::DownstreamError(base::New("connection refused"));
    resp->Responses["B"] = failed;
    return resp;
  };
  QueryDataRequest req;
  req.PluginContext.PluginID = "pid";
  ASSERT_TRUE(chain->QueryData(base::Context::Background(), &req).ok());
  // Three lines are expected: started, one for the failed query B, and completed. The successful
  // query A gets no line of its own.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["@message"], "Plugin Request Started");
  EXPECT_EQ(lines[0]["@level"], "debug");
  EXPECT_EQ(lines[1]["@message"], "Partial data response error");
  EXPECT_EQ(lines[1]["@level"], "error");
  EXPECT_EQ(lines[1]["refID"], "B");
  // The fake left the status unset; 500 was filled in by the error-source middleware. On this line
  // `status` is a number, while on the completed line it is a word such as "error".
  EXPECT_EQ(lines[1]["status"], 500);
  EXPECT_EQ(lines[1]["error"], "connection refused");
  EXPECT_EQ(lines[1]["statusSource"], "downstream");
  EXPECT_EQ(lines[2]["@message"], "Plugin Request Completed");
  EXPECT_EQ(lines[2]["@level"], "error");
  // A single failed query makes the request status "error" even though QueryData returned a
  // response.
  EXPECT_EQ(lines[2]["status"], "error");
  EXPECT_EQ(lines[2]["statusSource"], "downstream");
  EXPECT_FALSE(lines[2].contains("error"));  // the call itself succeeded
  EXPECT_TRUE(lines[2]["duration"].is_string());
  for (const json& l : lines) {
    EXPECT_EQ(l["pluginId"], "pid");
    EXPECT_EQ(l["endpoint"], "queryData");
  }
}

TEST_F(LoggingChain, CompletedLineLevelAndFields) {
  struct Case {
    const char* name;
    base::Error err;
    std::string level;
    std::string status;
    std::string source;
  };
  // The level follows the status, not the source: ok and cancelled log at info, while a failure
  // logs at error whether it is the plugin's or downstream.
  const Case kCases[] = {
      {"ok", {}, "info", "ok", "plugin"},
      {"cancelled", base::Canceled(), "info", "cancelled", "downstream"},
      {"plugin failure", base::New("bug"), "error", "error", "plugin"},
      {"downstream failure", status::DownstreamError(base::New("db")), "error", "error", "downstream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases share the sink; without clearing it, the second case would find four lines and
    // `lines[1]` would belong to the first.
    sink->Clear();
    fake->error = [&](const base::Context&) { return c.err; };
    CallResourceRequest req;
    CallResourceResponseSenderFunc sender([](CallResourceResponse) { return base::Error(); });
    EXPECT_EQ(chain->CallResource(base::Context::Background(), &req, &sender), c.err);
    auto lines = Lines();
    // Only started and completed: a resource call has no per-query responses that could add a
    // line.
    ASSERT_EQ(lines.size(), 2u);
    const json& done = lines[1];
    EXPECT_EQ(done["@message"], "Plugin Request Completed");
    EXPECT_EQ(done["@level"], c.level);
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["statusSource"], c.source);
    EXPECT_EQ(done["endpoint"], "callResource");
    if (c.err) {
      EXPECT_EQ(done["error"], c.err.Message());
    } else {
      EXPECT_FALSE(done.contains("error"));
    }
    // Field order of the completed line: status, duration, [error,] statusSource.
    std::string raw = sink->Lines()[1];
    // Order is checked on the raw text because a parsed `json` object sorts its keys. The closing
    // quote in the search text keeps "status" from matching "statusSource".
    EXPECT_LT(raw.find("\"status\""), raw.find("\"duration\""));
    EXPECT_LT(raw.find("\"duration\""), raw.find("\"statusSource\""));
  }
}

TEST_F(LoggingChain, NeitherResponseNorError) {
  fake->query = [](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    // A successful result that holds a null pointer, so there is neither a response nor an error.
    return std::unique_ptr<QueryDataResponse>();
  };
  QueryDataRequest req;
  auto result = chain->QueryData(base::Context::Background(), &req);
  // The chain turns the null response into an error, and does so early enough for the completed
  // line to log the same message the caller gets.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "both response and error are nil, but one must be provided");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["@level"], "error");
  EXPECT_EQ(lines[1]["status"], "error");
  EXPECT_EQ(lines[1]["error"], "both response and error are nil, but one must be provided");
}

TEST_F(LoggingChain, ExtraParametersComeFirst) {
  // There is no contextual middleware in this chain, so `org` can come only from the function
  // given to the logger.
  auto with_params =
      HandlerFromMiddlewares(fake, {NewLoggerMiddleware(logging::NewWithSink(logging::Level::kDebug, sink),
                                                        [](const base::Context&, const PluginContext& pc) {
                                                          return logging::Values{"org", pc.OrgID};
                                                        })})
          .value();
  CheckHealthRequest req;
  req.PluginContext.OrgID = 9;
  ASSERT_TRUE(with_params->CheckHealth(base::Context::Background(), &req).ok());
  auto raw = sink->Lines();
  ASSERT_EQ(raw.size(), 2u);
  // Both the started and the completed line have the parameter, and it stays a number instead of
  // becoming a string.
  for (const std::string& l : raw) EXPECT_EQ(json::parse(l)["org"], 9) << l;
  EXPECT_LT(raw[1].find("\"org\""), raw[1].find("\"status\""));
}

TEST(ContextualAttributesTest, AttributesInOrder) {
  auto user = std::make_shared<User>(User{"jdoe", "Jane", "", ""});
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->Name = "PG";
  ds->UID = "u1";
  observability::SpanContext span;
  // Setting only the first and last bytes shows byte order and padding: 0x01 gives the leading
  // "01", 0xab the trailing "ab", and the 14 zero bytes between them give 28 zeros, 32 digits in
  // all.
  span.TraceID[15] = 0xab;
  span.TraceID[0] = 0x01;

  struct Case {
    const char* name;
    bool with_ds;
    bool with_user;
    bool with_span;
    bool with_metadata;
    std::vector<std::string> want_keys;
  };
  // The user is reported only together with a data source: a user alone adds no key, and a data
  // source alone adds `dsName` and `dsUid` but no `uname`. An all-zero trace id is left out.
  const Case kCases[] = {
      {"everything",
       true,
       true,
       true,
       true,
       {"pluginId", "pluginVersion", "endpoint", "traceId", "dsName", "dsUid", "uname", "hostKey"}},
      {"user without data source", false, true, false, false, {"pluginId", "pluginVersion", "endpoint"}},
      {"data source without user",
       true,
       false,
       false,
       false,
       {"pluginId", "pluginVersion", "endpoint", "dsName", "dsUid"}},
      {"zero trace id", false, false, false, false, {"pluginId", "pluginVersion", "endpoint"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeHandler>();
    auto chain = HandlerFromMiddlewares(fake, {newContextualLoggerMiddleware()}).value();
    base::Context ctx = base::Context::Background();
    // A span context is stored in either case, so the cases without a span test a zero id, not a
    // missing entry.
    ctx = observability::ContextWithSpanContext(ctx, c.with_span ? span : observability::SpanContext{});
    if (c.with_metadata) {
      // The metadata value holds a key and its value separated by ":::", here `hostKey` and
      // `hostValue`; the pair ends up after the built-in attributes.
      ctx = WithIncomingMetadata(ctx, {{"loggerparamsctxmetadata", "hostKey:::hostValue"}});
    }
    CheckHealthRequest req;
    req.PluginContext.PluginID = "pid";
    if (c.with_ds) req.PluginContext.DataSourceInstanceSettings = ds;
    if (c.with_user) req.PluginContext.User = user;
    ASSERT_TRUE(chain->CheckHealth(ctx, &req).ok());
    logging::Values attrs = logging::ContextualAttributesFromContext(*fake->last_ctx);
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
    // The attributes are a flat list of alternating keys and values. Testing `i + 1 < size` covers
    // an empty list and a key without a value, whereas `size() - 1` would wrap around at zero.
    for (size_t i = 0; i + 1 < attrs.size(); i += 2) {
      keys.push_back(attrs[i].str());
      values[attrs[i].str()] = attrs[i + 1].str();
    }
    // Comparing the key vector checks order as well as presence; the map serves only for looking
    // up values.
    EXPECT_EQ(keys, c.want_keys);
    if (c.with_span) {
      EXPECT_EQ(values["traceId"], "010000000000000000000000000000ab");
    }
    if (c.with_ds && c.with_user) {
      // The name comes from the user's second field, "Jane", and not from the first, "jdoe".
      EXPECT_EQ(values["uname"], "Jane");
    }
    if (c.with_metadata) {
      EXPECT_EQ(values["hostKey"], "hostValue");
    }
  }
}

// Sends a failing chunked query through a long chain to separate what still happens, endpoint,
// plugin context and tenant being stored, from what does not: log lines, contextual attributes and
// error attribution.
TEST(ChunkedDataTest, PreparedButNeitherLoggedNorAttributed) {
  auto sink = std::make_shared<logging::MemorySink>();
  auto fake = std::make_shared<FakeHandler>();
  fake->error = [](const base::Context&) { return status::DownstreamError(base::New("db")); };
  auto chain = HandlerFromMiddlewares(fake, {newTenantIDMiddleware(), newContextualLoggerMiddleware(),
                                             NewTracingMiddleware(observability::NoopTracer()),
                                             NewLoggerMiddleware(logging::NewWithSink(logging::Level::kDebug, sink)),
                                             newHeaderMiddleware(), NewAlertForwarderMiddleware(),
                                             newHARCaptureMiddleware(), NewErrorSourceMiddleware()})
                   .value();
  QueryChunkedDataRequest req;
  req.PluginContext.PluginID = "pid";
  testing::NullChunkWriter writer;
  base::Context ctx = WithIncomingMetadata(base::Context::Background(), {{"tenantid", "t1"}});
  // True means an error came back: the fake's failure reaches the caller.
  EXPECT_TRUE(chain->QueryChunkedData(ctx, &req, &writer));
  // The checks below dereference `last_ctx`, so the test stops here if the fake was not reached.
  ASSERT_TRUE(fake->last_ctx.has_value());
  EXPECT_EQ(EndpointFromContext(*fake->last_ctx).String(), "queryChunkedData");
  EXPECT_EQ(PluginContextFromContext(*fake->last_ctx).PluginID, "pid");
  // Still the default, although the fake's error is marked downstream.
  EXPECT_EQ(status::ErrorSourceFromContext(*fake->last_ctx).value(), "plugin");
  EXPECT_TRUE(logging::ContextualAttributesFromContext(*fake->last_ctx).empty());
  // The tenant is stored, though: it keys the instance the query runs on.
  EXPECT_EQ(IDFromContext(*fake->last_ctx), "t1");
  EXPECT_TRUE(sink->Lines().empty());
}

}  // namespace
}  // namespace backend
