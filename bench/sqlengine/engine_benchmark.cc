// Cost of the engine around the database: a request of N queries, each
// answered by an in-memory handle with R rows of (time, metric, value) in
// long layout, through QueryData (fan-out, parsing, macros, conversion,
// long-to-wide shaping, metrics).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "sql/memory.h"
#include "sqlengine/datasource.h"

namespace {

sql::ColumnType Col(std::string name, std::string db_type, sql::ScanType t) {
  sql::ColumnType c;
  c.name = std::move(name);
  c.database_type_name = std::move(db_type);
  c.scan_type = t;
  return c;
}

class BenchDriver : public sqlengine::Driver {
 public:
  explicit BenchDriver(int64_t rows) {
    sql::MemoryResultSet set;
    set.columns = {Col("time", "TIMESTAMPTZ", sql::ScanType::kTime), Col("metric", "TEXT", sql::ScanType::kString),
                   Col("value", "FLOAT8", sql::ScanType::kFloat64)};
    for (int64_t i = 0; i < rows; ++i) {
      set.rows.push_back(
          {base::Time{1700000000 + i / 4, 0, 0}, std::string("m") + std::to_string(i % 4), static_cast<double>(i)});
    }
    result_.sets.push_back(std::move(set));
  }
  base::Result<sqlengine::ConnectionPtr> Connect(const base::Context&, const backend::DataSourceInstanceSettings&,
                                                 std::string_view) override {
    return sqlengine::ConnectionPtr(std::make_shared<sql::MemoryDB>(
        [this](const base::Context&, std::string_view, std::span<const sql::Value>) -> base::Result<sql::MemoryResult> {
          return result_;
        }));
  }
  sqlengine::DriverSettings Settings(const base::Context&, const backend::DataSourceInstanceSettings&) override {
    return {};
  }
  sqlutil::Macros Macros() override { return {}; }
  std::vector<sqlutil::Converter> Converters() override { return {}; }

 private:
  sql::MemoryResult result_;
};

void BM_QueryData(benchmark::State& state) {
  // Keep the engine's log lines out of the measurement.
  auto sink = std::make_shared<logging::MemorySink>();
  auto prev = logging::SetDefaultOutputForTesting(sink);
  const int64_t queries = state.range(0), rows = state.range(1);
  auto ds = sqlengine::SQLDatasource::NewDatasource(std::make_shared<BenchDriver>(rows));
  backend::DataSourceInstanceSettings settings;
  settings.UID = "bench";
  settings.Name = "bench";
  settings.Type = "bench";
  if (!ds->NewDatasource(base::Context::Background(), settings).ok()) state.SkipWithError("instance");
  backend::QueryDataRequest req;
  for (int64_t i = 0; i < queries; ++i) {
    backend::DataQuery q;
    q.RefID = "Q" + std::to_string(i);
    q.JSON = R"j({"rawSql":"select time, metric, value from t where $__timeFilter(time)","format":0})j";
    q.TimeRange.From = base::Time{1700000000, 0, 0};
    q.TimeRange.To = base::Time{1700003600, 0, 0};
    req.Queries.push_back(q);
  }
  for (auto _ : state) {
    auto res = ds->QueryData(base::Context::Background(), req);
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations() * queries * rows);
  logging::SetDefaultOutputForTesting(prev);
}
// {1, 1}: what the engine adds to a one-row query such as SELECT 1; {N, 1}:
// the cost of fanning a request out into N query tasks.
BENCHMARK(BM_QueryData)
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({8, 1})
    ->Args({32, 1})
    ->Args({1, 1000})
    ->Args({10, 1000})
    ->Args({50, 100})
    ->Args({4, 100000})
    ->UseRealTime();

}  // namespace
