// The SQL query model: the record a data query's JSON is read into, the
// requested result shape, and the short text form of intervals.
//
// All types are plain values; the functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/model/data.h"
#include "base/error.h"
#include "base/result.h"
#include "data/timeseries/timeseries.h"

namespace sqlutil {

// The requested shape of a query result. Written to JSON as its number.
enum FormatQueryOption : uint32_t {
  FormatTimeSeries = 0,
  FormatTable = 1,
  FormatLogs = 2,
  FormatTrace = 3,
  FormatMulti = 4,
};

// One parsed query.
struct Query {
  // The SQL text; after macro expansion it holds the expanded text.
  std::string RawSQL;
  FormatQueryOption Format = FormatTimeSeries;
  // The raw JSON text of "connectionArgs" exactly as received; empty when
  // the key is missing.
  std::string ConnectionArgs;

  // Copied from the DataQuery; never read from or written to JSON.
  std::string RefID;
  std::chrono::nanoseconds Interval{0};
  backend::TimeRange TimeRange;
  int64_t MaxDataPoints = 0;

  std::optional<data::FillMissing> FillMissing;
  std::string Schema;
  std::string Table;
  std::string Column;
};

// "error unmarshaling query JSON to the Query Model"; tested by identity.
const base::Error& ErrQueryJSON();

// Reads the query JSON of `query` and takes RefID, Interval, TimeRange and
// MaxDataPoints from the DataQuery itself. Keys match the field keys without
// regard to letter case (an exact match is preferred; a later key wins over
// an earlier one for the same field); unknown keys are ignored; null leaves a
// field at its zero value and the literal null as the whole document reads
// as an empty object. Fails with "%w: %w" of ErrQueryJSON and the decoding
// error, marked downstream.
base::Result<Query> GetQuery(const backend::DataQuery& query);

// Reads a Query from query JSON alone (the JSON rules of GetQuery); the error
// is the bare decoding error.
base::Result<Query> ParseQueryJSON(std::string_view json);

// The JSON form of a query: rawSql, format (its number), connectionArgs (raw;
// null when empty), fillMode, schema, table and column (the last four left
// out when absent or empty). RefID, Interval, TimeRange and MaxDataPoints are
// never written.
std::string QueryToJSON(const Query& q);

// A copy of `q` with RawSQL replaced.
Query WithSQL(const Query& q, std::string sql);

// Reads a FormatQueryOption from one JSON value (its text): an unsigned
// 32-bit number below 5, or a text ("timeseries", "table", "logs",
// "traces", "multi", "0".."4", "") compared after lower-casing and trimming.
// Errors: "invalid format value: %d (max: %d)", "invalid format value: %s",
// or the text decoding error for a value that is neither.
base::Result<FormatQueryOption> FormatQueryOptionFromJSON(std::string_view json);

// The short text of an interval: "1y", "2d", "3h", "5m", "10s", "250ms";
// "1ms" below one millisecond (zero and negative included). Divisions
// truncate; there are no weeks or months.
std::string FormatInterval(std::chrono::nanoseconds d);

}  // namespace sqlutil
