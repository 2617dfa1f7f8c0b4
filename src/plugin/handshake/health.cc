/*
 * Answers health queries from one status map, with a condition variable telling open watches to
 * look at it again. Setters write the map under mu_ and wake the waiting handlers, but pass no
 * value along. Each Watch compares the map with the status it last sent, so a change undone before
 * it looks is not reported. Check holds the mutex just for its lookup.
 */
#include "plugin/handshake/health.h"

#include <chrono>
#include <optional>

namespace plugin::handshake {
namespace {

using grpc::health::v1::HealthCheckResponse;

// The synchronous API tells a handler nothing when its caller goes away, so
// an open Watch looks at the call's state this often.
constexpr std::chrono::milliseconds kCancelPoll{200};

}  // namespace

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(const std::string& service, bool serving) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shut_down_) return;
  statuses_[service] = serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  changed_.notify_all();
}

void HealthService::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shut_down_ = true;
  // A name never set has no entry here, so its Watch ends without a NOT_SERVING message.
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  changed_.notify_all();
}

HealthService::ServingStatus HealthService::StatusLocked(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

grpc::Status HealthService::Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::health::v1::HealthCheckResponse* resp) {
  ServingStatus status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    status = StatusLocked(req->service());
  }
  if (status == HealthCheckResponse::SERVICE_UNKNOWN)
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
  resp->set_status(status);
  return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) {
  // Empty at first, which differs from any status, so the first pass sends even SERVICE_UNKNOWN.
  std::optional<ServingStatus> sent;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ServingStatus now = StatusLocked(req->service());
    if (sent != now) {
      // Write can block on a slow caller; holding mu_ across it would stall the setters and the
      // other handlers.
      lock.unlock();
      HealthCheckResponse msg;
      msg.set_status(now);
      if (!writer->Write(msg)) return grpc::Status::OK;  // the caller has gone
      sent = now;
      lock.lock();
      continue;  // it may have changed again while the message went out
    }
    // Tested only when the current status has been sent, so a final NOT_SERVING goes out first.
    if (shut_down_) return grpc::Status::OK;
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "watch cancelled");
    changed_.wait_for(lock, kCancelPoll);
  }
}

}  // namespace plugin::handshake
