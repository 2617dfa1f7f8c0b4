/*
 * Sorts failures coming back from the next handler into downstream and plugin ones, and records a
 * downstream verdict in the call's context through status::WithSource. For data queries it looks
 * at the call's error first and then at the error of each DataResponse, filling in a missing
 * source and status on the way. The other classified operations hand their error to
 * handleDownstreamError, which lets successes and non-downstream errors through unchanged.
 * RequestStatusFromQueryDataResponse stands apart: it reduces a response and an error to one
 * request status.
 */
#include "backend/middleware/middlewares.h"

namespace backend {
namespace {

class ErrorSourceMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    auto result = next()->QueryData(ctx, req);
    // Runs before the ok() test: a successful result gives an empty error, which comes back empty.
    base::Error err = handleDownstreamError(ctx, result.error());
    if (err || !result.ok() || !result.value() || result.value()->Responses.empty()) {
      // Returns `err` rather than `result`, because it may be the joined error that also tells why
      // recording the source failed.
      if (err) return err;
      return result;
    }
    std::unique_ptr<QueryDataResponse>& resp = result.value();
    bool has_downstream = false;
    bool has_plugin = false;
    for (auto& [ref_id, dr] : resp->Responses) {
      if (!dr.Error) continue;
      // A valid source set by the handler is kept; only a missing one is derived from the error.
      if (!dr.ErrorSource.IsValid()) {
        dr.ErrorSource =
            status::IsDownstreamError(dr.Error) ? status::ErrorSource::Downstream() : status::ErrorSource::Plugin();
      }
      // Likewise, a valid status is left alone.
      if (!dr.Status.IsValid()) dr.Status = status::statusFromError(dr.Error);
      if (dr.ErrorSource == status::ErrorSource::Downstream()) {
        has_downstream = true;
      } else {
        has_plugin = true;
      }
    }
    // One plugin error is enough to keep the call from being marked downstream. If A fails
    // downstream and B succeeds, the call is marked; if A fails downstream and B in the plugin, it
    // is not.
    if (has_downstream && !has_plugin) {
      // Only a context without a status-source slot (a chain entered past
      // its entry) fails here. A result holds a response or an error, not
      // both, so the call fails: the adapter would answer the host with the
      // error alone anyway.
      if (base::Error set_err = status::WithSource(ctx, status::ErrorSource::Downstream())) {
        return base::Errorf("failed to set downstream status source: {}", set_err);
      }
    }
    return result;
  }

  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override {
    // Passed through as is: errors of chunked queries are not classified here.
    return next()->QueryChunkedData(ctx, req, writer);
  }

  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    return Handle(ctx, next()->CheckHealth(ctx, req));
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return handleDownstreamError(ctx, next()->CallResource(ctx, req, sender));
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override {
    return Handle(ctx, next()->CollectMetrics(ctx, req));
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override {
    return Handle(ctx, next()->SubscribeStream(ctx, req));
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    return Handle(ctx, next()->PublishStream(ctx, req));
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return handleDownstreamError(ctx, next()->RunStream(ctx, req, sender));
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return Handle(ctx, next()->ValidateAdmission(ctx, req));
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return Handle(ctx, next()->MutateAdmission(ctx, req));
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override {
    return Handle(ctx, next()->ConvertObjects(ctx, req));
  }

 private:
  // Touches only failed results; the error is wrapped again in a result of the same type, with the
  // downstream source recorded if it applies.
  template <typename T>
  static base::Result<T> Handle(const base::Context& ctx, base::Result<T> result) {
    if (result.ok()) return result;
    return handleDownstreamError(ctx, result.error());
  }
};

}  // namespace

// Returns the error to pass on in place of `err`. The early returns ensure that the context is
// written to only for downstream errors.
base::Error handleDownstreamError(const base::Context& ctx, const base::Error& err) {
  if (!err) return err;
  if (!status::IsDownstreamError(err)) return err;
  if (base::Error set_err = status::WithSource(ctx, status::ErrorSource::Downstream())) {
    // Joins both errors so that the original failure is not lost behind the failure to record its
    // source.
    return base::Errorf("failed to set downstream error source: {}", base::Join({set_err, err}));
  }
  return err;
}

// An error of the call decides alone, without a look at the response. Otherwise the worst status
// among the entries wins: one cancelled and one failed query give kError, one cancelled and one
// successful query give kCancelled.
status::RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const base::Error& err) {
  if (err) return status::IsCancelledError(err) ? status::RequestStatus::kCancelled : status::RequestStatus::kError;
  if (resp == nullptr) return status::RequestStatus::kOK;
  status::RequestStatus result = status::RequestStatus::kOK;
  for (const auto& [ref_id, dr] : resp->Responses) {
    if (!dr.Error) continue;
    status::RequestStatus s =
        status::IsCancelledError(dr.Error) ? status::RequestStatus::kCancelled : status::RequestStatus::kError;
    // Depends on the enumerators being ordered kOK, kCancelled, kError.
    if (s > result) result = s;
    // Nothing ranks above kError, so the remaining entries cannot change the result.
    if (result == status::RequestStatus::kError) break;
  }
  return result;
}

HandlerMiddlewarePtr NewErrorSourceMiddleware() {
  return NewHandlerMiddlewareFunc(
      [](std::shared_ptr<Handler> next) { return std::make_shared<ErrorSourceMiddleware>(std::move(next)); });
}

}  // namespace backend
