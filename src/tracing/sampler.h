// Samplers: the decision, made when a span starts, whether it is recorded
// and exported. Every sampler here is safe to use from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "observability/tracing.h"

namespace tracing {

using observability::Attribute;
using observability::SpanContext;
using observability::SpanKind;
using TraceID = std::array<uint8_t, 16>;

enum class Decision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  // The parent's span context; an invalid one for a root span.
  const SpanContext& parent;
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
  const std::vector<Attribute>& attributes;
};

struct SamplingResult {
  Decision decision = Decision::kDrop;
  // Added to the span's attributes.
  std::vector<Attribute> attributes;
  // Replaces the tracestate of the new span's context.
  std::string trace_state;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) = 0;
  virtual std::string Description() const = 0;
  // Stops background work (the remote sampler's poller); idempotent.
  virtual void Shutdown() {}
};
using SamplerPtr = std::shared_ptr<Sampler>;

SamplerPtr AlwaysSample();  // "AlwaysOnSampler"
SamplerPtr NeverSample();   // "AlwaysOffSampler"

// Samples the fraction `ratio` of traces, decided from the trace id alone:
// bytes 8..15 read big-endian, shifted right by one, below ratio * 2^63.
// So a trace sampled at one ratio is sampled at every higher one, and
// 64-bit trace ids (left-padded with zeros) sample the same way. A ratio of
// 1 or more always samples, 0 or less never.
SamplerPtr TraceIDRatioBased(double ratio);

// Root spans go to `root`; a span with a parent (remote or local) follows
// the parent's sampled flag.
SamplerPtr ParentBased(SamplerPtr root);

// A token bucket of `rps` traces per second. The clock is a seam for tests.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
class RateLimiter final : public Sampler {
 public:
  explicit RateLimiter(double rps, Clock now = {});

  // Samples when a token is available: takes one from the balance, or, when
  // the balance is short, first credits the time since the last refill at
  // `rps` (up to the bucket's size) and tries again.
  SamplingResult ShouldSample(const SamplingParameters& p) override;
  // "RateLimitingSampler{<rate>}".
  std::string Description() const override { return description_; }
  // A new rate; the balance is rescaled to the new bucket size.
  void Update(double rps);
  double Rate() const;

 private:
  bool TakeToken();

  mutable std::mutex mu_;
  // State below is protected by mu_.
  std::string description_;
  double rps_;
  double balance_;
  double max_balance_;
  std::chrono::steady_clock::time_point last_tick_;
  const Clock now_;
};

// The sampler of the "const" type: always when the parameter is at least 1,
// never when it is at most 0; anything between is an error.
base::Result<SamplerPtr> ConstSampler(double param);

// A sampler that polls `url`?service=<service> over HTTP for the sampling
// strategy of the service (probabilistic, rate limiting or per operation),
// first at once and then every `interval`, on a thread of its own. Until a
// strategy arrives it samples by trace-id ratio at `initial_ratio`; a failed
// poll keeps the current strategy. Shutdown stops the poller.
struct RemoteSamplerOptions {
  std::string url;
  std::string service;
  double initial_ratio = 0.001;
  std::chrono::milliseconds interval{std::chrono::minutes(1)};
  std::chrono::milliseconds http_timeout{std::chrono::seconds(10)};
  size_t max_operations = 256;
  // False: no poller thread (strategies arrive through ApplySamplingStrategy).
  bool poll = true;
};
SamplerPtr RemoteSampler(RemoteSamplerOptions opts);

// Applies one sampling-strategy document (JSON) to a remote sampler built
// by RemoteSampler; exposed for tests. Errors leave the sampler unchanged.
base::Error ApplySamplingStrategy(Sampler& remote, std::string_view json);

}  // namespace tracing
