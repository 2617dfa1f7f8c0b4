// The handler middleware chain every host call passes through before it
// reaches the instance-managing handler.
//
// A HandlerMiddleware wraps the next Handler in one of its own. The chain is
// composed once at start-up by HandlerFromMiddlewares (the first middleware
// of the list is the outermost: it sees each call first and each result
// last) and is stateless afterwards, so one chain serves concurrent calls.
//
// MiddlewareHandler is the entry the protocol adapters call: it rejects
// empty requests and senders, prepares the call context (status-source
// slot, endpoint, plugin context, host configuration, user, user agent) and
// hands the unchanged request to the chain.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "backend/model/endpoint.h"
#include "backend/model/handler.h"
#include "base/error.h"
#include "base/result.h"

namespace backend {

class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  // A handler that wraps `next`.
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) = 0;
};

using HandlerMiddlewarePtr = std::shared_ptr<HandlerMiddleware>;

// A middleware around a plain function from the next handler to its wrapper.
class HandlerMiddlewareFunc final : public HandlerMiddleware {
 public:
  using Fn = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)>;
  explicit HandlerMiddlewareFunc(Fn fn) : fn_(std::move(fn)) {}
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) override { return fn_(next); }

 private:
  Fn fn_;
};

HandlerMiddlewarePtr NewHandlerMiddlewareFunc(HandlerMiddlewareFunc::Fn fn);

// The shared error of an empty request: "req cannot be nil".
const base::Error& ErrReqCannotBeNil();

// The entry of the chain. Requests and senders are passed by pointer so that
// an absent one can be reported as the error the host expects.
class MiddlewareHandler final : public Handler {
 public:
  explicit MiddlewareHandler(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx, const QueryDataRequest* req);
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest* req, ChunkedDataWriter* writer);
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest* req);
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest* req,
                           CallResourceResponseSender* sender);
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx, const CollectMetricsRequest* req);
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx, const SubscribeStreamRequest* req);
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx, const PublishStreamRequest* req);
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest* req, StreamSender* sender);
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest* req);
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest* req);
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest* req);

  // The Handler interface (references are never empty).
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    return QueryData(ctx, &req);
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override {
    return QueryChunkedData(ctx, &req, &writer);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    return CheckHealth(ctx, &req);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return CallResource(ctx, &req, &sender);
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override {
    return CollectMetrics(ctx, &req);
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override {
    return SubscribeStream(ctx, &req);
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    return PublishStream(ctx, &req);
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return RunStream(ctx, &req, &sender);
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return ValidateAdmission(ctx, &req);
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return MutateAdmission(ctx, &req);
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override {
    return ConvertObjects(ctx, &req);
  }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// Composes `middlewares` around `final_handler` (first = outermost).
// Fails with "finalHandler cannot be nil" for a null final handler.
base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, const std::vector<HandlerMiddlewarePtr>& middlewares);

// The default chain, outermost first: tenant, contextual logger, tracing
// (the process-wide tracer), metrics (the default registry, namespace
// "korvane", no plugin-id label), logger (the default logger), header
// forwarding, alert forwarder, traffic capture, error source. Builds the
// metrics middleware, which registers the request counter: call once per
// process.
std::vector<HandlerMiddlewarePtr> defaultHandlerMiddlewares();

// Stores the values the entry prepares for a call, in order: a fresh
// status-source slot holding "plugin", the endpoint, a copy of the plugin
// context, its host configuration, its user and its user agent.
base::Context setupContext(const base::Context& ctx, const Endpoint& endpoint, const PluginContext& pc);

}  // namespace backend
