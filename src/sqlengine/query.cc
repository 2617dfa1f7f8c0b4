// The per-query pipeline: parse, expand macros, choose a handle, run the SQL
// under the driver's time-out with its retries, convert and shape the rows.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/context.h"
#include "log/log.h"
#include "sqlengine/datasource.h"
#include "sqlengine/sqlengine_internal.h"
#include "sqlutil/macros.h"
#include "status/status.h"

namespace sqlengine {

const base::Error& ErrQueryFailed() {
  static const base::Error& kErr = base::Sentinel(base::New("error querying the database"));
  return kErr;
}
const base::Error& ErrNoResults() {
  static const base::Error& kErr = base::Sentinel(base::New("no results returned from query"));
  return kErr;
}
const base::Error& ErrMacroBrackets() {
  static const base::Error& kErr = base::Sentinel(base::New(std::string(sqlutil::kMacroBracketsMessage)));
  return kErr;
}
const base::Error& ErrRowsValidation() {
  static const base::Error& kErr = base::Sentinel(base::New("SQL rows validation failed"));
  return kErr;
}

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

data::Frames ErrorFrames(const sqlutil::Query& q) {
  return data::Frames{std::shared_ptr<data::Frame>(sqlutil::ErrorFrameFromQuery(q))};
}

std::string SourceOf(const base::Error& err) {
  if (auto* ews = base::As<status::ErrorWithSource>(err)) return ews->Source().String();
  return std::string(status::ErrorSource::kPlugin);
}

}  // namespace

DBQuery NewQuery(ConnectionPtr db, const std::vector<sqlutil::Converter>* converters,
                 std::optional<data::FillMissing> fill_mode, int64_t row_limit,
                 std::shared_ptr<const backend::DataSourceInstanceSettings> settings, const Metrics* metrics) {
  if (!settings) settings = std::make_shared<const backend::DataSourceInstanceSettings>();
  DBQuery q;
  q.DB = std::move(db);
  q.fillMode = std::move(fill_mode);
  q.metrics = metrics ? WithEndpoint(*metrics, "query") : NewMetrics(settings->Name, settings->Type, "query");
  q.DSName = settings->Name;
  q.Settings = std::move(settings);
  q.converters = converters;
  q.rowLimit = row_limit;
  return q;
}

base::Result<sqlutil::Query> GetQuery(const backend::DataQuery& query, const backend::HTTPHeader& headers,
                                      bool forward_headers) {
  auto q = sqlutil::GetQuery(query);
  if (!q.ok()) return status::PluginError(q.error());
  if (forward_headers) applyHeaders(q.value(), headers);
  return q;
}

std::pair<data::Frames, base::Error> DBQuery::Run(const base::Context& ctx, const sqlutil::Query& q,
                                                  QueryErrorMutator* mutator, std::span<const sql::Value> args) {
  auto start = Clock::now();
  if (!DB) {
    // Only a cache entry opened elsewhere can lack a handle here; never run
    // on it.
    return {ErrorFrames(q), ErrNoDefaultConnection()};
  }
  auto rows = DB->Query(ctx, q.RawSQL, args);
  if (!rows.ok()) {
    const base::Error& e = rows.error();
    base::Error result;
    if (base::Is(e, base::Canceled())) {
      result = status::DownstreamError(e);
    } else {
      base::Error qe = base::Errorf("{}: {}", ErrQueryFailed(), e);
      result = mutator ? mutator->MutateQueryError(qe) : status::PluginError(qe);
    }
    CollectDuration(metrics, SourceOf(result), "error", SecondsSince(start));
    return {ErrorFrames(q), result};
  }
  CollectDuration(metrics, status::ErrorSource::kDownstream, "ok", SecondsSince(start));
  sql::Rows& r = *rows.value();
  if (auto re = r.Err()) {
    base::Error result;
    if (base::Is(re, sql::ErrNoRows())) {
      result = status::DownstreamError(base::Errorf("{}: {}", re, "Error response from database"));
    } else {
      base::Error qe = base::Errorf("{}: {}", ErrQueryFailed(), re);
      result = mutator ? mutator->MutateQueryError(qe) : status::PluginError(qe);
      CollectDuration(metrics, SourceOf(result), "error", SecondsSince(start));
    }
    (void)r.Close();
    return {ErrorFrames(q), result};
  }
  auto out = convertRowsToFrames(ctx, r, q, mutator, start);
  if (auto cerr = r.Close()) logging::DefaultLogger()->Error(cerr.Message());
  return out;
}

