/*
 * Adds server reflection to a gRPC server through a builder option. While the server is built, the
 * option adds its plugins to the builder; the v1 plugin then registers its service in InitServer
 * and hands it the server's list of service names in Finish. From then on the service answers the
 * requests of a stream in turn, with one response for each, out of that list and the generated
 * descriptor pool. The list pointer is the state shared between building and serving, and a mutex
 * guards it.
 */
#include "plugin/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "plugin/recovery.h"

namespace plugin {

namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The name the library's v1alpha plugin reports.
constexpr const char* kV1AlphaPluginName = "proto_server_reflection";

// The v1 service. The installed library serves only v1alpha; the two share
// one message layout, so this mirrors its behaviour: descriptors come from
// the generated pool, a file is sent together with all the files it depends
// on, every time it is asked for.
class ReflectionV1Service final : public v1::ServerReflection::Service {
 public:
  // `services` is the server's own list and lives as long as the server.
  void SetServiceList(const std::vector<std::string>* services) {
    std::lock_guard<std::mutex> lock(mu_);
    services_ = services;
  }

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* /*ctx*/,
      grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>* stream) override {
    // Covers the whole stream: an exception in one answer ends the call with the status from
    // handlePanic, not just that answer.
    return Recover([&] {
      v1::ServerReflectionRequest request;
      while (stream->Read(&request)) {
        v1::ServerReflectionResponse response;
        response.set_valid_host(request.host());
        *response.mutable_original_request() = request;
        // Made anew for each request: a file that several others import goes once into a response,
        // yet a later request on the same stream gets its full set again.
        std::set<std::string> sent;
        Answer(request, response, sent);
        // A failed write means that the stream is broken, so no further requests are read.
        if (!stream->Write(response)) break;
      }
      return grpc::Status::OK;
    });
  }

 private:
  // Fills in either the answer or an error response. A failed lookup is therefore an ordinary
  // message to the client, and the stream goes on with the next request.
  void Answer(const v1::ServerReflectionRequest& request, v1::ServerReflectionResponse& response,
              std::set<std::string>& sent) {
    const DescriptorPool* pool = DescriptorPool::generated_pool();
    using R = v1::ServerReflectionRequest;
    switch (request.message_request_case()) {
      case R::kListServices: {
        std::lock_guard<std::mutex> lock(mu_);
        // Created before the null check, so a client that asks before Finish has run gets an empty
        // list and not a response with nothing set.
        auto* list = response.mutable_list_services_response();
        if (services_ != nullptr) {
          for (const std::string& name : *services_) list->add_service()->set_name(name);
        }
        return;
      }
      case R::kFileByFilename: {
        const FileDescriptor* file = pool->FindFileByName(request.file_by_filename());
        if (file == nullptr) return Fail(response, grpc::StatusCode::NOT_FOUND, "File not found.");
        return SendFile(file, response, sent);
      }
      case R::kFileContainingSymbol: {
        const FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol());
        if (file == nullptr) return Fail(response, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
        return SendFile(file, response, sent);
      }
      case R::kFileContainingExtension: {
        const auto& ext = request.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        if (type == nullptr) return Fail(response, grpc::StatusCode::NOT_FOUND, "Type not found.");
        const auto* field = pool->FindExtensionByNumber(type, ext.extension_number());
        if (field == nullptr) return Fail(response, grpc::StatusCode::NOT_FOUND, "Extension not found.");
        // This is the file that declares the extension, which may differ from the one that
        // declares the extended type.
        return SendFile(field->file(), response, sent);
      }
      case R::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) return Fail(response, grpc::StatusCode::NOT_FOUND, "Type not found.");
        std::vector<const google::protobuf::FieldDescriptor*> fields;
        // A known type without extensions is no error: the response then carries its name and no
        // numbers.
        pool->FindAllExtensions(type, &fields);
        auto* out = response.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* f : fields) out->add_extension_number(f->number());
        return;
      }
      case R::MESSAGE_REQUEST_NOT_SET:
        // A request with no case set leaves the switch and is answered with UNIMPLEMENTED below.
        break;
    }
    Fail(response, grpc::StatusCode::UNIMPLEMENTED, "");
  }

  static void Fail(v1::ServerReflectionResponse& response, grpc::StatusCode code, const char* message) {
    auto* err = response.mutable_error_response();
    err->set_error_code(static_cast<int>(code));
    err->set_error_message(message);
  }

  // Walks the imports with an explicit stack, and `sent` stops a second visit. If a imports b and
  // c, and both import d, the order is a, c, d, b: the d pushed again by b is skipped.
  static void SendFile(const FileDescriptor* file, v1::ServerReflectionResponse& response,
                       std::set<std::string>& sent) {
    auto* out = response.mutable_file_descriptor_response();
    std::vector<const FileDescriptor*> todo{file};
    while (!todo.empty()) {
      const FileDescriptor* f = todo.back();
      todo.pop_back();
      if (!sent.insert(f->name()).second) continue;
      google::protobuf::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }

  std::mutex mu_;
  const std::vector<std::string>* services_ = nullptr;  // guarded by mu_
};

class ReflectionV1Plugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "kv_reflection_v1"; }
  void InitServer(grpc::ServerInitializer* si) override { si->RegisterService(service_); }
  void Finish(grpc::ServerInitializer* si) override { service_->SetServiceList(si->GetServiceList()); }
  void ChangeArguments(const std::string&, void*) override {}
  // The builder uses this answer to decide whether the server needs the worker threads of the
  // synchronous API, which the v1 service runs on.
  bool has_sync_methods() const override { return true; }
  bool has_async_methods() const override { return false; }

 private:
  // Shared because the server keeps its own reference once the service is registered, so the
  // service does not depend on the plugin's lifetime.
  std::shared_ptr<ReflectionV1Service> service_ = std::make_shared<ReflectionV1Service>();
};

class ReflectionBuilderOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // Linking the library's reflection usually installs its v1alpha plugin
    // on every builder already; add it only where it is missing.
    bool have_v1alpha = false;
    for (const auto& p : *plugins) have_v1alpha = have_v1alpha || p->name() == kV1AlphaPluginName;
    if (!have_v1alpha) plugins->push_back(std::make_unique<grpc::reflection::ProtoServerReflectionPlugin>());
    // Added without a check, unlike v1alpha, so the option belongs on a builder once.
    plugins->push_back(std::make_unique<ReflectionV1Plugin>());
  }
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> ReflectionOption() { return std::make_unique<ReflectionBuilderOption>(); }

}  // namespace plugin
