// Protocol adapters: one gRPC service implementation per protocol service.
// Each converts the incoming message to the model, calls the handler it was
// built around (the middleware chain) and converts the answer back.
//
// Adapters hold only their handler and serve any number of concurrent
// calls. Each call gets a call context carrying the host's deadline, its
// cancellation and its incoming RPC metadata.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "backend/model/handler.h"
#include "pluginv2/backend.grpc.pb.h"

namespace backend {

// Diagnostics: CheckHealth through `handler`; CollectMetrics answered from
// the process-wide metrics registry without calling any handler.
std::shared_ptr<pluginv2::Diagnostics::Service> NewDiagnosticsAdapter(std::shared_ptr<CheckHealthHandler> handler);

// What the data adapter offers besides the generated service: QueryData
// answered with the serialized response, whose frames go out as slices of
// the answer's own memory instead of being copied into a message and then
// serialized. The serving layer registers this form of QueryData for a data
// service that has it.
class QueryDataBytesService {
 public:
  virtual ~QueryDataBytesService() = default;
  // QueryData with the behaviour of the generated method; on success
  // `response` holds the serialized pluginv2.QueryDataResponse, which keeps
  // the answer's frames alive until the RPC library has sent it.
  virtual grpc::Status QueryDataBytes(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* request,
                                      grpc::ByteBuffer* response) = 0;
};

// Data: QueryData (call errors enriched with their error source; the
// service is also a QueryDataBytesService) and
// QueryChunkedData (frames streamed through a chunked data writer).
std::shared_ptr<pluginv2::Data::Service> NewDataAdapter(std::shared_ptr<QueryDataHandler> query_handler,
                                                        std::shared_ptr<QueryChunkedDataHandler> chunked_handler);
// Both from one full handler.
std::shared_ptr<pluginv2::Data::Service> NewDataAdapter(std::shared_ptr<Handler> handler);

// Resource: CallResource with every sent response streamed to the host.
std::shared_ptr<pluginv2::Resource::Service> NewResourceAdapter(std::shared_ptr<CallResourceHandler> handler);

// Stream: SubscribeStream, PublishStream, RunStream.
std::shared_ptr<pluginv2::Stream::Service> NewStreamAdapter(std::shared_ptr<StreamHandler> handler);

// The chunked data writer of one QueryChunkedData call: frames are encoded
// in `format` and handed to `send`. Safe for concurrent query workers of
// the call (one mutex serialises every write).
std::unique_ptr<ChunkedDataWriter> NewChunkedDataWriter(
    DataFrameFormat format, std::function<base::Error(pluginv2::QueryChunkedDataResponse&&)> send);

}  // namespace backend
