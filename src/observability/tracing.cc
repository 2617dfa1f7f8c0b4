/*
 * Keeps the process-wide tracer, carries span contexts inside call contexts, and maps calls in
 * flight to their spans. SetDefaultTracer swaps the tracer in a slot that DefaultTracer reads
 * under the same mutex. The call table links two layers that share only a pointer: one registers a
 * span under it, another looks the span up, and the entry stays until it is unregistered. The
 * shared objects are allocated once and not destroyed, so threads still running at exit can use
 * them.
 */
#include "observability/tracing.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace observability {
namespace {

const base::ContextKey<SpanContext> kSpanContextKey;

class NoopSpanImpl final : public Span {
 public:
  void SetAttributes(std::vector<Attribute>) override {}
  void SetErrorStatus(std::string_view) override {}
  void RecordError(const base::Error&) override {}
  void End() override {}
};

class NoopTracerImpl final : public Tracer {
 public:
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx, std::string_view,
                                                        std::vector<Attribute>) override {
    // Hands back the caller's context, so a span context already in it stays visible further down.
    return {ctx, observability::NoopSpan()};
  }
  bool Recording() const override { return false; }
};

std::mutex& TracerMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Callers must hold TracerMutex while they use the returned reference.
std::shared_ptr<Tracer>& TracerSlot() {
  static auto* slot = new std::shared_ptr<Tracer>(NoopTracer());
  return *slot;
}

// The spans of calls in flight. A few entries at a time (one per running
// call); the lock is held only for the map operation.
struct CallSpans {
  std::mutex mu;
  std::unordered_map<const void*, SpanContext> spans;  // guarded by mu
};
CallSpans& CallSpanTable() {
  static auto* table = new CallSpans;
  return *table;
}

}  // namespace

bool SpanContext::HasTraceID() const {
  for (uint8_t b : TraceID) {
    if (b != 0) return true;
  }
  return false;
}

bool SpanContext::HasSpanID() const {
  for (uint8_t b : SpanID) {
    if (b != 0) return true;
  }
  return false;
}

namespace {
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) {
    // High half first, with leading zeros kept: 0x0a gives "0a", so the length is always 2 * N.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}
}  // namespace

std::string SpanContext::TraceIDString() const { return Hex(TraceID); }
std::string SpanContext::SpanIDString() const { return Hex(SpanID); }

base::Context ContextWithSpanContext(const base::Context& ctx, SpanContext sc) {
  return ctx.WithValue(kSpanContextKey, std::move(sc));
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  const SpanContext* sc = ctx.Value(kSpanContextKey);
  return sc ? *sc : SpanContext{};
}

std::shared_ptr<Span> NoopSpan() {
  static const auto* span = new std::shared_ptr<Span>(std::make_shared<NoopSpanImpl>());
  return *span;
}

std::shared_ptr<Tracer> NoopTracer() {
  static const auto* tracer = new std::shared_ptr<Tracer>(std::make_shared<NoopTracerImpl>());
  return *tracer;
}

std::shared_ptr<Tracer> DefaultTracer() {
  std::lock_guard lock(TracerMutex());
  // Returns a copy, so a caller's tracer stays alive even if another is installed meanwhile.
  return TracerSlot();
}

void SetDefaultTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lock(TracerMutex());
  // The replaced tracer is released under the lock, so its destructor must not call DefaultTracer.
  TracerSlot() = tracer ? std::move(tracer) : NoopTracer();
}

void RegisterCallSpan(const void* call, SpanContext sc) {
  CallSpans& t = CallSpanTable();
  std::lock_guard lock(t.mu);
  // The pointer is only a key and is not dereferenced; registering it again replaces the entry.
  t.spans[call] = std::move(sc);
}

void UnregisterCallSpan(const void* call) {
  CallSpans& t = CallSpanTable();
  std::lock_guard lock(t.mu);
  t.spans.erase(call);
}

SpanContext CallSpanContext(const void* call) {
  CallSpans& t = CallSpanTable();
  std::lock_guard lock(t.mu);
  auto it = t.spans.find(call);
  // Copied under the lock, so the result stays valid after the call is unregistered.
  return it == t.spans.end() ? SpanContext{} : it->second;
}

}  // namespace observability
