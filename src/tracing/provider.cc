/*
 * Creates spans, lets a sampler decide which are recorded, and exports the finished ones in
 * batches from a background thread. NewTracerProvider turns settings into an exporter, a sampler
 * and an SDKProvider; the provider's tracers start RecordingSpans, whose End moves the collected
 * data into the BatchProcessor's queue. Provider, tracers and recording spans share that
 * processor, which lives until the last of them is gone. Spans that end after Shutdown are
 * discarded, so it belongs after the last traced work. A process-wide provider and propagator,
 * guarded by a mutex, start out as no-op tracing and W3C trace context.
 */
#include "tracing/provider.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "backend/model/context.h"
#include "log/log.h"

namespace tracing {
namespace {

// At most this many attributes and events per span; more are dropped.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;
constexpr auto kLogInterval = std::chrono::minutes(1);

// Wall-clock time, which can jump backwards; RecordingSpan::End allows for that.
uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Random, never all-zero ids from a generator of each thread's own.
template <size_t N>
void RandomID(std::array<uint8_t, N>& out) {
  // Seeded once per thread from random_device; a generator for each thread needs no lock.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  do {
    // Each 64-bit draw fills up to eight bytes, low byte first, so a 16-byte trace id takes two
    // draws and an 8-byte span id one. An all-zero result is drawn again, because W3C trace
    // context treats such an id as invalid.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t x = gen();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<uint8_t>(x >> (8 * j));
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

// A key already present gets the new value even when the list is full; only new keys are held to
// the limit.
void SetAttribute(std::vector<Attribute>& attrs, Attribute a) {
  for (Attribute& x : attrs) {
    if (x.Key == a.Key) {
      x.Value = std::move(a.Value);
      return;
    }
  }
  if (attrs.size() < kMaxAttributes) attrs.push_back(std::move(a));
}

// ---- batching processor ----

class BatchProcessor {
 public:
  // Needs max_export_batch_size above zero. Run repeats while the queue holds at least that many
  // spans, which with zero would be true forever.
  BatchProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions opts)
      : exporter_(std::move(exporter)), opts_(opts) {
    // Started in the body, once every member exists. worker_ is declared before mu_ and the
    // condition variables, so starting it in the initialiser list would let Run use them too
    // early.
    worker_ = std::thread([this] { Run(); });
  }
  // With a deadline of now this does not wait for the queue to drain in time, but it still joins
  // the worker.
  ~BatchProcessor() { Shutdown(std::chrono::steady_clock::now()); }

  void OnEnd(SpanData&& span) {
    std::unique_lock lock(mu_);
    if (stop_) return;
    // Ending a span never waits for room: when the queue is full the new span is dropped and
    // counted, and the older ones stay.
    if (queue_.size() >= opts_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    // Tests for equality so that the worker is woken once, when the queue reaches a batch, and not
    // for each span after that; Run checks the size itself before it sleeps again. Unlocking first
    // keeps the woken thread from blocking on mu_ at once.
    if (queue_.size() == opts_.max_export_batch_size) {
      lock.unlock();
      cv_.notify_one();
    }
  }

  // Exports what is queued and stops the worker, giving up at `deadline`
  // (the export in flight is abandoned). False when the deadline passed.
  bool Shutdown(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // Only the first call sets the worker's deadline. A later one, such as the destructor's after
    // an explicit Shutdown, just waits and joins.
    if (!stop_) {
      stop_ = true;
      stop_deadline_ = deadline;
      cv_.notify_one();
    }
    bool in_time = done_cv_.wait_until(lock, deadline, [this] { return done_; });
    lock.unlock();
    // Called without mu_, which the worker needs to finish. If the deadline passed, the worker may
    // still be inside Export, so the exporter has to cope with both calls at once, and with
    // repeated ones, as every Shutdown makes one.
    exporter_->Shutdown();
    // Joining one thread from two others at once is undefined. Under this lock the first caller
    // joins, and the next finds the thread no longer joinable.
    std::lock_guard join_lock(join_mu_);
    if (worker_.joinable()) worker_.join();
    return in_time;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now() + opts_.schedule_delay;
    for (;;) {
      // Wakes for shutdown, for a full batch or when the delay is over. next stays fixed during
      // the wait, so early wake-ups do not put off the timed export.
      cv_.wait_until(lock, next, [&] { return stop_ || queue_.size() >= opts_.max_export_batch_size; });
      bool due = std::chrono::steady_clock::now() >= next;
      if (!stop_ && !due && queue_.size() < opts_.max_export_batch_size) continue;
      // Runs at least once, even with an empty queue, so that drops held back earlier can still be
      // reported. With 1200 spans queued and a batch size of 512 it exports 512 and 512 and leaves
      // 176 for the next round; when stopping it exports those too.
      do {
        std::vector<SpanData> batch;
        size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        // Chosen anew for each batch: once shutdown has begun, all remaining batches share its
        // deadline instead of getting a full export_timeout each.
        auto deadline = stop_ ? stop_deadline_ : std::chrono::steady_clock::now() + opts_.export_timeout;
        // Taken and reset while mu_ is held, because OnEnd counts up from other threads.
        uint64_t dropped = std::exchange(dropped_, 0);
        // Export and logging run unlocked, so that threads ending spans do not wait for them.
        lock.unlock();
        base::Error err;
        if (!batch.empty()) err = exporter_->Export(batch, deadline);
        Report(dropped, err);
        lock.lock();
      } while (queue_.size() >= opts_.max_export_batch_size || (stop_ && !queue_.empty()));
      if (stop_) {
        // Drops counted since the last batch was taken are still reported here; the final flag
        // lifts the one-minute limit.
        Report(std::exchange(dropped_, 0), {}, true);
        done_ = true;
        // Wakes all waiters, since several threads may be inside Shutdown.
        done_cv_.notify_all();
        return;
      }
      // Measured from the end of the export, so a slow exporter still gets a full delay before the
      // next timed round.
      next = std::chrono::steady_clock::now() + opts_.schedule_delay;
    }
  }

  // Worker thread only: the dropped-span count and export failures, each
  // written at most once a minute (counts add up in between).
  void Report(uint64_t dropped, const base::Error& err, bool final = false) {
    auto now = std::chrono::steady_clock::now();
    pending_drops_ += dropped;
    // drop_logged_ lets the first report through. The time alone would not do: last_drop_log_
    // starts at the clock's epoch, which for a steady clock can be less than a minute ago.
    if (pending_drops_ > 0 && (final || !drop_logged_ || now - last_drop_log_ >= kLogInterval)) {
      logging::DefaultLogger()->Warn("Trace export queue full, spans dropped", "dropped", pending_drops_);
      pending_drops_ = 0;
      drop_logged_ = true;
      last_drop_log_ = now;
    }
    // Errors within the interval are discarded, not added up as drops are.
    if (err && (!error_logged_ || now - last_error_log_ >= kLogInterval)) {
      logging::DefaultLogger()->Warn("Failed to export spans", "error", err);
      error_logged_ = true;
      last_error_log_ = now;
    }
  }

  const std::unique_ptr<SpanExporter> exporter_;
  const BatchOptions opts_;
  std::mutex join_mu_;
  std::thread worker_;  // joined under join_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  // State below is protected by mu_.
  std::deque<SpanData> queue_;
  uint64_t dropped_ = 0;
  bool stop_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;

  // Worker thread only.
  uint64_t pending_drops_ = 0;
  bool drop_logged_ = false, error_logged_ = false;
  std::chrono::steady_clock::time_point last_drop_log_, last_error_log_;
};

// ---- spans and tracers ----

class RecordingSpan final : public Span {
 public:
  RecordingSpan(SpanData data, std::shared_ptr<BatchProcessor> processor)
      : data_(std::move(data)), processor_(std::move(processor)) {}

  void SetAttributes(std::vector<Attribute> attrs) override {
    std::lock_guard lock(mu_);
    // End has moved data_ away by then, so a late change must not touch it. The other setters
    // check for the same reason.
    if (ended_) return;
    for (Attribute& a : attrs) SetAttribute(data_.attributes, std::move(a));
  }
  void SetErrorStatus(std::string_view description) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.error = true;
    data_.status_message = std::string(description);
  }
  void RecordError(const base::Error& err) override {
    if (!err) return;
    std::lock_guard lock(mu_);
    if (ended_ || data_.events.size() >= kMaxEvents) return;
    data_.events.push_back({"exception",
                            NowUnixNano(),
                            {{"exception.type", std::string("base::Error")}, {"exception.message", err.Message()}}});
  }
  void End() override {
    std::unique_lock lock(mu_);
    if (ended_) return;
    // Set under the lock before data_ is moved out, so a second or concurrent End returns early
    // and the span is queued at most once.
    ended_ = true;
    // If the wall clock was set back since the start, the end is raised to the start, so that a
    // duration is never negative: start 1000 and now 900 give end 1000.
    data_.end_unix_nano = std::max(NowUnixNano(), data_.start_unix_nano);
    SpanData data = std::move(data_);
    lock.unlock();
    // A span can be recorded without being sampled, when the decision is neither kDrop nor
    // kRecordAndSample; such a span is not exported. mu_ is released first, so it is never held
    // together with the queue's lock.
    if (data.context.Sampled()) processor_->OnEnd(std::move(data));
  }

 private:
  std::mutex mu_;
  SpanData data_;  // guarded by mu_
  bool ended_ = false;
  const std::shared_ptr<BatchProcessor> processor_;
};

class SDKTracer final : public Tracer {
 public:
  SDKTracer(std::string name, SamplerPtr sampler, std::shared_ptr<BatchProcessor> processor)
      : scope_(std::make_shared<const std::string>(std::move(name))),
        sampler_(std::move(sampler)),
        processor_(std::move(processor)) {}

  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx, std::string_view name,
                                                        std::vector<Attribute> attrs) override {
    return StartWithKind(ctx, name, std::move(attrs), SpanKind::kInternal);
  }

