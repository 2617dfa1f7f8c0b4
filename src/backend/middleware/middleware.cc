/*
 * Composes the middleware chain and guards its entrance. HandlerFromMiddlewares wraps the final
 * handler from the inside out and puts a MiddlewareHandler in front. Every operation of that entry
 * follows one path: reject a null request, derive the call context with setupContext, then call
 * the reference overload of the next handler. The entry keeps nothing per call except in the
 * derived context, through which the middlewares share the endpoint, the user and the status
 * source.
 */
#include "backend/middleware/middleware.h"

#include "backend/middleware/middlewares.h"
#include "backend/model/context.h"
#include "config/config.h"
#include "config/useragent.h"
#include "observability/registry.h"
#include "observability/tracing.h"
#include "status/status.h"

namespace backend {

HandlerMiddlewarePtr NewHandlerMiddlewareFunc(HandlerMiddlewareFunc::Fn fn) {
  return std::make_shared<HandlerMiddlewareFunc>(std::move(fn));
}

// Every caller gets a reference to the same static object, built on first use, so the error is the
// same one for all operations.
const base::Error& ErrReqCannotBeNil() {
  static const base::Error& kErr = base::Sentinel(base::New("req cannot be nil"));
  return kErr;
}

// Each step builds on the previous `out`; passing `ctx` again would lose the values added before.
// The source slot has to exist before the chain runs, because the error-source middleware changes
// it deep inside while the logger, tracing and metrics middlewares read it further out once the
// inner call returns.
base::Context setupContext(const base::Context& ctx, const Endpoint& endpoint, const PluginContext& pc) {
  base::Context out = status::InitSource(ctx);
  out = WithEndpoint(out, endpoint);
  out = WithPluginContext(out, pc);
  out = config::WithKorvaneConfig(out, pc.KorvaneConfig);
  out = WithUser(out, pc.User);
  out = config::WithUserAgent(out, pc.UserAgent);
  return out;
}

base::Result<std::unique_ptr<QueryDataResponse>> MiddlewareHandler::QueryData(const base::Context& ctx,
                                                                              const QueryDataRequest* req) {
  // The check must come before setupContext, whose argument already dereferences `req`. The same
  // holds in every operation below.
  if (req == nullptr) return ErrReqCannotBeNil();
  // The endpoint constant has to match the operation, since the span name, the log attributes and
  // the request counter's label are taken from it. Passing `*req` selects the virtual overload of
  // Handler, not a pointer overload.
  return handler_->QueryData(setupContext(ctx, kEndpointQueryData, req->PluginContext), *req);
}

// No error is returned for a missing chunk writer: the chain never writes
// chunks itself and a chunked call always comes with one from its adapter.
// The chain's handlers take the writer by reference, so an absent one is a
// programming fault, raised here before anything could dereference it.
base::Error MiddlewareHandler::QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest* req,
                                                ChunkedDataWriter* writer) {
  if (req == nullptr) return ErrReqCannotBeNil();
  if (writer == nullptr) throw base::Fault("QueryChunkedData called without a chunk writer");
  return handler_->QueryChunkedData(setupContext(ctx, kEndpointQueryChunkedData, req->PluginContext), *req, *writer);
}

base::Result<CheckHealthResult> MiddlewareHandler::CheckHealth(const base::Context& ctx,
                                                               const CheckHealthRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->CheckHealth(setupContext(ctx, kEndpointCheckHealth, req->PluginContext), *req);
}

base::Error MiddlewareHandler::CallResource(const base::Context& ctx, const CallResourceRequest* req,
                                            CallResourceResponseSender* sender) {
  if (req == nullptr) return ErrReqCannotBeNil();
  // The request is tested first, so a call lacking both request and sender reports the missing
  // request.
  if (sender == nullptr) return base::New("sender cannot be nil");
  return handler_->CallResource(setupContext(ctx, kEndpointCallResource, req->PluginContext), *req, *sender);
}

