#include "plugin/tracing_interceptor.h"

#include <grpcpp/grpcpp.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "observability/tracing.h"
#include "tracing/provider.h"

namespace plugin {
namespace {

// The instrumentation scope of the server spans.
constexpr std::string_view kScope = "korvane-plugin/grpc-server";

// The call's received metadata (lower-case keys) as a read-only carrier.
class MetadataCarrier final : public tracing::TextMapCarrier {
 public:
  explicit MetadataCarrier(const std::multimap<grpc::string_ref, grpc::string_ref>& md) : md_(md) {}
  std::vector<std::string_view> Values(std::string_view key) const override {
    std::vector<std::string_view> out;
    auto [lo, hi] = md_.equal_range(grpc::string_ref(key.data(), key.size()));
    for (auto it = lo; it != hi; ++it) out.emplace_back(it->second.data(), it->second.size());
    return out;
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : md_) {
      if (out.empty() || out.back() != std::string_view(k.data(), k.size())) out.emplace_back(k.data(), k.size());
    }
    return out;
  }
  void Set(std::string_view, std::string_view) override {}

 private:
  const std::multimap<grpc::string_ref, grpc::string_ref>& md_;
};

// Server calls whose code marks the span failed; the others are the
// caller's business (a bad argument, a missing entity, a cancelled call).
bool ServerError(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    default:
      return false;
  }
}

// "pkg.Service/Method" split at the last slash; the name and no service or
// method when the full name has no leading slash.
std::vector<observability::Attribute> RPCAttributes(std::string_view full, std::string_view peer) {
  std::vector<observability::Attribute> attrs{{"rpc.system", std::string("grpc")}};
  if (!full.empty() && full[0] == '/') {
    std::string_view name = full.substr(1);
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
      attrs.push_back({"rpc.service", std::string(name.substr(0, slash))});
      attrs.push_back({"rpc.method", std::string(name.substr(slash + 1))});
    }
  }
  // "ipv4:127.0.0.1:54321" or "ipv6:[::1]:54321"; Unix-socket peers carry no address.
  if (peer.rfind("ipv4:", 0) == 0 || peer.rfind("ipv6:", 0) == 0) {
    std::string_view hostport = peer.substr(5);
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view host = hostport.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      attrs.push_back({"net.sock.peer.addr", std::string(host)});
      int64_t port = 0;
      for (char c : hostport.substr(colon + 1)) port = c >= '0' && c <= '9' ? port * 10 + (c - '0') : port;
      attrs.push_back({"net.sock.peer.port", port});
    }
  }
  return attrs;
}

// One per call; the library runs a call's hooks one batch at a time.
class TracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TracingInterceptor(grpc::experimental::ServerRpcInfo* info) : info_(info) {}

  ~TracingInterceptor() override {
    // A call torn down without a status (the client went away).
    Finish(nullptr);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using H = grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(H::POST_RECV_INITIAL_METADATA)) {
      Begin(*methods->GetRecvInitialMetadata());
    }
    if (methods->QueryInterceptionHookPoint(H::PRE_SEND_STATUS)) {
      grpc::Status status = methods->GetSendStatus();
      Finish(&status);
    }
    methods->Proceed();
  }

 private:
  void Begin(const std::multimap<grpc::string_ref, grpc::string_ref>& md) {
    if (span_) return;
    MetadataCarrier carrier(md);
    base::Context parent = tracing::GlobalPropagator()->Extract(base::Context::Background(), carrier);
    grpc::ServerContextBase* sc = info_->server_context();
    std::shared_ptr<observability::Tracer> tracer = tracing::GlobalTracerProvider()->GetTracer(kScope);
    if (!tracer->Recording()) {
      // No span is recorded, but the host's span still reaches the call
      // context, so that the call's log lines carry its trace id.
      span_ = observability::NoopSpan();
      Register(sc, parent);
      return;
    }
    const char* method = info_->method();
    std::string_view full = method ? method : "";
    std::string name(!full.empty() && full[0] == '/' ? full.substr(1) : full);
    std::string peer = sc ? sc->peer() : "";
    auto [ctx, span] = tracer->StartWithKind(parent, name, RPCAttributes(full, peer), observability::SpanKind::kServer);
    span_ = std::move(span);
    recording_ = true;
    Register(sc, ctx);
  }

  // Makes the span of `ctx` the call's, for the adapters to pick up.
  void Register(grpc::ServerContextBase* sc, const base::Context& ctx) {
    if (observability::SpanContext c = observability::SpanContextFromContext(ctx); c.HasTraceID() && sc) {
      observability::RegisterCallSpan(sc, std::move(c));
      registered_ = sc;
    }
  }

  void Finish(const grpc::Status* status) {
    if (!span_) return;
    if (registered_) observability::UnregisterCallSpan(registered_);
    registered_ = nullptr;
    if (recording_) {
      grpc::StatusCode code = status ? status->error_code() : grpc::StatusCode::CANCELLED;
      span_->SetAttributes({{"rpc.grpc.status_code", static_cast<int64_t>(code)}});
      if (ServerError(code)) span_->SetErrorStatus(status ? status->error_message() : "");
    }
    span_->End();
    span_.reset();
  }

  grpc::experimental::ServerRpcInfo* const info_;
  std::shared_ptr<observability::Span> span_;
  bool recording_ = false;  // span_ records (else it is the no-op span)
  const void* registered_ = nullptr;
};

class TracingInterceptorFactoryImpl final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new TracingInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> TracingInterceptorFactory() {
  return std::make_unique<TracingInterceptorFactoryImpl>();
}

}  // namespace plugin
