// Chunked answers: every query runs as in QueryData, but its rows leave in
// frames of bounded size while the statement still produces them, so the
// plugin's memory does not grow with the result and the host sees the first
// rows before the query ends.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <mutex>

#include "base/errors_typed.h"
#include "base/strconv.h"
#include "config/config.h"
#include "log/log.h"
#include "sqlengine/datasource.h"
#include "sqlengine/sqlengine_internal.h"
#include "sqlutil/converter.h"
#include "status/status.h"

namespace sqlengine {

namespace {

// gRPC's code for a call the server does not implement.
constexpr int kGRPCUnimplemented = 12;

// Rows of a query's first chunk at most (when MaxRows allows as many).
constexpr int64_t kFirstChunkRows = 1000;

void ReadPositive(const char* name, int64_t& value) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return;
  auto parsed = config::ParseInt64(env);
  if (parsed && *parsed > 0) {
    value = *parsed;
    return;
  }
  logging::DefaultLogger()->Error(fmt::format("invalid {}, using the default", name), "value", env, "default", value);
}

std::string_view VisualizationFor(sqlutil::FormatQueryOption format) {
  switch (format) {
    case sqlutil::FormatTable:
      return data::VisTypeTable;
    case sqlutil::FormatLogs:
      return data::VisTypeLogs;
    case sqlutil::FormatTrace:
      return data::VisTypeTrace;
    default:
      return data::VisTypeGraph;
  }
}

// Time-series and multi queries answer an empty result with one empty frame
// and reshape a long result as a whole.
bool IsSeriesFormat(sqlutil::FormatQueryOption format) {
  return format != sqlutil::FormatTable && format != sqlutil::FormatLogs && format != sqlutil::FormatTrace;
}

}  // namespace

ChunkSettings ChunkSettingsFromEnv() {
  ChunkSettings s;
  if (const char* env = std::getenv("KV_SQL_CHUNKED_DATA"); env != nullptr && *env != '\0') {
    auto on = base::ParseBool(env);
    if (on.ok()) {
      s.Enabled = *on;
    } else {
      logging::DefaultLogger()->Error("invalid KV_SQL_CHUNKED_DATA, using the default", "value", env, "default",
                                      s.Enabled);
    }
  }
  ReadPositive("KV_SQL_CHUNK_ROWS", s.MaxRows);
  ReadPositive("KV_SQL_CHUNK_BYTES", s.MaxBytes);
  return s;
}

namespace internal {

ChunkStream::ChunkStream(backend::ChunkedDataWriter& writer, const base::Context& ctx, std::string ref_id,
                         const ChunkSettings& settings, bool whole, base::CancelFunc stop_call)
    : writer_(writer),
      ctx_(ctx),
      ref_id_(std::move(ref_id)),
      settings_(settings),
      whole_(whole),
      stop_call_(std::move(stop_call)) {
  settings_.MaxRows = std::max<int64_t>(1, settings_.MaxRows);
  settings_.MaxBytes = std::max<int64_t>(1, settings_.MaxBytes);
}

base::Error ChunkStream::Write(const std::string& frame_id, data::Frame& chunk) {
  if (broken_) return base::New("the chunked response is broken");
  if (base::Error err = writer_.WriteFrame(ctx_, ref_id_, frame_id, chunk)) {
    // The host has gone (or the stream cannot take this frame): nothing
    // more of this call can reach it, so every query of it stops now and
    // releases its connection.
    broken_ = true;
    if (stop_call_) stop_call_();
    return base::Errorf("send chunk: {}", err);
  }
  started_ = true;
  const int64_t n = static_cast<int64_t>(chunk.Rows());
  rows_ += n;
  cells_ += n * static_cast<int64_t>(chunk.Fields.size());
  return {};
}

base::Result<data::Frames> ChunkStream::Convert(sql::Rows& rows, const DBQuery& dbq, const sqlutil::Query& q) {
  static const std::vector<sqlutil::Converter> kNone;
  const std::vector<sqlutil::Converter>& converters = dbq.converters ? *dbq.converters : kNone;
  auto whole = [&] { return getFrames(&rows, dbq.rowLimit, dbq.rowCapacityHint, converters, dbq.fillMode, q); };
  if (whole_) return whole();
  if (auto err = validateRows(&rows)) {
    logging::DefaultLogger()->Error("Invalid SQL rows", "error", err.Message());
    return err;
  }
  const bool series = IsSeriesFormat(q.Format);
  const int64_t limit = dbq.rowLimit < 0 ? std::numeric_limits<int64_t>::max() : dbq.rowLimit;
  int64_t total = 0;
  bool reached = false;
  bool first_set = true;
  bool wrote = false;
  do {
    auto reader = sqlutil::FrameBatchReader::Make(rows, converters);
    if (!reader.ok()) return reader.error();
    if (first_set && series && data::GetTimeSeriesSchema(*(*reader)->Schema()).Type == data::TimeSeriesTypeLong) {
      // Long to wide (or to series) needs every row: read as QueryData does.
      return whole();
    }
    first_set = false;
    std::string frame_id;
    for (;;) {
      // The query's first chunk is kept short, so that the host has rows to
      // show as soon as the database sends them.
      const int64_t max_rows = started_ ? settings_.MaxRows : std::min(settings_.MaxRows, kFirstChunkRows);
      auto frame = (*reader)->Read(std::min(max_rows, limit - total), settings_.MaxBytes);
      if (!frame.ok()) return frame.error();
      data::Frame& chunk = **frame;
      const int64_t n = static_cast<int64_t>(chunk.Rows());
      total += n;
      reached = total >= limit;
      // A set that ends on a chunk's edge adds no empty chunk; an empty set
      // of a series query gives no frame.
      if (n == 0 && (!frame_id.empty() || series)) break;
      chunk.Name = q.RefID;
      data::FrameMeta& meta = chunk.Meta.emplace();
      meta.ExecutedQueryString = q.RawSQL;
      meta.PreferredVisualization = std::string(VisualizationFor(q.Format));
      if (reached) {
        chunk.AppendNotices({sqlutil::RowLimitNotice(limit)});
      }
      if (frame_id.empty()) frame_id = NextFrameID();
      if (base::Error err = Write(frame_id, chunk)) return status::DownstreamError(err);
      wrote = true;
      if (reached || (*reader)->Done()) break;
    }
  } while (!reached && rows.NextResultSet());
  // Reading may have stopped on a failure; a cut-off result must not pass
  // for a complete one.
  if (base::Error err = rows.Err()) return status::DownstreamError(err);
  if (series && !wrote) return ErrNoResults();
  return data::Frames{};
}

base::Error ChunkStream::WriteFrames(data::Frames& frames) {
  for (const auto& frame : frames) {
    if (!frame) continue;
    const std::string frame_id = NextFrameID();
    const size_t n = frame->Rows();
    const size_t max = static_cast<size_t>(settings_.MaxRows);
    if (n <= max) {
      if (base::Error err = Write(frame_id, *frame)) return err;
      continue;
    }
    for (size_t start = 0; start < n; start += max) {
      // EmptyCopy leaves out the metadata and configs and always sets labels;
      // every chunk must describe the frame exactly as the whole one would.
      std::unique_ptr<data::Frame> chunk = frame->EmptyCopy();
      chunk->Meta = frame->Meta;
      for (size_t i = 0; i < chunk->Fields.size(); ++i) {
        chunk->Fields[i]->Labels = frame->Fields[i]->Labels;
        chunk->Fields[i]->Config = frame->Fields[i]->Config;
      }
      chunk->SetRowCapacity(static_cast<int64_t>(std::min(max, n - start)));
      for (size_t r = start; r < n && r < start + max; ++r) chunk->AppendRow(frame->RowCopy(r));
      if (base::Error err = Write(frame_id, *chunk)) return err;
    }
  }
  return {};
}

}  // namespace internal

