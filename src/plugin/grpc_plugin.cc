/*
 * Puts protocol service implementations on a gRPC server with fault recovery around their methods.
 * Each factory function wraps an implementation in a forwarder and holds that forwarder in a
 * ProtocolPlugin. RegisterPlugins and registerExtraPlugins later call GRPCServer on the plugins,
 * which hands the forwarder's address to the builder. gRPC does not take ownership of it, so the
 * plugins must outlive the server that is built.
 */
#include "plugin/grpc_plugin.h"

#include <string>
#include <utility>

#include "backend/adapters.h"
#include "base/format.h"
#include "log/log.h"
#include "plugin/recovery.h"

namespace plugin {

namespace {

// Forwarding services: every method calls the implementation's method under
// fault recovery. The implementation's own service object is never
// registered, only the forwarder.

#define KV_FORWARD_UNARY(Method, Req, Resp)                                                                \
  grpc::Status Method(grpc::ServerContext* ctx, const pluginv2::Req* req, pluginv2::Resp* resp) override { \
    return Recover([&] { return inner_->Method(ctx, req, resp); });                                        \
  }

// The streaming form hands the writer straight to the implementation. Messages written before a
// fault cannot be recalled, so recovery can only affect the status that ends the call.
#define KV_FORWARD_SERVER_STREAM(Method, Req, Resp)                                                                   \
  grpc::Status Method(grpc::ServerContext* ctx, const pluginv2::Req* req, grpc::ServerWriter<pluginv2::Resp>* writer) \
      override {                                                                                                      \
    return Recover([&] { return inner_->Method(ctx, req, writer); });                                                 \
  }

// Overrides the generated service's virtual methods, so gRPC's dispatch arrives here first and
// reaches the implementation only from inside Recover.
class DiagnosticsForwarder final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsForwarder(std::shared_ptr<pluginv2::Diagnostics::Service> inner) : inner_(std::move(inner)) {}
  KV_FORWARD_UNARY(CheckHealth, CheckHealthRequest, CheckHealthResponse)
  KV_FORWARD_UNARY(CollectMetrics, CollectMetricsRequest, CollectMetricsResponse)

 private:
  // Shared ownership keeps the implementation alive for as long as the forwarder can be called.
  std::shared_ptr<pluginv2::Diagnostics::Service> inner_;
};

// CallResource is server-streaming: one request may be answered by several response messages,
// which is why it uses the writer form of the macro.
class ResourceForwarder final : public pluginv2::Resource::Service {
 public:
  explicit ResourceForwarder(std::shared_ptr<pluginv2::Resource::Service> inner) : inner_(std::move(inner)) {}
  KV_FORWARD_SERVER_STREAM(CallResource, CallResourceRequest, CallResourceResponse)

 private:
  std::shared_ptr<pluginv2::Resource::Service> inner_;
};

// The data service is registered by hand rather than through the generated
// base class, so that QueryData can answer with a byte buffer: a data
// service that offers the serialized form (the data adapter) sends its
// frames as slices of the answer's memory, without the copy into a message
// and the library's serialized copy of that. Any other implementation is
// answered through its generated method and serialized here. Both methods
// stay synchronous, with the request and response types of the protocol on
// the wire.
class DataForwarder final : public grpc::Service {
 public:
  // The cast finds out once, at construction, whether the implementation also offers the
  // serialized form; bytes_ is null when it does not, and QueryData chooses its path by that. The
  // service object is registered with its own address inside both handlers, so it must not move
  // afterwards. ProtocolPlugin constructs it in place for that reason to hold.
  explicit DataForwarder(std::shared_ptr<pluginv2::Data::Service> inner)
      : inner_(std::move(inner)), bytes_(dynamic_cast<backend::QueryDataBytesService*>(inner_.get())) {
    using grpc::internal::RpcMethod;
    using grpc::internal::RpcServiceMethod;
    // AddMethod takes ownership of the method object, which in turn owns its handler, so neither
    // needs a delete here. With ByteBuffer as the response type, gRPC sends the bytes as they are,
    // so they must already form a serialized QueryDataResponse.
    AddMethod(new RpcServiceMethod(
        query_data_.c_str(), RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<DataForwarder, pluginv2::QueryDataRequest, grpc::ByteBuffer>(
            [](DataForwarder* self, grpc::ServerContext* ctx, const pluginv2::QueryDataRequest* req,
               grpc::ByteBuffer* resp) { return self->QueryData(ctx, req, resp); },
            this)));
    AddMethod(new RpcServiceMethod(
        query_chunked_data_.c_str(), RpcMethod::SERVER_STREAMING,
        new grpc::internal::ServerStreamingHandler<DataForwarder, pluginv2::QueryChunkedDataRequest,
                                                   pluginv2::QueryChunkedDataResponse>(
            [](DataForwarder* self, grpc::ServerContext* ctx, const pluginv2::QueryChunkedDataRequest* req,
               grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
              // The macros are not used in this class, so Recover has to be called by hand here
              // and in QueryData.
              return Recover([&] { return self->inner_->QueryChunkedData(ctx, req, writer); });
            },
            this)));
  }

