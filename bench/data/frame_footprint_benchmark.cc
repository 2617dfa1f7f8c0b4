// Resident memory of a result frame as the row converter fills it: 1 million
// rows of (time, text, int4, float8), all nullable as database columns are,
// texts "host-0" .. "host-9" as the end-to-end table query returns them.
// Reports the growth of the process's resident set per row while the frame
// is alive (bytes_per_row) beside the time to fill it. One frame per
// iteration, freed before the next, so each starts from the same heap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "data/frame.h"

namespace data {
namespace {

constexpr int64_t kRows = 1'000'000;

// Resident bytes of this process, from /proc/self/statm.
double ResidentBytes() {
  long pages_total = 0, pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_FrameFootprint(benchmark::State& state) {
  const std::string hosts[10] = {"host-0", "host-1", "host-2", "host-3", "host-4",
                                 "host-5", "host-6", "host-7", "host-8", "host-9"};
  double grown = 0;
  for (auto _ : state) {
    const double before = ResidentBytes();
    auto frame =
        NewFrame("", NewFieldFromFieldType(FieldTypeNullableTime, 0), NewFieldFromFieldType(FieldTypeNullableString, 0),
                 NewFieldFromFieldType(FieldTypeNullableInt32, 0), NewFieldFromFieldType(FieldTypeNullableFloat64, 0));
    auto& t = frame->Fields[0]->Typed<FieldTypeNullableTime>();
    auto& s = frame->Fields[1]->Typed<FieldTypeNullableString>();
    auto& n = frame->Fields[2]->Typed<FieldTypeNullableInt32>();
    auto& x = frame->Fields[3]->Typed<FieldTypeNullableFloat64>();
    for (int64_t i = 0; i < kRows; ++i) {
      t.Append(base::Time{1700000000 + i, 0, 0});
      s.Append(hosts[i % 10]);
      n.Append(static_cast<int32_t>(i % 100000));
      x.Append(static_cast<double>(i) * 0.25);
    }
    benchmark::ClobberMemory();
    grown = ResidentBytes() - before;
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["bytes_per_row"] = grown / static_cast<double>(kRows);
}

BENCHMARK(BM_FrameFootprint)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace data
