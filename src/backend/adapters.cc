#include "backend/adapters.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/adapters_internal.h"
#include "backend/convert.h"
#include "backend/grpc_status.h"
#include "backend/model/context.h"
#include "base/errors_typed.h"
#include "base/timer.h"
#include "data/arrow/arrow.h"
#include "data/json/frame_json.h"
#include "observability/metrics_text.h"
#include "observability/tracing.h"
#include "status/status.h"

namespace backend {

namespace internal {

// How often a running call checks whether the host cancelled it. The sync
// server API offers no cancellation callback.
constexpr std::chrono::milliseconds kCancelPollInterval{50};
// Ticks the watcher keeps running without calls before it stops, so that a
// steady stream of short calls does not arm it again for each call.
constexpr int kIdleTicks = 20;

namespace {

// The calls in flight whose host may cancel them, checked by one timer task
// every kCancelPollInterval while there are any. A call is checked from the
// first tick after it has been running a whole interval, so a call shorter
// than that costs a registration and nothing on the timer thread. The task
// stops after kIdleTicks ticks without calls and is armed again by the next
// call. Lives for the process. Thread-safe.
class CancelWatcher {
 public:
  static CancelWatcher& Default() {
    static CancelWatcher* watcher = new CancelWatcher();  // timer tasks may run at exit
    return *watcher;
  }

  void Add(CallScope::Watch* w) {
    std::lock_guard<std::mutex> lock(mu_);
    w->generation = generation_;
    w->prev = nullptr;
    w->next = head_;
    if (head_ != nullptr) head_->prev = w;
    head_ = w;
    if (!armed_) {
      armed_ = true;
      Arm();
    }
  }

  // After Remove returns the watcher no longer touches `w` or its server
  // context.
  void Remove(CallScope::Watch* w) {
    std::lock_guard<std::mutex> lock(mu_);
    if (w->prev != nullptr) w->prev->next = w->next;
    if (w->next != nullptr) w->next->prev = w->prev;
    if (head_ == w) head_ = w->next;
  }

 private:
  void Arm() {
    base::TimerQueue::Default().After(kCancelPollInterval, [this] { Tick(); });
  }

  void Tick() {
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (CallScope::Watch* w = head_; w != nullptr; w = w->next) {
        if (w->cancelled || w->generation == generation_) continue;
        if (w->server_context->IsCancelled()) {
          w->cancelled = true;
          cancels.push_back(w->cancel);
        }
      }
      ++generation_;
      idle_ticks_ = head_ == nullptr ? idle_ticks_ + 1 : 0;
      if (idle_ticks_ >= kIdleTicks) {
        armed_ = false;
        idle_ticks_ = 0;
      } else {
        Arm();
      }
    }
    // Cancellation callbacks may do real work: not under the lock.
    for (const base::CancelFunc& cancel : cancels) cancel();
  }

