/*
 * Decides for each new span whether it is kept, by fixed answer, trace id, parent flag, token
 * bucket or a strategy fetched over HTTP. The remote sampler owns a state object that it shares
 * with its poller thread: the poller fetches JSON, Apply turns it into a strategy, and sampling
 * calls take the current strategy under a lock and then run it without that lock. Strategies are
 * built from the simpler samplers here, and those with limiters are updated in place so that token
 * balances survive a poll. Shutdown has to reach the remote sampler for its poller to stop, so
 * wrappers pass it on.
 */
#include "tracing/sampler.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "log/log.h"

namespace tracing {
namespace {

// The parent's tracestate is handed back because the result replaces the new span's own; leaving
// it empty would cut the tracestate off at this span.
SamplingResult Keep(const SamplingParameters& p, Decision d) { return {d, {}, p.parent.TraceState}; }

class AlwaysOn final : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) override { return Keep(p, Decision::kRecordAndSample); }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff final : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) override { return Keep(p, Decision::kDrop); }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class RatioSampler final : public Sampler {
 public:
  // The callers' range matters: TraceIDRatioBased passes only ratios from 0 up to but not
  // including 1. At 2 the product would be 2^64, which does not fit in uint64_t, and the
  // conversion would be undefined.
  explicit RatioSampler(double ratio)
      : bound_(static_cast<uint64_t>(ratio * 9223372036854775808.0)),  // ratio * 2^63
        description_("TraceIDRatioBased{" + base::FormatFloat(ratio) + "}") {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    uint64_t x = 0;
    // Example with ratio 0.25, so bound_ is 2^61: if bytes 8..15 are 0x20 and then zeros, x >> 1
    // is 2^60 and the trace is kept; if they start with 0x40 instead, x >> 1 is exactly 2^61 and
    // it is dropped.
    for (int i = 8; i < 16; ++i) x = (x << 8) | p.trace_id[i];
    return Keep(p, (x >> 1) < bound_ ? Decision::kRecordAndSample : Decision::kDrop);
  }
  std::string Description() const override { return description_; }

 private:
  const uint64_t bound_;
  const std::string description_;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(SamplerPtr root) : root_(std::move(root)) {}

  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // Only root spans reach root_, so a rate limiter used as the root spends one token per trace
    // and not one per span.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return Keep(p, p.parent.Sampled() ? Decision::kRecordAndSample : Decision::kDrop);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() +
           ",remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:AlwaysOffSampler,"
           "localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}";
  }
  // Forwarded so that a remote sampler wrapped as the root still gets its poller stopped.
  void Shutdown() override { root_->Shutdown(); }

 private:
  const SamplerPtr root_;
};

}  // namespace

SamplerPtr AlwaysSample() {
  // Allocated once and never freed, so the sampler stays usable while other static objects are
  // destroyed at exit.
  static const auto* s = new SamplerPtr(std::make_shared<AlwaysOn>());
  return *s;
}

SamplerPtr NeverSample() {
  static const auto* s = new SamplerPtr(std::make_shared<AlwaysOff>());
  return *s;
}

SamplerPtr TraceIDRatioBased(double ratio) {
  if (ratio >= 1) return AlwaysSample();
  if (!(ratio > 0)) ratio = 0;  // negatives and NaN never sample
  // With ratio 0 the bound is 0, and no unsigned value is below it, so nothing is sampled.
  return std::make_shared<RatioSampler>(ratio);
}

SamplerPtr ParentBased(SamplerPtr root) { return std::make_shared<ParentBasedSampler>(std::move(root)); }

// Only the two ends are accepted: 0.5 fails both tests and gives the error, and so does NaN, for
// which both comparisons are false.
base::Result<SamplerPtr> ConstSampler(double param) {
  if (param >= 1) return AlwaysSample();
  if (param <= 0) return NeverSample();
  return base::Errorf("invalid Param for const SamplerType - must be 0 or 1: {}", base::FormatFloat(param, 'f', 6));
}

// ---- rate limiter ----

RateLimiter::RateLimiter(double rps, Clock now)
    : description_("RateLimitingSampler{" + base::FormatFloat(rps) + "}"),
      rps_(rps),
      balance_(std::max(rps, 1.0)),
      max_balance_(balance_),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Set in the body because now_ is declared after last_tick_ and so is initialised later; an
  // initialiser for last_tick_ would call a clock that does not exist yet.
  last_tick_ = now_();
}