  // Under a valid parent the span joins the parent's trace; otherwise it starts one with a random
  // trace id. The span id is new in both cases.
  std::pair<base::Context, std::shared_ptr<Span>> StartWithKind(const base::Context& ctx, std::string_view name,
                                                                std::vector<Attribute> attrs, SpanKind kind) override {
    SpanContext parent = observability::SpanContextFromContext(ctx);
    bool has_parent = parent.IsValid();
    SpanContext sc;
    if (has_parent) {
      sc.TraceID = parent.TraceID;
    } else {
      RandomID(sc.TraceID);
    }
    RandomID(sc.SpanID);
    // Has to come before attrs are moved into the span data, as the sampler is given them too.
    SamplingResult r = sampler_->ShouldSample({has_parent ? parent : kNoParent, sc.TraceID, name, kind, attrs});
    uint8_t inherited = has_parent ? parent.TraceFlags : 0;
    // Only the sampled bit follows the decision; the parent's other bits carry over. With the W3C
    // bit 0x01, parent flags 0x03 become 0x02 when the span is not sampled, and 0x02 becomes 0x03
    // when it is.
    sc.TraceFlags = r.decision == Decision::kRecordAndSample ? (inherited | SpanContext::kSampled)
                                                             : (inherited & ~SpanContext::kSampled);
    // Comes from the sampler alone: the parent's trace state travels on only if the sampler
    // returns it.
    sc.TraceState = std::move(r.trace_state);
    // Done for dropped spans as well, so that calls further down stay in the same trace and see
    // the cleared sampled bit.
    base::Context out = observability::ContextWithSpanContext(ctx, sc);
    if (r.decision == Decision::kDrop) {
      return {std::move(out), observability::NoopSpan()};
    }
    SpanData d;
    d.context = std::move(sc);
    if (has_parent) {
      d.parent_span_id = parent.SpanID;
      d.parent_remote = parent.Remote;
    }
    d.name = std::string(name);
    d.kind = kind;
    d.start_unix_nano = NowUnixNano();
    d.attributes.reserve(attrs.size() + r.attributes.size() + 6);
    for (Attribute& a : attrs) SetAttribute(d.attributes, std::move(a));
    // Applied after the caller's attributes, so the sampler's value wins for a shared key. Both
    // count towards the same limit.
    for (Attribute& a : r.attributes) SetAttribute(d.attributes, std::move(a));
    // Shares the tracer's name instead of copying it, and keeps it alive if the span data outlives
    // the tracer.
    d.scope = scope_;
    return {std::move(out), std::make_shared<RecordingSpan>(std::move(d), processor_)};
  }

