// The calls the host makes, built the way the host builds them: the plugin
// context of one configured data source, data queries with their query JSON,
// health checks, resource calls and metrics collection; and the decoding of
// the frames that come back (Arrow or JSON) for printing.
//
// Client is a thin wrapper over the generated stubs; it may be used from
// several threads at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "hostemu/arrow_reader.h"
#include "pluginv2/backend.grpc.pb.h"

namespace hostemu {

// One configured data source. `password` is a credential: it goes into the
// secure JSON data of the plugin context and nowhere else.
struct DataSourceSettings {
  int64_t id = 1;
  std::string uid = "hostemu";
  std::string name = "hostemu";
  std::string url;  // host:port
  std::string user;
  std::string password;
  std::string database;
  int64_t updated_ms = 0;
  // Extra keys merged into the JSON data (a JSON object text), may be empty.
  std::string extra_json_data;
  // Extra secure settings (credentials: never printed) and the host
  // configuration sent with every call (the plugin context's korvaneConfig).
  std::map<std::string, std::string> extra_secure_json_data;
  std::map<std::string, std::string> korvane_config;
};

pluginv2::PluginContext MakePluginContext(const DataSourceSettings& ds);

struct QuerySpec {
  std::string ref_id = "A";
  std::string sql;
  // The query JSON's "format": "table", "time_series" (sent as
  // "timeseries"), "logs", "traces", "multi" or a number.
  std::string format = "table";
  int64_t from_ms = 0;
  int64_t to_ms = 0;
  int64_t interval_ms = 1000;
  int64_t max_data_points = 1000;
  // Optional fillMode object text, e.g. {"Mode":1,"Value":0}.
  std::string fill_mode_json;
};

// The query JSON the host's editor writes for `q`.
std::string QueryJSON(const QuerySpec& q);

pluginv2::QueryDataRequest MakeQueryDataRequest(const DataSourceSettings& ds, const std::vector<QuerySpec>& queries,
                                                pluginv2::DataFrameFormat format);

// Parses a time for --from/--to: "now", "now-<n><unit>" (units s, m, h, d),
// epoch milliseconds, or RFC 3339. `now_ms` is the current time.
base::Result<int64_t> ParseTimeArg(const std::string& text, int64_t now_ms);

// Parses "<n><unit>" (units ms, s, m, h, d) into milliseconds.
base::Result<int64_t> ParseDurationMs(const std::string& text);

struct ResourceResponse {
  int code = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds timeout = std::chrono::minutes(5));

  // The RPC status text of a failed call is the error.
  base::Result<pluginv2::QueryDataResponse> QueryData(const pluginv2::QueryDataRequest& req);
  base::Result<pluginv2::CheckHealthResponse> CheckHealth(const DataSourceSettings& ds);
  base::Result<ResourceResponse> CallResource(const DataSourceSettings& ds, const std::string& method,
                                              const std::string& path, const std::string& body);
  base::Result<std::string> CollectMetrics();

  pluginv2::Data::Stub& data() { return *data_; }

 private:
  void Prepare(grpc::ClientContext& ctx) const;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
};

// The frames of one response, decoded from Arrow or JSON as its format says.
base::Result<std::vector<ArrowFrame>> DecodeFrames(const pluginv2::DataResponse& resp);

// A text rendering of one response: refId, status, error and source, then
// per frame its name, meta and a text table of at most `max_rows` rows.
std::string FormatDataResponse(const std::string& ref_id, const pluginv2::DataResponse& resp, int64_t max_rows);

}  // namespace hostemu
