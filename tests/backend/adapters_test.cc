/*
 * Checks how query answers leave the backend: the chunked writer on its own, the size limit on
 * encoded responses, and the data adapter behind a gRPC server reached through an in-process
 * channel. In the adapter tests a scripted handler runs a function set by the test, and the client
 * side checks the status, details and messages that come back. Those functions run on server
 * threads and capture the test's locals, so the tests that cut calls short use semaphores to wait
 * for the handler before the locals go away.
 */
#include "backend/adapters.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/adapters_internal.h"
#include "backend/convert.h"
#include "backend/model/context.h"
#include "data/field.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "status/status.h"

namespace backend {
namespace {

// One int64 column "n" with two rows, so a chunk can be recognised by its numbers: Frame(3) holds
// 3 and 4. The frame's name "f" is separate from the frame id given to WriteFrame.
std::shared_ptr<data::Frame> Frame(int64_t first) {
  return std::shared_ptr<data::Frame>(
      data::NewFrame("f", data::NewField("n", std::nullopt, std::vector<int64_t>{first, first + 1})));
}

// Three chunks go out: two under frame id f1 and one under f2. The first of each id has the
// schema, the second f1 chunk has data alone, so a receiver must keep the schema by frame id.
TEST(ChunkedDataWriterTest, JSONSchemaOnlyWithTheFirstChunkOfAFrame) {
  std::vector<pluginv2::QueryChunkedDataResponse> sent;
  auto writer = NewChunkedDataWriter(DataFrameFormat::JSON, [&](pluginv2::QueryChunkedDataResponse&& m) {
    sent.push_back(std::move(m));
    return base::Error();
  });
  base::Context bg = base::Context::Background();
  auto f = Frame(1);
  ASSERT_FALSE(writer->WriteFrame(bg, "A", "f1", *f));
  ASSERT_FALSE(writer->WriteFrame(bg, "A", "f1", *Frame(3)));
  ASSERT_FALSE(writer->WriteFrame(bg, "A", "f2", *Frame(5)));
  // WriteFrame stamps the refId on the caller's own frame, not on a copy.
  EXPECT_EQ(f->RefID, "A");
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& m : sent) {
    EXPECT_EQ(m.refid(), "A");
    EXPECT_EQ(m.status(), 200);
    EXPECT_EQ(m.format(), pluginv2::JSON);
  }
  auto first = nlohmann::json::parse(sent[0].frame());
  auto again = nlohmann::json::parse(sent[1].frame());
  auto other = nlohmann::json::parse(sent[2].frame());
  EXPECT_TRUE(first.contains("schema"));
  EXPECT_FALSE(again.contains("schema"));
  EXPECT_EQ(again["data"]["values"][0], nlohmann::json::array({3, 4}));
  EXPECT_TRUE(other.contains("schema")) << "a new frame id gets its schema";

  // A missing refId or frame id is refused before the send function is reached, so the count of
  // sent messages stays at 3.
  EXPECT_EQ(writer->WriteFrame(bg, "", "f1", *f).Message(), "missing refID identifier");
  EXPECT_EQ(writer->WriteFrame(bg, "A", "", *f).Message(), "missing frame identifier");
  EXPECT_EQ(sent.size(), 3u);

