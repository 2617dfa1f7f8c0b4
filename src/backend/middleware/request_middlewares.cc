// Tenant, contextual logger, tracing, metrics and logger middlewares.
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <string>

#include "backend/middleware/around_internal.h"
#include "backend/middleware/middlewares.h"
#include "backend/model/context.h"

namespace backend {
namespace {

using internal::CallOutcome;
using internal::Invoke;

// A data call can succeed as a call while single queries in it failed, so its response is examined
// too; other operations are judged by their error alone.
status::RequestStatus OutcomeStatus(const CallOutcome& o) {
  return o.is_query_data ? RequestStatusFromQueryDataResponse(o.response, o.err)
                         : status::RequestStatusFromError(o.err);
}

// ---- tenant ----

class TenantIDMiddleware final : public internal::AroundHandler {
 public:
  using AroundHandler::AroundHandler;

  // Chunked queries run on the data source's instance as QueryData does, and
  // the tenant is part of the instance key: without it, one tenant's
  // chunked call could reach an instance built with another tenant's
  // settings of the same data source id.
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                               ChunkedDataWriter& writer) override {
    // Around returns nothing, so the lambda hands the error out through this captured variable.
    // The outcome is marked as no data call because chunks go to the writer and there is no
    // response to inspect.
    base::Error err;
    Around(ctx, req.PluginContext, [&](const base::Context& c) {
      err = next()->QueryChunkedData(c, req, writer);
      return internal::CallOutcome{err, false, nullptr};
    });
    return err;
  }

 protected:
  void Around(const base::Context& ctx, const PluginContext&, const Invoke& invoke) override {
    const RPCMetadata* md = IncomingMetadataFromContext(ctx);
    if (md == nullptr) {
      invoke(ctx);
      return;
    }
    std::string key(kTenantIDMetadataKey);
    // The constant is spelled "tenantID" but metadata is searched for "tenantid". The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // lower_bound, not find: of several values under the key, find may
    // return any one, and only the first counts.
    auto it = md->lower_bound(key);
    // lower_bound may stop at a later key, for example "traceid" when "tenantid" is absent, hence
    // the key comparison. An empty first value means no tenant, even if another value follows
    // under the same key.
    if (it == md->end() || it->first != key || it->second.empty()) {
      invoke(ctx);
      return;
    }
    invoke(WithTenant(ctx, it->second));
  }
};

// ---- contextual logger ----

class ContextualLoggerMiddleware final : public internal::AroundHandler {
 public:
  using AroundHandler::AroundHandler;

 protected:
  void Around(const base::Context& ctx, const PluginContext& pc, const Invoke& invoke) override {
    // The attributes travel only in the context passed inward, so middlewares further out do not
    // see them.
    invoke(logging::WithContextualAttributes(ctx, withContextualLogAttributes(ctx, pc)));
  }
};

// ---- logger ----

class LoggerMiddleware final : public internal::AroundHandler {
 public:
  LoggerMiddleware(std::shared_ptr<Handler> next, logging::LoggerPtr logger, LogParamsFunc params)
      : AroundHandler(std::move(next)), logger_(std::move(logger)), params_(std::move(params)) {}

  // Around can observe a result but not replace it, so the empty answer is turned into an error
  // here. Around detects the same case on its own for the log line.
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    auto result = AroundHandler::QueryData(ctx, req);
    // A handler that answers with neither a response nor an error has
    // failed; report it as such instead of passing an empty success on.
    if (result.ok() && !result.value()) return ErrBothNil();
    return result;
  }

