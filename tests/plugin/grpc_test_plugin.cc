// A plugin served through the real serving layer and handshake, with
// handlers that misbehave on request, for the interop tests:
//   CheckHealth with plugin id "panic" and QueryData with a query "panic" throw;
//   QueryData with a query "downstream" fails with a downstream-attributed error;
//   RunStream sends two packets; SubscribeStream echoes the path;
//   CallResource answers once; PublishStream has no handler.
#include <grpcpp/grpcpp.h>

#include <memory>
#include <stdexcept>

#include "backend/grpc_status.h"
#include "observability/metrics_text.h"
#include "plugin/serve.h"
#include "status/status.h"

namespace {

class Diagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    // The exception leaves the handler uncaught, so what the client then gets is up to the layers
    // above.
    if (req->plugincontext().pluginid() == "panic") throw std::runtime_error("boom");
    resp->set_status(pluginv2::CheckHealthResponse::OK);
    resp->set_message("fine");
    return grpc::Status::OK;
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* resp) override {
    // The text is gathered from this process at the time of the call, not a canned sample.
    resp->mutable_metrics()->set_prometheus(observability::GatherMetricsText());
    return grpc::Status::OK;
  }
};

class Data final : public pluginv2::Data::Service {
 public:
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    // Queries are handled in order, and the first "panic" or "downstream" ends the call: a failed
    // unary call delivers no message, so answers already filled in for earlier queries are lost.
    for (const auto& q : req->queries()) {
      if (q.refid() == "panic") throw std::runtime_error("boom");
      if (q.refid() == "downstream") {
        // The error is marked as downstream first, then enriched with its source, and only then
        // turned into a gRPC status, since each step works on the result of the one before.
        return backend::ToGRPCStatus(status::enrichWithErrorSourceInfo(status::DownstreamError(base::New("db gone"))));
      }
      // operator[] creates the entry, so two queries with one refid share a single response.
      auto& r = (*resp->mutable_responses())[q.refid()];
      r.set_format(req->format());
    }
    return grpc::Status::OK;
  }
};

// PublishStream is not overridden, so the generated base class answers it with UNIMPLEMENTED.
class Stream final : public pluginv2::Stream::Service {
 public:
  grpc::Status RunStream(grpc::ServerContext*, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override {
    for (int i = 0; i < 2; ++i) {
      pluginv2::StreamPacket packet;
      // The counter tells the packets apart: path "a" gives "a0" and then "a1".
      packet.set_data(req->path() + std::to_string(i));
      writer->Write(packet);
    }
    return grpc::Status::OK;
  }
  grpc::Status SubscribeStream(grpc::ServerContext*, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override {
    resp->set_data(req->path());
    return grpc::Status::OK;
  }
};

class Resource final : public pluginv2::Resource::Service {
 public:
  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    pluginv2::CallResourceResponse resp;
    resp.set_code(200);
    resp.set_body(req->path());
    // The call is server-streaming, so even the single answer goes through the writer, and the
    // returned status ends the stream.
    writer->Write(resp);
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  plugin::ServeOpts opts;
  opts.diagnostics = std::make_shared<Diagnostics>();
  opts.data = std::make_shared<Data>();
  opts.stream = std::make_shared<Stream>();
  opts.resource = std::make_shared<Resource>();
  // A result that converts to true becomes exit code 1.
  return plugin::Serve(opts) ? 1 : 0;
}