 private:
  // A named constant makes both arms of the conditional in StartWithKind lvalues, so that no
  // SpanContext is copied to choose between them.
  static inline const SpanContext kNoParent{};
  const std::shared_ptr<const std::string> scope_;
  const SamplerPtr sampler_;
  const std::shared_ptr<BatchProcessor> processor_;
};

class SDKProvider final : public TracerProvider {
 public:
  SDKProvider(std::unique_ptr<SpanExporter> exporter, ProviderOptions opts)
      : sampler_(opts.sampler ? std::move(opts.sampler) : ParentBased(AlwaysSample())),
        processor_(std::make_shared<BatchProcessor>(std::move(exporter), opts.batch)) {}
  // Runs again after an explicit Shutdown, so a sampler has to accept repeated calls. The
  // processor keeps working as long as tracers or spans hold it.
  ~SDKProvider() override { sampler_->Shutdown(); }

  std::shared_ptr<Tracer> GetTracer(std::string_view name) override {
    // Held over both search and insertion, so that two threads asking for the same new name get
    // the same tracer.
    std::lock_guard lock(mu_);
    for (const auto& [n, t] : tracers_) {
      if (n == name) return t;
    }
    auto t = std::make_shared<SDKTracer>(std::string(name), sampler_, processor_);
    tracers_.emplace_back(std::string(name), t);
    return t;
  }