// Example at 2 traces per second: the bucket starts with 2 tokens, so two calls pass at once. A
// third call 0.25 s after the last tick credits 0.5 and is refused; another 0.25 s later the
// balance reaches 1 and that call passes. At 0.5 per second the bucket still holds 1 token, since
// a smaller one could never reach the whole token needed here.
bool RateLimiter::TakeToken() {
  std::lock_guard lock(mu_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  // The clock is read only here, so time spent while tokens were available
  // is credited at the next refill.
  auto now = now_();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  // Moved forward even when the call is then refused: the credit for this time is already in
  // balance_, and keeping the old tick would count it twice.
  last_tick_ = now;
  balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
  if (balance_ >= 1) {
    balance_ -= 1;
    return true;
  }
  return false;
}

SamplingResult RateLimiter::ShouldSample(const SamplingParameters& p) {
  return Keep(p, TakeToken() ? Decision::kRecordAndSample : Decision::kDrop);
}

void RateLimiter::Update(double rps) {
  std::lock_guard lock(mu_);
  auto now = now_();
  double elapsed = std::chrono::duration<double>(now - last_tick_).count();
  last_tick_ = now;
  // The time up to now is credited at the old rate before rps_ changes; otherwise the new rate
  // would apply to time that passed before it.
  balance_ = std::min(max_balance_, balance_ + elapsed * rps_);
  double max_balance = std::max(rps, 1.0);
  // Keeps the bucket equally full: going from 4 to 2 traces per second with 3 tokens left gives 3
  // * 2 / 4 = 1.5. The old size is at least 1, so the division never meets zero.
  balance_ = balance_ * max_balance / max_balance_;
  max_balance_ = max_balance;
  rps_ = rps;
  description_ = "RateLimitingSampler{" + base::FormatFloat(rps) + "}";
}

double RateLimiter::Rate() const {
  std::lock_guard lock(mu_);
  return rps_;
}

// ---- remote sampler ----

namespace {

// A strategy the remote sampler applies: one of the three kinds below.
class Strategy : public Sampler {
 public:
  enum class Kind { kProbabilistic, kRateLimiting, kPerOperation };
  // Apply relies on this value to choose a static_cast, so a subclass must report its own kind; a
  // wrong one would make that cast undefined.
  virtual Kind kind() const = 0;
};

class ProbabilisticStrategy final : public Strategy {
 public:
  // rate_ must stay declared before inner_, which is built from the clamped value. Code that
  // compares a new rate with rate() clamps it too: a served 1.5 is stored as 1, and comparing it
  // raw would replace the sampler on each update.
  explicit ProbabilisticStrategy(double rate) : rate_(std::clamp(rate, 0.0, 1.0)), inner_(TraceIDRatioBased(rate_)) {}
  Kind kind() const override { return Kind::kProbabilistic; }
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplingResult r = inner_->ShouldSample(p);
    if (r.decision == Decision::kRecordAndSample) {
      // Set only on kept spans, to record which strategy chose them and with what rate.
      r.attributes = {{"jaeger.sampler.type", std::string("probabilistic")}, {"jaeger.sampler.param", rate_}};
    }
    return r;
  }
  std::string Description() const override { return inner_->Description(); }
  double rate() const { return rate_; }

 private:
  const double rate_;
  const SamplerPtr inner_;
};

class RateLimitingStrategy final : public Strategy {
 public:
  explicit RateLimitingStrategy(double rps) : limiter_(rps) {}
  Kind kind() const override { return Kind::kRateLimiting; }
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplingResult r = limiter_.ShouldSample(p);
    if (r.decision == Decision::kRecordAndSample) {
      r.attributes = {{"jaeger.sampler.type", std::string("ratelimiting")}, {"jaeger.sampler.param", limiter_.Rate()}};
    }
    return r;
  }
  std::string Description() const override { return "rateLimitingSampler{}"; }
  void Update(double rps) { limiter_.Update(rps); }

 private:
  RateLimiter limiter_;
};

