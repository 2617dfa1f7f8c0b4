// The instance-routing handler: the final handler of the middleware chain.
// For each call it gets the data source's instance from the instance
// manager and forwards the call to it when the instance implements the
// operation's handler interface, else fails with gRPC status Unimplemented
// ("unimplemented").
//
// Stateless apart from the manager it holds; safe for concurrent calls.
#pragma once

#include <memory>

#include "backend/instancemgmt/instancemgmt.h"
#include "backend/model/handler.h"

namespace backend::instancemgmt {

class Manager final : public backend::Handler {
 public:
  explicit Manager(std::shared_ptr<InstanceManager> instance_manager);

  // A failure to get the instance becomes, when the request has a query and
  // the error carries an error source, a successful response holding one
  // DataResponse for the first query with that error and source; otherwise
  // the call's error.
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override;
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override;
  // A failure to get the instance becomes an error health result.
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override;
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override;
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx, const PublishStreamRequest& req) override;
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;

  // Not routed to instances (metrics collection is answered by the
  // diagnostics adapter; no admission or conversion service is offered):
  // always Unimplemented.
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override;
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override;
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override;
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override;

 private:
  std::shared_ptr<InstanceManager> instance_manager_;
};

// The handler the entry serves: a Manager over the toggle-choosing wrapper
// of a standard manager (5-second disposal delay) and a data-source
// provider around `factory`. Registers the instance metrics.
std::shared_ptr<Manager> NewInstanceManagingHandler(InstanceFactoryFunc factory);

// The error of an operation the instance does not implement: an RPC status
// error with code Unimplemented (12) and message "unimplemented".
base::Error ErrUnimplemented();

}  // namespace backend::instancemgmt
