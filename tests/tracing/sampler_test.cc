/*
 * Pins down which spans each sampler keeps. The rate limiter takes its clock as a function, so
 * tests move time by assigning a variable instead of sleeping, and since each positive answer
 * spends a token, the number and order of the calls matter. The remote sampler is driven in two
 * ways: with polling off, strategies are handed to it as JSON, and with polling on, a local HTTP
 * server answers it while a mutex and condition variable tell the test how far it has got.
 */
#include "tracing/sampler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tracing {
namespace {

using std::chrono::milliseconds;
using Time = std::chrono::steady_clock::time_point;

const std::vector<Attribute> kNoAttrs;

// As it stands this describes a root span, because the default parent has no ids; tests fill in
// parent to get a child.
struct Root {
  SpanContext parent;
  TraceID id{};
  std::string name = "span";
  SamplingParameters params() const { return {parent, id, name, SpanKind::kInternal, kNoAttrs}; }
};

// Asks for a real decision, so on a rate limiter each true result uses up a token.
bool Sampled(Sampler& s, const Root& r = {}) {
  return s.ShouldSample(r.params()).decision == Decision::kRecordAndSample;
}

// A rate of 0.5 starts with one token: the first root span is sampled, the
// next only once two seconds have passed since creation or the last refill.
TEST(RateLimiterTest, HalfATracePerSecond) {
  Time t0{};
  Time now = t0;
  RateLimiter limiter(0.5, [&] { return now; });
  EXPECT_EQ(limiter.Description(), "RateLimitingSampler{0.5}");
  EXPECT_TRUE(Sampled(limiter));
  now = t0 + milliseconds(1500);
  EXPECT_FALSE(Sampled(limiter));  // refilled to 0.75
  now = t0 + milliseconds(2000);
  EXPECT_TRUE(Sampled(limiter));  // 0.75 + 0.5 * 0.5
  now = t0 + milliseconds(3750);
  // The last refill was at 2 s, so 1.75 s at 0.5 per second gives 0.875, short of a token. The
  // failed call keeps that credit, and the next 0.25 s adds the missing 0.125.
  EXPECT_FALSE(Sampled(limiter));
  now = t0 + milliseconds(4000);
  EXPECT_TRUE(Sampled(limiter));
}

TEST(RateLimiterTest, BucketSizeAndLateCredit) {
  Time now{};
  // A rate of 2 also means a bucket of 2, full at the start.
  RateLimiter two(2, [&] { return now; });
  EXPECT_TRUE(Sampled(two));
  EXPECT_TRUE(Sampled(two));
  EXPECT_FALSE(Sampled(two));
  // Each 250 ms adds 0.5, so only the second step completes a token.
  now += milliseconds(250);
  EXPECT_FALSE(Sampled(two));  // 0.5
  now += milliseconds(250);
  EXPECT_TRUE(Sampled(two));
  now += std::chrono::hours(1);  // capped at the bucket size
  EXPECT_TRUE(Sampled(two));
  EXPECT_TRUE(Sampled(two));
  EXPECT_FALSE(Sampled(two));

  // The clock is read only when refilling: the ten seconds spent while a
  // token was still there are credited at the next refill.
  Time t1{};
  now = t1;
  RateLimiter one(1, [&] { return now; });
  now = t1 + std::chrono::seconds(10);
  // The first call takes the starting token without reading the clock. The second finds the bucket
  // empty, reads the clock and is credited ten seconds, capped at one token. The third finds that
  // no more time has passed.
  EXPECT_TRUE(Sampled(one));
  EXPECT_TRUE(Sampled(one));
  EXPECT_FALSE(Sampled(one));
}

TEST(RateLimiterTest, KeepsParentTraceStateAndRescalesOnUpdate) {
  Time now{};
  RateLimiter limiter(4, [&] { return now; });
  Root r;
  r.parent.TraceState = "a=1";
  // This call spends one token, which the count of 6 below rests on: 3/4 of the bucket carried
  // over to a size of 8.
  SamplingResult res = limiter.ShouldSample(r.params());
  EXPECT_EQ(res.trace_state, "a=1");
  EXPECT_TRUE(res.attributes.empty());
  // 3 of 4 tokens left; a bucket of 8 holds 6.
  limiter.Update(8);
  EXPECT_EQ(limiter.Description(), "RateLimitingSampler{8}");
  // now does not move in this test, so nothing is refilled and the loop ends when the tokens run
  // out.
  int sampled = 0;
  while (Sampled(limiter)) ++sampled;
  EXPECT_EQ(sampled, 6);
}

TEST(RatioSamplerTest, DecidesFromTheSecondHalfOfTheTraceID) {
  struct Case {
    double ratio;
    uint64_t low;  // bytes 8..15, big-endian
    bool want;
  };
  // At 0.5 the border is the middle of the 64-bit range: 0x7fff... is sampled and 0x8000... is
  // not. A ratio of 0 or below keeps nothing, not even a low half of 0, which the tiny ratio
  // 0.0001 does keep.
  const Case kCases[] = {
      {0.5, 0x7fffffffffffffffULL, true},
      {0.5, 0x8000000000000000ULL, false},
      {0.0001, 0, true},
      {0.0001, 0xffffffffffffffffULL, false},
      {0, 0, false},
      {1, 0xffffffffffffffffULL, true},
      {-1, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ratio << " " << std::hex << c.low);
    Root r;
    // Big-endian: i = 0 shifts by 56 and puts the top byte in id[8], i = 7 shifts by 0 and fills
    // id[15].
    for (int i = 0; i < 8; ++i) r.id[8 + i] = static_cast<uint8_t>(c.low >> (56 - 8 * i));
    r.id[0] = 0xff;  // the first half does not count
    EXPECT_EQ(Sampled(*TraceIDRatioBased(c.ratio), r), c.want);
  }
  EXPECT_EQ(TraceIDRatioBased(0.5)->Description(), "TraceIDRatioBased{0.5}");
  // A ratio of 1 describes itself as the always-on sampler and not as a ratio.
  EXPECT_EQ(TraceIDRatioBased(1)->Description(), "AlwaysOnSampler");
}

TEST(ConstSamplerTest, Parameter) {
  struct Case {
    double param;
    const char* want;  // "on", "off" or the error
  };
  // Values outside 0 to 1 are not errors: 7 counts as on and -3 as off, while 0.5 is refused.
  const Case kCases[] = {
      {1, "on"},
      {7, "on"},
      {0, "off"},
      {-3, "off"},
      {0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.param);
    auto s = ConstSampler(c.param);
    if (!s.ok()) {
      EXPECT_EQ(s.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(Sampled(**s) ? "on" : "off", std::string(c.want));
  }
}

TEST(ParentBasedTest, FollowsAnyParentAndAsksTheRootSamplerOtherwise) {
  // The root samplers are picked to disagree with the parents below, so an answer taken from the
  // root sampler by mistake would fail the test.
  auto never = ParentBased(NeverSample());
  auto always = ParentBased(AlwaysSample());
  for (bool remote : {true, false}) {
    Root r;
    // A non-zero byte in both ids makes the parent valid, without which the root sampler would be
    // asked.
    r.parent.TraceID[0] = 1;
    r.parent.SpanID[0] = 1;
    r.parent.Remote = remote;
    r.parent.TraceState = "k=v";
    r.parent.TraceFlags = SpanContext::kSampled;
    EXPECT_TRUE(Sampled(*never, r));
    EXPECT_EQ(never->ShouldSample(r.params()).trace_state, "k=v");
    r.parent.TraceFlags = 0;
    EXPECT_FALSE(Sampled(*always, r));
  }
  EXPECT_FALSE(Sampled(*never));
  EXPECT_TRUE(Sampled(*always));
  EXPECT_EQ(never->Description(),
            "ParentBased{root:AlwaysOffSampler,remoteParentSampled:AlwaysOnSampler,remoteParentNotSampled:"
            "AlwaysOffSampler,localParentSampled:AlwaysOnSampler,localParentNotSampled:AlwaysOffSampler}");
}

TEST(RemoteSamplerTest, AppliesStrategies) {
  RemoteSamplerOptions o;
  // Nothing is sampled at first, so the first sampled span proves that a strategy was applied.
  o.initial_ratio = 0;
  o.poll = false;
  SamplerPtr s = RemoteSampler(o);
  EXPECT_FALSE(Sampled(*s));

  ASSERT_FALSE(
      ApplySamplingStrategy(*s, R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})"));
  SamplingResult r = s->ShouldSample(Root{}.params());
  EXPECT_EQ(r.decision, Decision::kRecordAndSample);
  ASSERT_EQ(r.attributes.size(), 2u);
  EXPECT_EQ(std::get<std::string>(r.attributes[0].Value), "probabilistic");

  // Errors keep the strategy in force.
  struct Bad {
    const char* json;
    const char* error;
  };
  // The first entry asks for a rate of 0, so if it were applied in part, the check that spans are
  // still sampled would catch it.
  const Bad kBad[] = {
      {R"({"strategyType":"foo_bar","probabilisticSampling":{"samplingRate":0}})",
       R"(cannot parse sampling strategy: unknown strategyType "foo_bar")"},
      {"{}", "unsupported sampling strategy"},
      {"not json", "cannot parse sampling strategy: invalid JSON"},
      {R"({"probabilisticSampling":{"samplingRate":"x"}})", "cannot parse sampling strategy: bad samplingRate"},
  };
  for (const Bad& b : kBad) {
    SCOPED_TRACE(b.json);
    base::Error err = ApplySamplingStrategy(*s, b.json);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), b.error);
    EXPECT_TRUE(Sampled(*s));
  }

  // Rate limiting (the enum as a number): one trace per second.
  ASSERT_FALSE(ApplySamplingStrategy(*s, R"({"strategyType":1,"rateLimitingSampling":{"maxTracesPerSecond":1}})"));
  // This runs on the real clock: the first call takes the only token and the second, coming right
  // after, finds none.
  EXPECT_TRUE(Sampled(*s));
  EXPECT_FALSE(Sampled(*s));

  // Per operation: listed operations at their rate, others at the default
  // with the lower bound's bucket (one token at first).
  ASSERT_FALSE(ApplySamplingStrategy(*s, R"({"operationSampling":{"defaultSamplingProbability":0,
      "defaultLowerBoundTracesPerSecond":0,"perOperationStrategies":[
      {"operation":"/svc.A/Get","probabilisticSampling":{"samplingRate":1}}]}})"));
  Root get;
  get.name = "/svc.A/Get";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Sampled(*s, get));
  Root other;
  other.name = "other";
  // "other" has a probability of 0, so its one sampled span comes from the lower bound's starting
  // token, and a bound of 0 adds no more.
  EXPECT_TRUE(Sampled(*s, other));
  EXPECT_FALSE(Sampled(*s, other));
}