  base::Error Shutdown(const base::Context& ctx) override {
    sampler_->Shutdown();
    // A context without a deadline still bounds the wait, to one hour.
    auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (!processor_->Shutdown(deadline)) return base::DeadlineExceeded();
    // Reports a context that was cancelled, even though the queue was exported in time.
    return ctx.Err();
  }

 private:
  const SamplerPtr sampler_;
  const std::shared_ptr<BatchProcessor> processor_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<Tracer>>> tracers_;  // guarded by mu_
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override { return observability::NoopTracer(); }
  base::Error Shutdown(const base::Context&) override { return {}; }
};

class ContextualTracer final : public Tracer {
 public:
  explicit ContextualTracer(std::shared_ptr<Tracer> inner) : inner_(std::move(inner)) {}

  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& ctx, std::string_view name,
                                                        std::vector<Attribute> attrs) override {
    return Tenant(inner_->Start(ctx, name, std::move(attrs)));
  }
  std::pair<base::Context, std::shared_ptr<Span>> StartWithKind(const base::Context& ctx, std::string_view name,
                                                                std::vector<Attribute> attrs, SpanKind kind) override {
    return Tenant(inner_->StartWithKind(ctx, name, std::move(attrs), kind));
  }
  bool Recording() const override { return inner_->Recording(); }

 private:
  static std::pair<base::Context, std::shared_ptr<Span>> Tenant(std::pair<base::Context, std::shared_ptr<Span>> r) {
    // Reads the tenant from the context the inner tracer returned. The attribute is added once the
    // span exists, so the sampler does not see it; without a tenant none is set.
    if (std::string tenant = backend::IDFromContext(r.first); !tenant.empty()) {
      r.second->SetAttributes({{"tenant_id", std::move(tenant)}});
    }
    return r;
  }

  const std::shared_ptr<Tracer> inner_;
};

struct Globals {
  std::mutex mu;
  // Protected by mu.
  TracerProviderPtr provider = NoopTracerProvider();
  PropagatorPtr propagator = TraceContextPropagator();
};
Globals& TheGlobals() {
  // Never deleted, so it stays usable during static destruction. For the same reason the provider
  // is not destroyed at exit, and spans still queued then are lost unless Shutdown was called.
  static auto* g = new Globals;
  return *g;
}

}  // namespace

TracerProviderPtr NewSDKTracerProvider(std::unique_ptr<SpanExporter> exporter, ProviderOptions opts) {
  return std::make_shared<SDKProvider>(std::move(exporter), std::move(opts));
}

TracerProviderPtr NoopTracerProvider() {
  static const auto* p = new TracerProviderPtr(std::make_shared<NoopProvider>());
  return *p;
}

