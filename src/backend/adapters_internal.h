// Helpers of the adapters only.
#pragma once

#include <grpcpp/server_context.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "backend/convert.h"
#include "base/context.h"
#include "pluginv2/backend.pb.h"

namespace backend::internal {

// The call context of one gRPC call: the host's deadline, cancellation
// (polled from the server context while the call runs, once it has run
// for a while) and the incoming metadata. Lives on the handler's stack for
// the duration of the call.
class CallScope {
 public:
  explicit CallScope(grpc::ServerContext* server_context);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const base::Context& ctx() const { return ctx_; }

  // What the process-wide cancellation watcher keeps of a call while it
  // runs; the fields are the watcher's, under its lock.
  struct Watch {
    grpc::ServerContext* server_context = nullptr;
    base::CancelFunc cancel;
    Watch* prev = nullptr;
    Watch* next = nullptr;
    uint64_t generation = 0;  // the watcher's tick when the call started
    bool cancelled = false;   // cancel was called
  };

 private:
  Watch watch_;
  bool watched_ = false;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// The most bytes one serialised message may take: the RPC library cannot
// serialise 2 GiB or more.
inline constexpr size_t kMaxResponseBytes = std::numeric_limits<int32_t>::max();

// Makes `resp` serialise to at most `limit` bytes (the data adapter passes
// kMaxResponseBytes for every answer). Nothing changes when it
// already does. Otherwise the per-query responses are taken in the order of
// their refIds: each is kept while it fits beside those kept before it, and
// each that does not is replaced by its error alone ("response too large:
// ..."), status 500, source downstream (the query asked for more than one
// response can carry). Only where the error forms alone exceed `limit` (a
// request of millions of queries) does the result stay larger.
void FitQueryDataResponse(EncodedResponses& resp, size_t limit);

}  // namespace backend::internal