// The probabilistic sampler of one operation with a lower bound of traces
// per second: the lower-bound limiter is consulted on every decision so that
// sampled spans use its credit too.
class GuaranteedThroughput final : public Sampler {
 public:
  GuaranteedThroughput(double rate, double lower_bound)
      : probabilistic_(std::make_shared<ProbabilisticStrategy>(rate)), lower_(lower_bound) {}
  // The probabilistic sampler is copied out under the lock, so Update can replace it while this
  // call still uses the old one. If it drops the trace, the limiter decides, which lets a rarely
  // sampled operation through up to the lower bound.
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    SamplerPtr prob;
    {
      std::lock_guard lock(mu_);
      prob = probabilistic_;
    }
    SamplingResult r = prob->ShouldSample(p);
    if (r.decision == Decision::kRecordAndSample) {
      // Called only to spend a token; its answer is ignored. Without it, an operation already
      // sampled often enough would keep a full bucket and get extra traces on top.
      lower_.ShouldSample(p);
      return r;
    }
    return lower_.ShouldSample(p);
  }
  std::string Description() const override { return "guaranteedThroughputProbabilisticSampler{}"; }
  void Update(double rate, double lower_bound) {
    {
      std::lock_guard lock(mu_);
      if (probabilistic_->rate() != std::clamp(rate, 0.0, 1.0)) {
        probabilistic_ = std::make_shared<ProbabilisticStrategy>(rate);
      }
    }
    // Outside mu_ because the limiter has a lock of its own.
    if (lower_.Rate() != lower_bound) lower_.Update(lower_bound);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ProbabilisticStrategy> probabilistic_;  // guarded by mu_
  RateLimiter lower_;
};

class PerOperationStrategy final : public Strategy {
 public:
  struct Settings {
    double default_rate = 0;
    double lower_bound = 0;
    std::map<std::string, double, std::less<>> operations;
  };
  PerOperationStrategy(Settings s, size_t max_operations) : max_operations_(max_operations) { Update(std::move(s)); }
  Kind kind() const override { return Kind::kPerOperation; }

  // An operation seen for the first time gets its own sampler at the default rate, until the map
  // holds max_operations_ entries. With a limit of 256, further new names share default_, which
  // has no lower bound; this stops span names with unbounded variety from growing the map.
  // Operations listed by the server are added in Update without regard to the limit.
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    std::shared_ptr<Sampler> s;
    {
      std::lock_guard lock(mu_);
      auto it = samplers_.find(p.name);
      if (it != samplers_.end()) {
        s = it->second;
      } else if (samplers_.size() < max_operations_) {
        auto g = std::make_shared<GuaranteedThroughput>(settings_.default_rate, settings_.lower_bound);
        samplers_.emplace(std::string(p.name), g);
        s = g;
      } else {
        s = default_;
      }
    }
    // Runs after mu_ is released, and the shared pointer keeps the sampler alive if Update drops
    // it from the map meanwhile.
    return s->ShouldSample(p);
  }
  std::string Description() const override { return "perOperationSampler{}"; }

  // Rebuilds the operation map from `s`, keeping the samplers (and their
  // limiter balances) of operations that are still listed.
  void Update(Settings s) {
    std::lock_guard lock(mu_);
    std::map<std::string, std::shared_ptr<GuaranteedThroughput>, std::less<>> next;
    for (const auto& [op, rate] : s.operations) {
      auto it = samplers_.find(op);
      if (it != samplers_.end()) {
        // Takes the operation sampler's lock while this one is held. That order is fixed: nothing
        // in GuaranteedThroughput calls back into the map.
        it->second->Update(rate, s.lower_bound);
        next.emplace(op, it->second);
      } else {
        next.emplace(op, std::make_shared<GuaranteedThroughput>(rate, s.lower_bound));
      }
    }
    // Operations that were added on first sight but are not listed in the new settings disappear
    // here; their next span creates a fresh sampler with a full bucket.
    samplers_ = std::move(next);
    default_ = std::make_shared<ProbabilisticStrategy>(s.default_rate);
    settings_ = std::move(s);
  }

 private:
  const size_t max_operations_;
  std::mutex mu_;
  // State below is protected by mu_.
  Settings settings_;
  std::map<std::string, std::shared_ptr<GuaranteedThroughput>, std::less<>> samplers_;
  std::shared_ptr<Sampler> default_;
};

using nlohmann::json;