std::vector<Attribute> DefaultResourceAttributes() {
#if defined(__clang__)
  // Tested before __GNUC__, because clang defines that macro as well.
  const std::string runtime = "clang", version = __clang_version__;
#elif defined(__GNUC__)
  const std::string runtime = "gcc", version = __VERSION__;
#else
  const std::string runtime = "c++", version = "";
#endif
  // The description takes the language version from __cplusplus: for C++20 it is 202002, / 100
  // gives 2020 and % 100 gives 20.
  return {
      {"process.runtime.name", runtime},
      {"process.runtime.version", version},
      {"process.runtime.description",
       "C++ " + std::to_string(__cplusplus / 100 % 100) + " (" + runtime + " " + version + ")"},
      {"telemetry.sdk.language", std::string("cpp")},
      {"telemetry.sdk.name", std::string("korvane-plugin-tracing")},
      {"telemetry.sdk.version", std::string("1.0.0")},
  };
}

base::Result<TracerProviderPtr> NewTracerProvider(std::string_view address, std::string_view sampler_type,
                                                  std::string_view remote_url, std::string_view remote_service,
                                                  double param, std::vector<Attribute> attrs) {
  // An empty address turns tracing off before the other settings are looked at, so an unknown
  // sampler type goes unreported here.
  if (address.empty()) return NoopTracerProvider();
  std::vector<Attribute> resource = std::move(attrs);
  // The defaults go in second and overwrite attributes of the same key passed by the caller.
  for (Attribute& a : DefaultResourceAttributes()) SetAttribute(resource, std::move(a));

  auto exporter = NewOTLPExporter(address, resource);
  if (!exporter.ok()) return base::Errorf("new otel exporter: {}", exporter.error());

  // param is read according to the type: the value for "const", a ratio, a rate, or the ratio that
  // a remote sampler starts with.
  SamplerPtr sampler;
  if (sampler_type.empty() || sampler_type == "const") {
    auto s = ConstSampler(param);
    if (!s.ok()) return base::Errorf("new otel SamplerType: {}", s.error());
    sampler = *s;
  } else if (sampler_type == "probabilistic") {
    sampler = TraceIDRatioBased(param);
  } else if (sampler_type == "rateLimiting") {
    sampler = std::make_shared<RateLimiter>(param);
  } else if (sampler_type == "remote") {
    RemoteSamplerOptions o;
    o.url = std::string(remote_url);
    o.service = std::string(remote_service);
    o.initial_ratio = param;
    sampler = RemoteSampler(std::move(o));
  } else {
    // The inner error gets the same prefix as a failing "const" sampler: for "foo" the text is
    // "new otel SamplerType: invalid SamplerType type: foo".
    return base::Errorf("new otel SamplerType: {}", base::Errorf("invalid SamplerType type: {}", sampler_type));
  }
  ProviderOptions opts;
  opts.sampler = ParentBased(std::move(sampler));
  return NewSDKTracerProvider(std::move(*exporter), std::move(opts));
}

// A null argument stands for the default, so the two getters below never return null. Tracers
// obtained earlier stay with the provider they came from.
void InitGlobalTracerProvider(TracerProviderPtr provider, PropagatorPtr propagator) {
  Globals& g = TheGlobals();
  std::lock_guard lock(g.mu);
  g.provider = provider ? std::move(provider) : NoopTracerProvider();
  g.propagator = propagator ? std::move(propagator) : TraceContextPropagator();
}

TracerProviderPtr GlobalTracerProvider() {
  Globals& g = TheGlobals();
  std::lock_guard lock(g.mu);
  // Copied under the lock; the caller's own reference keeps the provider alive if another thread
  // replaces it.
  return g.provider;
}

PropagatorPtr GlobalPropagator() {
  Globals& g = TheGlobals();
  std::lock_guard lock(g.mu);
  return g.propagator;
}

std::shared_ptr<Tracer> NewContextualTracer(std::shared_ptr<Tracer> inner) {
  // A null inner is replaced by the no-op tracer, since ContextualTracer calls inner_ unchecked.
  return std::make_shared<ContextualTracer>(inner ? std::move(inner) : observability::NoopTracer());
}

// Gives err back, so that a caller can write "return Error(span, err);". Call it before End,
// because a RecordingSpan that has ended ignores both updates. Without an error the span is left
// as it is.
base::Error Error(Span& span, base::Error err) {
  if (!err) return err;
  span.SetErrorStatus(err.Message());
  span.RecordError(err);
  return err;
}

}  // namespace tracing
