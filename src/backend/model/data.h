// Records of data queries: requests, per-query responses and the writer of
// chunked responses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/headers.h"
#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "data/frame.h"
#include "status/status.h"

namespace backend {

struct TimeRange {
  base::Time From;
  base::Time To;

  // To - From.
  std::chrono::nanoseconds Duration() const { return To.Sub(From); }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::nanoseconds Interval{0};
  backend::TimeRange TimeRange;
  RawJSON JSON;
};

// Encoding the caller wants for frames.
enum class DataFrameFormat : int32_t { ARROW = 0, JSON = 1 };

struct QueryDataRequest : FlatHeaderRecord {
  backend::PluginContext PluginContext;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::ARROW;
};

struct QueryChunkedDataRequest : FlatHeaderRecord {
  backend::PluginContext PluginContext;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::ARROW;
};

// The result of one query. An error result carries Error (and optionally
// Status and ErrorSource); Status 0 means "not set".
struct DataResponse {
  data::Frames Frames;
  base::Error Error;
  status::Status Status{0};
  status::ErrorSource ErrorSource;
};

// RefID -> response. Ordered so that encodings are deterministic.
using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  backend::Responses Responses;
  // Not consulted when converting: the request's format decides.
  DataFrameFormat Format = DataFrameFormat::ARROW;
};

// Sends the frames of a chunked query response. Implementations are safe to
// call from several query workers of the same call.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  // Sends one frame under (ref_id, frame_id); sets the frame's RefID.
  // Fails with "missing refID identifier" / "missing frame identifier" on
  // empty ids, or with the encoding or send error.
  virtual base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id, std::string_view frame_id,
                                 data::Frame& frame) = 0;
  // Sends an error response for ref_id (err may be null).
  virtual base::Error WriteError(const base::Context& ctx, std::string_view ref_id, status::Status status,
                                 const base::Error& err) = 0;
};

}  // namespace backend
