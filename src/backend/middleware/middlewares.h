// The middlewares of the default chain, outermost first: tenant, contextual
// logger, tracing, metrics, logger, header forwarding, alert forwarder,
// traffic capture, error source. Each passes QueryChunkedData straight to
// the next handler; the others act on the operations named below.
//
// Middlewares hold only their construction arguments and are safe for
// concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "backend/middleware/middleware.h"
#include "backend/model/data.h"
#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "observability/tracing.h"
#include "status/status.h"

namespace prometheus {
class Registry;
}

namespace backend {

// ---- tenant ----
// Stores the first value of the incoming RPC metadata key "tenantid" (keys
// compared in lower case) as the call's tenant id when it is not empty.
HandlerMiddlewarePtr newTenantIDMiddleware();
// The RPC metadata key of the tenant id.
inline constexpr std::string_view kTenantIDMetadataKey = "tenantID";

// ---- logging ----
// Adds the call's identifying attributes to the context's log attributes:
// pluginId, pluginVersion, endpoint, traceId, dsName, dsUid, uname, then the
// host's "loggerParamsCtxMetadata" pairs.
HandlerMiddlewarePtr newContextualLoggerMiddleware();
// The attribute list of a call as the contextual logger middleware adds it.
logging::Values withContextualLogAttributes(const base::Context& ctx, const PluginContext& pc);

// Extra parameters of the request lines, from the call context and plugin
// context; may be empty.
using LogParamsFunc = std::function<logging::Values(const base::Context&, const PluginContext&)>;
// Writes "Plugin Request Started" (debug) and "Plugin Request Completed"
// (info, or error when the call's status is "error") for every call, and
// "Partial data response error" for every failed query of a data call.
HandlerMiddlewarePtr NewLoggerMiddleware(logging::LoggerPtr logger, LogParamsFunc params = nullptr);

// ---- tracing ----
// One span "sdk.<endpoint>" per call, with the call's identity, outcome and
// status source as attributes.
HandlerMiddlewarePtr NewTracingMiddleware(std::shared_ptr<observability::Tracer> tracer);

// ---- metrics ----
// Counts every call in <namespace>_plugin_request_total{endpoint, status,
// status_source[, plugin_id]}. Registers the counter family in `registry` at
// once: build one per registry.
HandlerMiddlewarePtr NewMetricsMiddleware(prometheus::Registry& registry, std::string_view ns, bool include_plugin_id);

// ---- HTTP-client middlewares ----
// Forwards the request's forwarded headers to outgoing HTTP requests of the
// call whose client asks for header forwarding (QueryData, CallResource,
// CheckHealth).
HandlerMiddlewarePtr newHeaderMiddleware();
// Marks outgoing HTTP requests of calls that carry a "FromAlert" header.
HandlerMiddlewarePtr NewAlertForwarderMiddleware();
// Records outgoing HTTP traffic of a QueryData call whose request header
// "X-Korvane-HAR-Capture" is "true" and returns it under "__har__<uid>".
HandlerMiddlewarePtr newHARCaptureMiddleware();
inline constexpr std::string_view kHARCaptureHeader = "X-Korvane-HAR-Capture";
inline constexpr std::string_view kHARRefIDPrefix = "__har__";

// ---- error source ----
// Attributes call-level and per-query failures to the plugin or downstream
// and moves the call's status-source slot to "downstream" when the whole call
// counts as a downstream failure.
HandlerMiddlewarePtr NewErrorSourceMiddleware();
// Null stays null; a downstream error sets the slot to "downstream" and is
// returned unchanged (or, when the slot cannot be set, wrapped as "failed to
// set downstream error source: %w" together with that failure).
base::Error handleDownstreamError(const base::Context& ctx, const base::Error& err);

// The outcome of a data call: a call-level error decides alone; otherwise
// the worst of the per-query outcomes ("ok" for an empty response).
status::RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const base::Error& err);

}  // namespace backend
