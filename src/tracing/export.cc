// OTLP/gRPC span export.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "tracing/provider.h"

namespace tracing {

namespace otlp = opentelemetry::proto;
using otlp::collector::trace::v1::ExportTraceServiceRequest;
using otlp::collector::trace::v1::ExportTraceServiceResponse;
using otlp::collector::trace::v1::TraceService;

namespace {

constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;

void FillValue(const observability::AttributeValue& v, otlp::common::v1::AnyValue& out) {
  // The last branch takes each type not named before it, so a new numeric alternative in
  // AttributeValue would be sent as a double without a compile error.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.set_int_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(x);
        } else {
          out.set_double_value(x);
        }
      },
      v);
}

// Appends to the field without clearing it. It is a template so that the same code serves the
// resource, span and event attributes.
template <typename Repeated>
void FillAttributes(const std::vector<Attribute>& attrs, Repeated& out) {
  out.Reserve(static_cast<int>(attrs.size()));
  for (const Attribute& a : attrs) {
    auto* kv = out.Add();
    kv->set_key(a.Key);
    FillValue(a.Value, *kv->mutable_value());
  }
}

// Copies the raw id bytes, not their hex form.
std::string Bytes(const auto& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

// Consumes part of the span: trace state, name and status message are moved out, while ids,
// attributes and events are copied. The same span cannot be filled a second time with its full
// content.
void FillSpan(SpanData& s, otlp::trace::v1::Span& out) {
  out.set_trace_id(Bytes(s.context.TraceID));
  out.set_span_id(Bytes(s.context.SpanID));
  out.set_trace_state(std::move(s.context.TraceState));
  // An all-zero parent id marks a root span, for which the field stays unset.
  if (std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](uint8_t b) { return b != 0; })) {
    out.set_parent_span_id(Bytes(s.parent_span_id));
  }
  // The 0x100 bit says that the 0x200 bit carries information, so a local parent can be told from
  // an unknown one. Trace flags 01 with a remote parent give 0x301.
  out.set_flags(s.context.TraceFlags | kHasIsRemote | (s.parent_remote ? kIsRemote : 0));
  out.set_name(std::move(s.name));
  // The cast needs the numbers of the kind enum to equal those of the protobuf enum.
  out.set_kind(static_cast<otlp::trace::v1::Span::SpanKind>(s.kind));
  out.set_start_time_unix_nano(s.start_unix_nano);
  out.set_end_time_unix_nano(s.end_unix_nano);
  FillAttributes(s.attributes, *out.mutable_attributes());
  for (const SpanEvent& e : s.events) {
    auto* ev = out.add_events();
    ev->set_time_unix_nano(e.time_unix_nano);
    ev->set_name(e.name);
    FillAttributes(e.attributes, *ev->mutable_attributes());
  }
  if (s.error) {
    out.mutable_status()->set_code(otlp::trace::v1::Status::STATUS_CODE_ERROR);
    out.mutable_status()->set_message(std::move(s.status_message));
  }
}

// Codes that may succeed when the same request is sent again. The rest, RESOURCE_EXHAUSTED
// included, end the export at the first failure.
bool Retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

// Sends batches with retries, and can be stopped from another thread. There is one in_flight_
// pointer, so only one Export may run at a time; a second would overwrite it and Shutdown could
// not cancel the first call.
class OTLPExporter final : public SpanExporter {
 public:
  OTLPExporter(std::shared_ptr<grpc::Channel> channel, std::vector<Attribute> resource,
               std::chrono::milliseconds call_timeout)
      : stub_(TraceService::NewStub(std::move(channel))), resource_(std::move(resource)), call_timeout_(call_timeout) {}

