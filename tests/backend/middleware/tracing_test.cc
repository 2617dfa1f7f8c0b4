/*
 * Checks what the tracing middleware reports for each call, using a tracer that writes every span
 * into a plain record. A call through the chain starts a span, the middleware sets attributes and
 * outcome on it, and the test reads the record once the call has returned. The tracer also puts a
 * recognisable trace ID into the context, so a test can see that the inner handler ran under the
 * span. The last test leaves recording aside and runs a long chain from several threads, using the
 * request counter and the log lines as evidence that calls do not mix.
 */
#include "observability/tracing.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <mutex>
#include <thread>

#include "backend/middleware/middleware.h"
#include "backend/middleware/middlewares.h"
#include "backend/model/context.h"
#include "fake_handler.h"
#include "status/status.h"

namespace backend {
namespace {

using observability::Attribute;
using observability::AttributeValue;
using testing::FakeHandler;

// Holds what a span was told, for reading after the call. error_status is optional so that "never
// set" can be told from "set to an empty text".
struct RecordedSpan {
  std::string name;
  std::map<std::string, AttributeValue> attrs;
  std::optional<std::string> error_status;
  int recorded_errors = 0;
  bool ended = false;
};

// A tracer that keeps its spans and marks the context it hands on.
class RecordingTracer final : public observability::Tracer {
 public:
  // Writes through a raw pointer into a record owned by the tracer, so a span must not be used
  // after its tracer is gone.
  class Span final : public observability::Span {
   public:
    explicit Span(RecordedSpan* r) : r_(r) {}
    void SetAttributes(std::vector<Attribute> attrs) override {
      // Later values replace earlier ones under the same key, so attributes given at the start and
      // those set at the end of a call merge into one map.
      for (auto& a : attrs) r_->attrs[a.Key] = a.Value;
    }
    void SetErrorStatus(std::string_view d) override { r_->error_status = std::string(d); }
    void RecordError(const base::Error&) override { ++r_->recorded_errors; }
    void End() override { r_->ended = true; }

   private:
    RecordedSpan* r_;
  };

  std::pair<base::Context, std::shared_ptr<observability::Span>> Start(const base::Context& ctx, std::string_view name,
                                                                       std::vector<Attribute> attrs) override {
    // Each record is a separate heap object, so the pointer held by an earlier span stays valid
    // when the vector grows. Nothing here takes a lock, so calls on one tracer must not overlap.
    spans.push_back(std::make_unique<RecordedSpan>());
    RecordedSpan* r = spans.back().get();
    r->name = std::string(name);
    auto span = std::make_shared<Span>(r);
    span->SetAttributes(std::move(attrs));
    observability::SpanContext sc;
    // An arbitrary mark. The first test finds the 7 again in the context seen by the fake handler,
    // which proves that the returned context was passed on.
    sc.TraceID[0] = 7;
    return {observability::ContextWithSpanContext(ctx, sc), span};
  }

  std::vector<std::unique_ptr<RecordedSpan>> spans;
};

TEST(TracingMiddlewareTest, OneSpanPerCallWithIdentityAndOutcome) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto fake = std::make_shared<FakeHandler>();
  auto chain = HandlerFromMiddlewares(fake, {NewTracingMiddleware(tracer), NewErrorSourceMiddleware()}).value();

  // A data call whose second query failed: "error" outcome, no span error.
  fake->query = [](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    // "A" succeeds and "B" fails, while the call as a whole returns ok. One failed query is enough
    // for the request_status "error" expected below.
    auto resp = std::make_unique<QueryDataResponse>();
    resp->Responses["A"] = DataResponse{};
    DataResponse failed;
    failed.Error = base::New("syntax error");
    resp->Responses["B"] = failed;
    return resp;
  };
  QueryDataRequest req;
  req.PluginContext.PluginID = "pid";
  req.PluginContext.OrgID = 4;
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->Name = "PG";
  ds->UID = "u1";
  req.PluginContext.DataSourceInstanceSettings = ds;
  // The first two values differ on purpose: the span is expected to carry "Jane" as its user, not
  // "jdoe".
  req.PluginContext.User = std::make_shared<User>(User{"jdoe", "Jane", "", ""});
  ASSERT_TRUE(chain->QueryData(base::Context::Background(), &req).ok());
  // The inner handler ran in the span's context.
  EXPECT_EQ(observability::SpanContextFromContext(*fake->last_ctx).TraceID[0], 7);

  // A health check failing downstream.
  fake->error = [](const base::Context&) { return status::DownstreamError(base::New("refused")); };
  // Carries no plugin context values, so this span must lack the data source and user attributes.
  // It also shows that nothing leaks over from the query before it.
  CheckHealthRequest health;
  EXPECT_FALSE(chain->CheckHealth(base::Context::Background(), &health).ok());