  // State below is protected by mu_.
  std::mutex mu_;
  CallScope::Watch* head_ = nullptr;  // intrusive list of the calls in flight
  uint64_t generation_ = 0;           // ticks so far
  int idle_ticks_ = 0;
  bool armed_ = false;
};

}  // namespace

CallScope::CallScope(grpc::ServerContext* server_context) {
  base::Context ctx = base::Context::Background();
  if (server_context == nullptr) {
    ctx_ = ctx;
    return;
  }
  RPCMetadata md;
  for (const auto& [k, v] : server_context->client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  ctx = WithIncomingMetadata(ctx, std::move(md));
  // The span the server instrumentation opened for this call (or the host's
  // span when no tracer records), so that the chain's spans are its children.
  const grpc::ServerContextBase* call = server_context;
  if (observability::SpanContext sc = observability::CallSpanContext(call); sc.HasTraceID()) {
    ctx = observability::ContextWithSpanContext(ctx, std::move(sc));
  }

  // One cancellable child for the call: with the host's deadline, the
  // deadline's own (its cancel function cancels it with Canceled, as a plain
  // cancellable child would), else a plain one. The watcher and the end of
  // the call both cancel it.
  auto deadline = server_context->deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto remaining = deadline - std::chrono::system_clock::now();
    std::tie(ctx_, cancel_) = base::WithDeadline(
        ctx, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
  } else {
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  }
  watch_.server_context = server_context;
  watch_.cancel = cancel_;
  CancelWatcher::Default().Add(&watch_);
  watched_ = true;
}

CallScope::~CallScope() {
  if (watched_) CancelWatcher::Default().Remove(&watch_);
  // Releases the context's resources (its deadline timer) with the call.
  if (cancel_) cancel_();
}

namespace {

// The bytes one map entry (refId -> response of `value_size` bytes) adds
// to the message.
size_t EntryBytes(const std::string& ref_id, size_t value_size) {
  using google::protobuf::io::CodedOutputStream;
  const size_t key = 1 + CodedOutputStream::VarintSize64(ref_id.size()) + ref_id.size();
  const size_t value = 1 + CodedOutputStream::VarintSize64(value_size) + value_size;
  return 1 + CodedOutputStream::VarintSize64(key + value) + key + value;
}

}  // namespace

void FitQueryDataResponse(EncodedResponses& resp, size_t limit) {
  size_t total = 0;
  for (const auto& [ref, dr] : resp) total += EntryBytes(ref, dr.ByteSize());
  if (total <= limit) return;

  struct Sizes {
    size_t full;
    size_t error_only;
  };
  // The error-only form of a response, to be used where it does not fit.
  auto error_only = [](const EncodedDataResponse& dr, size_t bytes, size_t room, size_t max) {
    EncodedDataResponse e;
    e.fields.set_format(dr.fields.format());
    e.fields.set_status(500);
    e.fields.set_errorsource(status::ErrorSource::Downstream().value());
    e.fields.set_error(fmt::format(
        "response too large: the frames of this query take {} bytes, {} bytes are left of the {} bytes one response "
        "may carry; ask for fewer rows or columns",
        bytes, room, max));
    return e;
  };
  // Every response is at least its error form, so those are set aside first.
  // The map is in refId order.
  std::vector<Sizes> sizes;
  sizes.reserve(resp.size());
  size_t reserved = 0;
  for (const auto& [ref, dr] : resp) {
    Sizes sz{EntryBytes(ref, dr.ByteSize()), EntryBytes(ref, error_only(dr, dr.ByteSize(), limit, limit).ByteSize())};
    reserved += std::min(sz.full, sz.error_only);
    sizes.push_back(sz);
  }
  size_t used = reserved;
  size_t i = 0;
  for (auto& [ref, dr] : resp) {
    const Sizes& sz = sizes[i++];
    if (sz.full <= sz.error_only) continue;  // already small: counted in full
    const size_t extra = sz.full - sz.error_only;
    if (used <= limit && extra <= limit - used) {
      used += extra;
      continue;
    }
    dr = error_only(dr, dr.ByteSize(), used <= limit ? limit - used : 0, limit);
  }
}

}  // namespace internal

namespace {

using internal::CallScope;

const base::Error& ErrStreamClosed() {
  static const base::Error& kErr = base::Sentinel(base::New("the response stream is closed"));
  return kErr;
}

class DiagnosticsAdapter final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsAdapter(std::shared_ptr<CheckHealthHandler> handler) : handler_(std::move(handler)) {}

  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* request,
                           pluginv2::CheckHealthResponse* response) override {
    CallScope scope(sc);
    auto result = handler_->CheckHealth(scope.ctx(), CheckHealthRequestFromProto(*request));
    if (!result.ok()) return ToGRPCStatus(result.error());
    CheckHealthResultToProto(*result, response);
    return grpc::Status::OK;
  }

  // Answered from the process-wide registry, whatever the request names.
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* response) override {
    response->mutable_metrics()->set_prometheus(observability::GatherMetricsText());
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<CheckHealthHandler> handler_;
};

class ChunkedWriter final : public ChunkedDataWriter {
 public:
  ChunkedWriter(DataFrameFormat format, std::function<base::Error(pluginv2::QueryChunkedDataResponse&&)> send)
      : format_(format), send_(std::move(send)) {}

  base::Error WriteFrame(const base::Context&, std::string_view ref_id, std::string_view frame_id,
                         data::Frame& frame) override {
    if (ref_id.empty()) return base::New("missing refID identifier");
    if (frame_id.empty()) return base::New("missing frame identifier");
    std::lock_guard<std::mutex> g(mu_);
    frame.RefID = std::string(ref_id);
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(std::string(ref_id));
    msg.set_frameid(std::string(frame_id));
    msg.set_status(status::kStatusOK.code());
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
    std::pair<std::string, std::string> key;
    bool first = false;
    switch (format_) {
      case DataFrameFormat::ARROW:
        if (auto err = data::arrow::MarshalArrowTo(frame, *msg.mutable_frame())) return err;
        break;
      case DataFrameFormat::JSON: {
        key = {std::string(ref_id), std::string(frame_id)};
        first = sent_.count(key) == 0;
        // The schema goes with the first chunk of a frame; later chunks
        // carry only data.
        auto include = first ? data::json::IncludeAll : data::json::IncludeDataOnly;
        if (auto err = data::json::AppendFrameJSON(*msg.mutable_frame(), frame, include)) return err;
        break;
      }
      default:
        break;
    }
    if (auto err = send_(std::move(msg))) return err;
    if (first) sent_.insert(std::move(key));
    return base::Error();
  }

