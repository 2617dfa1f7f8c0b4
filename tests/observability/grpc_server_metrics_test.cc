/*
 * Drives calls through GRPCServerMetrics and reads the results back from the prometheus registry
 * it was created on, after first checking the label helpers for code names and method paths. A
 * call begins with StartCall, counts its messages, and reports one outcome through Finish; the
 * tests then call Collect and look series up by name and labels with CounterValue and
 * FindHistogram. Most tests own a fresh registry, so their totals can be exact. The last one uses
 * the process-wide default registry and therefore searches the exposed text for fragments instead.
 */
#include "observability/grpc_server_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "observability/metrics_text.h"
#include "observability/registry.h"

namespace observability {
namespace {

// The codes 0 to 16 map to fixed names. Numbers outside that range must still give a usable label,
// so 17 becomes "Code(17)" and -1 becomes "Code(-1)".
TEST(GRPCLabelsTest, CodeNames) {
  struct Case {
    int code;
    const char* name;
  };
  const Case kCases[] = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {-1, "Code(-1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GRPCCodeName(c.code), c.name);
  }
}

// The leading slash is optional and the split falls at the first slash after it: "/a.B/C/D" gives
// service "a.B" and method "C/D". With no such slash, as in "/nomethod" or an empty name, both
// parts become "unknown", so neither label is left empty.
TEST(GRPCLabelsTest, SplitMethodName) {
  struct Case {
    const char* full;
    const char* service;
    const char* method;
  };
  const Case kCases[] = {
      {"/pluginv2.Data/QueryData", "pluginv2.Data", "QueryData"},
      {"pluginv2.Data/QueryData", "pluginv2.Data", "QueryData"},
      {"/a.B/C/D", "a.B", "C/D"},
      {"/nomethod", "unknown", "unknown"},
      {"", "unknown", "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.full);
    auto [service, method] = SplitMethodName(c.full);
    EXPECT_EQ(service, c.service);
    EXPECT_EQ(method, c.method);
  }
}

// Finds the value of the series of `family` whose labels include all of
// `want`; -1 when absent.
double CounterValue(const std::vector<prometheus::MetricFamily>& families, const std::string& family,
                    const std::map<std::string, std::string>& want) {
  for (const auto& f : families) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      // A series matches when each wanted label is found on it with the same value; extra labels
      // on the series are ignored. The first match is returned without adding up later ones, so
      // `want` must be narrow enough to pick out a single series.
      size_t hits = 0;
      for (const auto& l : m.label) {
        auto it = want.find(l.name);
        if (it != want.end() && it->second == l.value) ++hits;
      }
      if (hits == want.size()) return m.counter.value;
    }
  }
  return -1;
}

// Matches on the grpc_method label alone. The result points into `families`, so that vector must
// outlive it and stay unmodified; nullptr means that no series carries the method.
const prometheus::ClientMetric* FindHistogram(const std::vector<prometheus::MetricFamily>& families,
                                              const std::string& method) {
  for (const auto& f : families) {
    if (f.name != "grpc_server_handling_seconds") continue;
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == "grpc_method" && l.value == method) return &m;
      }
    }
  }
  return nullptr;
}

// Two unary calls share one label set while a server stream uses another, which shows that counts
// add up within a set and don't leak between sets.
TEST(GRPCServerMetricsTest, CountsOneCallOfEachOutcome) {
  prometheus::Registry registry;
  auto metrics = GRPCServerMetrics::Create(registry);
  {
    auto call = metrics->StartCall(GRPCType::kUnary, "/pluginv2.Data/QueryData");
    call.MessageReceived();
    call.MessageSent();
    call.Finish(0);
  }
  {
    auto call = metrics->StartCall(GRPCType::kUnary, "/pluginv2.Data/QueryData");
    call.MessageReceived();
    call.Finish(2);
    call.Finish(0);  // only the first outcome counts
  }
  {
    auto call = metrics->StartCall(GRPCType::kServerStream, "/pluginv2.Stream/RunStream");
    call.MessageReceived();
    call.MessageSent();
    call.MessageSent();
    call.Finish(12);
  }
  // Collect returns a snapshot, so it has to come after the last Finish.
  auto families = registry.Collect();
  const std::map<std::string, std::string> data{
      {"grpc_type", "unary"}, {"grpc_service", "pluginv2.Data"}, {"grpc_method", "QueryData"}};
  // Both QueryData calls started and received a message, but only the first sent one, hence 2, 2
  // and 1.
  EXPECT_EQ(CounterValue(families, "grpc_server_started_total", data), 2);
  EXPECT_EQ(CounterValue(families, "grpc_server_msg_received_total", data), 2);
  EXPECT_EQ(CounterValue(families, "grpc_server_msg_sent_total", data), 1);
  // Takes the labels by value, so adding grpc_code leaves `data` and `stream` unchanged for the
  // other lookups.
  auto with_code = [](std::map<std::string, std::string> labels, const char* code) {
    labels["grpc_code"] = code;
    return labels;
  };
  EXPECT_EQ(CounterValue(families, "grpc_server_handled_total", with_code(data, "OK")), 1);
  // The second call finished with 2 and then with 0. It must appear here as "Unknown" and must not
  // raise the "OK" count above to 2.
  EXPECT_EQ(CounterValue(families, "grpc_server_handled_total", with_code(data, "Unknown")), 1);

  const std::map<std::string, std::string> stream{
      {"grpc_type", "server_stream"}, {"grpc_service", "pluginv2.Stream"}, {"grpc_method", "RunStream"}};
  EXPECT_EQ(CounterValue(families, "grpc_server_msg_sent_total", stream), 2);
  EXPECT_EQ(CounterValue(families, "grpc_server_handled_total", with_code(stream, "Unimplemented")), 1);

  const auto* histogram = FindHistogram(families, "QueryData");
  ASSERT_NE(histogram, nullptr);
  // Latency is recorded for the failed call as well as the successful one, giving two samples in a
  // single series.
  EXPECT_EQ(histogram->histogram.sample_count, 2u);
  std::vector<double> bounds;
  for (const auto& b : histogram->histogram.bucket) bounds.push_back(b.upper_bound);
  std::vector<double> want = DefaultHandlingTimeBuckets();
  // The collected histogram ends with a +Inf bucket that the default bounds don't list, so it is
  // appended before the exact comparison.
  want.push_back(std::numeric_limits<double>::infinity());
  EXPECT_EQ(bounds, want);
}

