// A final handler for driving the chain: each operation records the context
// it was called with and answers from a configurable function.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/model/handler.h"
#include "base/context.h"

namespace backend::testing {

// Tests set `query` and `error` before a call and read the recorded fields after it. Those reads
// take no lock, so they belong after all calls have returned.
class FakeHandler final : public Handler {
 public:
  using QueryFn = std::function<base::Result<std::unique_ptr<QueryDataResponse>>(const base::Context&)>;
  using ErrorFn = std::function<base::Error(const base::Context&)>;

  // The default is an empty but non-null response, since the chain reports a null one as an error.
  QueryFn query = [](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    return std::make_unique<QueryDataResponse>();
  };
  // The error of every other operation (null = success).
  ErrorFn error = [](const base::Context&) { return base::Error(); };

  // Empty until the first call, then replaced by each later one. Holding a context copy lets a
  // test see what middleware writes to shared slots after the handler has returned.
  std::optional<base::Context> last_ctx;
  std::vector<std::string> seen;  // appended by the trace helpers of the tests
  // Counts all operations together, including those that fail, because recording comes before
  // answering.
  int calls = 0;

  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest&) override {
    // Recording first keeps the context available even when `query` returns an error.
    Record(ctx);
    return query(ctx);
  }
  // Writes no frames; the outcome is the configured error alone.
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest&, ChunkedDataWriter&) override {
    Record(ctx);
    return error(ctx);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest&) override {
    return Answer<CheckHealthResult>(ctx);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest&, CallResourceResponseSender&) override {
    Record(ctx);
    return error(ctx);
  }
  base::Result<CollectMetricsResult> CollectMetrics(const base::Context& ctx, const CollectMetricsRequest&) override {
    return Answer<CollectMetricsResult>(ctx);
  }
  base::Result<SubscribeStreamResponse> SubscribeStream(const base::Context& ctx,
                                                        const SubscribeStreamRequest&) override {
    return Answer<SubscribeStreamResponse>(ctx);
  }
  base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx, const PublishStreamRequest&) override {
    return Answer<PublishStreamResponse>(ctx);
  }
  base::Error RunStream(const base::Context& ctx, const RunStreamRequest&, StreamSender&) override {
    Record(ctx);
    return error(ctx);
  }
  base::Result<ValidationResponse> ValidateAdmission(const base::Context& ctx, const AdmissionRequest&) override {
    return Answer<ValidationResponse>(ctx);
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context& ctx, const AdmissionRequest&) override {
    return Answer<MutationResponse>(ctx);
  }
  base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx, const ConversionRequest&) override {
    return Answer<ConversionResponse>(ctx);
  }

 private:
  // Calls may arrive from several threads.
  void Record(const base::Context& ctx) {
    // The lock covers only the recording. `query` and `error` run outside it, possibly in
    // parallel, so a function that changes its own state must guard it.
    std::lock_guard lock(mu_);
    last_ctx = ctx;
    ++calls;
  }
  std::mutex mu_;
  // Shared by the operations that return a value: they give either the configured error or a
  // default-constructed T, so a test cannot choose the value itself.
  template <typename T>
  base::Result<T> Answer(const base::Context& ctx) {
    Record(ctx);
    if (base::Error err = error(ctx)) return err;
    return T{};
  }
};

// A chunk writer and senders that accept everything.
class NullChunkWriter final : public ChunkedDataWriter {
 public:
  // An empty error means success, so a handler that streams chunks is never stopped by this
  // writer.
  base::Error WriteFrame(const base::Context&, std::string_view, std::string_view, data::Frame&) override { return {}; }
  base::Error WriteError(const base::Context&, std::string_view, status::Status, const base::Error&) override {
    return {};
  }
};

// Drops each packet and reports success, so a stream under test never ends because of a failed
// send.
class NullPacketSender final : public StreamPacketSender {
 public:
  base::Error Send(StreamPacket) override { return {}; }
};

}  // namespace backend::testing