  ASSERT_FALSE(writer->WriteError(bg, "B", 502, base::New("db down")));
  // An empty error is still sent as a message of its own, with an empty error text.
  ASSERT_FALSE(writer->WriteError(bg, "C", 0, base::Error()));
  EXPECT_EQ(sent[3].refid(), "B");
  EXPECT_EQ(sent[3].status(), 502);
  EXPECT_EQ(sent[3].error(), "db down");
  EXPECT_EQ(sent[4].error(), "");
}

// The send function accepts the first message and fails from the second on, which shows that its
// error comes back from WriteFrame unchanged.
TEST(ChunkedDataWriterTest, ArrowFramesAndSendErrors) {
  int sends = 0;
  std::string bytes;
  auto writer = NewChunkedDataWriter(DataFrameFormat::ARROW, [&](pluginv2::QueryChunkedDataResponse&& m) {
    ++sends;
    bytes = m.frame();
    return sends > 1 ? base::New("stream closed") : base::Error();
  });
  base::Context bg = base::Context::Background();
  ASSERT_FALSE(writer->WriteFrame(bg, "A", "f", *Frame(1)));
  // An Arrow IPC file begins with these six magic bytes.
  EXPECT_EQ(bytes.substr(0, 6), "ARROW1");
  EXPECT_EQ(writer->WriteFrame(bg, "A", "f", *Frame(1)).Message(), "stream closed");

  // An encoding error is returned and nothing is sent.
  auto ragged = Frame(1);
  // Column "m" has one row against the two of "n", which the encoder refuses. The send count below
  // stays at 2, so the refusal comes before sending.
  ragged->Fields.push_back(data::NewField("m", std::nullopt, std::vector<int64_t>{1}));
  EXPECT_TRUE(writer->WriteFrame(bg, "A", "g", *ragged));
  EXPECT_EQ(sends, 2);

  // Other formats send the frame without bytes.
  pluginv2::QueryChunkedDataResponse last;
  // The value 9 is neither of the two formats used above; the writer still succeeds and fills in
  // the frame id, leaving the frame bytes empty.
  auto other = NewChunkedDataWriter(static_cast<DataFrameFormat>(9), [&](pluginv2::QueryChunkedDataResponse&& m) {
    last = std::move(m);
    return base::Error();
  });
  ASSERT_FALSE(other->WriteFrame(bg, "A", "f", *Frame(1)));
  EXPECT_TRUE(last.frame().empty());
  EXPECT_EQ(last.frameid(), "f");
}

// A handler whose behaviour each test sets. A call whose client has gone
// (deadline, cancellation) may still be running the previous query function
// on a server thread when the test sets the next one, so the function is
// swapped under a lock and each call keeps its own reference to the one it
// started with.
class ScriptedHandler final : public BaseHandler {
 public:
  using QueryFn =
      std::function<base::Result<std::unique_ptr<QueryDataResponse>>(const base::Context&, const QueryDataRequest&)>;

  using ChunkedFn = std::function<base::Error(const base::Context&, ChunkedDataWriter&)>;

  ScriptedHandler() : BaseHandler(nullptr) {}

  // The shared function is allocated before the lock is taken, so the lock covers little more than
  // the exchange of the pointer. Calls already running keep the function they copied.
  void SetQuery(QueryFn fn) {
    auto next = std::make_shared<const QueryFn>(std::move(fn));
    std::lock_guard<std::mutex> lock(mu_);
    query_ = std::move(next);
  }
  void SetChunked(ChunkedFn fn) {
    auto next = std::make_shared<const ChunkedFn>(std::move(fn));
    std::lock_guard<std::mutex> lock(mu_);
    chunked_ = std::move(next);
  }

  // Copies the pointer under the lock and runs the function outside it. Running it under the lock
  // would make concurrent calls wait for one another and block SetQuery until a slow call ended.
  // The copy keeps the function alive, but not the locals it captured by reference. SetQuery must
  // come before the first call, as the pointer starts out null.
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    std::shared_ptr<const QueryFn> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = query_;
    }
    return (*fn)(ctx, req);
  }
  // Same scheme as QueryData, with its own pointer; SetChunked must have been called first.
  base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest&,
                               ChunkedDataWriter& writer) override {
    std::shared_ptr<const ChunkedFn> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      fn = chunked_;
    }
    return (*fn)(ctx, writer);
  }

 private:
  std::mutex mu_;
  // State below is guarded by mu_.
  std::shared_ptr<const QueryFn> query_;
  std::shared_ptr<const ChunkedFn> chunked_;
};

// Runs the adapter behind a real gRPC server without opening a port; handler, service, server and
// client stub are built anew for each test.
class DataAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<ScriptedHandler>();
    service_ = NewDataAdapter(handler_);
    grpc::ServerBuilder builder;
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    stub_ = pluginv2::Data::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  // Shutdown waits for handlers still running, but by then the test body's locals are gone. A
  // handler that may outlast its client call must therefore be awaited inside the test.
  void TearDown() override { server_->Shutdown(); }

  // Sends one query with refId A. The client context is local because gRPC allows one call per
  // context. `prepare` runs after the deadline is set, so it can add metadata or override that
  // deadline.
  grpc::Status Query(pluginv2::QueryDataResponse* resp, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::function<void(grpc::ClientContext&)> prepare = nullptr) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    if (prepare) prepare(ctx);
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid("A");
    return stub_->QueryData(&ctx, req, resp);
  }

  // Members are destroyed in reverse order, so the stub and the server go before the service,
  // which the server uses by raw pointer.
  std::shared_ptr<ScriptedHandler> handler_;
  std::shared_ptr<pluginv2::Data::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pluginv2::Data::Stub> stub_;
};