  base::Error Export(std::vector<SpanData>& batch, std::chrono::steady_clock::time_point deadline) override {
    ExportTraceServiceRequest req;
    // Built once, before the loop, because building moves strings out of the batch. Each retry
    // sends this same request.
    BuildExportRequest(resource_, batch, req);
    std::chrono::milliseconds pause{kInitialPause};
    for (;;) {
      // A gRPC client context serves a single call, so each attempt needs a new one.
      grpc::ClientContext cc;
      auto call_deadline = std::min(deadline, std::chrono::steady_clock::now() + call_timeout_);
      // The limits are kept on the steady clock and the time left is carried over to the system
      // clock. With 3 s to the deadline and a call timeout of 10 s, the call gets 3 s.
      cc.set_deadline(std::chrono::system_clock::now() + (call_deadline - std::chrono::steady_clock::now()));
      {
        std::lock_guard lock(mu_);
        // The check and the store below share one lock. Shutdown therefore either comes first and
        // is seen here, or finds the pointer and cancels the call.
        if (shutdown_) return base::New("the span exporter is shut down");
        in_flight_ = &cc;
      }
      ExportTraceServiceResponse resp;
      grpc::Status st = stub_->Export(&cc, req, &resp);
      {
        std::lock_guard lock(mu_);
        // Cleared before cc is destroyed at the end of the iteration, so that Shutdown cannot
        // cancel through a dangling pointer.
        in_flight_ = nullptr;
      }
      if (st.ok()) {
        const auto& partial = resp.partial_success();
        // An OK status can still carry rejected spans or a warning text. Both are returned as an
        // error and not retried.
        if (partial.rejected_spans() > 0 || !partial.error_message().empty()) {
          return base::Errorf("the collector rejected {} of {} spans: {}", partial.rejected_spans(), batch.size(),
                              partial.error_message());
        }
        return {};
      }
      base::Error err = base::Errorf("trace export: rpc error: code = {} desc = {}", static_cast<int>(st.error_code()),
                                     st.error_message());
      // Gives up when the pause would reach the deadline: with 4 s left and a 5 s pause, it
      // returns now instead of waiting in vain.
      if (!Retryable(st.error_code()) || std::chrono::steady_clock::now() + pause >= deadline) return err;
      std::unique_lock lock(mu_);
      // Waits with the lock released and returns early on shutdown. The lock ends with the
      // iteration, before the next attempt takes it again.
      if (cv_.wait_for(lock, pause, [this] { return shutdown_; })) return err;
      // Successive pauses are 5, 10, 20, 30 and again 30 seconds.
      pause = std::min(pause * 2, std::chrono::milliseconds(kMaxPause));
    }
  }

  void Shutdown() override {
    std::lock_guard lock(mu_);
    // Must be set as well as cancelling: a cancelled call ends with CANCELLED, which is retryable,
    // and this flag is what makes the wait in Export return at once. It is never reset, so later
    // exports fail.
    shutdown_ = true;
    if (in_flight_) in_flight_->TryCancel();
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::milliseconds kInitialPause{5000};
  static constexpr std::chrono::milliseconds kMaxPause{30000};

  const std::unique_ptr<TraceService::Stub> stub_;
  const std::vector<Attribute> resource_;
  const std::chrono::milliseconds call_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  // State below is protected by mu_.
  grpc::ClientContext* in_flight_ = nullptr;
  bool shutdown_ = false;
};

}  // namespace

void BuildExportRequest(const std::vector<Attribute>& resource, std::vector<SpanData>& spans,
                        ExportTraceServiceRequest& out) {
  auto* rs = out.add_resource_spans();
  FillAttributes(resource, *rs->mutable_resource()->mutable_attributes());
  // One ScopeSpans per tracer, in the order the tracers first appear.
  std::map<std::string_view, otlp::trace::v1::ScopeSpans*> scopes;
  for (SpanData& s : spans) {
    std::string_view scope = s.scope ? std::string_view(*s.scope) : std::string_view();
    // The keys are views into the spans' scope strings, which FillSpan leaves alone. Tracers a, b,
    // a give two groups, the first with two spans; spans without a scope share the group with the
    // empty name.
    auto [it, fresh] = scopes.try_emplace(scope, nullptr);
    if (fresh) {
      it->second = rs->add_scope_spans();
      it->second->mutable_scope()->set_name(std::string(scope));
    }
    FillSpan(s, *it->second->add_spans());
  }
}

base::Result<std::unique_ptr<SpanExporter>> NewOTLPExporter(std::string_view address, std::vector<Attribute> resource,
                                                            std::chrono::milliseconds call_timeout) {
  std::string target(address);
  if (target.rfind("http://", 0) == 0) target = target.substr(7);
  if (target.empty() || target.find_first_of(" \t\r\n") != std::string::npos) {
    return base::Errorf("invalid collector address {}", base::Quote(address));
  }
  grpc::ChannelArguments args;
  // A collector that went away is tried again soon, not after the library's
  // long default back-off.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
  // Creating a channel does not connect, so a collector that cannot be reached shows up as an
  // error from Export, not here.
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return base::Errorf("cannot create a channel to {}", base::Quote(address));
  return std::unique_ptr<SpanExporter>(
      std::make_unique<OTLPExporter>(std::move(channel), std::move(resource), call_timeout));
}

}  // namespace tracing