std::pair<data::Frames, base::Error> DBQuery::convertRowsToFrames(const base::Context& ctx, sql::Rows& rows,
                                                                  const sqlutil::Query& q, QueryErrorMutator* mutator,
                                                                  Clock::time_point start) {
  std::string source(status::ErrorSource::kPlugin);
  std::string st = "ok";
  auto t = Clock::now();
  static const std::vector<sqlutil::Converter> kNone;
  auto frames = stream ? stream->Convert(rows, *this, q)
                       : getFrames(&rows, rowLimit, rowCapacityHint, converters ? *converters : kNone, fillMode, q);
  std::pair<data::Frames, base::Error> out;
  if (!frames.ok() && base::Is(frames.error(), ErrNoResults())) {
    // No rows in a time-series or multi query: answered as one empty frame
    // and no error, so it counts as a success.
    out = {ErrorFrames(q), frames.error()};
  } else if (!frames.ok()) {
    const base::Error& e = frames.error();
    st = "error";
    if (status::IsDownstreamHTTPError(e)) {
      source = status::ErrorSource::kDownstream;
    } else if (mutator) {
      source = SourceOf(mutator->MutateQueryError(e));
    }
    base::Error wrapped = base::Errorf("{}: {}", e, "Could not process SQL results");
    out = {ErrorFrames(q),
           base::Error(std::make_shared<status::ErrorWithSource>(status::ErrorSource(source), wrapped))};
  } else {
    observeResponseSize(ctx, frames.value(), q.RefID, start);
    out = {std::move(frames.value()), base::Error()};
  }
  CollectDuration(metrics, source, st, SecondsSince(t));
  return out;
}

void DBQuery::observeResponseSize(const base::Context& ctx, const data::Frames& frames, const std::string& ref_id,
                                  Clock::time_point start) {
  int64_t rows = 0, cells = 0;
  for (const auto& f : frames) {
    if (!f) continue;
    auto n = f->RowLen();
    if (!n.ok()) {
      logging::DefaultLogger()->Debug("skipping response size observation", "error", n.error().Message());
      return;
    }
    rows += static_cast<int64_t>(n.value());
    cells += static_cast<int64_t>(n.value()) * static_cast<int64_t>(f->Fields.size());
  }
  if (stream) {
    rows += stream->SentRows();
    cells += stream->SentCells();
  }
  CollectResponseSize(metrics, rows, cells);
  ResponseObservation obs;
  // Only the names the observation reads; the whole settings would be a
  // copy of their strings and secrets per query.
  obs.Settings.UID = Settings->UID;
  obs.Settings.Type = Settings->Type;
  obs.Settings.Name = Settings->Name;
  obs.Rows = rows;
  obs.Cells = cells;
  obs.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  obs.RefID = ref_id;
  Observe(ctx, thresholds, obs);
}

}  // namespace internal

// One query's state across its first run and its retries: the call context
// (with the driver's time-out), the parsed and expanded query, the connection
// it was routed to and the driver's arguments. Lives on the query task's
// stack; borrows the data source.
struct SQLDatasource::QueryRun {
  SQLDatasource& ds;
  const DriverSettings& s;
  base::Context ctx;
  sqlutil::Query q;
  std::optional<data::FillMissing> fill;
  Connector::QueryConnection routed;
  std::vector<sql::Value> args;
  internal::ChunkStream* stream = nullptr;

