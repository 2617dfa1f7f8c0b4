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

// One execution of SQL on one handle. Belongs to one task.
struct DBQuery {
  ConnectionPtr DB;
  std::optional<data::FillMissing> fillMode;
  backend::DataSourceInstanceSettings Settings;
  sqlengine::Metrics metrics;
  std::string DSName;
  const std::vector<sqlutil::Converter>* converters = nullptr;  // owned by the instance
  int64_t rowLimit = -1;
  int64_t rowCapacityHint = 0;
  Thresholds thresholds;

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
                 const backend::DataSourceInstanceSettings& settings, const Metrics* metrics = nullptr);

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

struct HealthChecker {
  Connector* connector = nullptr;
  sqlengine::Metrics Metrics;
  CheckHealthFunc PreCheckHealth;
  CheckHealthFunc PostCheckHealth;

  backend::CheckHealthResult Check(const base::Context& ctx, const backend::CheckHealthRequest& req) const;
};

}  // namespace sqlengine::internal