 protected:
  void Around(const base::Context& ctx, const PluginContext& pc, const Invoke& invoke) override {
    const auto start = std::chrono::steady_clock::now();
    logging::Values params;
    if (params_) params = params_(ctx, pc);
    logging::LoggerPtr logger = logger_->FromContext(ctx);
    logger->Log(logging::Level::kDebug, "Plugin Request Started", params);

    CallOutcome outcome = invoke(ctx);
    base::Error err = outcome.err;
    status::RequestStatus request_status;
    // Logs the empty answer with the same error that QueryData returns, so the log and the caller
    // agree. It also keeps the null response away from the dereference in the other branch.
    if (outcome.is_query_data && !err && outcome.response == nullptr) {
      err = ErrBothNil();
      request_status = status::RequestStatus::kError;
    } else {
      if (outcome.is_query_data && !err) LogPartialErrors(*logger, *outcome.response);
      request_status = OutcomeStatus(outcome);
    }

    // The steady clock is immune to wall-clock changes. The duration includes writing the start
    // line and any partial-error lines.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // The list alternates keys and values, so each key must be followed at once by its value. The
    // extra parameters of the start line stay in front and appear in both lines.
    params.emplace_back("status");
    params.emplace_back(std::string(status::String(request_status)));
    params.emplace_back("duration");
    params.emplace_back(elapsed);
    if (err) {
      params.emplace_back("error");
      params.emplace_back(err);
    }
    params.emplace_back("statusSource");
    // Read only after the inner call, when the error-source middleware may have moved the slot;
    // the outer `ctx` sees that change because the slot is shared with the contexts derived from
    // it.
    params.emplace_back(status::ErrorSourceFromContext(ctx).String());
    // Only the error status raises the level; any other outcome, a failure included, is logged as
    // info.
    logger->Log(request_status == status::RequestStatus::kError ? logging::Level::kError : logging::Level::kInfo,
                "Plugin Request Completed", params);
  }

 private:
  static const base::Error& ErrBothNil() {
    static const base::Error& kErr =
        base::Sentinel(base::New("both response and error are nil, but one must be provided"));
    return kErr;
  }

  // Runs only when the call itself succeeded. It writes one line per failed query, with that
  // query's own status and source rather than those of the call.
  static void LogPartialErrors(const logging::Logger& logger, const QueryDataResponse& resp) {
    for (const auto& [ref_id, dr] : resp.Responses) {
      if (!dr.Error) continue;
      logger.Error("Partial data response error", "refID", ref_id, "status", dr.Status.code(), "error", dr.Error,
                   "statusSource", dr.ErrorSource.String());
    }
  }

  logging::LoggerPtr logger_;
  LogParamsFunc params_;
};

// ---- tracing ----

class TracingMiddleware final : public internal::AroundHandler {
 public:
  TracingMiddleware(std::shared_ptr<Handler> next, std::shared_ptr<observability::Tracer> tracer)
      : AroundHandler(std::move(next)), tracer_(std::move(tracer)) {}

 protected:
  void Around(const base::Context& ctx, const PluginContext& pc, const Invoke& invoke) override {
    if (!tracer_->Recording()) {
      // Tracing is off: no name, attributes or span for a span that keeps
      // nothing.
      invoke(ctx);
      return;
    }
    std::string name = "sdk." + EndpointFromContext(ctx).String();
    auto [span_ctx, span] =
        tracer_->Start(ctx, name, {{"plugin_id", pc.PluginID}, {"org_id", static_cast<int64_t>(pc.OrgID)}});
    // Ends the span on every way out, also when the inner handler throws. Being declared after
    // `span`, it is destroyed first, while the span still exists.
    struct Ender {
      observability::Span& span;
      ~Ender() { span.End(); }
    } ender{*span};
    std::vector<observability::Attribute> attrs;
    // Data source settings and user are both optional, so their attributes are gathered first and
    // set in one call, or not at all.
    if (pc.DataSourceInstanceSettings) {
      attrs.push_back({"datasource_name", pc.DataSourceInstanceSettings->Name});
      attrs.push_back({"datasource_uid", pc.DataSourceInstanceSettings->UID});
    }
    if (pc.User) attrs.push_back({"user", pc.User->Name});
    if (!attrs.empty()) span->SetAttributes(std::move(attrs));

    // The inner handlers get `span_ctx`, which carries this span, instead of the incoming context.
    CallOutcome outcome = invoke(span_ctx);
    span->SetAttributes({{"request_status", std::string(status::String(OutcomeStatus(outcome)))},
                         {"status_source", status::ErrorSourceFromContext(span_ctx).String()}});
    // Only a call-level error marks the span as failed. Failed queries inside an otherwise
    // successful data call show up in "request_status" alone.
    if (outcome.err) {
      span->SetErrorStatus(outcome.err.Message());
      span->RecordError(outcome.err);
    }
  }

 private:
  std::shared_ptr<observability::Tracer> tracer_;
};

// ---- metrics ----

