/*
 * Sets up one SQL data source instance and runs the queries of a request in parallel. The
 * constructor takes converters, hooks and macros from the driver; the second NewDatasource step
 * then builds the connector, routes, metrics and row limit from the settings. A request goes
 * through queryData to forEachQuery, which runs runQueryTask for each query, and the tasks write
 * into one shared Response behind its lock. runQuery turns exceptions into query errors, which the
 * waiting in forEachQuery depends on.
 */
#include "sqlengine/datasource.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <latch>

#include "backend/model/context.h"
#include "config/config.h"
#include "log/log.h"
#include "sqlengine/sqlengine_internal.h"
#include "status/status.h"

namespace sqlengine {

namespace internal {
std::string CurrentStack();
}

// A hook is null when the driver does not implement its interface, so users test it first. The
// pointers do not own the driver; they stay valid in SQLDatasource because driver_ is held beside
// them.
DriverHooks DetectHooks(Driver* driver) {
  DriverHooks h;
  if (!driver) return h;
  h.query_data = dynamic_cast<QueryDataMutator*>(driver);
  h.query = dynamic_cast<QueryMutator*>(driver);
  h.response = dynamic_cast<ResponseMutator*>(driver);
  h.query_args = dynamic_cast<QueryArgSetter*>(driver);
  h.query_error = dynamic_cast<QueryErrorMutator*>(driver);
  h.check_health = dynamic_cast<CheckHealthMutator*>(driver);
  return h;
}

void Response::Set(const std::string& ref_id, data::Frames frames, base::Error err, status::Status st,
                   status::ErrorSource source) {
  // Built before taking the lock, so that tasks block each other just for the map assignment. If
  // two queries share a refID, the later one to finish replaces the other's response.
  backend::DataResponse dr{std::move(frames), std::move(err), st, std::move(source)};
  std::lock_guard lock(mu_);
  res_->Responses[ref_id] = std::move(dr);
}

std::unique_ptr<backend::QueryDataResponse> Response::Take() {
  std::lock_guard lock(mu_);
  // Leaves res_ null, so a Set after this would dereference a null pointer. queryData calls it
  // once forEachQuery has returned.
  return std::move(res_);
}

std::unique_ptr<Response> NewResponse() { return std::make_unique<Response>(); }

SQLDatasource::SQLDatasource(std::shared_ptr<Driver> driver)
    : driver_(driver), connector_(std::make_unique<Connector>(driver)) {
  // The connector is built before this check, which is harmless for a null driver because its
  // one-argument constructor merely stores the pointer.
  if (!driver_) throw base::Fault("sqlengine: nil driver");
  cachedConverters_ = driver_->Converters();
  hooks_ = DetectHooks(driver_.get());
  Interpolator = sqlutil::NewDefaultInterpolator(driver_->Macros());
}

std::shared_ptr<SQLDatasource> SQLDatasource::NewDatasource(std::shared_ptr<Driver> driver) {
  // The record has to be owned by a shared_ptr from the start, because the second step returns
  // shared_from_this().
  return std::make_shared<SQLDatasource>(std::move(driver));
}

base::Result<backend::InstancePtr> SQLDatasource::NewDatasource(const base::Context& ctx,
                                                                const backend::DataSourceInstanceSettings& settings) {
  std::vector<ConnectorOption> options;
  if (ConnectionCacheFactory) options.push_back(WithCache(ConnectionCacheFactory()));
  // Replaces the driver-only connector of the first step. EnableMultipleConnections and the cache
  // factory are read here, so changing them later has no effect on this connector.
  connector_ = std::make_unique<Connector>(ctx, driver_, settings, EnableMultipleConnections, options);
  settings_ = settings;

  auto mux = std::make_shared<http::ServeMux>();
  if (auto err = registerRoutes(*mux)) return status::PluginError(err);
  mux_ = mux;
  // The handler holds its own reference to the mux, so the routes live as long as the handler
  // does, even inside a middleware's wrapper.
  std::shared_ptr<backend::CallResourceHandler> handler = std::make_shared<http::httpResourceHandler>(
      [mux](http::ResponseWriter& w, const http::Request& r) { mux->ServeHTTP(w, r); });
  if (ResourceMiddleware) handler = ResourceMiddleware(handler);
  resourceHandler_ = std::move(handler);

  metrics_ = NewMetrics(settings.Name, settings.Type, "query");
  // Must follow the new connector, whose driver settings are asked first. Until this assignment
  // rowLimit_ holds the fallback from SetDefaultRowLimit, which newRowLimit may read.
  rowLimit_ = newRowLimit(ctx);
  rowCapacityHint_ = connector_->driverSettings().RowCapacityHint;
  return backend::InstancePtr(shared_from_this());
}

// The first source that yields a limit wins: driver, environment variable, SQL config, then the
// fallback already in rowLimit_. A driver limit of 0 counts as not set, but a 0 from the
// environment is taken as the limit. With EnableRowLimit off the result is -1, whatever the driver
// says.
int64_t SQLDatasource::newRowLimit(const base::Context& ctx) const {
  if (!EnableRowLimit) return -1;
  const auto& log = logging::DefaultLogger();
  int64_t driver_limit = connector_->driverSettings().RowLimit;
  if (driver_limit != 0) return driver_limit;
  if (const char* env = std::getenv("KV_DATAPROXY_ROW_LIMIT"); env != nullptr && *env != '\0') {
    std::string_view text(env);
    auto parsed = config::ParseInt64(text);
    if (parsed && *parsed >= 0) return *parsed;
    // A text of digits (with an optional sign) that does not parse is out of
    // the signed 64-bit range; anything else is no number.
    std::string_view digits = text.substr(text.front() == '+' || text.front() == '-' ? 1 : 0);
    bool numeral = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Picks the reason to log: "-5" parses but is negative, "99999999999999999999" is all digits
    // and so out of range, and "12x" is invalid syntax. After each of them the search goes on with
    // the SQL config.
    std::string why = parsed    ? fmt::format("row limit must not be negative: {}", *parsed)
                      : numeral ? fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", text)
                                : fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
    log->Error(fmt::format("failed setting row limit from environment variable: {}", why));
  }
  auto sql = config::KorvaneConfigFromContext(ctx)->SQL();
  if (sql.ok()) return sql.value().RowLimit;
  log->Error(fmt::format("failed setting row limit from sql config: {}", sql.error().Message()));
  if (rowLimit_ != 0 && rowLimit_ != -1) return rowLimit_;
  return -1;
}

base::WorkerPool& QueryWorkers() {
  static base::WorkerPool* pool = [] {
    base::WorkerPool::Options options;
    options.max_threads = kDefaultQueryThreads;
    if (const char* env = std::getenv("KV_SQL_QUERY_THREADS"); env != nullptr && *env != '\0') {
      auto parsed = config::ParseInt64(env);
      // Zero, negative and unreadable values are logged and leave kDefaultQueryThreads in place.
      if (parsed && *parsed > 0) {
        options.max_threads = static_cast<size_t>(*parsed);
      } else {
        logging::DefaultLogger()->Error("invalid KV_SQL_QUERY_THREADS, using the default", "value", env, "default",
                                        kDefaultQueryThreads);
      }
    }
    return new base::WorkerPool(std::move(options));  // lives for the process: workers may outlive statics
  }();
  return *pool;
}

void SQLDatasource::SetDefaultRowLimit(int64_t limit) {
  EnableRowLimit = true;
  // Called before the second step, this is a fallback that newRowLimit uses when the other sources
  // give nothing. Called after it, the value replaces the computed limit directly.
  rowLimit_ = limit;
}

base::Result<ConnectionPtr> SQLDatasource::GetDBFromQuery(const base::Context& ctx, const sqlutil::Query& q) {
  auto conn = connector_->GetConnectionFromQuery(ctx, q);
  if (!conn.ok()) return conn.error();
  // This is the handle that the cache holds, so a caller that closed it would leave a closed
  // handle for later queries.
  return conn.value().conn.DB();
}

std::pair<data::Frames, base::Error> SQLDatasource::runQuery(const base::Context& ctx, const backend::DataQuery& query,
                                                             const backend::HTTPHeader& headers,
                                                             internal::ChunkStream* stream) {
  // Turns anything thrown by the query or the response hook into a plugin error for this query
  // alone. An exception that left a task would skip the count_down in forEachQuery, or unwind the
  // caller's stack while pool tasks still refer to it.
  auto on_fault = [&](const std::string& what) {
    base::Error err = status::PluginError(base::New(fmt::format("SQL datasource query execution panic: {}", what)));
    const auto& log = logging::DefaultLogger();
    log->Error(err.Message(), "panic", what, "refID", query.RefID, "queryType", query.QueryType, "maxDataPoints",
               query.MaxDataPoints, "interval", query.Interval);
    log->Debug("Panic stack trace", "stack", internal::CurrentStack());
    return std::pair{data::Frames{}, err};
  };
  try {
    auto [frames, err] = handleQuery(ctx, query, headers, stream);
    // The hook sees successful results alone. If it fails, the frames are dropped and the query
    // reports the hook's error.
    if (!err && hooks_.response) {
      auto mutated = hooks_.response->MutateResponse(ctx, std::move(frames));
      if (mutated.ok()) {
        frames = std::move(mutated.value());
      } else {
        frames = {};
        err = status::PluginError(mutated.error());
      }
    }
    return {std::move(frames), std::move(err)};
  } catch (const std::exception& e) {
    return on_fault(e.what());
  } catch (...) {
    return on_fault("unknown fault");
  }
}

void SQLDatasource::runQueryTask(const base::Context& ctx, const backend::DataQuery& query,
                                 const backend::HTTPHeader& headers, Response& response) {
  auto [frames, err] = runQuery(ctx, query, headers, nullptr);
  // Worked out before err is moved into Set.
  status::ErrorSource source =
      status::IsDownstreamError(err) ? status::ErrorSource::Downstream() : status::ErrorSource::Plugin();
  response.Set(query.RefID, std::move(frames), std::move(err), status::Status(0), std::move(source));
}

void SQLDatasource::forEachQuery(const std::vector<backend::DataQuery>& queries,
                                 const std::function<void(const backend::DataQuery&)>& task,
                                 const std::function<void(const backend::DataQuery&, const base::Error&)>& unstarted) {
  if (queries.size() == 1) {
    task(queries[0]);
  } else if (!queries.empty()) {
    // The first query runs on the caller's thread, the others on the pool.
    // No task waits for another: only this thread waits, and it is no worker.
    base::WorkerPool& pool = Workers ? *Workers : QueryWorkers();
    // Counts the pool tasks alone: with four queries it starts at 3, for indexes 1 to 3, while
    // index 0 runs on this thread.
    std::latch done(static_cast<std::ptrdiff_t>(queries.size() - 1));
    for (size_t i = 1; i < queries.size(); ++i) {
      const backend::DataQuery& q = queries[i];
      // Capturing by reference is sound because done.wait() keeps these locals alive until the
      // last task has counted down. A task that could not start must count down too, or the wait
      // would not end.
      pool.Submit([&task, &unstarted, &q, &done](const base::Error& err) {
        if (err) {
          unstarted(q, err);
        } else {
          task(q);
        }
        done.count_down();
      });
    }
    task(queries[0]);
    done.wait();
  }
}

std::pair<std::unique_ptr<backend::QueryDataResponse>, base::Error> SQLDatasource::queryData(
    const base::Context& call_ctx, const backend::QueryDataRequest& call_req) {
  // Taken from the request as it came in, so headers changed by the query data hook do not reach
  // the tasks through this variable.
  backend::HTTPHeader headers = call_req.GetHTTPHeaders();
  auto response = NewResponse();
  base::Context ctx = call_ctx;
  backend::QueryDataRequest mutated;
  const backend::QueryDataRequest* req = &call_req;
  if (hooks_.query_data) {
    // The tasks refer to ctx and mutated, which live in this frame; forEachQuery returns after the
    // last task, so they outlast every use.
    std::tie(ctx, mutated) = hooks_.query_data->MutateQueryData(ctx, call_req);
    req = &mutated;
  }
  forEachQuery(
      req->Queries, [&](const backend::DataQuery& q) { runQueryTask(ctx, q, headers, *response); },
      [&](const backend::DataQuery& q, const base::Error& err) {
        response->Set(q.RefID, data::Frames{}, status::PluginError(base::Errorf("start query task: {}", err)),
                      status::Status(0), status::ErrorSource::Plugin());
      });
  auto res = response->Take();
  std::vector<base::Error> errs;
  for (const auto& [ref, dr] : res->Responses) {
    if (dr.Error) errs.push_back(dr.Error);
  }
  base::Error joined = base::Join(std::move(errs));
  if (joined) logging::DefaultLogger()->Error(joined.Message());
  // With Errors off the joined error has been logged but is not returned, and callers find each
  // failure in its query's response.
  if (!connector_->driverSettings().Errors) joined = {};
  return {std::move(res), joined};
}

base::Result<std::unique_ptr<backend::QueryDataResponse>> SQLDatasource::QueryData(
    const base::Context& ctx, const backend::QueryDataRequest& req) {
  auto [res, err] = queryData(ctx, req);
  if (err) return err;
  // The explicit move is needed: res is a structured binding, which a return does not move by
  // itself, and a unique_ptr cannot be copied.
  return std::move(res);
}

base::Error SQLDatasource::CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                                        backend::CallResourceResponseSender& sender) {
  // The handler is set in the second NewDatasource step, so a record that has been through the
  // first one alone answers with this error.
  if (!resourceHandler_) return status::PluginError(base::New("resource handler is not set up"));
  return resourceHandler_->CallResource(ctx, req, sender);
}

// Closes the cached handles but keeps the connector. A query that comes later finds no default
// entry and gets ErrNoDefaultConnection instead of a new handle.
void SQLDatasource::Dispose() { connector_->Dispose(); }

}  // namespace sqlengine