void SQLDatasource::runChunkedQueryTask(const base::Context& ctx, const backend::DataQuery& query,
                                        const backend::HTTPHeader& headers, backend::ChunkedDataWriter& writer,
                                        const base::CancelFunc& stop_call, std::vector<base::Error>& errors,
                                        std::mutex& errors_mu) {
  const bool whole = hooks_.response != nullptr || sqlutil::HasDynamicConverter(cachedConverters_);
  internal::ChunkStream stream(writer, ctx, query.RefID, Chunks, whole, stop_call);
  auto [frames, err] = runQuery(ctx, query, headers, &stream);
  // An error frame (the SQL as far as it was expanded) goes out as in
  // QueryData, unless rows of this query went out already.
  if (!frames.empty() && (!err || !stream.Started())) {
    if (base::Error werr = stream.WriteFrames(frames); werr && !err) err = werr;
  }
  if (!err) return;
  err = status::IsDownstreamError(err) ? err : status::PluginError(err);
  if (!stream.Broken()) {
    // Fails only when the host has gone; its context is cancelled then.
    (void)writer.WriteError(ctx, query.RefID, status::statusFromError(err), err);
  }
  std::lock_guard lock(errors_mu);
  errors.push_back(std::move(err));
}

base::Error SQLDatasource::QueryChunkedData(const base::Context& call_ctx, const backend::QueryChunkedDataRequest& req,
                                            backend::ChunkedDataWriter& writer) {
  if (!Chunks.Enabled) return base::NewRPCStatusError(kGRPCUnimplemented, "unimplemented");
  // The request hook takes the data request: the two carry the same fields.
  backend::QueryDataRequest data_req;
  data_req.Headers = req.Headers;
  data_req.PluginContext = req.PluginContext;
  data_req.Queries = req.Queries;
  data_req.Format = req.Format;
  backend::HTTPHeader headers = data_req.GetHTTPHeaders();
  auto cancellable = base::WithCancel(call_ctx);
  base::Context ctx = cancellable.first;
  base::CancelFunc stop_call = cancellable.second;
  struct Release {
    base::CancelFunc& f;
    ~Release() { f(); }
  } release{stop_call};
  if (hooks_.query_data) std::tie(ctx, data_req) = hooks_.query_data->MutateQueryData(ctx, data_req);

  std::mutex errors_mu;
  std::vector<base::Error> errors;  // guarded by errors_mu
  forEachQuery(
      data_req.Queries,
      [&](const backend::DataQuery& q) { runChunkedQueryTask(ctx, q, headers, writer, stop_call, errors, errors_mu); },
      [&](const backend::DataQuery& q, const base::Error& err) {
        base::Error e = status::PluginError(base::Errorf("start query task: {}", err));
        (void)writer.WriteError(ctx, q.RefID, status::statusFromError(e), e);
        std::lock_guard lock(errors_mu);
        errors.push_back(std::move(e));
      });
  base::Error joined = base::Join(std::move(errors));
  if (joined) logging::DefaultLogger()->Error(joined.Message());
  if (!connector_->driverSettings().Errors) joined = {};
  return joined;
}

}  // namespace sqlengine
