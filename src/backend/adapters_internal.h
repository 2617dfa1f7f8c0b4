// Helpers of the adapters only.
#pragma once

#include <grpcpp/server_context.h>

#include <memory>
#include <mutex>

#include "base/context.h"

namespace backend::internal {

// The call context of one gRPC call: the host's deadline, cancellation
// (polled from the server context while the call runs) and the incoming
// metadata. Lives on the handler's stack for the duration of the call.
class CallScope {
 public:
  explicit CallScope(grpc::ServerContext* server_context);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // Shared with the polling timer task, which may outlive the scope.
  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

}  // namespace backend::internal
