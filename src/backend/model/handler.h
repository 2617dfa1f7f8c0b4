// Handler interfaces: the full Handler of the eleven host operations, the
// partial interfaces an instance may implement, and BaseHandler, which
// forwards every operation to the next handler (middlewares build on it).
//
// Every operation takes the call context first. Handlers serve concurrent
// calls; implementations must be safe to call from several threads.
#pragma once

#include <memory>

#include "backend/model/admission.h"
#include "backend/model/data.h"
#include "backend/model/diagnostics.h"
#include "backend/model/resource.h"
#include "backend/model/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace backend {

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  // A response (one DataResponse per query, per-query failures inside it) or
  // the error of the whole call. A null response without an error is a
  // handler fault that the data adapter reports.
  virtual base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                                     const QueryDataRequest& req) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                            const CollectMetricsRequest& req) = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest& req) = 0;
  virtual base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) = 0;
  virtual base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                                const SubscribeStreamRequest& req) = 0;
};

class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) = 0;
  virtual base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) = 0;
};

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) = 0;
};

class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual base::Result<QueryConversionResponse> ConvertQueryDataRequest(const base::Context& ctx,
                                                                        const QueryDataRequest& req) = 0;
};

// The full interface of the eleven host operations.
class Handler : public CallResourceHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public ConversionHandler,
                public AdmissionHandler,
                public StreamHandler,
                public QueryChunkedDataHandler,
                public QueryDataHandler {
 public:
  ~Handler() override = default;
};

// Forwards every operation to `next` unchanged. Middlewares derive from it
// and override what they act on. Holds shared ownership of `next`.
class BaseHandler : public Handler {
 public:
  explicit BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return next_->CallResource(ctx, req, sender);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    return next_->CheckHealth(ctx, req);
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override {
    return next_->CollectMetrics(ctx, req);
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override {
    return next_->ConvertObjects(ctx, req);
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return next_->MutateAdmission(ctx, req);
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    return next_->PublishStream(ctx, req);
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override {
    return next_->QueryChunkedData(ctx, req, writer);
  }
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    return next_->QueryData(ctx, req);
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return next_->RunStream(ctx, req, sender);
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override {
    return next_->SubscribeStream(ctx, req);
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return next_->ValidateAdmission(ctx, req);
  }

  const std::shared_ptr<Handler>& next() const { return next_; }

 private:
  std::shared_ptr<Handler> next_;
};

// Builds a BaseHandler around `next` (must not be null: a Fault otherwise).
std::unique_ptr<BaseHandler> NewBaseHandler(std::shared_ptr<Handler> next);

}  // namespace backend
