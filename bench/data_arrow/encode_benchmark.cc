// Encoding throughput of a 1,000,000-row frame (nullable time, int64,
// float64 and 8-byte strings, one row in ten null) as Arrow and as JSON,
// against a plain memcpy of as many bytes as the encoder writes.
//
// Throughput is reported as bytes of output per second; the memcpy runs copy
// the same byte counts (the whole frame's Arrow size, and the size of the
// fixed-width columns alone) into a fresh string, as the encoder does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "data/arrow/arrow.h"
#include "data/json/frame_json.h"

namespace {

constexpr size_t kRows = 1000000;

std::unique_ptr<data::Frame> MakeFrame(bool fixed_width_only) {
  using namespace data;
  auto frame = std::make_unique<Frame>("bench");
  auto t = std::make_unique<Field>("time", std::nullopt, NewVector(FieldTypeNullableTime));
  auto i = std::make_unique<Field>("int", std::nullopt, NewVector(FieldTypeNullableInt64));
  auto f = std::make_unique<Field>("float", std::nullopt, NewVector(FieldTypeNullableFloat64));
  auto s = std::make_unique<Field>("text", std::nullopt, NewVector(FieldTypeNullableString));
  auto& tv = t->Typed<FieldTypeNullableTime>();
  auto& iv = i->Typed<FieldTypeNullableInt64>();
  auto& fv = f->Typed<FieldTypeNullableFloat64>();
  auto& sv = s->Typed<FieldTypeNullableString>();
  tv.Reserve(kRows);
  iv.Reserve(kRows);
  fv.Reserve(kRows);
  sv.Reserve(kRows);
  for (size_t r = 0; r < kRows; ++r) {
    if (r % 10 == 3) {
      tv.AppendNull();
      iv.AppendNull();
      fv.AppendNull();
      sv.AppendNull();
      continue;
    }
    tv.Append(base::Time{1700000000 + static_cast<int64_t>(r), static_cast<int32_t>(r * 1000 % 1000000000), 0});
    iv.Append(static_cast<int64_t>(r * 7919));
    fv.Append(static_cast<double>(r) * 0.25 + 0.125);
    char buf[16];
    std::snprintf(buf, sizeof buf, "v%07zu", r % 10000000);
    sv.Append(std::string(buf, 8));
  }
  if (!fixed_width_only) frame->Fields.push_back(std::move(t));
  frame->Fields.push_back(std::move(i));
  frame->Fields.push_back(std::move(f));
  if (!fixed_width_only) frame->Fields.push_back(std::move(s));
  return frame;
}

const data::Frame& Frame(bool fixed_width_only) {
  static auto full = MakeFrame(false);
  static auto fixed = MakeFrame(true);
  return fixed_width_only ? *fixed : *full;
}

void BM_MarshalArrow(benchmark::State& state) {
  const auto& frame = Frame(state.range(0) != 0);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (auto err = data::arrow::MarshalArrowTo(frame, out)) state.SkipWithError(err.Message().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_MarshalArrow)->ArgName("fixed_width_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The file as pieces: the large fixed-width columns are borrowed from the
// frame, so only the rest (time conversion, texts, bitmaps, messages) is
// written. `borrowed_MB` is the part of the file the pieces point at in the
// frame instead of copying.
void BM_MarshalArrowPieces(benchmark::State& state) {
  const auto& frame = Frame(state.range(0) != 0);
  std::set<const char*> columns;
  for (const auto& f : frame.Fields) {
    columns.insert(reinterpret_cast<const char*>(f->vector()->FixedWidthBytes().data()));
  }
  int64_t bytes = 0, borrowed = 0;
  for (auto _ : state) {
    auto file = data::arrow::MarshalArrowPieces(frame);
    if (!file.ok()) state.SkipWithError(file.error().Message().c_str());
    benchmark::DoNotOptimize(file->file.pieces().data());
    bytes = file->file.size();
    borrowed = 0;
    for (auto p : file->file.pieces()) {
      if (columns.count(p.data())) borrowed += static_cast<int64_t>(p.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["borrowed_MB"] = static_cast<double>(borrowed) / 1e6;
}
BENCHMARK(BM_MarshalArrowPieces)->ArgName("fixed_width_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same, into a string whose capacity is kept between runs (a caller that
// reuses its buffer).
void BM_MarshalArrowReusedBuffer(benchmark::State& state) {
  const auto& frame = Frame(state.range(0) != 0);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (auto err = data::arrow::MarshalArrowTo(frame, out)) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MarshalArrowReusedBuffer)->ArgName("fixed_width_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// memcpy of as many bytes as the Arrow file of the frame has, into a fresh
// string (reserve + append, no zero fill), and into a reused one.
void BM_Memcpy(benchmark::State& state) {
  const size_t n = data::arrow::MarshalArrow(Frame(state.range(0) != 0))->size();
  const std::string src(n, 'x');
  const bool reuse = state.range(1) != 0;
  std::string kept;
  for (auto _ : state) {
    std::string fresh;
    std::string& out = reuse ? kept : fresh;
    out.clear();
    out.reserve(n);
    out.append(src);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)
    ->ArgNames({"fixed_width_only", "reuse"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_MarshalJSON(benchmark::State& state) {
  const auto& frame = Frame(false);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (auto err = data::json::AppendFrameJSON(out, frame)) state.SkipWithError(err.Message().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_MarshalJSON)->Unit(benchmark::kMillisecond);

// The frame of a one-value query ("SELECT 1"), as a table answer carries it:
// the per-call encoding cost that does not depend on the rows.
void BM_MarshalArrowPiecesOneValue(benchmark::State& state) {
  using namespace data;
  data::Frame frame("A");
  frame.RefID = "A";
  auto f = std::make_unique<Field>("?column?", std::nullopt, NewVector(FieldTypeNullableInt32));
  f->Typed<FieldTypeNullableInt32>().Append(1);
  frame.Fields.push_back(std::move(f));
  FrameMeta meta;
  meta.ExecutedQueryString = "SELECT 1";
  frame.SetMeta(std::move(meta));
  for (auto _ : state) {
    auto file = data::arrow::MarshalArrowPieces(frame);
    if (!file.ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(file);
  }
}
BENCHMARK(BM_MarshalArrowPiecesOneValue);

}  // namespace