 private:
  // The lambda's return type is deduced, so each return in it must have the type grpc::Status.
  grpc::Status QueryData(grpc::ServerContext* ctx, const pluginv2::QueryDataRequest* req, grpc::ByteBuffer* resp) {
    return Recover([&] {
      if (bytes_ != nullptr) return bytes_->QueryDataBytes(ctx, req, resp);
      pluginv2::QueryDataResponse msg;
      grpc::Status st = inner_->QueryData(ctx, req, &msg);
      // A failed call returns before anything is serialized, leaving resp untouched.
      if (!st.ok()) return st;
      // Serialize requires this output argument. Its value is not needed, because resp manages the
      // lifetime of its own slices.
      bool own_buffer = false;
      return grpc::SerializationTraits<pluginv2::QueryDataResponse>::Serialize(msg, resp, &own_buffer);
    });
  }

  // The method names outlive the registered methods, which keep pointers to
  // them.
  const std::string query_data_ = std::string("/") + pluginv2::Data::service_full_name() + "/QueryData";
  // Both names have gRPC's path form: a slash, the full service name, a slash and the method.
  // Clients call by this path, so a different spelling would make the method unreachable for them.
  const std::string query_chunked_data_ = std::string("/") + pluginv2::Data::service_full_name() + "/QueryChunkedData";
  // Must stay declared above bytes_: members are initialized in declaration order, and bytes_ is
  // computed from this pointer. It also owns the object that bytes_ points into.
  std::shared_ptr<pluginv2::Data::Service> inner_;
  backend::QueryDataBytesService* const bytes_;  // inner_ itself, when it offers the serialized form
};

// Mixes both macro forms: subscribing and publishing are answered with one message each, while
// RunStream writes packets for as long as the implementation's method runs.
class StreamForwarder final : public pluginv2::Stream::Service {
 public:
  explicit StreamForwarder(std::shared_ptr<pluginv2::Stream::Service> inner) : inner_(std::move(inner)) {}
  KV_FORWARD_UNARY(SubscribeStream, SubscribeStreamRequest, SubscribeStreamResponse)
  KV_FORWARD_SERVER_STREAM(RunStream, RunStreamRequest, StreamPacket)
  KV_FORWARD_UNARY(PublishStream, PublishStreamRequest, PublishStreamResponse)

 private:
  std::shared_ptr<pluginv2::Stream::Service> inner_;
};

// Both methods take the same request type and differ in the answer: a validation response or a
// mutation response.
class AdmissionForwarder final : public pluginv2::AdmissionControl::Service {
 public:
  explicit AdmissionForwarder(std::shared_ptr<pluginv2::AdmissionControl::Service> inner) : inner_(std::move(inner)) {}
  KV_FORWARD_UNARY(ValidateAdmission, AdmissionRequest, ValidationResponse)
  KV_FORWARD_UNARY(MutateAdmission, AdmissionRequest, MutationResponse)

 private:
  std::shared_ptr<pluginv2::AdmissionControl::Service> inner_;
};

class ConversionForwarder final : public pluginv2::ResourceConversion::Service {
 public:
  explicit ConversionForwarder(std::shared_ptr<pluginv2::ResourceConversion::Service> inner)
      : inner_(std::move(inner)) {}
  KV_FORWARD_UNARY(ConvertObjects, ConversionRequest, ConversionResponse)