// Returns nullopt only when the key holds something other than a number, such as a string or a
// boolean, so callers can tell a malformed field from an omitted one.
std::optional<double> Number(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;  // proto3 JSON omits zeros
  if (!it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The remote sampler's state, shared with its poller thread: a poller stuck
// in a request that cannot be stopped yet (still connecting) is left to end
// on its own with its time-outs, holding only this.
class RemoteState {
 public:
  explicit RemoteState(RemoteSamplerOptions opts)
      : opts_(std::move(opts)), current_(std::make_shared<ProbabilisticStrategy>(opts_.initial_ratio)) {}

  const RemoteSamplerOptions& opts() const { return opts_; }

  // Returns a shared pointer so that a decision can go on with this strategy after Set has
  // installed another.
  std::shared_ptr<Strategy> Current() {
    std::lock_guard lock(mu_);
    return current_;
  }

  // The poller thread's body.
  void Run() {
    Poll();
    // finished_ changes under the lock that Stop waits with, so the wake-up cannot fall between
    // its check and its wait.
    std::lock_guard lock(mu_);
    finished_ = true;
    finished_cv_.notify_all();
  }

  // Stops polling: aborts the request in flight and wakes the poller. With
  // `wait`, waits up to a second for the poller to end; true when it did.
  bool Stop(bool wait) {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (client_) client_->stop();
    cv_.notify_all();
    if (!wait) return true;
    return finished_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; });
  }

  // Parses and checks the whole document before touching the sampler, so an error return leaves
  // the current strategy as it was. The strategy is chosen by which object is present, with
  // operationSampling first, then probabilisticSampling, then rateLimitingSampling; strategyType
  // is only checked for a known value.
  base::Error Apply(std::string_view text) {
    // The false argument turns parse exceptions off; bad input comes back as a discarded value,
    // which the next line tests.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return base::New("cannot parse sampling strategy: invalid JSON");
    if (auto t = doc.find("strategyType"); t != doc.end() && !t->is_null()) {
      bool known = (t->is_string() && (*t == "PROBABILISTIC" || *t == "RATE_LIMITING")) ||
                   (t->is_number_integer() && (*t == 0 || *t == 1));
      if (!known) return base::Errorf("cannot parse sampling strategy: unknown strategyType {}", t->dump());
    }
    const auto bad = [](const char* what) { return base::Errorf("cannot parse sampling strategy: bad {}", what); };
    std::shared_ptr<Strategy> cur = Current();
    if (auto ops = doc.find("operationSampling"); ops != doc.end() && ops->is_object()) {
      PerOperationStrategy::Settings s;
      auto rate = Number(*ops, "defaultSamplingProbability");
      auto lower = Number(*ops, "defaultLowerBoundTracesPerSecond");
      if (!rate || !lower) return bad("operationSampling");
      s.default_rate = *rate;
      s.lower_bound = *lower;
      if (auto list = ops->find("perOperationStrategies"); list != ops->end() && !list->is_null()) {
        if (!list->is_array()) return bad("perOperationStrategies");
        for (const json& e : *list) {
          // The order of the tests matters: reading a missing key from a const JSON object with []
          // is undefined, so contains must come first.
          if (!e.is_object() || !e.contains("operation") || !e["operation"].is_string()) return bad("operation");
          std::optional<double> r = 0.0;
          if (auto ps = e.find("probabilisticSampling"); ps != e.end() && ps->is_object()) {
            r = Number(*ps, "samplingRate");
          }
          if (!r) return bad("samplingRate");
          // If an operation is listed twice, the last entry wins.
          s.operations[e["operation"].get<std::string>()] = *r;
        }
      }
      if (cur->kind() == Strategy::Kind::kPerOperation) {
        // Updated in place, since a new object would refill the limiters of all listed operations
        // on each poll.
        static_cast<PerOperationStrategy&>(*cur).Update(std::move(s));
      } else {
        Set(std::make_shared<PerOperationStrategy>(std::move(s), opts_.max_operations));
      }
      return {};
    }
    if (auto ps = doc.find("probabilisticSampling"); ps != doc.end() && ps->is_object()) {
      auto rate = Number(*ps, "samplingRate");
      if (!rate) return bad("samplingRate");
      auto* prob =
          cur->kind() == Strategy::Kind::kProbabilistic ? static_cast<ProbabilisticStrategy*>(cur.get()) : nullptr;
      // An unchanged rate keeps the existing sampler. Nothing is lost by replacing it otherwise,
      // as a probabilistic strategy has no state that changes.
      if (!prob || prob->rate() != std::clamp(*rate, 0.0, 1.0)) Set(std::make_shared<ProbabilisticStrategy>(*rate));
      return {};
    }
    if (auto rl = doc.find("rateLimitingSampling"); rl != doc.end() && rl->is_object()) {
      auto rps = Number(*rl, "maxTracesPerSecond");
      if (!rps) return bad("maxTracesPerSecond");
      if (cur->kind() == Strategy::Kind::kRateLimiting) {
        static_cast<RateLimitingStrategy&>(*cur).Update(*rps);
      } else {
        Set(std::make_shared<RateLimitingStrategy>(*rps));
      }
      return {};
    }
    return base::New("unsupported sampling strategy");
  }

 private:
  void Set(std::shared_ptr<Strategy> s) {
    std::lock_guard lock(mu_);
    current_ = std::move(s);
  }

  void Poll() {
    // "scheme://host:port" for the client; the path and query for the request.
    std::string url = opts_.url;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    size_t slash = url.find('/', url.find("://") + 3);
    std::string origin = url.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    target += "?service=" + httplib::detail::encode_query_param(opts_.service);
    for (;;) {
      auto client = std::make_shared<httplib::Client>(origin);
      client->set_connection_timeout(opts_.http_timeout);
      client->set_read_timeout(opts_.http_timeout);
      client->set_write_timeout(opts_.http_timeout);
      {
        std::lock_guard lock(mu_);
        // Testing stopped_ and publishing client_ under one lock leaves no gap: either Stop finds
        // the client and aborts it, or this test sees the stop and no request is sent.
        if (stopped_) return;
        client_ = client;
      }
      base::Error err;
      if (!client->is_valid()) {
        err = base::Errorf("invalid sampling server URL {}", base::Quote(opts_.url));
      } else if (auto res = client->Get(target)) {
        if (res->status >= 400) {
          err = base::Errorf("sampling server answered status {}", res->status);
        } else {
          err = Apply(res->body);
        }
      } else {
        err = base::Errorf("sampling server request failed: {}", httplib::to_string(res.error()));
      }
      std::unique_lock lock(mu_);
      client_.reset();
      // Tested before err is logged, so a request aborted by Stop does not produce a warning.
      if (stopped_) return;
      if (err) {
        // Released while logging, because each sampling decision needs this lock in Current().
        lock.unlock();
        logging::DefaultLogger()->Warn("Failed to update sampling strategy", "error", err);
        lock.lock();
      }
      // The predicate is checked before sleeping, so a Stop that came while the lock was released
      // for logging ends the loop at once and not after a full interval.
      if (cv_.wait_for(lock, opts_.interval, [this] { return stopped_; })) return;
    }
  }

  const RemoteSamplerOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable finished_cv_;
  // State below is protected by mu_.
  std::shared_ptr<Strategy> current_;
  std::shared_ptr<httplib::Client> client_;  // the request in flight, stopped on shutdown
  bool stopped_ = false;
  bool finished_ = false;
};