  internal::DBQuery Build(ConnectionPtr db, const CachedConnection::SettingsPtr& st, bool with_thresholds) const {
    // The instance's labels are reused: sanitising the name again per query
    // would repeat its warn lines.
    internal::DBQuery dbq =
        internal::NewQuery(std::move(db), &ds.cachedConverters_, fill, ds.rowLimit_, st, &ds.metrics_);
    dbq.rowCapacityHint = ds.rowCapacityHint_;
    if (with_thresholds) dbq.thresholds = s.ResponseThresholds;
    dbq.stream = stream;
    return dbq;
  }

  // The cache's entry for the routed key now, which a concurrent reconnect
  // may have replaced; the routed connection when the key is gone.
  CachedConnection CurrentEntry() const {
    auto [entry, ok] = ds.connector_->cache().Load(routed.key);
    return ok ? entry : routed.conn;
  }

  // True once rows went out on the chunked road: the query may not run
  // again, or the host would get them twice.
  bool Sent() const { return stream && stream->Started(); }

  std::pair<data::Frames, base::Error> Run(internal::DBQuery& dbq) {
    return dbq.Run(ctx, q, ds.hooks_.query_error, args);
  }

  // Retries of a query whose error the driver's RetryOn texts match: each on
  // a fresh connection after the configured pause. An answer when a retry
  // ends the query (success, or an error RetryOn does not match); none when
  // every retry failed, with `frames` holding the last attempt's frames.
  std::optional<std::pair<data::Frames, base::Error>> RetryOnMatch(const base::Error& err, data::Frames& frames) {
    const auto& log = logging::DefaultLogger();
    for (int64_t i = 0; i < s.Retries; ++i) {
      log->Warn(fmt::format("query failed: {}. Retrying {} times", err.Message(), i));
      CachedConnection entry = CurrentEntry();
      auto db = ds.connector_->Reconnect(ctx, entry, q, routed.key);
      if (!db.ok()) return std::pair{data::Frames{}, status::DownstreamError(db.error())};
      if (s.Pause > 0) (void)base::SleepFor(ctx, std::chrono::seconds(s.Pause));
      internal::DBQuery retry = Build(db.value(), entry.SharedSettings(), true);
      auto [rframes, rerr] = Run(retry);
      if (!rerr || base::Is(rerr, ErrNoResults())) return std::pair{std::move(rframes), base::Error{}};
      if (Sent() || !shouldRetry(s.RetryOn, rerr.Message())) return std::pair{std::move(rframes), rerr};
      log->Warn(fmt::format("Retry failed: {}", rerr.Message()));
      frames = std::move(rframes);
    }
    return std::nullopt;
  }

  // Retries of a query that ran out of time, each on a fresh connection and
  // without response thresholds. An answer when a retry succeeds; none when
  // every retry failed, with `frames` holding the last attempt's frames.
  std::optional<std::pair<data::Frames, base::Error>> RetryAfterTimeout(data::Frames& frames) {
    const auto& log = logging::DefaultLogger();
    for (int64_t i = 0; i < s.Retries; ++i) {
      log->Warn(fmt::format("connection timed out. retrying {} times", i));
      CachedConnection entry = CurrentEntry();
      auto db = ds.connector_->Reconnect(ctx, entry, q, routed.key);
      if (!db.ok()) continue;
      internal::DBQuery retry = Build(db.value(), entry.SharedSettings(), false);
      auto [rframes, rerr] = Run(retry);
      if (!rerr || base::Is(rerr, ErrNoResults())) return std::pair{std::move(rframes), base::Error{}};
      if (Sent()) return std::pair{std::move(rframes), rerr};
      frames = std::move(rframes);
    }
    return std::nullopt;
  }
};

