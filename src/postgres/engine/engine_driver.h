// The program's database driver as the SQL engine's Driver: connections
// through postgres::Datasource, no tuning and no converters, so the engine's
// defaults apply there; PostgreSQL's own form of `$__timeGroup`; and the
// attribution of query errors to their source. Stateless; safe from any
// number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/driver.h"
#include "sqlengine/driver.h"

namespace postgres {

class EngineDriver final : public sqlengine::Driver, public sqlengine::QueryErrorMutator {
 public:
  EngineDriver() = default;
  explicit EngineDriver(Datasource datasource) : datasource_(std::move(datasource)) {}

  // Also reports the handle's pool figures as metrics under the data
  // source's labels for as long as the handle lives.
  base::Result<sqlengine::ConnectionPtr> Connect(const base::Context& ctx,
                                                 const backend::DataSourceInstanceSettings& settings,
                                                 std::string_view connection_args) override;
  sqlengine::DriverSettings Settings(const base::Context&, const backend::DataSourceInstanceSettings&) override {
    return {};
  }
  // `timeGroup` in PostgreSQL's syntax: for column c and unit hour,
  // "date_part('hour', c),date_part('day', c),date_part('month', c),
  // date_part('year', c)" (the built-in one writes another database's
  // datepart). Same units, order and failures as the built-in one.
  sqlutil::Macros Macros() override;
  std::vector<sqlutil::Converter> Converters() override { return {}; }

  // Downstream: whatever the server reported (a SQLSTATE), every failure to
  // reach the server or to log in to it or of the connection during a
  // statement, a SQL text the protocol cannot carry, time-outs and
  // cancellations. Everything else is the plugin's own failure.
  base::Error MutateQueryError(const base::Error& err) override;

 private:
  Datasource datasource_;
};

// Pool figures of every live handle, summed per data source: the gauges
// plugins_sql_pool_max_open_connections, plugins_sql_pool_open_connections,
// plugins_sql_pool_idle_connections, plugins_sql_pool_in_use_connections,
// plugins_sql_pool_waiting_callers, and the counters
// plugins_sql_pool_wait_count_total, plugins_sql_pool_wait_duration_seconds_total,
// plugins_sql_pool_closed_total (reason max_lifetime or max_idle_time),
// labelled datasource_name, datasource_type and datasource_uid. Registered
// with the process's metrics on first use.
void ReportPoolMetrics(const backend::DataSourceInstanceSettings& settings, const std::shared_ptr<Pool>& pool);

}  // namespace postgres
