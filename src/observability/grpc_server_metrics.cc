/*
 * Counts and times gRPC server calls in Prometheus metrics. The interceptor factory makes one
 * interceptor per call, which opens a Call through StartCall, passes message events to it and
 * closes it with Finish, from the status hook or, failing that, from its destructor. Calls of the
 * same type and full method share a Series of metric pointers, found in a map under mu_; the
 * metrics themselves are updated after that lock is released. Each Call holds a shared pointer to
 * the GRPCServerMetrics that owns its Series, so the raw series pointer stays valid while the Call
 * lives.
 */
#include "observability/grpc_server_metrics.h"

#include <grpcpp/server_context.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace observability {

namespace {

// Codes 0 to 16 have a name and a cached counter. The name table and Series::handled both take
// their size from this, so one range check fits both.
constexpr int kNamedCodes = 17;

}  // namespace

// State shared by calls of one type and full method. The label strings are kept because Handled
// needs them again later, when a call first finishes with a given code. The pointers refer to
// metrics owned by the Prometheus families.
struct GRPCServerMetrics::Call::Series {
  std::string type, service, method;
  prometheus::Counter* started = nullptr;
  prometheus::Counter* received = nullptr;
  prometheus::Counter* sent = nullptr;
  prometheus::Histogram* handling = nullptr;
  // Created on first use, under GRPCServerMetrics::mu_.
  std::array<prometheus::Counter*, kNamedCodes> handled{};
};

std::string_view GRPCTypeName(GRPCType type) {
  switch (type) {
    case GRPCType::kUnary:
      return "unary";
    case GRPCType::kClientStream:
      return "client_stream";
    case GRPCType::kServerStream:
      return "server_stream";
    case GRPCType::kBidiStream:
      return "bidi_stream";
  }
  return "unary";
}

std::string GRPCCodeName(int code) {
  // Indexed by the numeric status code, so the order of the names is part of the contract: 4 gives
  // "DeadlineExceeded", while 17 falls outside the table and gives "Code(17)".
  static constexpr std::string_view kNames[kNamedCodes] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < kNamedCodes) return std::string(kNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

std::pair<std::string, std::string> SplitMethodName(std::string_view full_method) {
  if (!full_method.empty() && full_method.front() == '/') full_method.remove_prefix(1);
  // Splits at the first slash left after the leading one, so "/a/b/c" becomes {"a", "b/c"}.
  auto slash = full_method.find('/');
  if (slash == std::string_view::npos) return {"unknown", "unknown"};
  return {std::string(full_method.substr(0, slash)), std::string(full_method.substr(slash + 1))};
}

// Buckets are cumulative: a call of 0.03 s counts in le="0.05" and every larger bound, one of 12 s
// only in "+Inf".
std::vector<double> DefaultHandlingTimeBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

std::shared_ptr<GRPCServerMetrics> GRPCServerMetrics::Create(prometheus::Registry& registry,
                                                             std::vector<double> buckets) {
  // The constructor is private, which rules out make_shared. Going through a shared pointer here
  // is what lets shared_from_this work in StartCall and InterceptorFactory.
  return std::shared_ptr<GRPCServerMetrics>(new GRPCServerMetrics(registry, std::move(buckets)));
}

GRPCServerMetrics::GRPCServerMetrics(prometheus::Registry& registry, std::vector<double> buckets)
    : started_(prometheus::BuildCounter()
                   .Name("grpc_server_started_total")
                   .Help("Total number of RPCs started on the server.")
                   .Register(registry)),
      handled_(prometheus::BuildCounter()
                   .Name("grpc_server_handled_total")
                   .Help("Total number of RPCs completed on the server, regardless of success or failure.")
                   .Register(registry)),
      received_(prometheus::BuildCounter()
                    .Name("grpc_server_msg_received_total")
                    .Help("Total number of RPC stream messages received on the server.")
                    .Register(registry)),
      sent_(prometheus::BuildCounter()
                .Name("grpc_server_msg_sent_total")
                .Help("Total number of gRPC stream messages sent by the server.")
                .Register(registry)),
      handling_(prometheus::BuildHistogram()
                    .Name("grpc_server_handling_seconds")
                    .Help("Histogram of response latency (seconds) of gRPC that had been application-level handled "
                          "by the server.")
                    .Register(registry)),
      buckets_(std::move(buckets)) {}

// Defined here because destroying series_ needs the complete Series type, which the header only
// declares.
GRPCServerMetrics::~GRPCServerMetrics() = default;

GRPCServerMetrics::Call GRPCServerMetrics::StartCall(GRPCType type, std::string_view full_method) {
  std::string_view type_name = GRPCTypeName(type);
  std::string key;
  key.reserve(type_name.size() + 1 + full_method.size());
  // The type is part of the key, as in "unary /pkg.Service/Method", so one method name seen with
  // two types gets two Series.
  key.append(type_name).append(" ").append(full_method);
  Call::Series* series;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A null slot means this is the first call for the key. The map holds unique_ptrs, so a rehash
    // moves the pointers but leaves each Series where it is.
    auto& slot = series_[key];
    if (!slot) {
      slot = std::make_unique<Call::Series>();
      auto [service, method] = SplitMethodName(full_method);
      slot->type = std::string(type_name);
      slot->service = std::move(service);
      slot->method = std::move(method);
      prometheus::Labels labels{
          {"grpc_type", slot->type}, {"grpc_service", slot->service}, {"grpc_method", slot->method}};
      // Family::Add returns the existing metric when the labels are already present. Full names
      // that split alike, such as "foo" and "bar" (both "unknown"), therefore have separate Series
      // but feed the same counters.
      slot->started = &started_.Add(labels);
      slot->received = &received_.Add(labels);
      slot->sent = &sent_.Add(labels);
      slot->handling = &handling_.Add(labels, prometheus::Histogram::BucketBoundaries(buckets_));
    }
    series = slot.get();
  }
  series->started->Increment();
  return Call(shared_from_this(), series);
}