base::Result<CollectMetricsResult> MiddlewareHandler::CollectMetrics(const base::Context& ctx,
                                                                     const CollectMetricsRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->CollectMetrics(setupContext(ctx, kEndpointCollectMetrics, req->PluginContext), *req);
}

base::Result<SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(const base::Context& ctx,
                                                                         const SubscribeStreamRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->SubscribeStream(setupContext(ctx, kEndpointSubscribeStream, req->PluginContext), *req);
}

base::Result<PublishStreamResponse> MiddlewareHandler::PublishStream(const base::Context& ctx,
                                                                     const PublishStreamRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->PublishStream(setupContext(ctx, kEndpointPublishStream, req->PluginContext), *req);
}

base::Error MiddlewareHandler::RunStream(const base::Context& ctx, const RunStreamRequest* req, StreamSender* sender) {
  if (req == nullptr) return ErrReqCannotBeNil();
  if (sender == nullptr) return base::New("sender cannot be nil");
  // The derived context is a temporary that lives until RunStream returns; a handler that needs it
  // for longer has to keep its own copy.
  return handler_->RunStream(setupContext(ctx, kEndpointRunStream, req->PluginContext), *req, *sender);
}

base::Result<ValidationResponse> MiddlewareHandler::ValidateAdmission(const base::Context& ctx,
                                                                      const AdmissionRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->ValidateAdmission(setupContext(ctx, kEndpointValidateAdmission, req->PluginContext), *req);
}

base::Result<MutationResponse> MiddlewareHandler::MutateAdmission(const base::Context& ctx,
                                                                  const AdmissionRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->MutateAdmission(setupContext(ctx, kEndpointMutateAdmission, req->PluginContext), *req);
}

base::Result<ConversionResponse> MiddlewareHandler::ConvertObjects(const base::Context& ctx,
                                                                   const ConversionRequest* req) {
  if (req == nullptr) return ErrReqCannotBeNil();
  return handler_->ConvertObjects(setupContext(ctx, kEndpointConvertObjects, req->PluginContext), *req);
}

base::Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, const std::vector<HandlerMiddlewarePtr>& middlewares) {
  // A null final handler is reported as an error, whereas a null middleware or a null wrapper
  // throws a fault.
  if (!final_handler) return base::New("finalHandler cannot be nil");
  std::shared_ptr<Handler> handler = std::move(final_handler);
  // Going backwards makes the first middleware the outermost: for [A, B] around H, B wraps H and A
  // wraps the result. An empty list leaves H directly behind the entry.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    if (!*it) throw base::Fault("HandlerFromMiddlewares: null middleware");
    handler = (*it)->CreateHandlerMiddleware(std::move(handler));
    // Checking after each wrap names the failure where it arises, before the next middleware can
    // receive a null `next`.
    if (!handler) throw base::Fault("HandlerFromMiddlewares: a middleware returned a null handler");
  }
  return std::make_shared<MiddlewareHandler>(std::move(handler));
}

// The order carries meaning. Error source is innermost so that the slot is settled before logger,
// metrics and tracing read it on the way out. The contextual logger precedes the logger, which
// takes its attributes from the context. It also runs before tracing, so the trace id it records
// is the one that arrived with the call, not one from the span started here.
std::vector<HandlerMiddlewarePtr> defaultHandlerMiddlewares() {
  return {
      newTenantIDMiddleware(),
      newContextualLoggerMiddleware(),
      NewTracingMiddleware(observability::DefaultTracer()),
      NewMetricsMiddleware(observability::DefaultRegistry(), "korvane", false),
      NewLoggerMiddleware(logging::DefaultLogger()),
      newHeaderMiddleware(),
      NewAlertForwarderMiddleware(),
      newHARCaptureMiddleware(),
      NewErrorSourceMiddleware(),
  };
}

}  // namespace backend
