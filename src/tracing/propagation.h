// Text-map propagators: the span context and baggage of a call carried in
// header-like key/value carriers (gRPC metadata, HTTP headers). Propagators
// are immutable and safe to use from several threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "observability/tracing.h"

namespace tracing {

// Keys are compared in lower case; Values lists every value of a key in
// order (several headers of one name), Get the first.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::vector<std::string_view> Values(std::string_view key) const = 0;
  virtual std::vector<std::string> Keys() const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;

  std::optional<std::string_view> Get(std::string_view key) const {
    auto v = Values(key);
    if (v.empty()) return std::nullopt;
    return v.front();
  }
};

// A carrier over an ordered multimap of lower-case keys; Set replaces.
class MapCarrier final : public TextMapCarrier {
 public:
  std::vector<std::string_view> Values(std::string_view key) const override;
  std::vector<std::string> Keys() const override;
  void Set(std::string_view key, std::string_view value) override;
  void Add(std::string_view key, std::string_view value);
  // Keys in the order they were first set.
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// W3C baggage of a call: name/value pairs with optional properties (kept as
// their text, "p1;p2=v").
struct BaggageMember {
  std::string key;
  std::string value;
  std::string properties;
};
using Baggage = std::vector<BaggageMember>;
base::Context ContextWithBaggage(const base::Context& ctx, Baggage b);
Baggage BaggageFromContext(const base::Context& ctx);

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the context's span context (only when valid) or baggage.
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  // A context with what the carrier holds; the input context unchanged when
  // the carrier holds nothing valid. Never fails.
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys Inject writes.
  virtual std::vector<std::string> Fields() const = 0;
};
using PropagatorPtr = std::shared_ptr<const TextMapPropagator>;

PropagatorPtr TraceContextPropagator();  // traceparent, tracestate
PropagatorPtr BaggagePropagator();       // baggage
PropagatorPtr JaegerPropagator();        // uber-trace-id, uberctx-*
// Injects and extracts with each member in order (on extraction a later
// member's span context wins).
PropagatorPtr CompositePropagator(std::vector<PropagatorPtr> members);

// From comma-separated format names: "w3c" (trace context) and "jaeger", in
// the order given, empty pieces skipped; none at all gives W3C trace context
// with W3C baggage. An unknown name fails with
// "unsupported OpenTelemetry propagator: %q".
base::Result<PropagatorPtr> NewTextMapPropagator(std::string_view formats);

// The W3C tracestate text normalised (members trimmed, empty ones dropped),
// or nothing when it is invalid (a bad member, a duplicate key, more than 32
// members).
std::optional<std::string> ParseTraceState(std::string_view text);

}  // namespace tracing