// An error with a known source reaches the client as UNKNOWN plus a detail naming that source; a
// plain error has the same code and its message but no details.
TEST_F(DataAdapterTest, CallErrorsCarryTheirSourceAsErrorInfo) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want_source;  // nullptr: no detail
  };
  const Case kCases[] = {
      {"downstream", status::DownstreamError(base::New("db gone")), "downstream"},
      {"plugin", status::PluginError(base::New("bug")), "plugin"},
      {"plain", base::New("plain failure"), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    handler_->SetQuery([&](const base::Context&, const QueryDataRequest&) { return c.err; });
    pluginv2::QueryDataResponse resp;
    grpc::Status st = Query(&resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.err.Message());
    if (!c.want_source) {
      EXPECT_TRUE(st.error_details().empty());
      continue;
    }
    // The details travel as a serialized google.rpc.Status, whose entries are Any messages; the
    // one entry here unpacks to an ErrorInfo.
    google::rpc::Status details;
    ASSERT_TRUE(details.ParseFromString(st.error_details()));
    ASSERT_EQ(details.details_size(), 1);
    google::rpc::ErrorInfo info;
    ASSERT_TRUE(details.details(0).UnpackTo(&info));
    EXPECT_EQ(info.metadata().at("errorSource"), c.want_source);
  }
}

// The handler reports success with a null response. The adapter has nothing to send, so it answers
// with an error of its own.
TEST_F(DataAdapterTest, NeitherResponseNorError) {
  handler_->SetQuery(
      [](const base::Context&, const QueryDataRequest&) { return std::unique_ptr<QueryDataResponse>(); });
  pluginv2::QueryDataResponse resp;
  grpc::Status st = Query(&resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "both response and error are nil, but one must be provided");
}

