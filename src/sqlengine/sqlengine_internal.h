// Pieces of the engine that only its own files and tests use: one execution
// of SQL on one handle, result shaping, header forwarding and the health
// checker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/model/data.h"
#include "backend/model/diagnostics.h"
#include "backend/model/headers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "data/frame.h"
#include "sql/sql.h"
#include "sqlengine/connector.h"
#include "sqlengine/datasource.h"
#include "sqlengine/driver.h"
#include "sqlengine/metrics.h"
#include "sqlutil/converter.h"
#include "sqlutil/query.h"

namespace sqlengine::internal {

inline constexpr std::string_view kHeadersKey = "korvane-http-headers";

class ChunkStream;

// One execution of SQL on one handle. Belongs to one task.
struct DBQuery {
  ConnectionPtr DB;
  std::optional<data::FillMissing> fillMode;
  // Shared with the connection's cache entry; never null.
  std::shared_ptr<const backend::DataSourceInstanceSettings> Settings;
  sqlengine::Metrics metrics;
  std::string DSName;
  const std::vector<sqlutil::Converter>* converters = nullptr;  // owned by the instance
  int64_t rowLimit = -1;
  int64_t rowCapacityHint = 0;
  Thresholds thresholds;
  // Set on the chunked road: the rows go out through it as they are read.
  ChunkStream* stream = nullptr;

  // Runs the query's RawSQL; returns the frames (one error frame on most
  // failures) and the error.
  std::pair<data::Frames, base::Error> Run(const base::Context& ctx, const sqlutil::Query& q,
                                           QueryErrorMutator* mutator, std::span<const sql::Value> args);
  std::pair<data::Frames, base::Error> convertRowsToFrames(const base::Context& ctx, sql::Rows& rows,
                                                           const sqlutil::Query& q, QueryErrorMutator* mutator,
                                                           std::chrono::steady_clock::time_point start);
  void observeResponseSize(const base::Context& ctx, const data::Frames& frames, const std::string& ref_id,
                           std::chrono::steady_clock::time_point start);
};

DBQuery NewQuery(ConnectionPtr db, const std::vector<sqlutil::Converter>* converters,
                 std::optional<data::FillMissing> fill_mode, int64_t row_limit,
                 std::shared_ptr<const backend::DataSourceInstanceSettings> settings, const Metrics* metrics = nullptr);

// The toolkit's GetQuery, its failure marked plugin, with the headers added
// to the connection arguments when `forward_headers` is set.
base::Result<sqlutil::Query> GetQuery(const backend::DataQuery& query, const backend::HTTPHeader& headers,
                                      bool forward_headers);

base::Result<data::Frames> getFrames(sql::Rows* rows, int64_t row_limit, int64_t capacity_hint,
                                     const std::vector<sqlutil::Converter>& converters,
                                     const std::optional<data::FillMissing>& fill_mode, const sqlutil::Query& q);
base::Error validateRows(sql::Rows* rows);
base::Error fixFrameForLongToMulti(data::Frame* frame);

void applyHeaders(sqlutil::Query& q, const backend::HTTPHeader& headers);
std::optional<std::string> injectJSONKey(std::string_view json, std::string_view key, std::string_view value);
void applyHeadersSlow(sqlutil::Query& q, std::string_view encoded_headers);
// The headers as a JSON object of name -> array of values, keys sorted,
// HTML-safe escapes.
std::string encodeHeaders(const backend::HTTPHeader& headers);

// The frames of one query of a chunked call, sent through the call's writer
// while the rows arrive: one frame id per result set, each frame in chunks
// of at most `settings.MaxRows` rows and `settings.MaxBytes` bytes of
// values. Results that can only be shaped whole (a long time series reshaped
// to wide or into series, a driver's dynamic rules or response hook) are
// read whole as QueryData reads them and sent in chunks of rows afterwards.
// Belongs to one query task; borrows the writer.
class ChunkStream {
 public:
  // `whole`: every result is to be read whole. `stop_call` cancels the
  // call's context when a write fails (the host went away), so that every
  // query of the call stops.
  ChunkStream(backend::ChunkedDataWriter& writer, const base::Context& ctx, std::string ref_id,
              const ChunkSettings& settings, bool whole, base::CancelFunc stop_call);

  // The conversion step of DBQuery::Run on this road: sends the rows result
  // set by result set and returns no frames; returns the frames still to be
  // sent (WriteFrames) when the result is read whole; ErrNoResults when a
  // time-series or multi query found no rows. A scan, conversion, iteration
  // or write failure is returned as the error (chunks sent stay sent).
  base::Result<data::Frames> Convert(sql::Rows& rows, const DBQuery& dbq, const sqlutil::Query& q);

  // Sends `frames`, each under a new frame id, in chunks of at most
  // MaxRows rows (a frame without rows as one chunk). The first failed
  // write is returned; nothing is sent after it.
  base::Error WriteFrames(data::Frames& frames);

  // True once a chunk went out: the query may then not be run again.
  bool Started() const { return started_; }
  // True once a write failed.
  bool Broken() const { return broken_; }
  // Rows and cells sent so far.
  int64_t SentRows() const { return rows_; }
  int64_t SentCells() const { return cells_; }

 private:
  base::Error Write(const std::string& frame_id, data::Frame& chunk);
  std::string NextFrameID() { return std::to_string(next_frame_++); }

  backend::ChunkedDataWriter& writer_;
  base::Context ctx_;
  std::string ref_id_;
  ChunkSettings settings_;
  bool whole_;
  base::CancelFunc stop_call_;
  int next_frame_ = 0;
  bool started_ = false;
  bool broken_ = false;
  int64_t rows_ = 0;
  int64_t cells_ = 0;
};

struct HealthChecker {
  Connector* connector = nullptr;
  sqlengine::Metrics Metrics;
  CheckHealthFunc PreCheckHealth;
  CheckHealthFunc PostCheckHealth;

  backend::CheckHealthResult Check(const base::Context& ctx, const backend::CheckHealthRequest& req) const;
};

}  // namespace sqlengine::internal
