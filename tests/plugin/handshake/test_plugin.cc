// A plugin executable for the end-to-end tests: serves the handshake with
// one generic method, /test.Echo/Print, that writes a marker and the first
// bytes of its request to standard output and standard error (which the
// handshake redirects into StreamStdio) and answers with the request.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/handshake/handshake.h"

namespace {

std::string Flatten(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

class PrintReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit PrintReactor(bool known) {
    if (!known) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
      return;
    }
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    std::string text = Flatten(request_).substr(0, 64);
    std::string out = "out:" + text + "\n", err = "err:" + text + "\n";
    (void)!write(1, out.data(), out.size());
    (void)!write(2, err.data(), err.size());
    response_ = request_;
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer request_, response_;
};

class EchoService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new PrintReactor(ctx->method() == "/test.Echo/Print");
  }
};

}  // namespace

int main() {
  EchoService echo;
  plugin::handshake::ServeConfig config;
  config.register_services = [&echo](grpc::ServerBuilder& builder) -> base::Error {
    if (std::getenv("KV_TEST_FAIL_REGISTER") != nullptr) return base::New("test registration refused");
    builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
    builder.RegisterCallbackGenericService(&echo);
    return {};
  };
  return plugin::handshake::Serve(config) ? 1 : 0;
}
