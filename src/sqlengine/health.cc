// Health checks and the completion routes.
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "log/log.h"
#include "sqlengine/datasource.h"
#include "sqlengine/sqlengine_internal.h"

namespace sqlengine {

// Built once, on the first call, then handed out by reference. getResources answers with it when
// no completion provider is set.
const base::Error& ErrNotImplemented() {
  static const base::Error& kErr = base::Sentinel(base::New("not implemented"));
  return kErr;
}

namespace internal {

// Runs the optional pre-check, a connection attempt with the request's headers, then the optional
// post-check. The first failure ends the run, so the post-check happens only after a successful
// connect. Each return path first records one duration, labelled ok or error.
backend::CheckHealthResult HealthChecker::Check(const base::Context& ctx,
                                                const backend::CheckHealthRequest& req) const {
  auto start = std::chrono::steady_clock::now();
  // Reads the clock anew on each call, so the recorded time covers everything up to the step that
  // ended the check, hooks included.
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  if (PreCheckHealth) {
    auto res = PreCheckHealth(ctx, req);
    // Only an Error status stops the check; any other result, its message included, is dropped.
    if (res.Status == backend::HealthStatus::Error) {
      CollectDuration(Metrics, "downstream", "error", seconds());
      return res;
    }
  }
  if (auto err = connector->Connect(ctx, req.GetHTTPHeaders())) {
    CollectDuration(Metrics, "downstream", "error", seconds());
    return backend::CheckHealthResult{backend::HealthStatus::Error, err.Message(), ""};
  }
  if (PostCheckHealth) {
    auto res = PostCheckHealth(ctx, req);
    if (res.Status == backend::HealthStatus::Error) {
      CollectDuration(Metrics, "downstream", "error", seconds());
      return res;
    }
  }
  CollectDuration(Metrics, "downstream", "ok", seconds());
  return backend::CheckHealthResult{backend::HealthStatus::OK, "Data source is working", ""};
}

namespace {

// The status must be set before the body: callResourceResponseWriter settles on 200 at the first
// Write if none was given, and ignores later codes.
void handleError(http::ResponseWriter& w, const base::Error& err) {
  w.WriteHeader(400);
  std::string msg = err.Message();
  if (w.Write(msg) != msg.size()) logging::DefaultLogger()->Error("failed to write the error response");
}

void sendResourceResponse(http::ResponseWriter& w, const std::vector<std::string>& list) {
  // Set before the write so that the writer does not guess a type from the body.
  w.Header()["Content-Type"] = {"application/json"};
  std::string body = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) body.push_back(',');
    base::AppendJSONString(body, list[i]);
  }
  body += "]\n";
  w.Write(body);
}

// Decodes a JSON object of texts; the error texts follow the usual decoder
// wording.
base::Result<Options> DecodeOptions(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  Options out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return base::New(fmt::format("json: cannot unmarshal {} into Go value of type sqlengine.Options", doc.type_name()));
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A null member is left out, not stored as an empty text: {"a":"x","b":null} yields just a.
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return base::New(fmt::format("json: cannot unmarshal {} into Go value of type string", it.value().type_name()));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace
}  // namespace internal

http::Handler SQLDatasource::getResources(std::string type) {
  // The handler holds the completion provider, not the instance, so the
  // router never keeps its own owner alive.
  std::shared_ptr<sqlengine::Completable> completable = Completable;
  return [completable, type](http::ResponseWriter& w, const http::Request& r) {
    if (!completable) return internal::handleError(w, ErrNotImplemented());
    Options options;
    // No body means no options. Without this test an empty text would reach the JSON parser and
    // fail.
    if (r.HasBody) {
      auto decoded = internal::DecodeOptions(r.Body);
      if (!decoded.ok()) return internal::handleError(w, decoded.error());
      options = std::move(decoded.value());
    }
    base::Result<std::vector<std::string>> res = std::vector<std::string>{};
    if (type == "tables") {
      res = completable->Tables(r.Context, options);
    } else if (type == "schemas") {
      res = completable->Schemas(r.Context, options);
    } else {
      // registerRoutes passes just three names, so what remains here is columns.
      res = completable->Columns(r.Context, options);
    }
    if (!res.ok()) return internal::handleError(w, res.error());
    internal::sendResourceResponse(w, res.value());
  };
}

// Registers the completion routes even when there is no provider; they then answer 400. The first
// failure is returned at once, and routes added before it stay in the mux.
base::Error SQLDatasource::registerRoutes(http::ServeMux& mux) {
  static const char* const kDefaults[] = {"tables", "schemas", "columns"};
  for (const char* type : kDefaults) {
    if (auto err = mux.Handle(std::string("/") + type, getResources(type))) return err;
  }
  for (const auto& [path, handler] : CustomRoutes) {
    // The mux would refuse these paths as duplicates anyway; testing here gives an error that
    // names the interface to use. The match is exact, so /tables/x is still allowed.
    if (path == "/tables" || path == "/schemas" || path == "/columns") {
      return base::New(fmt::format("unable to redefine {}, use the Completable interface instead", path));
    }
    if (auto err = mux.Handle(path, handler)) return err;
  }
  return {};
}

base::Result<backend::CheckHealthResult> SQLDatasource::CheckHealth(const base::Context& call_ctx,
                                                                    const backend::CheckHealthRequest& call_req) {
  base::Context ctx = call_ctx;
  backend::CheckHealthRequest req = call_req;
  // The hook's results replace both local copies, so the connection attempt and both checks see
  // the changed values.
  if (hooks_.check_health) std::tie(ctx, req) = hooks_.check_health->MutateCheckHealth(ctx, std::move(req));
  internal::HealthChecker checker{connector_.get(), WithEndpoint(metrics_, "health"), PreCheckHealth, PostCheckHealth};
  return checker.Check(ctx, req);
}

}  // namespace sqlengine
