// Turning an error value into the status a gRPC handler returns.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace backend {

// Null gives OK. An error carrying an RPC status (base::RPCStatusError, first
// one in the chain) gives that status's code and details, with the status's
// own message when the error is the status itself and the error's full text
// when the status is wrapped. Any other error gives Unknown with its text.
grpc::Status ToGRPCStatus(const base::Error& err);

}  // namespace backend
