// Cost of turning a query response into the protocol message, against the
// Arrow encoder alone: the frames are encoded straight into the message's
// bytes fields, so the two should be close.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstring>
#include <memory>

#include "backend/convert.h"
#include "data/arrow/arrow.h"
#include "data/field.h"

namespace {

std::shared_ptr<data::Frame> BigFrame(size_t rows) {
  std::vector<std::optional<base::Time>> t(rows);
  std::vector<std::optional<int64_t>> n(rows);
  std::vector<std::optional<double>> v(rows);
  std::vector<std::optional<std::string>> s(rows);
  for (size_t i = 0; i < rows; ++i) {
    t[i] = base::Time::FromUnixMilli(1700000000000 + static_cast<int64_t>(i));
    if (i % 10 != 0) n[i] = static_cast<int64_t>(i);
    v[i] = static_cast<double>(i) * 0.5;
    s[i] = "abcdefgh";
  }
  return std::shared_ptr<data::Frame>(
      data::NewFrame("big", data::NewField("time", std::nullopt, t), data::NewField("n", std::nullopt, n),
                     data::NewField("v", std::nullopt, v), data::NewField("s", std::nullopt, s)));
}

constexpr size_t kRows = 1000000;

void BM_ArrowEncodeOnly(benchmark::State& state) {
  auto frame = BigFrame(kRows);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (auto err = data::arrow::MarshalArrowTo(*frame, out)) state.SkipWithError(err.Message().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ArrowEncodeOnly)->Unit(benchmark::kMillisecond);

void BM_QueryDataResponseToProto(benchmark::State& state) {
  backend::QueryDataResponse resp;
  resp.Responses["A"].Frames = {BigFrame(kRows)};
  size_t bytes = 0;
  for (auto _ : state) {
    pluginv2::QueryDataResponse out;
    if (auto err = backend::QueryDataResponseToProto(resp, backend::DataFrameFormat::ARROW, &out)) {
      state.SkipWithError(err.Message().c_str());
    }
    bytes = out.responses().at("A").frames(0).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_QueryDataResponseToProto)->Unit(benchmark::kMillisecond);

// The response as the data adapter sends it: encoded into pieces that
// borrow the frame's columns and serialized as a byte buffer of slices, with
// no copy of the whole message.
void BM_QueryDataResponseToByteBuffer(benchmark::State& state) {
  backend::QueryDataResponse resp;
  resp.Responses["A"].Frames = {BigFrame(kRows)};
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = backend::EncodeQueryDataResponse(resp, backend::DataFrameFormat::ARROW);
    if (!encoded.ok()) state.SkipWithError(encoded.error().Message().c_str());
    auto keep = std::make_shared<backend::EncodedResponses>(std::move(*encoded));
    grpc::ByteBuffer buffer = backend::SerializeEncodedResponses(*keep, keep);
    bytes = buffer.Length();
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_QueryDataResponseToByteBuffer)->Unit(benchmark::kMillisecond);

// Serialisation of the message as gRPC does it, for scale.
void BM_SerializeResponse(benchmark::State& state) {
  backend::QueryDataResponse resp;
  resp.Responses["A"].Frames = {BigFrame(kRows)};
  pluginv2::QueryDataResponse out;
  (void)backend::QueryDataResponseToProto(resp, backend::DataFrameFormat::ARROW, &out);
  for (auto _ : state) {
    std::string wire = out.SerializeAsString();
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.ByteSizeLong()));
}
BENCHMARK(BM_SerializeResponse)->Unit(benchmark::kMillisecond);

}  // namespace