  base::Error WriteError(const base::Context&, std::string_view ref_id, status::Status st,
                         const base::Error& err) override {
    std::lock_guard<std::mutex> g(mu_);
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(std::string(ref_id));
    msg.set_status(st.code());
    if (err) msg.set_error(err.Message());
    // The source the error carries, as a data response reports it.
    if (auto source = status::errorSourceForRPC(err)) msg.set_errorsource(source->value());
    return send_(std::move(msg));
  }

 private:
  const DataFrameFormat format_;
  const std::function<base::Error(pluginv2::QueryChunkedDataResponse&&)> send_;
  std::mutex mu_;
  // (refID, frame id) pairs already sent; guarded by mu_. Kept as pairs: a
  // joined text such as "A-1" would confuse (A, 1-x) with (A-1, x) and leave
  // a frame without its schema.
  std::set<std::pair<std::string, std::string>> sent_;
};

// The answer of one QueryData call: the handler's response and its
// encoding, which borrows the response's frames. Shared by the slices of the
// serialized message that point into it.
struct Answer {
  std::unique_ptr<QueryDataResponse> response;
  EncodedResponses encoded;

  // Runs the call: converts the request, calls the handler and encodes its
  // response in the request's format, fitted to what one message may carry.
  // On success `out` holds the answer; otherwise the call's status says why.
  static grpc::Status Run(QueryDataHandler& handler, grpc::ServerContext* sc, const pluginv2::QueryDataRequest& request,
                          std::shared_ptr<Answer>& out) {
    CallScope scope(sc);
    QueryDataRequest req = QueryDataRequestFromProto(request);
    auto result = handler.QueryData(scope.ctx(), req);
    if (!result.ok()) return ToGRPCStatus(status::enrichWithErrorSourceInfo(result.error()));
    if (!*result) return ToGRPCStatus(base::New("both response and error are nil, but one must be provided"));
    auto answer = std::make_shared<Answer>();
    answer->response = std::move(*result);
    auto encoded = EncodeQueryDataResponse(*answer->response, req.Format);
    if (!encoded.ok()) return ToGRPCStatus(encoded.error());
    answer->encoded = std::move(*encoded);
    // The RPC library cannot send a message over its size limit (it aborts
    // trying); the queries that do not fit answer with an error instead.
    internal::FitQueryDataResponse(answer->encoded, internal::kMaxResponseBytes);
    out = std::move(answer);
    return grpc::Status::OK;
  }
};

class DataAdapter final : public pluginv2::Data::Service, public QueryDataBytesService {
 public:
  DataAdapter(std::shared_ptr<QueryDataHandler> query, std::shared_ptr<QueryChunkedDataHandler> chunked)
      : query_(std::move(query)), chunked_(std::move(chunked)) {}

  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* request,
                         pluginv2::QueryDataResponse* response) override {
    std::shared_ptr<Answer> answer;
    grpc::Status st = Answer::Run(*query_, sc, *request, answer);
    if (st.ok()) EncodedResponsesToProto(answer->encoded, response);
    return st;
  }

  grpc::Status QueryDataBytes(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* request,
                              grpc::ByteBuffer* response) override {
    std::shared_ptr<Answer> answer;
    grpc::Status st = Answer::Run(*query_, sc, *request, answer);
    if (st.ok()) *response = SerializeEncodedResponses(answer->encoded, answer);
    return st;
  }

  grpc::Status QueryChunkedData(grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* request,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) override {
    CallScope scope(sc);
    QueryChunkedDataRequest req = QueryChunkedDataRequestFromProto(*request);
    ChunkedWriter chunk_writer(req.Format, [writer](pluginv2::QueryChunkedDataResponse&& msg) {
      return writer->Write(msg) ? base::Error() : ErrStreamClosed();
    });
    auto err = chunked_->QueryChunkedData(scope.ctx(), req, chunk_writer);
    return ToGRPCStatus(err ? status::enrichWithErrorSourceInfo(err) : err);
  }

 private:
  std::shared_ptr<QueryDataHandler> query_;
  std::shared_ptr<QueryChunkedDataHandler> chunked_;
};