namespace internal {
namespace {

// The query's SQL with its macros expanded: by the instance's interpolator
// when it has one, else the built-in macros under the driver's own. A macro
// used wrongly (argument count, brackets) is the caller's fault. The
// driver's macros are only asked for without an interpolator, which holds
// its own copy of them.
base::Error ExpandMacros(const base::Context& ctx, const sqlutil::Interpolator& interpolator, Driver& driver,
                         sqlutil::Query& q, std::string_view json) {
  auto [sql_text, merr] = interpolator ? interpolator(ctx, q, json) : sqlutil::Interpolate(q, driver.Macros());
  q.RawSQL = std::move(sql_text);
  if (!merr) return {};
  if (base::Is(merr, sqlutil::ErrMacroArgumentCount()) || base::Is(merr, ErrMacroBrackets()) ||
      merr.Message() == ErrMacroBrackets().Message()) {
    merr = status::DownstreamError(merr);
  }
  return base::Errorf("{}: {}", "Could not apply macros", merr);
}

}  // namespace
}  // namespace internal

std::pair<data::Frames, base::Error> SQLDatasource::handleQuery(const base::Context& call_ctx,
                                                                const backend::DataQuery& original,
                                                                const backend::HTTPHeader& headers,
                                                                internal::ChunkStream* stream) {
  // The connector's settings are fixed once it is built, and it lives as
  // long as this instance.
  const DriverSettings& s = connector_->driverSettings();
  base::Context ctx = call_ctx;
  // The query is only copied for a driver that rewrites it.
  std::optional<backend::DataQuery> mutated;
  if (hooks_.query) {
    auto [mutated_ctx, mutated_query] = hooks_.query->MutateQuery(ctx, original);
    ctx = std::move(mutated_ctx);
    mutated = std::move(mutated_query);
  }
  const backend::DataQuery& query = mutated ? *mutated : original;

  auto parsed = internal::GetQuery(query, headers, s.ForwardHeaders);
  if (!parsed.ok()) return {data::Frames{}, parsed.error()};
  sqlutil::Query q = std::move(parsed.value());
  if (base::Error merr = internal::ExpandMacros(ctx, Interpolator, *driver_, q, query.JSON)) {
    return {internal::ErrorFrames(q), merr};
  }

  auto conn = connector_->GetConnectionFromQuery(ctx, q);
  if (!conn.ok()) return {internal::ErrorFrames(q), conn.error()};

  base::CancelFunc cancel_timeout;
  if (s.Timeout.count() != 0) std::tie(ctx, cancel_timeout) = base::WithTimeout(ctx, s.Timeout);
  struct Release {
    base::CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel_timeout};

  std::optional<data::FillMissing> fill = q.FillMissing ? q.FillMissing : s.FillMode;
  QueryRun run{*this, s, ctx, std::move(q), std::move(fill), std::move(conn.value()), {}, stream};
  if (hooks_.query_args) run.args = hooks_.query_args->SetQueryArgs(run.ctx, headers);

  internal::DBQuery first = run.Build(run.routed.conn.DB(), run.routed.conn.SharedSettings(), true);
  auto [frames, err] = run.Run(first);
  if (!err || base::Is(err, ErrNoResults())) return {std::move(frames), {}};
  const bool rerun = !run.Sent();

  const bool matched = base::Is(err, ErrQueryFailed()) && shouldRetry(s.RetryOn, err.Message());
  if (rerun && matched && !base::Is(err, base::DeadlineExceeded())) {
    if (auto answer = run.RetryOnMatch(err, frames)) return std::move(*answer);
  }
  if (matched && !status::IsDownstreamError(err)) err = status::DownstreamError(err);
  if (rerun && base::Is(err, base::DeadlineExceeded())) {
    if (auto answer = run.RetryAfterTimeout(frames)) return std::move(*answer);
  }
  return {std::move(frames), err};
}

}  // namespace sqlengine