  // Spans are stored in the order they were started: the query at index 0, the health check at
  // index 1.
  ASSERT_EQ(tracer->spans.size(), 2u);
  const RecordedSpan& q = *tracer->spans[0];
  EXPECT_EQ(q.name, "sdk.queryData");
  EXPECT_EQ(std::get<std::string>(q.attrs.at("plugin_id")), "pid");
  EXPECT_EQ(std::get<int64_t>(q.attrs.at("org_id")), 4);
  EXPECT_EQ(std::get<std::string>(q.attrs.at("datasource_name")), "PG");
  EXPECT_EQ(std::get<std::string>(q.attrs.at("datasource_uid")), "u1");
  EXPECT_EQ(std::get<std::string>(q.attrs.at("user")), "Jane");
  EXPECT_EQ(std::get<std::string>(q.attrs.at("request_status")), "error");
  EXPECT_EQ(std::get<std::string>(q.attrs.at("status_source")), "plugin");
  // The outcome attributes say "error", but the span itself is not marked as failed, because the
  // handler returned a response and not an error.
  EXPECT_FALSE(q.error_status.has_value());
  EXPECT_EQ(q.recorded_errors, 0);
  EXPECT_TRUE(q.ended);

  const RecordedSpan& h = *tracer->spans[1];
  EXPECT_EQ(h.name, "sdk.checkHealth");
  EXPECT_FALSE(h.attrs.count("datasource_name"));
  EXPECT_FALSE(h.attrs.count("user"));
  EXPECT_EQ(std::get<std::string>(h.attrs.at("request_status")), "error");
  EXPECT_EQ(std::get<std::string>(h.attrs.at("status_source")), "downstream");
  // Here the call itself returned an error, so its message becomes the span's error status and the
  // error is recorded once.
  EXPECT_EQ(h.error_status, "refused");
  EXPECT_EQ(h.recorded_errors, 1);
  EXPECT_TRUE(h.ended);
}

TEST(TracingMiddlewareTest, SpanEndsWhenTheHandlerThrows) {
  auto tracer = std::make_shared<RecordingTracer>();
  auto fake = std::make_shared<FakeHandler>();
  // Throws instead of returning an error, so the code after the inner call is skipped unless the
  // middleware handles unwinding.
  fake->error = [](const base::Context&) -> base::Error { throw base::Fault("handler fault"); };
  auto chain = HandlerFromMiddlewares(fake, {NewTracingMiddleware(tracer)}).value();
  CheckHealthRequest req;
  // The exception must reach the caller unchanged in type, and the span must be ended on the way
  // out. Otherwise a faulting handler would leave its span open.
  EXPECT_THROW((void)chain->CheckHealth(base::Context::Background(), &req), base::Fault);
  ASSERT_EQ(tracer->spans.size(), 1u);
  EXPECT_TRUE(tracer->spans[0]->ended);
}

// The default chain serves concurrent calls; the request counter and the
// per-call slots stay consistent.
TEST(DefaultChainTest, ConcurrentCalls) {
  auto fake = std::make_shared<FakeHandler>();
  // The outcome depends on the tenant ID found in the context of the call. If one thread's context
  // or per-call state reached another call, the two totals below would shift.
  fake->error = [](const base::Context& ctx) -> base::Error {
    return IDFromContext(ctx) == "odd" ? status::DownstreamError(base::New("db")) : base::Error();
  };
  // The sink and the registry belong to this test alone, so the totals need no allowance for other
  // tests.
  auto sink = std::make_shared<logging::MemorySink>();
  prometheus::Registry registry;
  auto chain =
      HandlerFromMiddlewares(
          fake, {newTenantIDMiddleware(), newContextualLoggerMiddleware(),
                 NewTracingMiddleware(observability::NoopTracer()), NewMetricsMiddleware(registry, "korvane", false),
                 NewLoggerMiddleware(logging::NewWithSink(logging::Level::kInfo, sink)), newHeaderMiddleware(),
                 NewAlertForwarderMiddleware(), newHARCaptureMiddleware(), NewErrorSourceMiddleware()})
          .value();
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 1, 3, 5 and 7 send "odd" and fail downstream, while 0, 2, 4 and 6 send "even" and
      // succeed. Each thread reuses one context for all its calls.
      base::Context ctx = WithIncomingMetadata(base::Context::Background(), {{"tenantid", t % 2 ? "odd" : "even"}});
      for (int i = 0; i < kCalls; ++i) {
        CheckHealthRequest req;
        (void)chain->CheckHealth(ctx, &req);
      }
    });
  }
  // All threads are joined before the registry is read, so the totals are final.
  for (auto& th : threads) th.join();
  double ok = 0;
  double down = 0;
  for (const auto& f : registry.Collect()) {
    for (const auto& m : f.metric) {
      std::map<std::string, std::string> l;
      for (const auto& label : m.label) l[label.name] = label.value;
      // Only the two expected label combinations are summed. A call counted under another status
      // or source would leave one of the totals short.
      if (l["status"] == "ok" && l["status_source"] == "plugin") ok += m.counter.value;
      if (l["status"] == "error" && l["status_source"] == "downstream") down += m.counter.value;
    }
  }
  // Half of 8 threads times 200 calls gives 800 for each outcome, and together they account for
  // the 1600 log lines expected below.
  EXPECT_EQ(ok, kThreads / 2 * kCalls);
  EXPECT_EQ(down, kThreads / 2 * kCalls);
  EXPECT_EQ(sink->Lines().size(), static_cast<size_t>(kThreads * kCalls));  // completed lines only at info
}

}  // namespace
}  // namespace backend