class ResourceAdapter final : public pluginv2::Resource::Service {
 public:
  explicit ResourceAdapter(std::shared_ptr<CallResourceHandler> handler) : handler_(std::move(handler)) {}

  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* request,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    CallScope scope(sc);
    CallResourceResponseSenderFunc sender([writer](CallResourceResponse resp) {
      pluginv2::CallResourceResponse msg;
      CallResourceResponseToProto(std::move(resp), &msg);
      return writer->Write(msg) ? base::Error() : ErrStreamClosed();
    });
    return ToGRPCStatus(handler_->CallResource(scope.ctx(), CallResourceRequestFromProto(*request), sender));
  }

 private:
  std::shared_ptr<CallResourceHandler> handler_;
};

class StreamAdapter final : public pluginv2::Stream::Service {
 public:
  explicit StreamAdapter(std::shared_ptr<StreamHandler> handler) : handler_(std::move(handler)) {}

  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* request,
                               pluginv2::SubscribeStreamResponse* response) override {
    CallScope scope(sc);
    auto result = handler_->SubscribeStream(scope.ctx(), SubscribeStreamRequestFromProto(*request));
    if (!result.ok()) return ToGRPCStatus(result.error());
    SubscribeStreamResponseToProto(*result, response);
    return grpc::Status::OK;
  }

  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* request,
                             pluginv2::PublishStreamResponse* response) override {
    CallScope scope(sc);
    auto result = handler_->PublishStream(scope.ctx(), PublishStreamRequestFromProto(*request));
    if (!result.ok()) return ToGRPCStatus(result.error());
    PublishStreamResponseToProto(*result, response);
    return grpc::Status::OK;
  }

  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* request,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    CallScope scope(sc);
    struct PacketSender final : StreamPacketSender {
      explicit PacketSender(grpc::ServerWriter<pluginv2::StreamPacket>* w) : w_(w) {}
      base::Error Send(StreamPacket packet) override {
        pluginv2::StreamPacket msg;
        msg.set_data(std::move(packet.Data));
        return w_->Write(msg) ? base::Error() : ErrStreamClosed();
      }
      grpc::ServerWriter<pluginv2::StreamPacket>* w_;
    } packets(writer);
    StreamSender sender(packets);
    return ToGRPCStatus(handler_->RunStream(scope.ctx(), RunStreamRequestFromProto(*request), sender));
  }

 private:
  std::shared_ptr<StreamHandler> handler_;
};

}  // namespace

std::shared_ptr<pluginv2::Diagnostics::Service> NewDiagnosticsAdapter(std::shared_ptr<CheckHealthHandler> handler) {
  if (!handler) throw base::Fault("health handler cannot be nil");
  return std::make_shared<DiagnosticsAdapter>(std::move(handler));
}

std::shared_ptr<pluginv2::Data::Service> NewDataAdapter(std::shared_ptr<QueryDataHandler> query_handler,
                                                        std::shared_ptr<QueryChunkedDataHandler> chunked_handler) {
  if (!query_handler || !chunked_handler) throw base::Fault("data handlers cannot be nil");
  return std::make_shared<DataAdapter>(std::move(query_handler), std::move(chunked_handler));
}

std::shared_ptr<pluginv2::Data::Service> NewDataAdapter(std::shared_ptr<Handler> handler) {
  return NewDataAdapter(std::shared_ptr<QueryDataHandler>(handler), std::shared_ptr<QueryChunkedDataHandler>(handler));
}

std::shared_ptr<pluginv2::Resource::Service> NewResourceAdapter(std::shared_ptr<CallResourceHandler> handler) {
  if (!handler) throw base::Fault("resource handler cannot be nil");
  return std::make_shared<ResourceAdapter>(std::move(handler));
}

std::shared_ptr<pluginv2::Stream::Service> NewStreamAdapter(std::shared_ptr<StreamHandler> handler) {
  if (!handler) throw base::Fault("stream handler cannot be nil");
  return std::make_shared<StreamAdapter>(std::move(handler));
}

std::unique_ptr<ChunkedDataWriter> NewChunkedDataWriter(
    DataFrameFormat format, std::function<base::Error(pluginv2::QueryChunkedDataResponse&&)> send) {
  return std::make_unique<ChunkedWriter>(format, std::move(send));
}

}  // namespace backend