 private:
  std::shared_ptr<pluginv2::ResourceConversion::Service> inner_;
};

#undef KV_FORWARD_UNARY
#undef KV_FORWARD_SERVER_STREAM

// Adapts a forwarder to the GRPCPlugin interface. One template is enough because each forwarder
// can be constructed from a shared pointer to its implementation. The forwarder is a direct
// member, so its address stays fixed for the life of the plugin.
template <typename Forwarder, typename Inner>
class ProtocolPlugin final : public GRPCPlugin {
 public:
  explicit ProtocolPlugin(std::shared_ptr<Inner> server) : forwarder_(std::move(server)) {}
  base::Error GRPCServer(grpc::ServerBuilder& builder) override {
    builder.RegisterService(&forwarder_);
    return {};
  }

 private:
  Forwarder forwarder_;
};

// Callers name only the forwarder, and Inner is deduced from the argument:
// MakePlugin<DataForwarder> with a Data service pointer gives Inner as pluginv2::Data::Service.
template <typename Forwarder, typename Inner>
std::shared_ptr<GRPCPlugin> MakePlugin(std::shared_ptr<Inner> server) {
  // Checked at creation because the forwarders use inner_ without testing it; a null pointer would
  // otherwise surface only when a request arrives.
  if (!server) throw base::Fault("protocol plugin needs a service implementation");
  return std::make_shared<ProtocolPlugin<Forwarder, Inner>>(std::move(server));
}

}  // namespace

std::shared_ptr<GRPCPlugin> DiagnosticsGRPCPlugin(std::shared_ptr<pluginv2::Diagnostics::Service> server) {
  return MakePlugin<DiagnosticsForwarder>(std::move(server));
}
std::shared_ptr<GRPCPlugin> ResourceGRPCPlugin(std::shared_ptr<pluginv2::Resource::Service> server) {
  return MakePlugin<ResourceForwarder>(std::move(server));
}
std::shared_ptr<GRPCPlugin> DataGRPCPlugin(std::shared_ptr<pluginv2::Data::Service> server) {
  return MakePlugin<DataForwarder>(std::move(server));
}
std::shared_ptr<GRPCPlugin> StreamGRPCPlugin(std::shared_ptr<pluginv2::Stream::Service> server) {
  return MakePlugin<StreamForwarder>(std::move(server));
}
std::shared_ptr<GRPCPlugin> AdmissionGRPCPlugin(std::shared_ptr<pluginv2::AdmissionControl::Service> server) {
  return MakePlugin<AdmissionForwarder>(std::move(server));
}
std::shared_ptr<GRPCPlugin> ConversionGRPCPlugin(std::shared_ptr<pluginv2::ResourceConversion::Service> server) {
  return MakePlugin<ConversionForwarder>(std::move(server));
}

// Stops at the first failure. Services registered before it stay in the builder, since nothing
// here takes them back.
base::Error RegisterPlugins(grpc::ServerBuilder& builder, const PluginSet& plugins) {
  for (const auto& [name, p] : plugins) {
    // A null entry also gives a null result from the cast, so it is reported as not compatible
    // rather than dereferenced.
    auto* grpc_plugin = dynamic_cast<GRPCPlugin*>(p.get());
    if (grpc_plugin == nullptr) return base::Errorf("{} is not a GRPC-compatible plugin", base::Quote(name));
    if (base::Error err = grpc_plugin->GRPCServer(builder)) {
      return base::Errorf("error registering {}: {}", base::Quote(name), err.Message());
    }
  }
  return {};
}

// More lenient than RegisterPlugins: an entry of another kind is logged and skipped, but a
// registration error still ends the loop, and the names gathered so far are not returned. If a and
// c are gRPC plugins and b is not, the result holds a and c.
base::Result<std::vector<std::string>> registerExtraPlugins(grpc::ServerBuilder& builder, const PluginSet& extra) {
  std::vector<std::string> names;
  for (const auto& [name, p] : extra) {
    auto* grpc_plugin = dynamic_cast<GRPCPlugin*>(p.get());
    if (grpc_plugin == nullptr) {
      logging::DefaultLogger()->Warn("Skipping extra plugin that does not implement GRPCPlugin", "plugin", name);
      continue;
    }
    if (base::Error err = grpc_plugin->GRPCServer(builder)) {
      return base::Errorf("register extra plugin {}: {}", base::Quote(name), err);
    }
    // Added only after registration succeeds, so the returned names match the services actually
    // handed to the builder.
    names.push_back(name);
  }
  return names;
}

}  // namespace plugin
