// SQLDatasource: one engine instance of a generic SQL data source over a
// pluggable driver (driver.h). It answers data queries (one concurrent task
// per query on a bounded worker pool, each with its own time-out, retries and
// row limit), in one answer or in chunks sent while the rows arrive, health
// checks and resource calls, and is disposed by the instance manager when
// replaced.
//
// Construction happens in two steps: NewDatasource(driver) makes a record
// the plugin's code may still configure (the public fields below), then the
// record's NewDatasource(ctx, settings) completes it in place and returns it
// as the instance. One record serves one instance. After that the record is
// only read, so any number of calls may run on it at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/model/data.h"
#include "backend/model/diagnostics.h"
#include "backend/model/handler.h"
#include "backend/model/instance.h"
#include "backend/model/resource.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/worker_pool.h"
#include "sqlengine/connector.h"
#include "sqlengine/driver.h"
#include "sqlengine/http.h"
#include "sqlengine/metrics.h"
#include "sqlutil/macros.h"
#include "sqlutil/query.h"

namespace sqlengine {

// The thread budget of the process-wide query pool when KV_SQL_QUERY_THREADS
// does not set one.
inline constexpr size_t kDefaultQueryThreads = 256;

// The process-wide pool that runs the query tasks of every instance: at most
// KV_SQL_QUERY_THREADS threads (read at first use; default
// kDefaultQueryThreads), queries beyond that wait in order.
base::WorkerPool& QueryWorkers();

// How chunked answers (QueryChunkedData) are cut. Read from the environment
// when a record is constructed (ChunkSettingsFromEnv); the plugin's code may
// change the record's `Chunks` before the instance is used.
struct ChunkSettings {
  // Off: QueryChunkedData answers Unimplemented, so the host falls back to
  // QueryData. KV_SQL_CHUNKED_DATA=false turns it off.
  bool Enabled = true;
  // Rows per chunk at most (KV_SQL_CHUNK_ROWS); a query's first chunk holds
  // at most 1000, so that its first rows leave early.
  int64_t MaxRows = 50000;
  // Bytes of values per chunk at most, counted as their Arrow body takes them
  // (KV_SQL_CHUNK_BYTES); a chunk holds at least one row.
  int64_t MaxBytes = 4 << 20;
};
// The defaults above with what the environment sets; a value that does not
// parse (or is not positive) is logged and the default kept.
ChunkSettings ChunkSettingsFromEnv();

namespace internal {
class ChunkStream;
}

// Completion parameters.
using Options = std::map<std::string, std::string>;

// Optional completion provider for the /tables, /schemas and /columns routes.
class Completable {
 public:
  virtual ~Completable() = default;
  virtual base::Result<std::vector<std::string>> Schemas(const base::Context& ctx, const Options& options) = 0;
  virtual base::Result<std::vector<std::string>> Tables(const base::Context& ctx, const Options& options) = 0;
  virtual base::Result<std::vector<std::string>> Columns(const base::Context& ctx, const Options& options) = 0;
};

using CheckHealthFunc =
    std::function<backend::CheckHealthResult(const base::Context& ctx, const backend::CheckHealthRequest& req)>;

// "error querying the database"
const base::Error& ErrQueryFailed();
// "no results returned from query"
const base::Error& ErrNoResults();
// "failed to parse macro arguments (missing close bracket?)"
const base::Error& ErrMacroBrackets();
// "SQL rows validation failed"
const base::Error& ErrRowsValidation();
// "not implemented"
const base::Error& ErrNotImplemented();

// The result being filled by the query tasks of one request.
class Response {
 public:
  // Stores the response of `ref_id` under the lock.
  void Set(const std::string& ref_id, data::Frames frames, base::Error err, status::Status st,
           status::ErrorSource source);
  // The wrapped result; call once every task has finished.
  std::unique_ptr<backend::QueryDataResponse> Take();

 private:
  std::mutex mu_;
  std::unique_ptr<backend::QueryDataResponse> res_ = std::make_unique<backend::QueryDataResponse>();  // guarded by mu_
};
std::unique_ptr<Response> NewResponse();

class SQLDatasource final : public backend::Instance,
                            public backend::QueryDataHandler,
                            public backend::QueryChunkedDataHandler,
                            public backend::CheckHealthHandler,
                            public backend::CallResourceHandler,
                            public backend::InstanceDisposer,
                            public std::enable_shared_from_this<SQLDatasource> {
 public:
  // The constructor step: a record carrying the driver, its converters and
  // hooks, and the default interpolator. Not usable before the second step.
  static std::shared_ptr<SQLDatasource> NewDatasource(std::shared_ptr<Driver> driver);

  // The instance factory step: completes this record for `settings` and
  // returns it. Fails (marked plugin) when a custom route redefines a
  // default one.
  base::Result<backend::InstancePtr> NewDatasource(const base::Context& ctx,
                                                   const backend::DataSourceInstanceSettings& settings);

  base::Result<std::unique_ptr<backend::QueryDataResponse>> QueryData(const base::Context& ctx,
                                                                      const backend::QueryDataRequest& req) override;
  // Runs every query as QueryData does and sends its frames through
  // `writer` in chunks of at most `Chunks` rows and bytes while the rows
  // arrive; a query's failure goes out as an error for its refId. A failed
  // write stops the whole call (its statements are cancelled). Unimplemented
  // (gRPC status 12) while `Chunks.Enabled` is off.
  base::Error QueryChunkedData(const base::Context& ctx, const backend::QueryChunkedDataRequest& req,
                               backend::ChunkedDataWriter& writer) override;
  // Never a call-level error: failures travel in the result.
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const backend::CheckHealthRequest& req) override;
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;
  void Dispose() override;