// The poller asks the server for the service's strategy and applies it.
TEST(RemoteSamplerTest, PollsTheSamplingServer) {
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> services;  // guarded by mu
  // Runs on a server thread, hence the lock around services, which the test reads too.
  server.Get("/sampling", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":1}})",
                    "application/json");
    std::lock_guard lock(mu);
    services.push_back(req.get_param_value("service"));
    cv.notify_all();
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  RemoteSamplerOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(port) + "/sampling";
  // The space checks that the name is encoded in the query and reaches the server unchanged.
  o.service = "my plugin";
  o.initial_ratio = 0;
  o.interval = milliseconds(10);
  SamplerPtr s = RemoteSampler(o);
  {
    // The second request starts only after the first answer was applied.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return services.size() >= 2; }));
    EXPECT_EQ(services[0], "my plugin");
  }
  EXPECT_TRUE(Sampled(*s));
  // The poller stops before its server does. Stopping the server then lets listen_after_bind
  // return, and the join has to follow, since destroying a joinable std::thread ends the process.
  s->Shutdown();
  server.stop();
  serving.join();
}

// A server that never answers does not hold up shutdown.
TEST(RemoteSamplerTest, ShutdownDuringAHangingPoll) {
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  server.Get("/sampling", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  RemoteSamplerOptions o;
  o.url = "127.0.0.1:" + std::to_string(port) + "/sampling";
  // Far longer than the test should take, so the timeout cannot be what ends the request.
  o.http_timeout = std::chrono::minutes(5);
  SamplerPtr s = RemoteSampler(o);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
  }
  s->Shutdown();  // returns although the request is still open
  {
    std::lock_guard lock(mu);
    // The handler is still waiting, and unless it is released the server thread could not finish
    // and the join would hang.
    release = true;
  }
  cv.notify_all();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace tracing
