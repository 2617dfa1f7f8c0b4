// The program's database driver as the SQL engine's Driver: connections
// through postgres::Datasource, and fixed answers for the rest (no tuning,
// no macros, no converters, none of the optional hooks), so the engine's
// defaults apply throughout. Stateless; safe from any number of threads.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "postgres/driver.h"
#include "sqlengine/driver.h"

namespace postgres {

class EngineDriver final : public sqlengine::Driver {
 public:
  EngineDriver() = default;
  explicit EngineDriver(Datasource datasource) : datasource_(std::move(datasource)) {}

  base::Result<sqlengine::ConnectionPtr> Connect(const base::Context& ctx,
                                                 const backend::DataSourceInstanceSettings& settings,
                                                 std::string_view connection_args) override {
    return datasource_.Connect(ctx, settings, connection_args);
  }
  sqlengine::DriverSettings Settings(const base::Context&, const backend::DataSourceInstanceSettings&) override {
    return {};
  }
  sqlutil::Macros Macros() override { return {}; }
  std::vector<sqlutil::Converter> Converters() override { return {}; }

 private:
  Datasource datasource_;
};

}  // namespace postgres
