/*
 * Converts errors to gRPC statuses, checking for null first, then a carried RPC status.
 */
#include "backend/grpc_status.h"

#include "base/errors_typed.h"

namespace backend {

grpc::Status ToGRPCStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* rpc = base::As<base::RPCStatusError>(err)) {
    // Comparing node addresses detects wrapping, where the status's own message would drop the
    // outer text.
    std::string message = rpc == err.node() ? rpc->message() : err.Message();
    return grpc::Status(static_cast<grpc::StatusCode>(rpc->code()), message, rpc->details());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace backend
