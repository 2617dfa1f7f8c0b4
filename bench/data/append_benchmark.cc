// Typed appends to nullable columns: the row converter's hot path. Each
// iteration appends 10 million values (every seventh a null; other counts
// for the text sizes below); the reported
// rate is per value. Arg 0 grows a fresh field from empty, Arg 1 reserves the
// room first (the converter's capacity hint), Arg 2 refills one cleared field
// (no fresh memory: the cost of the appends alone, without the kernel zeroing
// new pages, which dominates the first two on a busy machine).
#include <benchmark/benchmark.h>

#include "data/field.h"

namespace data {
namespace {

constexpr int64_t kValues = 10'000'000;

template <FieldType T, typename Make>
void AppendNullable(benchmark::State& state, Make make, int64_t values = kValues) {
  auto reused = NewFieldFromFieldType(T, 0);
  for (auto _ : state) {
    auto fresh = state.range(0) == 2 ? nullptr : NewFieldFromFieldType(T, 0);
    auto& vec = (fresh ? fresh : reused)->template Typed<T>();
    vec.Clear();
    if (state.range(0) == 1) vec.Reserve(static_cast<size_t>(values));
    for (int64_t i = 0; i < values; ++i) {
      if (i % 7 == 0) {
        vec.AppendNull();
      } else {
        vec.Append(make(i));
      }
    }
    benchmark::DoNotOptimize(vec.Validity().data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * values);
  state.counters["ns_per_value"] = benchmark::Counter(static_cast<double>(state.iterations() * values),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NullableInt64(benchmark::State& state) {
  AppendNullable<FieldTypeNullableInt64>(state, [](int64_t i) { return i * 3; });
}
void BM_NullableFloat64(benchmark::State& state) {
  AppendNullable<FieldTypeNullableFloat64>(state, [](int64_t i) { return static_cast<double>(i) * 0.5; });
}
void BM_NullableTime(benchmark::State& state) {
  AppendNullable<FieldTypeNullableTime>(state, [](int64_t i) {
    return base::Time{1700000000 + i, static_cast<int32_t>(i % 1000000000), 0};
  });
}
// An 8-byte text built per value, as a converter hands over a scanned text.
std::string Text8(int64_t i) {
  std::string s(8, 'a');
  s[7] = static_cast<char>('a' + i % 26);
  return s;
}
void BM_NullableString8(benchmark::State& state) { AppendNullable<FieldTypeNullableString>(state, Text8); }
// The row converter's path: a view of bytes the database client holds.
void BM_NullableStringView8(benchmark::State& state) {
  static char text[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  AppendNullable<FieldTypeNullableString>(state, [](int64_t i) {
    text[7] = static_cast<char>('a' + i % 26);
    return std::string_view(text, 8);
  });
}
// Text columns at other sizes: 600,000 values (about 5 MB of bytes and
// offsets), 2.2 million and 30 million. Args: the mode as above, the number
// of values.
void BM_NullableString8Sizes(benchmark::State& state) {
  AppendNullable<FieldTypeNullableString>(state, Text8, state.range(1));
}

BENCHMARK(BM_NullableInt64)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullableFloat64)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullableTime)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullableString8)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullableStringView8)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullableString8Sizes)
    ->Args({0, 600'000})
    ->Args({1, 600'000})
    ->Args({0, 2'200'000})
    ->Args({1, 2'200'000})
    ->Args({0, 30'000'000})
    ->Args({1, 30'000'000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace data