TEST(FitQueryDataResponseTest, QueriesThatDoNotFitInOneResponseAnswerWithAnErrorOfTheirOwn) {
  // Frames with a text of `bytes` bytes (and about 700 bytes of Arrow
  // schema and framing) under refIds A, B, C; D holds only an error.
  auto text_frame = [](size_t bytes) {
    return std::shared_ptr<data::Frame>(
        data::NewFrame("f", data::NewField("t", std::nullopt, std::vector<std::string>{std::string(bytes, 'x')})));
  };
  auto make = [&] {
    auto res = std::make_unique<QueryDataResponse>();
    res->Responses["A"].Frames.push_back(text_frame(1000));
    res->Responses["B"].Frames.push_back(text_frame(1000));
    res->Responses["C"].Frames.push_back(text_frame(10));
    res->Responses["D"].Error = base::New("db said no");
    return res;
  };
  struct Case {
    const char* name;
    size_t limit;
    std::set<std::string> too_large;
  };
  // With about 700 bytes of overhead per frame, A and B take about 1700 bytes each and C about
  // 710, some 4100 together. Under the limit of 3000, A and C fit with 2410 and leave room for the
  // error texts, so B is the one replaced. Under 700 not even C fits.
  const Case kCases[] = {
      {"everything fits", internal::kMaxResponseBytes, {}},
      {"the second large one does not", 3000, {"B"}},
      {"no frames fit", 700, {"A", "B", "C"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // What the data adapter does with every answer, with smaller limits. (An
    // answer over gRPC is not read back here: ThreadSanitizer cannot see the
    // uninstrumented library hand its buffers between threads.)
    pluginv2::QueryDataResponse resp;
    // Kept in a local until the end of the round, because encoded Arrow frames can point into the
    // columns of the model's frames.
    auto model = make();
    auto encoded = EncodeQueryDataResponse(*model, DataFrameFormat::ARROW);
    ASSERT_TRUE(encoded.ok());
    internal::FitQueryDataResponse(*encoded, c.limit);
    EncodedResponsesToProto(*encoded, &resp);
    // The limit holds for the whole message, including the error texts that take the place of
    // dropped frames.
    EXPECT_LE(resp.ByteSizeLong(), c.limit);
    ASSERT_EQ(resp.responses().size(), 4u);
    for (const auto& [ref, dr] : resp.responses()) {
      SCOPED_TRACE(ref);
      if (ref == "D") {
        EXPECT_EQ(dr.error(), "db said no");
      } else if (c.too_large.count(ref)) {
        EXPECT_EQ(dr.frames_size(), 0);
        EXPECT_EQ(dr.status(), 500);
        EXPECT_EQ(dr.errorsource(), "downstream");
        // rfind with position 0 tests for a prefix; the number of bytes after it is left open.
        EXPECT_EQ(dr.error().rfind("response too large: the frames of this query take ", 0), 0u) << dr.error();
        EXPECT_NE(dr.error().find(std::to_string(c.limit) + " bytes one response may carry"), std::string::npos)
            << dr.error();
      } else {
        EXPECT_EQ(dr.frames_size(), 1);
        EXPECT_TRUE(dr.error().empty());
        EXPECT_EQ(dr.status(), 200);
      }
    }
  }
}

TEST_F(DataAdapterTest, HostDeadlineCancellationAndMetadataReachTheHandler) {
  // Each handler releases `done` when it has seen what it waits for; the
  // test waits for that, bounded, since the client may return first.
  constexpr auto kBound = std::chrono::seconds(20);

  // Deadline: the handler's context ends when the host's deadline passes.
  std::binary_semaphore done{0};
  std::atomic<bool> saw_deadline{false};
  handler_->SetQuery(
      [&](const base::Context& ctx, const QueryDataRequest&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
        // WaitFor is true when the context ended within the time. Its 10 seconds lie well above
        // the 200 ms deadline of the call and below the 20 seconds of kBound, so a handler that
        // misses the deadline still releases `done` and the test fails on the flag.
        saw_deadline = ctx.Deadline().has_value() && ctx.WaitFor(std::chrono::seconds(10)) &&
                       base::Is(ctx.Err(), base::DeadlineExceeded());
        done.release();
        return base::New("timed out");
      });
  pluginv2::QueryDataResponse resp;
  grpc::Status timed_out = Query(&resp, std::chrono::milliseconds(200));
  EXPECT_FALSE(timed_out.ok());
  ASSERT_TRUE(done.try_acquire_for(kBound));
  EXPECT_TRUE(saw_deadline);

  // Cancellation by the host. The client context outlives TryCancel: over the
  // in-process channel the cancellation can reach the handler and end the
  // call before TryCancel returns, so the calling thread must not own it.
  std::atomic<bool> saw_cancel{false};
  std::binary_semaphore started{0};
  handler_->SetQuery(
      [&](const base::Context& ctx, const QueryDataRequest&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
        // Tells the test that the handler is running. Cancelling earlier could end the call before
        // it reached the handler, and `done` would not be released.
        started.release();
        saw_cancel = ctx.WaitFor(std::chrono::seconds(10)) && base::Is(ctx.Err(), base::Canceled());
        done.release();
        return base::New("cancelled");
      });
  {
    grpc::ClientContext cancel_ctx;
    // Longer than the handler's 10-second wait, so a context that ends during it was cancelled and
    // did not run into this deadline.
    cancel_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse cancelled_resp;
    std::thread call([&] { stub_->QueryData(&cancel_ctx, req, &cancelled_resp); });
    ASSERT_TRUE(started.try_acquire_for(kBound));
    cancel_ctx.TryCancel();
    call.join();
  }
  ASSERT_TRUE(done.try_acquire_for(kBound));
  EXPECT_TRUE(saw_cancel);

  // Incoming metadata.
  handler_->SetQuery(
      [](const base::Context& ctx, const QueryDataRequest&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
        const RPCMetadata* md = IncomingMetadataFromContext(ctx);
        if (md == nullptr || md->find("tenantid") == md->end()) return base::New("no tenant metadata");
        auto out = std::make_unique<QueryDataResponse>();
        // The metadata value is used as the refId of the answer, which lets the client see what
        // the handler received.
        out->Responses[md->find("tenantid")->second] = DataResponse{};
        return out;
      });
  grpc::Status st =
      Query(&resp, std::chrono::seconds(10), [](grpc::ClientContext& c) { c.AddMetadata("tenantid", "t-9"); });
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.responses().count("t-9"), 1u);
}

TEST_F(DataAdapterTest, TheHostCancellingOneOfSeveralRunningCallsEndsOnlyThatOne) {
  constexpr auto kBound = std::chrono::seconds(20);
  // Each handler releases `finished` as the last thing it touches here, and
  // the test waits for that, since the client may return first.
  std::counting_semaphore<3> started{0}, finished{0};
  std::counting_semaphore<2> b_ended{0};
  std::atomic<bool> b_saw_cancel{false};
  // Counts two kinds of failure in A and C: not hearing of B's end within kBound, and seeing their
  // own context end in the 300 ms after it.
  std::atomic<int> others_cancelled{0};
  handler_->SetQuery(
      [&](const base::Context& ctx, const QueryDataRequest& req) -> base::Result<std::unique_ptr<QueryDataResponse>> {
        const std::string ref = req.Queries.at(0).RefID;
        started.release();
        if (ref == "B") {
          b_saw_cancel = ctx.WaitFor(std::chrono::seconds(10)) && base::Is(ctx.Err(), base::Canceled());
          // One permit for A and one for C, released after B's own wait is over.
          b_ended.release(2);
          finished.release();
          return base::New("cancelled");
        }
        // The others outlive B's cancellation by several of the watcher's
        // rounds and must not be cancelled along with it.
        if (!b_ended.try_acquire_for(kBound)) ++others_cancelled;
        if (ctx.WaitFor(std::chrono::milliseconds(300))) ++others_cancelled;
        auto out = std::make_unique<QueryDataResponse>();
        out->Responses[ref] = DataResponse{};
        finished.release();
        return out;
      });

  const char* const kRefs[] = {"A", "B", "C"};
  grpc::ClientContext contexts[3];
  pluginv2::QueryDataResponse responses[3];
  grpc::Status statuses[3];
  std::vector<std::thread> calls;
  for (int i = 0; i < 3; ++i) {
    contexts[i].set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // The index is captured by value because the loop variable moves on. Each thread writes to its
    // own slots, and the results are read after the joins, so no lock is needed.
    calls.emplace_back([&, i] {
      pluginv2::QueryDataRequest req;
      req.add_queries()->set_refid(kRefs[i]);
      statuses[i] = stub_->QueryData(&contexts[i], req, &responses[i]);
    });
  }
  // All three handlers must be running before B is cancelled, or the test would not show that
  // cancellation stays within one of several live calls.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(started.try_acquire_for(kBound));
  contexts[1].TryCancel();
  for (auto& t : calls) t.join();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(finished.try_acquire_for(kBound));

  EXPECT_TRUE(b_saw_cancel);
  EXPECT_EQ(statuses[1].error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(others_cancelled, 0);
  for (int i : {0, 2}) {
    SCOPED_TRACE(kRefs[i]);
    EXPECT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_EQ(responses[i].responses().count(kRefs[i]), 1u);
  }
}

// The handler writes one chunk and then fails. The client still reads that chunk, and the error
// arrives afterwards as the final status, with details because it has a source.
TEST_F(DataAdapterTest, ChunkedDataStreamsFramesAndEnrichesErrors) {
  handler_->SetChunked([](const base::Context& ctx, ChunkedDataWriter& w) {
    auto f = Frame(1);
    if (auto err = w.WriteFrame(ctx, "A", "f1", *f)) return err;
    return status::DownstreamError(base::New("lost connection"));
  });
  grpc::ClientContext ctx;
  pluginv2::QueryChunkedDataRequest req;
  req.set_format(pluginv2::JSON);
  auto reader = stub_->QueryChunkedData(&ctx, req);
  std::vector<pluginv2::QueryChunkedDataResponse> got;
  pluginv2::QueryChunkedDataResponse m;
  while (reader->Read(&m)) got.push_back(m);
  grpc::Status st = reader->Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].refid(), "A");
  EXPECT_EQ(got[0].format(), pluginv2::JSON);
  EXPECT_TRUE(nlohmann::json::parse(got[0].frame()).contains("schema"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "lost connection");
  EXPECT_FALSE(st.error_details().empty());
}

}  // namespace
}  // namespace backend
