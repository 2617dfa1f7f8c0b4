// LongToWide over 1,000,000 long rows: (time, host, value) with the series
// interleaved at each time step, as a SQL query ordered by time returns them.
#include <benchmark/benchmark.h>

#include "data/timeseries/timeseries.h"

namespace {

// Builds one long frame per run, outside the timed loop, and converts that same frame on every
// pass, with or without a fill mode. The row count is fixed, so more series means fewer time
// steps: 10 series give 100,000 steps, 10,000 give 100.
constexpr size_t kRows = 1'000'000;

std::unique_ptr<data::Frame> MakeLong(size_t series) {
  std::vector<base::Time> times;
  std::vector<std::optional<std::string>> hosts;
  std::vector<std::optional<double>> values;
  times.reserve(kRows);
  hosts.reserve(kRows);
  values.reserve(kRows);
  std::vector<std::string> names;
  for (size_t s = 0; s < series; ++s) names.push_back("host-" + std::to_string(s));
  for (size_t i = 0; i < kRows; ++i) {
    // Integer division gives each block of `series` rows one second: with 10 series, rows 0 to 9
    // get 1,700,000,000 and rows 10 to 19 get 1,700,000,001.
    times.push_back(base::Time{static_cast<int64_t>(1'700'000'000 + i / series), 0, 0});
    hosts.push_back(names[i % series]);
    values.push_back(static_cast<double>(i));
  }
  return data::NewFrame("long", data::NewField("time", std::nullopt, std::move(times)),
                        data::NewField("host", std::nullopt, std::move(hosts)),
                        data::NewField("value", std::nullopt, std::move(values)));
}

void BM_LongToWide(benchmark::State& state) {
  auto long_frame = MakeLong(static_cast<size_t>(state.range(0)));
  std::optional<data::FillMissing> fill;
  // Both series counts divide kRows evenly, so each series has a value at every step and the fill
  // mode meets no gaps in this data.
  if (state.range(1)) fill = data::FillMissing{data::FillModePrevious, 0};
  for (auto _ : state) {
    auto wide = data::LongToWide(*long_frame, fill);
    if (!wide.ok()) state.SkipWithError(wide.error().Message().c_str());
    benchmark::DoNotOptimize(wide);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

BENCHMARK(BM_LongToWide)
    ->ArgNames({"series", "fill"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
