// gRPC server metrics: how many calls each method started and completed (by
// status code), how many messages it received and sent, and how long the
// handler took.
//
// Families (all registered in the registry given to the constructor):
//   grpc_server_started_total       {grpc_type, grpc_service, grpc_method}
//   grpc_server_handled_total       {grpc_type, grpc_service, grpc_method, grpc_code}
//   grpc_server_msg_received_total  {grpc_type, grpc_service, grpc_method}
//   grpc_server_msg_sent_total      {grpc_type, grpc_service, grpc_method}
//   grpc_server_handling_seconds    {grpc_type, grpc_service, grpc_method} histogram
// Series appear with the first call of a method.
//
// GRPCServerMetrics is safe to use from several threads. Its interceptor
// factory keeps it alive through a shared pointer, so the server may outlive
// the caller's handle.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace observability {

// The grpc_type label of a call: "unary", "client_stream", "server_stream"
// or "bidi_stream".
enum class GRPCType { kUnary, kClientStream, kServerStream, kBidiStream };
std::string_view GRPCTypeName(GRPCType type);

// The grpc_code label of a status code ("OK", "Canceled", ... "Unauthenticated";
// any other number gives "Code(<n>)").
std::string GRPCCodeName(int code);

// Splits a full method name "/pkg.Service/Method" into {"pkg.Service",
// "Method"}; a name without a second slash gives {"unknown", "unknown"}.
std::pair<std::string, std::string> SplitMethodName(std::string_view full_method);

// Upper bounds (seconds) of the handling-time histogram.
std::vector<double> DefaultHandlingTimeBuckets();

class GRPCServerMetrics : public std::enable_shared_from_this<GRPCServerMetrics> {
 public:
  // Registers the five families in `registry`, which must outlive this
  // object. Families of the same names already there are reused.
  static std::shared_ptr<GRPCServerMetrics> Create(prometheus::Registry& registry,
                                                   std::vector<double> buckets = DefaultHandlingTimeBuckets());

  // One call in progress. Obtained from StartCall; not thread-safe (a call's
  // events arrive in order on the call's threads).
  class Call {
   public:
    void MessageReceived();
    void MessageSent();
    // Counts the call as handled with `code` and observes the time since
    // StartCall. Only the first Finish of a call counts.
    void Finish(int code);
    bool finished() const { return finished_; }

   private:
    friend class GRPCServerMetrics;
    struct Series;
    Call(std::shared_ptr<GRPCServerMetrics> owner, Series* series);

    std::shared_ptr<GRPCServerMetrics> owner_;
    Series* series_;
    std::chrono::steady_clock::time_point start_;
    bool finished_ = false;
  };

  // Counts a call of `full_method` as started.
  Call StartCall(GRPCType type, std::string_view full_method);

  // A factory of server interceptors that feed these metrics; give it to
  // ServerBuilder::experimental().SetInterceptorCreators.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> InterceptorFactory();

  GRPCServerMetrics(const GRPCServerMetrics&) = delete;
  GRPCServerMetrics& operator=(const GRPCServerMetrics&) = delete;
  ~GRPCServerMetrics();

 private:
  GRPCServerMetrics(prometheus::Registry& registry, std::vector<double> buckets);
  prometheus::Counter& Handled(Call::Series& series, int code);

  prometheus::Family<prometheus::Counter>& started_;
  prometheus::Family<prometheus::Counter>& handled_;
  prometheus::Family<prometheus::Counter>& received_;
  prometheus::Family<prometheus::Counter>& sent_;
  prometheus::Family<prometheus::Histogram>& handling_;
  const std::vector<double> buckets_;

  // Series per (type, full method); entries are never removed. Guarded by mu_.
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Call::Series>> series_;
};

}  // namespace observability