prometheus::Counter& GRPCServerMetrics::Handled(Call::Series& series, int code) {
  // Built lazily: once a code's counter is cached, finishing a call makes no label strings.
  auto labels = [&] {
    return prometheus::Labels{{"grpc_type", series.type},
                              {"grpc_service", series.service},
                              {"grpc_method", series.method},
                              {"grpc_code", GRPCCodeName(code)}};
  };
  std::lock_guard<std::mutex> lock(mu_);
  // Codes without a slot in the array are looked up in the family by their labels on each call.
  if (code < 0 || code >= kNamedCodes) return handled_.Add(labels());
  auto*& counter = series.handled[code];
  if (counter == nullptr) counter = &handled_.Add(labels());
  return *counter;
}

// The clock starts here, after StartCall has released mu_, so waiting for that lock is not part of
// the handling time.
GRPCServerMetrics::Call::Call(std::shared_ptr<GRPCServerMetrics> owner, Series* series)
    : owner_(std::move(owner)), series_(series), start_(std::chrono::steady_clock::now()) {}

void GRPCServerMetrics::Call::MessageReceived() { series_->received->Increment(); }

void GRPCServerMetrics::Call::MessageSent() { series_->sent->Increment(); }

void GRPCServerMetrics::Call::Finish(int code) {
  if (finished_) return;
  // Set before anything is counted, and read by the interceptor's destructor to tell whether a
  // status was already recorded.
  finished_ = true;
  // Taken before Handled, which may wait for mu_, so that wait stays out of the observed time.
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  owner_->Handled(*series_, code).Increment();
  series_->handling->Observe(elapsed.count());
}

namespace {

GRPCType TypeOf(grpc::experimental::ServerRpcInfo::Type type) {
  using T = grpc::experimental::ServerRpcInfo::Type;
  switch (type) {
    case T::UNARY:
      return GRPCType::kUnary;
    case T::CLIENT_STREAMING:
      return GRPCType::kClientStream;
    case T::SERVER_STREAMING:
      return GRPCType::kServerStream;
    case T::BIDI_STREAMING:
      return GRPCType::kBidiStream;
  }
  return GRPCType::kUnary;
}

// One per call; the library runs a call's hooks one batch at a time.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(GRPCServerMetrics::Call call, grpc::ServerContextBase* ctx) : call_(std::move(call)), ctx_(ctx) {}

  // Call has no destructor logic of its own, so a moved-from Call counts nothing and this is the
  // fallback that closes an open one. Without a context, or with one that is not cancelled, the
  // code is "Unknown".
  ~MetricsInterceptor() override {
    // A call torn down without sending a status (the client went away).
    if (!call_.finished())
      call_.Finish(ctx_ != nullptr && ctx_->IsCancelled() ? grpc::StatusCode::CANCELLED : grpc::StatusCode::UNKNOWN);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using H = grpc::experimental::InterceptionHookPoints;
    // A failed read (the end of a client stream included) carries no message.
    if (methods->QueryInterceptionHookPoint(H::POST_RECV_MESSAGE) && methods->GetRecvMessage() != nullptr) {
      call_.MessageReceived();
    }
    // Unlike a receive, a send is judged by its reported status, so a failed write is not counted.
    if (methods->QueryInterceptionHookPoint(H::POST_SEND_MESSAGE) && methods->GetSendMessageStatus()) {
      call_.MessageSent();
    }
    // Runs before the status goes out, so the handling time excludes sending it.
    if (methods->QueryInterceptionHookPoint(H::PRE_SEND_STATUS)) {
      call_.Finish(methods->GetSendStatus().error_code());
    }
    // Needed on every path: the batch does not continue until the interceptor calls Proceed.
    methods->Proceed();
  }

 private:
  GRPCServerMetrics::Call call_;
  grpc::ServerContextBase* ctx_;
};

class MetricsInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsInterceptorFactory(std::shared_ptr<GRPCServerMetrics> metrics) : metrics_(std::move(metrics)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    const char* method = info->method();
    // The gRPC library takes ownership of the returned interceptor. StartCall runs here, so the
    // call counts as started before any of its hooks. A null method name becomes "", which is
    // labelled "unknown".
    return new MetricsInterceptor(metrics_->StartCall(TypeOf(info->type()), method != nullptr ? method : ""),
                                  info->server_context());
  }

 private:
  std::shared_ptr<GRPCServerMetrics> metrics_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> GRPCServerMetrics::InterceptorFactory() {
  return std::make_unique<MetricsInterceptorFactory>(shared_from_this());
}

}  // namespace observability