TEST(GRPCServerMetricsTest, FamiliesAndHelpTexts) {
  prometheus::Registry registry;
  auto metrics = GRPCServerMetrics::Create(registry);
  metrics->StartCall(GRPCType::kBidiStream, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo").Finish(0);
  // A second collector on the same registry shares the families.
  auto again = GRPCServerMetrics::Create(registry);
  again->StartCall(GRPCType::kBidiStream, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo").Finish(0);

  std::map<std::string, std::string> help;
  for (const auto& f : registry.Collect()) help[f.name] = f.help;
  // Comparing whole maps also catches an unexpected family. The message families must be there
  // although neither call moved a message.
  EXPECT_EQ(help, (std::map<std::string, std::string>{
                      {"grpc_server_handled_total",
                       "Total number of RPCs completed on the server, regardless of success or failure."},
                      {"grpc_server_handling_seconds",
                       "Histogram of response latency (seconds) of gRPC that had been application-level handled by "
                       "the server."},
                      {"grpc_server_msg_received_total", "Total number of RPC stream messages received on the server."},
                      {"grpc_server_msg_sent_total", "Total number of gRPC stream messages sent by the server."},
                      {"grpc_server_started_total", "Total number of RPCs started on the server."},
                  }));
  // A value of 2 in one series shows that both collectors increment the same counter; separate
  // counters would each show 1.
  EXPECT_EQ(CounterValue(registry.Collect(), "grpc_server_started_total", {{"grpc_type", "bidi_stream"}}), 2);
}

TEST(GRPCServerMetricsTest, ConcurrentCallsAreAllCounted) {
  prometheus::Registry registry;
  auto metrics = GRPCServerMetrics::Create(registry);
  constexpr int kThreads = 8, kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because every thread is joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto call = metrics->StartCall(GRPCType::kUnary, t % 2 ? "/s.A/M" : "/s.B/M");
        call.MessageReceived();
        call.Finish(i % 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto families = registry.Collect();
  double handled = 0;
  for (const char* service : {"s.A", "s.B"}) {
    for (const char* code : {"OK", "Canceled", "Unknown"}) {
      // Across both services and the three codes this must reach 8 * 500 = 4000. A missing series
      // contributes -1, so it lowers the sum and fails the check.
      handled += CounterValue(families, "grpc_server_handled_total", {{"grpc_service", service}, {"grpc_code", code}});
    }
  }
  EXPECT_EQ(handled, kThreads * kCalls);
  // Odd thread numbers call s.A, so four of the eight threads give 4 * 500 = 2000 messages.
  EXPECT_EQ(CounterValue(families, "grpc_server_msg_received_total", {{"grpc_service", "s.A"}}), kThreads / 2 * kCalls);
}

TEST(MetricsTextTest, DefaultRegistryIsExposed) {
  // The default registry outlives this test and may hold series from elsewhere, so exact text or
  // totals can't be expected here.
  auto metrics = GRPCServerMetrics::Create(DefaultRegistry());
  metrics->StartCall(GRPCType::kUnary, "/pluginv2.Diagnostics/CheckHealth").Finish(5);
  std::string text = GatherMetricsText();
  EXPECT_NE(text.find("# TYPE grpc_server_handled_total counter"), std::string::npos) << text;
  EXPECT_NE(text.find("grpc_code=\"NotFound\""), std::string::npos) << text;
  EXPECT_EQ(&DefaultRegistry(), DefaultRegistryPtr().get());
}

}  // namespace
}  // namespace observability