// The series of the counter. Without the plugin-id label the label values
// come from small fixed sets (the endpoints, three outcomes, two sources), so
// each series is looked up once and then reached by index: counting a call
// is one atomic increment. Other label values take the family's lookup.
class RequestCounter {
 public:
  RequestCounter(prometheus::Family<prometheus::Counter>& family, bool include_plugin_id)
      : family_(family), includePluginID_(include_plugin_id) {}

  void Increment(const Endpoint& endpoint, status::RequestStatus s, const status::ErrorSource& source,
                 const std::string& plugin_id) {
    // The cache index has no room for the plugin id, so with that label every call goes through
    // Lookup; otherwise counts of different plugins would fall into one series.
    if (!includePluginID_) {
      const int e = EndpointIndex(endpoint);
      const int st = static_cast<int>(s);
      if (e >= 0 && st >= 0 && st < 3) {
        // Each endpoint takes six slots: three statuses with two sources each. Endpoint 2 with
        // status 1 and a downstream source gives (2 * 3 + 1) * 2 + 1 = 15; the highest index is
        // (10 * 3 + 2) * 2 + 1 = 65.
        const size_t i = (static_cast<size_t>(e) * 3 + static_cast<size_t>(st)) * 2 +
                         (source.String() == status::ErrorSource::kDownstream ? 1 : 0);
        prometheus::Counter* c = cache_[i].load(std::memory_order_acquire);
        // Two threads may both find the slot empty. Both then get the same counter from the family
        // and store the same pointer, so no lock is needed and no count is lost.
        if (c == nullptr) {
          c = &Lookup(endpoint, s, source, plugin_id);
          cache_[i].store(c, std::memory_order_release);
        }
        c->Increment();
        return;
      }
    }
    Lookup(endpoint, s, source, plugin_id).Increment();
  }

 private:
  // The position in this table decides the cache slot. A new endpoint added here also needs the 11
  // in kCached raised, or its index would run past the array. An unlisted endpoint gives -1 and is
  // counted through Lookup.
  static int EndpointIndex(const Endpoint& endpoint) {
    static const Endpoint* const kEndpoints[] = {
        &kEndpointQueryData,         &kEndpointQueryChunkedData, &kEndpointCallResource,  &kEndpointCheckHealth,
        &kEndpointCollectMetrics,    &kEndpointSubscribeStream,  &kEndpointPublishStream, &kEndpointRunStream,
        &kEndpointValidateAdmission, &kEndpointMutateAdmission,  &kEndpointConvertObjects};
    for (int i = 0; i < static_cast<int>(std::size(kEndpoints)); ++i) {
      if (*kEndpoints[i] == endpoint) return i;
    }
    return -1;
  }

  // The label set identifies the series, so the cached and uncached paths must both build it here
  // to count into the same one.
  prometheus::Counter& Lookup(const Endpoint& endpoint, status::RequestStatus s, const status::ErrorSource& source,
                              const std::string& plugin_id) {
    std::map<std::string, std::string> labels{
        {"endpoint", endpoint.String()},
        {"status", std::string(status::String(s))},
        {"status_source", source.String()},
    };
    if (includePluginID_) labels.emplace("plugin_id", plugin_id);
    return family_.Add(labels);  // the family finds an existing series
  }

  static constexpr size_t kCached = 11 * 3 * 2;
  // Owned by the registry, which therefore has to outlive every handler that counts through this
  // object.
  prometheus::Family<prometheus::Counter>& family_;
  const bool includePluginID_;
  // The braces start every slot at null, which stands for "not looked up yet".
  std::array<std::atomic<prometheus::Counter*>, kCached> cache_{};
};

class MetricsMiddleware final : public internal::AroundHandler {
 public:
  MetricsMiddleware(std::shared_ptr<Handler> next, std::shared_ptr<RequestCounter> counter)
      : AroundHandler(std::move(next)), requestCounter_(std::move(counter)) {}

 protected:
  void Around(const base::Context& ctx, const PluginContext& pc, const Invoke& invoke) override {
    CallOutcome outcome = invoke(ctx);
    // A throwing inner handler skips this step, so such a call is not counted.
    instrumentRequest(ctx, pc, OutcomeStatus(outcome));
  }

