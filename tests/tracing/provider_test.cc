/*
 * Follows spans from a tracer through the batching queue to an exporter that keeps them in memory.
 * Export runs on a different thread from the test, so both sides share one State under its mutex,
 * and its condition variable signals that an export is being held or may go on. Flush shuts the
 * provider down to push out what is queued, so it belongs after the last End and before any look
 * at the spans. The other tests cover shutdown deadlines, the tenant attribute and the errors of
 * building a provider.
 */
#include "tracing/provider.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "backend/model/context.h"
#include "log/log.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace tracing {
namespace {

using std::chrono::milliseconds;

// Keeps exported spans; Export can be held until released.
class MemoryExporter final : public SpanExporter {
 public:
  // Owned jointly by the exporter and the fixture, so a test can still read the spans whatever
  // becomes of the exporter.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Protected by mu.
    std::vector<SpanData> spans;
    // Set by a test to make Export wait. Whoever clears it must also notify cv, or the waiting
    // Export does not wake.
    bool hold = false;
    // True while an Export call is held, which tells a test that a batch has left the queue.
    bool holding = false;
    bool shut_down = false;
  };
  explicit MemoryExporter(std::shared_ptr<State> s) : s_(std::move(s)) {}

  base::Error Export(std::vector<SpanData>& batch, std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(s_->mu);
    // holding is raised only if a test asked for a hold. The notify wakes a test waiting for it,
    // which gets the mutex once the wait below releases it.
    s_->holding = s_->hold;
    s_->cv.notify_all();
    // Without the shut_down half, a test that never clears hold would leave the exporting thread
    // stuck here even after Shutdown.
    s_->cv.wait(lock, [&] { return !s_->hold || s_->shut_down; });
    s_->holding = false;
    // Fails before the batch is stored, so a held batch is lost when the exporter is shut down.
    if (s_->shut_down) return base::New("shut down");
    for (SpanData& d : batch) s_->spans.push_back(std::move(d));
    return {};
  }
  void Shutdown() override {
    std::lock_guard lock(s_->mu);
    s_->shut_down = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

struct Fixture {
  explicit Fixture(SamplerPtr sampler = ParentBased(AlwaysSample()), BatchOptions batch = {}) {
    ProviderOptions o;
    o.sampler = std::move(sampler);
    o.batch = batch;
    provider = NewSDKTracerProvider(std::make_unique<MemoryExporter>(state), o);
    tracer = provider->GetTracer("test-scope");
  }
  // Leaves the provider shut down, so call it once, after the last span has ended.
  std::vector<SpanData> Flush() {
    // An empty base::Error tests as false, so EXPECT_FALSE means that shutdown succeeded.
    EXPECT_FALSE(provider->Shutdown(base::Context::Background()));
    std::lock_guard lock(state->mu);
    return std::move(state->spans);
  }
  // Its initializer runs before the constructor body, which passes it to the exporter.
  std::shared_ptr<MemoryExporter::State> state = std::make_shared<MemoryExporter::State>();
  TracerProviderPtr provider;
  std::shared_ptr<Tracer> tracer;
};

TEST(ProviderTest, SpansWithParentsKindsAttributesAndStatus) {
  Fixture f;
  SpanContext host;
  // One non-zero byte is enough to make each id valid; an all-zero id would not count as a parent.
  host.TraceID[15] = 7;
  host.SpanID[7] = 9;
  host.TraceFlags = SpanContext::kSampled;
  host.Remote = true;
  host.TraceState = "h=1";
  base::Context ctx = observability::ContextWithSpanContext(base::Context::Background(), host);

  auto [server_ctx, server] = f.tracer->StartWithKind(ctx, "svc/Method", {{"a", int64_t{1}}}, SpanKind::kServer);
  // Starting from server_ctx, not ctx, is what makes the server span the parent.
  auto [child_ctx, child] = f.tracer->Start(server_ctx, "child", {{"k", std::string("v")}});
  // Setting k again replaces its value in place, so the child ends up with two attributes, k first
  // with "w" and then b.
  child->SetAttributes({{"k", std::string("w")}, {"b", true}});
  // Marks the span as failed, adds an exception event and hands back an error with the same
  // message, so a caller can return the result directly.
  EXPECT_EQ(Error(*child, base::New("boom")).Message(), "boom");
  child->End();
  child->End();  // once only
  server->End();
  auto [root_ctx, root] = f.tracer->Start(base::Context::Background(), "root", {});
  root->End();

  std::vector<SpanData> spans = f.Flush();
  ASSERT_EQ(spans.size(), 3u);
  // Spans arrive in the order they ended, not the order they started: child, server, root.
  const SpanData& c = spans[0];
  const SpanData& s = spans[1];
  const SpanData& r = spans[2];
  EXPECT_EQ(s.name, "svc/Method");
  EXPECT_EQ(s.kind, SpanKind::kServer);
  EXPECT_EQ(s.context.TraceID, host.TraceID);
  EXPECT_EQ(s.parent_span_id, host.SpanID);
  EXPECT_TRUE(s.parent_remote);
  EXPECT_EQ(s.context.TraceState, "h=1");
  EXPECT_EQ(c.parent_span_id, s.context.SpanID);
  EXPECT_FALSE(c.parent_remote);
  EXPECT_EQ(c.kind, SpanKind::kInternal);
  ASSERT_EQ(c.attributes.size(), 2u);
  EXPECT_EQ(std::get<std::string>(c.attributes[0].Value), "w");
  EXPECT_TRUE(c.error);
  EXPECT_EQ(c.status_message, "boom");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  EXPECT_EQ(*c.scope, "test-scope");
  EXPECT_LE(c.start_unix_nano, c.end_unix_nano);
  // The root was started from the background context, so it has neither a parent id nor the trace
  // id of host.
  EXPECT_EQ(r.parent_span_id, (std::array<uint8_t, 8>{}));
  EXPECT_NE(r.context.TraceID, host.TraceID);
  EXPECT_TRUE(r.context.Sampled());
  // The context of a started span carries it.
  EXPECT_EQ(observability::SpanContextFromContext(child_ctx).SpanID, c.context.SpanID);

  // The OTLP form: one resource, one scope, ids as bytes, flags with the
  // remote bit, the error status.
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  BuildExportRequest({{"service.name", std::string("svc")}}, spans, req);
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "test-scope");
  const auto& pc = rs.scope_spans(0).spans(0);
  const auto& ps = rs.scope_spans(0).spans(1);
  const auto& pr = rs.scope_spans(0).spans(2);
  EXPECT_EQ(ps.trace_id().size(), 16u);
  // The low byte holds the trace flags, 0x100 says that the remote bit is filled in and 0x200 that
  // the parent is remote. The server span under host gives 0x1 + 0x100 + 0x200 = 0x301; the child
  // with its local parent lacks 0x200.
  EXPECT_EQ(ps.flags(), 0x301u);
  EXPECT_EQ(pc.flags(), 0x101u);
  EXPECT_EQ(ps.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(pc.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  // A span without an error leaves the status out instead of writing a default one.
  EXPECT_FALSE(ps.has_status());
  // The eight zero bytes that mark a root in SpanData become an empty field here.
  EXPECT_TRUE(pr.parent_span_id().empty());
  EXPECT_EQ(ps.attributes(0).value().int_value(), 1);
}

TEST(ProviderTest, UnsampledSpansCarryContextButAreNotExported) {
  Fixture f(ParentBased(NeverSample()));
  auto [ctx, span] = f.tracer->Start(base::Context::Background(), "dropped", {});
  SpanContext sc = observability::SpanContextFromContext(ctx);
  // A dropped span still needs valid ids, so that its children join the same trace and inherit the
  // decision not to sample.
  EXPECT_TRUE(sc.IsValid());
  EXPECT_FALSE(sc.Sampled());
  span->End();
  auto [child_ctx, child] = f.tracer->Start(ctx, "child", {});
  EXPECT_EQ(observability::SpanContextFromContext(child_ctx).TraceID, sc.TraceID);
  child->End();
  EXPECT_TRUE(f.Flush().empty());
}

// A stalled exporter never blocks ending spans: once the queue is full the
// rest is dropped and counted in one warning.
TEST(ProviderTest, FullQueueDropsWithoutBlocking) {
  auto sink = std::make_shared<logging::MemorySink>();
  auto previous = logging::SetDefaultOutputForTesting(sink);
  BatchOptions b;
  // Two spans are held by the exporter, then ten more end: four fill the queue and six are
  // dropped. The exported total is also six, 2 + 4, so the two sixes checked below are different
  // counts.
  b.max_queue_size = 4;
  b.max_export_batch_size = 2;
  Fixture f(ParentBased(AlwaysSample()), b);
  {
    // Set before the first span ends, so the first batch cannot slip through.
    std::lock_guard lock(f.state->mu);
    f.state->hold = true;
  }
  // The first full batch goes to the exporter, which holds it.
  for (int i = 0; i < 2; ++i) f.tracer->Start(base::Context::Background(), "s", {}).second->End();
  {
    std::unique_lock lock(f.state->mu);
    // Until the exporter has taken the first batch, those two spans may still occupy the queue,
    // and the number dropped would vary. The ten seconds only bound a failing run.
    ASSERT_TRUE(f.state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.state->holding; }));
  }
  for (int i = 0; i < 10; ++i) f.tracer->Start(base::Context::Background(), "s", {}).second->End();
  {
    std::lock_guard lock(f.state->mu);
    f.state->hold = false;
  }
  f.state->cv.notify_all();
  std::vector<SpanData> spans = f.Flush();
  // Comes after Flush, so a warning logged as late as during shutdown still reaches sink.
  logging::SetDefaultOutputForTesting(previous);
  EXPECT_EQ(spans.size(), 6u);  // the held batch and a full queue
  int warnings = 0;
  for (const std::string& line : sink->Lines()) {
    if (line.find("Trace export queue full, spans dropped") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(R"("dropped":6)"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1);
}

// Shutdown gives up at its deadline when the exporter hangs.
TEST(ProviderTest, ShutdownDeadlineWithAHungExporter) {
  Fixture f;
  {
    std::lock_guard lock(f.state->mu);
    f.state->hold = true;
  }
  f.tracer->Start(base::Context::Background(), "s", {}).second->End();
  // hold is never cleared in this test, so the span cannot be delivered and the 200 ms deadline
  // has to end the call.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  base::Error err = f.provider->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded()));
  // Spans ended afterwards are dropped quietly.
  f.tracer->Start(base::Context::Background(), "late", {}).second->End();
}

TEST(ContextualTracerTest, AddsTheTenant) {
  Fixture f;
  auto tracer = NewContextualTracer(f.tracer);
  base::Context ctx = backend::WithTenant(base::Context::Background(), "t-1");
  tracer->Start(ctx, "with", {{"a", int64_t{1}}}).second->End();
  tracer->StartWithKind(base::Context::Background(), "without", {}, SpanKind::kServer).second->End();
  std::vector<SpanData> spans = f.Flush();
  ASSERT_EQ(spans.size(), 2u);
  // The tenant goes after the caller's own attributes, hence index 1. Without a tenant in the
  // context no attribute is added, not even an empty one.
  ASSERT_EQ(spans[0].attributes.size(), 2u);
  EXPECT_EQ(spans[0].attributes[1].Key, "tenant_id");
  EXPECT_EQ(std::get<std::string>(spans[0].attributes[1].Value), "t-1");
  EXPECT_TRUE(spans[1].attributes.empty());
  EXPECT_EQ(spans[1].kind, SpanKind::kServer);
}

TEST(NewTracerProviderTest, Errors) {
  struct Case {
    const char* address;
    const char* type;
    double param;
    const char* error;  // nullptr: builds
  };
  const Case kCases[] = {
      {"127.0.0.1:1", "foo", 1, "new otel SamplerType: invalid SamplerType type: foo"},
      {"127.0.0.1:1", "const", 0.5,
       "new otel SamplerType: invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {"127.0.0.1:1", "", 0, nullptr},
      {"127.0.0.1:1", "probabilistic", 0.3, nullptr},
      {"127.0.0.1:1", "rateLimiting", 5, nullptr},
      {"http://127.0.0.1:1", "remote", 0.1, nullptr},
      {"bad address", "", 1, R"(new otel exporter: invalid collector address "bad address")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    auto p = NewTracerProvider(c.address, c.type, "http://127.0.0.1:1/sampling", "svc", c.param,
                               {{"service.name", std::string("svc")}});
    if (c.error) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // No span was ended, so there is nothing to deliver and shutdown succeeds without a collector.
    EXPECT_FALSE((*p)->Shutdown(base::Context::Background()));
  }
  // An empty address turns tracing off before the sampler settings are looked at; with an address,
  // the type foo would be an error.
  auto off = NewTracerProvider("", "foo", "", "", 0.5, {});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, NoopTracerProvider());
}

}  // namespace
}  // namespace tracing
