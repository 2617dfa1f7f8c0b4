// Tracer providers: the no-op one (tracing off) and the exporting one, whose
// tracers record spans that a batching processor hands to an OTLP/gRPC
// exporter on a background thread. Also the process-wide provider and
// propagator, and the default contextual tracer.
//
// Ending a span never blocks on the network: it appends to a bounded queue
// (2048 spans; further spans are dropped and counted in a warning written at
// most once a minute). Everything here is safe to use from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "observability/tracing.h"
#include "tracing/propagation.h"
#include "tracing/sampler.h"

namespace opentelemetry::proto::collector::trace::v1 {
class ExportTraceServiceRequest;
}

namespace tracing {

using observability::Span;
using observability::Tracer;

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name) = 0;
  // Flushes batched spans and stops exporting; returns the context's error
  // when it ends first. Later spans are dropped.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};
using TracerProviderPtr = std::shared_ptr<TracerProvider>;

// A finished span as the exporter sees it.
struct SpanEvent {
  std::string name;
  uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};
struct SpanData {
  SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // zero for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  bool error = false;
  std::string status_message;
  // The tracer's name (the instrumentation scope); lives as long as the provider.
  std::shared_ptr<const std::string> scope;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch before `deadline`. Never called concurrently.
  virtual base::Error Export(std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) = 0;
  // Abandons an export in flight and fails later ones; may be called from
  // another thread while Export runs.
  virtual void Shutdown() = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

// The OTLP trace export request for `spans` with the given resource.
void BuildExportRequest(const std::vector<Attribute>& resource, std::vector<SpanData>& spans,
                        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& out);

// The OTLP/gRPC exporter to `address` ("host:port", or with an http://
// scheme), without transport security. A retryable failure is retried with
// growing pauses until the batch's deadline; each call waits `call_timeout`
// at most.
base::Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(
    std::string_view address, std::vector<Attribute> resource,
    std::chrono::milliseconds call_timeout = std::chrono::seconds(10));

struct ProviderOptions {
  SamplerPtr sampler;  // used as given: callers pass ParentBased(...)
  BatchOptions batch;
};
// An exporting provider over any exporter (tests pass an in-memory one).
TracerProviderPtr NewSDKTracerProvider(std::unique_ptr<SpanExporter> exporter, ProviderOptions opts);

TracerProviderPtr NoopTracerProvider();

// The provider for tracing to `address`: no-op when it is empty; else the
// OTLP exporter ("new otel exporter: %w"), the sampler of `sampler_type`
// with `param` ("new otel SamplerType: %w" around "invalid SamplerType
// type: %s" or the const sampler's error) wrapped in ParentBased, and the
// resource: `attrs`, the process run-time description and this tracing
// library's identification.
base::Result<TracerProviderPtr> NewTracerProvider(std::string_view address, std::string_view sampler_type,
                                                  std::string_view remote_url, std::string_view remote_service,
                                                  double param, std::vector<Attribute> attrs);

// The resource attributes added to the caller's: process.runtime.* and
// telemetry.sdk.*.
std::vector<Attribute> DefaultResourceAttributes();

// The process-wide provider and propagator (no-op provider and W3C trace
// context until installed). Install before serving.
void InitGlobalTracerProvider(TracerProviderPtr provider, PropagatorPtr propagator);
TracerProviderPtr GlobalTracerProvider();
PropagatorPtr GlobalPropagator();

// A tracer that starts spans through `inner` and then sets "tenant_id" on
// them when the call context carries a tenant id.
std::shared_ptr<Tracer> NewContextualTracer(std::shared_ptr<Tracer> inner);

// Marks the span failed with the error's message and records it as an
// exception event; returns `err`.
base::Error Error(Span& span, base::Error err);

}  // namespace tracing
