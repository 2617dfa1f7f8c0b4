// The standard gRPC health service (grpc.health.v1.Health) of the plugin's
// server.
//
// It is an ordinary synchronous service, answered on the same gRPC worker
// threads as every other method of the server. (gRPC's built-in health
// service is a callback service; with it enabled, the server starts extra
// polling threads that hand every synchronous call over to a worker, which
// costs each call of the protocol services a thread hop.)
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"

namespace plugin::handshake {

// Holds a serving status per service name. The empty name, which stands for
// the whole server, starts as SERVING; other names are unknown until set.
// Check answers a known name with its status and an unknown one with
// NOT_FOUND. Watch sends the current status at once (SERVICE_UNKNOWN for an
// unknown name) and then one message per change, until the caller goes or
// Shutdown is called. Thread-safe.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService();

  // Sets `service` to SERVING or NOT_SERVING; ignored after Shutdown.
  void SetServingStatus(const std::string& service, bool serving);

  // Sets every known service to NOT_SERVING for good and ends the open
  // Watch calls once they have sent that, so stopping the server does not
  // wait for them.
  void Shutdown();

  grpc::Status Check(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::Status Watch(grpc::ServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

 private:
  ServingStatus StatusLocked(const std::string& service) const;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, ServingStatus, std::less<>> statuses_;
  bool shut_down_ = false;
};

}  // namespace plugin::handshake