class Remote final : public Sampler {
 public:
  explicit Remote(RemoteSamplerOptions opts) : state_(std::make_shared<RemoteState>(std::move(opts))) {
    // The thread captures the shared state and not this, so it may outlive the sampler when
    // Shutdown has to detach it.
    if (state_->opts().poll) poller_ = std::thread([s = state_] { s->Run(); });
  }
  ~Remote() override { Shutdown(); }

  SamplingResult ShouldSample(const SamplingParameters& p) override { return state_->Current()->ShouldSample(p); }
  std::string Description() const override { return "JaegerRemoteSampler{}"; }

  // May run more than once, as the destructor calls it too; after a join or detach the thread is
  // no longer joinable, and only the stop flag is set again. The lock keeps two callers from
  // joining the same thread. Sampling still works afterwards with the last strategy.
  void Shutdown() override {
    std::lock_guard lock(shutdown_mu_);
    if (!poller_.joinable()) {
      state_->Stop(false);
      return;
    }
    if (state_->Stop(true)) {
      poller_.join();
    } else {
      // The poller did not end within the second Stop allows, so it is left to finish alone and
      // shutdown is not held up by a slow connection.
      poller_.detach();
    }
  }

  RemoteState& state() { return *state_; }

 private:
  const std::shared_ptr<RemoteState> state_;
  std::mutex shutdown_mu_;
  std::thread poller_;  // guarded by shutdown_mu_
};

}  // namespace

SamplerPtr RemoteSampler(RemoteSamplerOptions opts) { return std::make_shared<Remote>(std::move(opts)); }

base::Error ApplySamplingStrategy(Sampler& remote, std::string_view json) {
  // Matches only the remote sampler itself: one wrapped by ParentBased has another type and gets
  // the error.
  auto* r = dynamic_cast<Remote*>(&remote);
  if (!r) return base::New("not a remote sampler");
  return r->state().Apply(json);
}

}  // namespace tracing
