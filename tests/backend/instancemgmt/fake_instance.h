// A data source instance for the instance-management tests: counts its
// builds and its disposal, and answers queries and health checks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "backend/instancemgmt/instancemgmt.h"
#include "backend/model/handler.h"
#include "backend/model/instance.h"

namespace backend::instancemgmt::testing {

class FakeInstance : public Instance,
                     public InstanceDisposer,
                     public QueryDataHandler,
                     public CheckHealthHandler,
                     public CallResourceHandler {
 public:
  explicit FakeInstance(DataSourceInstanceSettings s) : settings(std::move(s)) {}

  void Dispose() override {
    disposed_at = std::chrono::steady_clock::now().time_since_epoch().count();
    dispose_calls.fetch_add(1);
  }
  bool disposed() const { return dispose_calls.load() > 0; }

  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context&,
                                                             const QueryDataRequest& req) override {
    auto resp = std::make_unique<QueryDataResponse>();
    for (const auto& q : req.Queries) resp->Responses[q.RefID] = DataResponse{};
    return resp;
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::OK, "fine " + settings.Name, {}};
  }
  base::Error CallResource(const base::Context&, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return sender.Send(CallResourceResponse{200, {}, req.Path});
  }

  const DataSourceInstanceSettings settings;
  std::atomic<int> dispose_calls{0};
  std::atomic<int64_t> disposed_at{0};
};

// An instance that implements nothing but Instance.
class BareInstance : public Instance {};

}  // namespace backend::instancemgmt::testing