  // QueryData with both results: the response is always returned; the
  // joined per-query errors beside it only when the driver sets `Errors`
  // (QueryData then returns that error alone, as the host drops a response
  // that comes with a call-level error).
  std::pair<std::unique_ptr<backend::QueryDataResponse>, base::Error> queryData(const base::Context& ctx,
                                                                                const backend::QueryDataRequest& req);

  const DriverSettings& GetDriverSettings() const { return connector_->driverSettings(); }
  base::Result<ConnectionPtr> GetDBFromQuery(const base::Context& ctx, const sqlutil::Query& q);
  int64_t GetRowLimit() const { return rowLimit_; }
  // Switches row limits on and sets the fallback limit.
  void SetDefaultRowLimit(int64_t limit);

  // ---- configuration the plugin's code may set before the second step ----
  std::shared_ptr<sqlengine::Completable> Completable;
  std::map<std::string, http::Handler> CustomRoutes;
  bool EnableMultipleConnections = false;
  bool EnableRowLimit = false;
  CheckHealthFunc PreCheckHealth;
  CheckHealthFunc PostCheckHealth;
  std::function<std::shared_ptr<backend::CallResourceHandler>(std::shared_ptr<backend::CallResourceHandler>)>
      ResourceMiddleware;
  sqlutil::Interpolator Interpolator;
  std::function<std::shared_ptr<ConnectionCache>()> ConnectionCacheFactory;
  // The pool for the query tasks of a request with several queries; empty:
  // QueryWorkers().
  std::shared_ptr<base::WorkerPool> Workers;
  ChunkSettings Chunks = ChunkSettingsFromEnv();

  // ---- for tests and the engine's own parts ----
  Connector& connector() { return *connector_; }
  const Metrics& metrics() const { return metrics_; }
  // The per-query pipeline. With a `stream` the rows are sent in chunks as
  // they are read, and the frames returned are only those still to be sent.
  std::pair<data::Frames, base::Error> handleQuery(const base::Context& ctx, const backend::DataQuery& query,
                                                   const backend::HTTPHeader& headers,
                                                   internal::ChunkStream* stream = nullptr);
  const backend::DataSourceInstanceSettings& settings() const { return settings_; }

  explicit SQLDatasource(std::shared_ptr<Driver> driver);

 private:
  // handleQuery and the response hook, a fault turned into the query's
  // error.
  std::pair<data::Frames, base::Error> runQuery(const base::Context& ctx, const backend::DataQuery& query,
                                                const backend::HTTPHeader& headers, internal::ChunkStream* stream);
  void runQueryTask(const base::Context& ctx, const backend::DataQuery& query, const backend::HTTPHeader& headers,
                    Response& response);
  // Runs `task` once for every query: the first on the caller's thread, the
  // others on the pool (`unstarted` for those it cannot start). Returns when
  // every one has finished.
  void forEachQuery(const std::vector<backend::DataQuery>& queries,
                    const std::function<void(const backend::DataQuery&)>& task,
                    const std::function<void(const backend::DataQuery&, const base::Error&)>& unstarted);
  // The engine's chunked road (chunked.cc).
  void runChunkedQueryTask(const base::Context& ctx, const backend::DataQuery& query,
                           const backend::HTTPHeader& headers, backend::ChunkedDataWriter& writer,
                           const base::CancelFunc& stop_call, std::vector<base::Error>& errors, std::mutex& errors_mu);
  // One query's state across its first run and its retries (query.cc).
  struct QueryRun;
  base::Error registerRoutes(http::ServeMux& mux);
  http::Handler getResources(std::string type);
  int64_t newRowLimit(const base::Context& ctx) const;

  std::shared_ptr<Driver> driver_;
  std::unique_ptr<Connector> connector_;
  std::shared_ptr<backend::CallResourceHandler> resourceHandler_;
  std::shared_ptr<http::ServeMux> mux_;
  Metrics metrics_;
  int64_t rowLimit_ = -1;
  std::vector<sqlutil::Converter> cachedConverters_;
  DriverHooks hooks_;
  int64_t rowCapacityHint_ = 0;
  backend::DataSourceInstanceSettings settings_;
};

}  // namespace sqlengine
