// The contract between the SQL engine and a database driver.
//
// A driver implements Driver. It may also implement any of the six hook
// interfaces below on the same object; the engine detects them once, when
// the data source is constructed (by dynamic_cast), and keeps the ones it
// finds. A driver object is shared by every instance built from it and must
// be safe to call from several threads.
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
#include "backend/model/plugin_context.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "data/frame.h"
#include "data/timeseries/timeseries.h"
#include "sql/sql.h"
#include "sqlengine/metrics.h"
#include "sqlutil/converter.h"
#include "sqlutil/macros.h"

namespace sqlengine {

// The engine's view of a SQL handle: close, ping (with and without a call
// context) and query with a call context. The access layer's pooled handle
// offers exactly these.
using Connection = sql::DB;
using ConnectionPtr = std::shared_ptr<Connection>;

// Tuning returned by the driver. Zero values switch each feature off.
struct DriverSettings {
  std::optional<data::FillMissing> FillMode;
  std::vector<std::string> RetryOn;
  std::chrono::nanoseconds Timeout{0};
  int64_t Retries = 0;
  int64_t Pause = 0;  // seconds
  bool ForwardHeaders = false;
  bool Errors = false;
  int64_t RowLimit = 0;
  int64_t RowCapacityHint = 0;
  Thresholds ResponseThresholds;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a SQL handle; `connection_args` is raw JSON text (may be empty).
  virtual base::Result<ConnectionPtr> Connect(const base::Context& ctx,
                                              const backend::DataSourceInstanceSettings& settings,
                                              std::string_view connection_args) = 0;
  virtual DriverSettings Settings(const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) = 0;
  // Entries override the built-in macros.
  virtual sqlutil::Macros Macros() = 0;
  // Tried in order.
  virtual std::vector<sqlutil::Converter> Converters() = 0;
};

// ---- optional hooks ----

class QueryDataMutator {
 public:
  virtual ~QueryDataMutator() = default;
  virtual std::pair<base::Context, backend::QueryDataRequest> MutateQueryData(const base::Context& ctx,
                                                                              backend::QueryDataRequest req) = 0;
};

class QueryMutator {
 public:
  virtual ~QueryMutator() = default;
  virtual std::pair<base::Context, backend::DataQuery> MutateQuery(const base::Context& ctx,
                                                                   backend::DataQuery query) = 0;
};

class ResponseMutator {
 public:
  virtual ~ResponseMutator() = default;
  virtual base::Result<data::Frames> MutateResponse(const base::Context& ctx, data::Frames frames) = 0;
};

class QueryArgSetter {
 public:
  virtual ~QueryArgSetter() = default;
  virtual std::vector<sql::Value> SetQueryArgs(const base::Context& ctx, const backend::HTTPHeader& headers) = 0;
};

class QueryErrorMutator {
 public:
  virtual ~QueryErrorMutator() = default;
  // Returns the error attributed to a source (a status::ErrorWithSource
  // node at the top of the returned chain).
  virtual base::Error MutateQueryError(const base::Error& err) = 0;
};

class CheckHealthMutator {
 public:
  virtual ~CheckHealthMutator() = default;
  virtual std::pair<base::Context, backend::CheckHealthRequest> MutateCheckHealth(const base::Context& ctx,
                                                                                  backend::CheckHealthRequest req) = 0;
};

// The hooks found on a driver; each may be null. Pointers into the driver
// object, which the holder keeps alive.
struct DriverHooks {
  QueryDataMutator* query_data = nullptr;
  QueryMutator* query = nullptr;
  ResponseMutator* response = nullptr;
  QueryArgSetter* query_args = nullptr;
  QueryErrorMutator* query_error = nullptr;
  CheckHealthMutator* check_health = nullptr;
};
DriverHooks DetectHooks(Driver* driver);

}  // namespace sqlengine
