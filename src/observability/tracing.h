// The tracing seam of the request pipeline: span contexts carried in the call
// context, and the Tracer/Span interfaces the tracing middleware starts and
// ends spans through.
//
// The process-wide tracer is a no-op until a real one is installed with
// SetDefaultTracer (before serving starts); the no-op tracer starts spans
// that record nothing and leaves the context unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace observability {

struct SpanContext {
  std::array<uint8_t, 16> TraceID{};
  std::array<uint8_t, 8> SpanID{};
  uint8_t TraceFlags = 0;
  bool Remote = false;
  // The W3C tracestate text ("k1=v1,k2=v2"), empty when there is none.
  std::string TraceState;

  static constexpr uint8_t kSampled = 0x01;

  // A trace id that is not all zeros.
  bool HasTraceID() const;
  // A span id that is not all zeros.
  bool HasSpanID() const;
  // Both ids valid: the context names a span that may be a parent.
  bool IsValid() const { return HasTraceID() && HasSpanID(); }
  bool Sampled() const { return (TraceFlags & kSampled) != 0; }
  // 32 lower-case hexadecimal digits.
  std::string TraceIDString() const;
  // 16 lower-case hexadecimal digits.
  std::string SpanIDString() const;
};

// The span context of the call (set by the RPC layer's instrumentation or by
// a tracer's Start); an all-zero one when absent.
base::Context ContextWithSpanContext(const base::Context& ctx, SpanContext sc);
SpanContext SpanContextFromContext(const base::Context& ctx);

using AttributeValue = std::variant<std::string, int64_t, bool, double>;
struct Attribute {
  std::string Key;
  AttributeValue Value;
};

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttributes(std::vector<Attribute> attrs) = 0;
  // Marks the span failed with `description`.
  virtual void SetErrorStatus(std::string_view description) = 0;
  // Adds an exception event for `err`.
  virtual void RecordError(const base::Error& err) = 0;
  virtual void End() = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span named `name` as a child of the context's span; returns the
  // context that carries the new span and the span.
  virtual std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx, std::string_view name,
                                                                std::vector<Attribute> attrs) = 0;
  // Start with a span kind other than internal; tracers that keep no kind
  // start an ordinary span.
  virtual std::pair<base::Context, std::shared_ptr<Span>> StartWithKind(const base::Context& ctx, std::string_view name,
                                                                        std::vector<Attribute> attrs, SpanKind) {
    return Start(ctx, name, std::move(attrs));
  }
  // False when the spans this tracer starts record nothing (the no-op
  // tracer): callers may then skip building names and attributes, and
  // starting the span at all, since it would change neither the context nor
  // anything exported.
  virtual bool Recording() const { return true; }
};

std::shared_ptr<Tracer> NoopTracer();
// A span that records nothing (one shared instance).
std::shared_ptr<Span> NoopSpan();

// The process-wide tracer the default middleware chain uses.
std::shared_ptr<Tracer> DefaultTracer();
// Installs `tracer` (null restores the no-op tracer). Call before serving.
void SetDefaultTracer(std::shared_ptr<Tracer> tracer);

// The span the RPC layer's instrumentation opened for a call in flight,
// keyed by the call's server context (any pointer that names the call for
// its whole life). The instrumentation registers the span's context when the
// call's metadata arrives and removes it when the call ends; the protocol
// adapters read it to make the call context carry that span. Thread-safe.
void RegisterCallSpan(const void* call, SpanContext sc);
void UnregisterCallSpan(const void* call);
// The registered span context; an all-zero one when none is registered.
SpanContext CallSpanContext(const void* call);

}  // namespace observability