 private:
  // After the inner handler returned, so the error-source middleware's
  // decision is in the slot.
  void instrumentRequest(const base::Context& ctx, const PluginContext& pc, status::RequestStatus s) {
    requestCounter_->Increment(EndpointFromContext(ctx), s, status::ErrorSourceFromContext(ctx), pc.PluginID);
  }

  std::shared_ptr<RequestCounter> requestCounter_;
};

}  // namespace

// Returns a flat list of alternating keys and values. Plugin id and version are present even when
// empty; the other attributes are left out when the call does not have them.
logging::Values withContextualLogAttributes(const base::Context& ctx, const PluginContext& pc) {
  logging::Values attrs{"pluginId", pc.PluginID, "pluginVersion", pc.PluginVersion};
  if (Endpoint ep = EndpointFromContext(ctx); !ep.IsEmpty()) {
    attrs.emplace_back("endpoint");
    attrs.emplace_back(ep.String());
  }
  if (observability::SpanContext sc = observability::SpanContextFromContext(ctx); sc.HasTraceID()) {
    attrs.emplace_back("traceId");
    attrs.emplace_back(sc.TraceIDString());
  }
  if (pc.DataSourceInstanceSettings) {
    attrs.emplace_back("dsName");
    attrs.emplace_back(pc.DataSourceInstanceSettings->Name);
    attrs.emplace_back("dsUid");
    attrs.emplace_back(pc.DataSourceInstanceSettings->UID);
    // The user name is added only for calls that have data source settings; a user without them is
    // not logged.
    if (pc.User) {
      attrs.emplace_back("uname");
      attrs.emplace_back(pc.User->Name);
    }
  }
  if (const RPCMetadata* md = IncomingMetadataFromContext(ctx)) {
    // The host's pairs go last and are not checked against the keys already in the list.
    for (logging::Value& v : logging::ContextualAttributesFromIncomingContext(*md)) attrs.push_back(std::move(v));
  }
  return attrs;
}

HandlerMiddlewarePtr newTenantIDMiddleware() {
  return NewHandlerMiddlewareFunc(
      [](std::shared_ptr<Handler> next) { return std::make_shared<TenantIDMiddleware>(std::move(next)); });
}

HandlerMiddlewarePtr newContextualLoggerMiddleware() {
  return NewHandlerMiddlewareFunc(
      [](std::shared_ptr<Handler> next) { return std::make_shared<ContextualLoggerMiddleware>(std::move(next)); });
}

HandlerMiddlewarePtr NewLoggerMiddleware(logging::LoggerPtr logger, LogParamsFunc params) {
  // Fails when the chain is built rather than on the first call. A null `params` is accepted and
  // simply adds nothing.
  if (!logger) throw base::Fault("NewLoggerMiddleware: null logger");
  return NewHandlerMiddlewareFunc([logger, params](std::shared_ptr<Handler> next) {
    return std::make_shared<LoggerMiddleware>(std::move(next), logger, params);
  });
}

HandlerMiddlewarePtr NewTracingMiddleware(std::shared_ptr<observability::Tracer> tracer) {
  // Unlike a missing logger, a missing tracer is allowed and replaced by the no-op one, so Around
  // can use `tracer_` without a null test.
  if (!tracer) tracer = observability::NoopTracer();
  return NewHandlerMiddlewareFunc(
      [tracer](std::shared_ptr<Handler> next) { return std::make_shared<TracingMiddleware>(std::move(next), tracer); });
}

HandlerMiddlewarePtr NewMetricsMiddleware(prometheus::Registry& registry, std::string_view ns, bool include_plugin_id) {
  // Namespace "korvane" gives "korvane_plugin_request_total"; an empty one gives the bare name
  // without a leading underscore.
  std::string name = ns.empty() ? "plugin_request_total" : std::string(ns) + "_plugin_request_total";
  auto& family = prometheus::BuildCounter().Name(name).Help("The total amount of plugin requests").Register(registry);
  // Created once here and captured by the lambda, so all handlers made by this middleware share
  // one counter cache.
  auto counter = std::make_shared<RequestCounter>(family, include_plugin_id);
  return NewHandlerMiddlewareFunc([counter](std::shared_ptr<Handler> next) {
    return std::make_shared<MetricsMiddleware>(std::move(next), counter);
  });
}

}  // namespace backend
