// Converting in-memory rows of (nullable time, nullable text, nullable
// int32, nullable float64) into a frame through the default rules, on the
// generic scan-and-convert road and on the direct decoding road.
#include <benchmark/benchmark.h>

#include <memory>

#include "sql/memory.h"
#include "sqlutil/converter.h"
#include "sqlutil/macros.h"

namespace {

constexpr int64_t kRows = 1'000'000;

// Built on the first call and kept until exit, so both conversion benchmarks read the same rows.
// Convert calls it ahead of its loop, which keeps the building out of the measured time.
const sql::MemoryResult& Data() {
  static const auto kData = [] {
    auto r = std::make_unique<sql::MemoryResult>();
    sql::MemoryResultSet set;
    auto col = [](std::string name, std::string type, sql::ScanType t) {
      sql::ColumnType c;
      c.name = std::move(name);
      c.database_type_name = std::move(type);
      c.scan_type = t;
      return c;
    };
    set.columns = {col("time", "TIMESTAMPTZ", sql::ScanType::kTime), col("text", "TEXT", sql::ScanType::kString),
                   col("n", "INT4", sql::ScanType::kInt32), col("v", "FLOAT8", sql::ScanType::kFloat64)};
    set.rows.reserve(kRows);
    for (int64_t i = 0; i < kRows; ++i) {
      // Rows 9, 19, 29 and so on are null in all four columns, 100,000 of the million, so both
      // roads also go through their null handling.
      if (i % 10 == 9) {
        set.rows.push_back({std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}});
        continue;
      }
      // Row 1234, for example, gets second 1700001234 with 234000 in the next field, text
      // "host-34", n 1234 and v 617.0.
      set.rows.push_back({base::Time{1700000000 + i, static_cast<int32_t>(i % 1000) * 1000, 0},
                          std::string("host-") + std::to_string(i % 100), static_cast<int32_t>(i),
                          static_cast<double>(i) * 0.5});
    }
    r->sets.push_back(std::move(set));
    return r;
  }();
  return *kData;
}

void Convert(benchmark::State& state, bool fast) {
  const sql::MemoryResult& data = Data();
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = sql::NewMemoryRows(data);
    state.ResumeTiming();
    sqlutil::FrameResult r = sqlutil::frameFromRows(*rows, sqlutil::FrameFromRowsOptions{-1, 0, fast}, {});
    // The error is tested first, so the frame is dereferenced only when the conversion reported
    // none.
    if (r.error || r.frame->Rows() != static_cast<size_t>(kRows)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(r.frame);
    // Freeing a million-row frame takes time of its own, so it happens with the clock stopped.
    state.PauseTiming();
    r.frame.reset();
    rows.reset();
    state.ResumeTiming();
  }
  // The rate is rows * 1e-9 * iterations / seconds, and inverting it gives nanoseconds per row: at
  // 0.05 s per iteration, 0.001 / 0.05 = 0.02, inverted 50.
  state.counters["ns_per_row"] = benchmark::Counter(
      static_cast<double>(kRows) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FrameFromRowsGeneric(benchmark::State& state) { Convert(state, false); }
void BM_FrameFromRowsFast(benchmark::State& state) { Convert(state, true); }
BENCHMARK(BM_FrameFromRowsGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameFromRowsFast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Expanding a 1 MB query holding 10,000 macro uses.
void BM_Interpolate1MB(benchmark::State& state) {
  sqlutil::Query q;
  q.TimeRange.From = base::Time{1704067200, 0, 0};
  q.TimeRange.To = base::Time{1704088800, 0, 0};
  q.Interval = std::chrono::minutes(1);
  q.Table = "metrics";
  q.Column = "value";
  const std::string uses[] = {"$__timeFilter(ts) AND ", "$__interval_ms + ", "$__timeGroup(ts, hour), ",
                              "$__table.$__column "};
  // Each of the four fragments is appended 2,500 times, with 81 bytes of filler after each. That
  // makes 1,015,000 bytes, which the padding lines then bring to at least 1,048,576.
  for (int i = 0; i < 10'000; ++i) {
    q.RawSQL += uses[i % 4];
    q.RawSQL += std::string(80, 'x');
    q.RawSQL += '\n';
  }
  while (q.RawSQL.size() < (1u << 20)) q.RawSQL += "-- padding\n";
  for (auto _ : state) {
    auto [sql, err] = sqlutil::Interpolate(q);
    if (err) state.SkipWithError("expansion failed");
    benchmark::DoNotOptimize(sql);
  }
}
BENCHMARK(BM_Interpolate1MB)->Unit(benchmark::kMillisecond);
