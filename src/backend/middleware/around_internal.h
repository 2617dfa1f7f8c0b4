// A base for middlewares that act the same way on every operation but
// QueryChunkedData: they see the call's context and plugin context, run the
// next handler once through `invoke` (possibly with a derived context) and
// look at the outcome; the result itself passes through unchanged.
#pragma once

#include <absl/functional/function_ref.h>

#include <memory>
#include <optional>
#include <utility>

#include "backend/model/handler.h"
#include "base/error.h"

namespace backend::internal {

// What one run of the next handler yielded, as shown to Around. It is a view for inspection:
// changing it does not change what the caller receives.
struct CallOutcome {
  // Empty when the call succeeded.
  base::Error err;
  // Set for failed data calls too, which lets a middleware tell them from other operations, where
  // `response` is null as well.
  bool is_query_data = false;
  // The data call's response when it returned one (QueryData only).
  const QueryDataResponse* response = nullptr;
};

// Called only during Around: a reference to the caller's callable, so that
// each middleware layer of a call costs no allocation for it.
using Invoke = absl::FunctionRef<CallOutcome(const base::Context&)>;

// Each override keeps the full result in a local optional, filled by the lambda it passes to
// Around, and gives the middleware only a CallOutcome. Once Around has returned, Take moves the
// stored result out to the caller. This way a single virtual method serves operations with
// different result types.
class AroundHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    // Stays empty until `invoke` runs, which is how Take notices a middleware that skipped it.
    std::optional<base::Result<std::unique_ptr<QueryDataResponse>>> out;
    Around(ctx, req.PluginContext, [&](const base::Context& c) {
      // Uses the context given by the middleware, not the outer `ctx`, so derived values reach the
      // next handler. A second run would destroy the stored result and leave the first outcome's
      // `response` dangling.
      out.emplace(next()->QueryData(c, req));
      CallOutcome o{out->error(), true, nullptr};
      // Borrowed from `out`, so it must not be kept after Around returns. It can be null without
      // an error when the handler returned a null pointer.
      if (out->ok()) o.response = out->value().get();
      return o;
    });
    return Take(out);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    // The result type is spelled out because it appears only in Run's return type and cannot be
    // deduced; the callable's type is.
    return Run<CheckHealthResult>(ctx, req.PluginContext,
                                  [&](const base::Context& c) { return next()->CheckHealth(c, req); });
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return RunError(ctx, req.PluginContext,
                    [&](const base::Context& c) { return next()->CallResource(c, req, sender); });
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx,
                                                    const CollectMetricsRequest& req) override {
    return Run<CollectMetricsResult>(ctx, req.PluginContext,
                                     [&](const base::Context& c) { return next()->CollectMetrics(c, req); });
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest& req) override {
    return Run<SubscribeStreamResponse>(ctx, req.PluginContext,
                                        [&](const base::Context& c) { return next()->SubscribeStream(c, req); });
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                    const PublishStreamRequest& req) override {
    return Run<PublishStreamResponse>(ctx, req.PluginContext,
                                      [&](const base::Context& c) { return next()->PublishStream(c, req); });
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return RunError(ctx, req.PluginContext, [&](const base::Context& c) { return next()->RunStream(c, req, sender); });
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return Run<ValidationResponse>(ctx, req.PluginContext,
                                   [&](const base::Context& c) { return next()->ValidateAdmission(c, req); });
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest& req) override {
    return Run<MutationResponse>(ctx, req.PluginContext,
                                 [&](const base::Context& c) { return next()->MutateAdmission(c, req); });
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest& req) override {
    return Run<ConversionResponse>(ctx, req.PluginContext,
                                   [&](const base::Context& c) { return next()->ConvertObjects(c, req); });
  }

 protected:
  // Must call `invoke` exactly once.
  virtual void Around(const base::Context& ctx, const PluginContext& pc, const Invoke& invoke) = 0;

 private:
  // Moves the result out, so it may be called only once per call and after the middleware has
  // finished with the outcome.
  template <typename T>
  static T Take(std::optional<T>& out) {
    // Without a stored result there is nothing truthful to return, neither a value nor an error,
    // so this is treated as a programming mistake and thrown.
    if (!out) throw base::Fault("middleware did not call the next handler");
    return std::move(*out);
  }
  template <typename T, typename Call>
  base::Result<T> Run(const base::Context& ctx, const PluginContext& pc, Call&& call) {
    std::optional<base::Result<T>> out;
    Around(ctx, pc, [&](const base::Context& c) {
      out.emplace(call(c));
      // error() is read without testing ok() first; this relies on it being empty for a successful
      // result.
      return CallOutcome{out->error(), false, nullptr};
    });
    return Take(out);
  }
  // Counterpart of Run for operations whose whole result is an error.
  template <typename Call>
  base::Error RunError(const base::Context& ctx, const PluginContext& pc, Call&& call) {
    // The optional separates "ran and returned no error" from "never ran"; a plain Error would be
    // empty in both cases.
    std::optional<base::Error> out;
    Around(ctx, pc, [&](const base::Context& c) {
      out.emplace(call(c));
      // The error is copied, as the stored one is still to be returned.
      return CallOutcome{*out, false, nullptr};
    });
    return Take(out);
  }
};

}  // namespace backend::internal
