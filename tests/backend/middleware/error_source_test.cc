/*
 * Runs handler chains that end in a fake handler and checks how failures are attributed to the
 * plugin or to something downstream. A failed query passes back from the fake through the
 * error-source middleware, which fills in the response's source and status and sets one source for
 * the call in a slot carried by the context. The tests read that slot from the context the fake
 * recorded, so the call has to reach the fake first. Further tests cover call-level errors, a
 * context without a slot, chunked queries and the mapping of a response to a request status.
 */
#include <gtest/gtest.h>

#include "backend/middleware/middleware.h"
#include "backend/middleware/middlewares.h"
#include "base/errors_typed.h"
#include "fake_handler.h"
#include "status/status.h"

namespace backend {
namespace {

using status::ErrorSource;
using testing::FakeHandler;

struct Outcome {
  base::Result<std::unique_ptr<QueryDataResponse>> result;
  ErrorSource slot;
};

// Runs QueryData through entry + error-source middleware with `responses`.
Outcome RunQuery(Responses responses, base::Error call_err = {}) {
  auto fake = std::make_shared<FakeHandler>();
  // Capturing by reference is enough here, because the chain is called and done before RunQuery
  // returns.
  fake->query = [&](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    // A call-level error wins: with `call_err` set, `responses` is never used.
    if (call_err) return call_err;
    auto resp = std::make_unique<QueryDataResponse>();
    resp->Responses = responses;
    return resp;
  };
  auto chain = HandlerFromMiddlewares(fake, {NewErrorSourceMiddleware()}).value();
  QueryDataRequest req;
  auto result = chain->QueryData(base::Context::Background(), &req);
  // Read the slot after the call. `last_ctx` is empty until the fake runs, and the middleware sets
  // the source only once the fake has answered; the recorded copy still shows it because copies of
  // a context share the slot.
  return {std::move(result), status::ErrorSourceFromContext(*fake->last_ctx)};
}

// Stores source and status as given, so a case can hand the middleware values such as "Downstream"
// or 600 to correct. A null `err` gives a response that counts as a success, which the request
// status test relies on.
DataResponse Failed(base::Error err, status::Status st = 0, std::string source = "") {
  DataResponse dr;
  dr.Error = std::move(err);
  dr.Status = st;
  dr.ErrorSource = ErrorSource(source);
  return dr;
}

TEST(ErrorSourceMiddlewareTest, FillsInvalidSourcesAndStatuses) {
  const base::Error plain = base::New("boom");
  // Wrapped on purpose: the time-out must be found inside the error chain, not just at its top.
  const base::Error deadline = base::Wrap("query", base::DeadlineExceeded());
  struct Case {
    const char* name;
    DataResponse in;
    std::string want_source;
    int want_status;
  };
  // Sources match by exact case, so "Downstream" becomes "plugin" while "downstream" stays. A
  // status is kept from 100 to 599 inclusive; 99, 600 and 0 are replaced by one derived from the
  // error, which is 504 for an exceeded deadline and 500 for the other errors here.
  const Case kCases[] = {
      {"capital D source is invalid", Failed(plain, 0, "Downstream"), "plugin", 500},
      {"valid downstream source kept", Failed(plain, 0, "downstream"), "downstream", 500},
      {"status 599 kept", Failed(plain, 599, "plugin"), "plugin", 599},
      {"status 600 recomputed", Failed(plain, 600, "plugin"), "plugin", 500},
      {"status 99 recomputed", Failed(plain, 99, "plugin"), "plugin", 500},
      {"status 0 recomputed", Failed(plain, 0, "plugin"), "plugin", 500},
      {"status 100 kept", Failed(plain, 100, "plugin"), "plugin", 100},
      {"deadline exceeded", Failed(deadline), "downstream", 504},
      {"explicitly downstream", Failed(status::DownstreamError(plain)), "downstream", 500},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunQuery({{"A", c.in}});
    // Has to be an ASSERT, since the next line takes the value out of the result.
    ASSERT_TRUE(out.result.ok());
    const DataResponse& dr = out.result.value()->Responses.at("A");
    EXPECT_EQ(dr.ErrorSource.value(), c.want_source);
    EXPECT_EQ(dr.Status.code(), c.want_status);
    EXPECT_EQ(dr.Error, c.in.Error);
    // With a single failed query the call has the same source as that query, so one expected value
    // serves both checks.
    EXPECT_EQ(out.slot.value(), c.want_source);
  }
}

TEST(ErrorSourceMiddlewareTest, CallSlotFollowsTheFailedQueries) {
  const base::Error down = status::DownstreamError(base::New("db down"));
  const base::Error plug = base::New("bug");
  struct Case {
    const char* name;
    Responses in;
    std::string want_slot;
  };
  // The slot turns "downstream" only if at least one query failed and every failed one is
  // downstream. Successes do not count: a downstream failure in A plus a success in B gives
  // "downstream", but a plugin failure in B gives "plugin". A source set on the response also
  // beats the mark on its error, as the case with `Failed(down, 0, "plugin")` shows.
  const Case kCases[] = {
      {"no failures", {{"A", DataResponse{}}}, "plugin"},
      {"one downstream failure and a success", {{"A", Failed(down)}, {"B", DataResponse{}}}, "downstream"},
      {"all failures downstream",
       {{"A", Failed(down)}, {"B", Failed(base::Wrap("x", base::Canceled()))}},
       "downstream"},
      {"mixed failures", {{"A", Failed(down)}, {"B", Failed(plug)}}, "plugin"},
      {"a plugin source set by the data source", {{"A", Failed(down, 0, "plugin")}}, "plugin"},
      {"empty response", {}, "plugin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunQuery(c.in);
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(out.slot.value(), c.want_slot);
    // Responses without an error stay untouched.
    for (const auto& [ref, dr] : out.result.value()->Responses) {
      if (!dr.Error) {
        EXPECT_TRUE(dr.ErrorSource.empty()) << ref;
        // A success keeps code 0; the middleware must not fill in a success code for it.
        EXPECT_EQ(dr.Status.code(), 0) << ref;
      }
    }
  }
}

TEST(ErrorSourceMiddlewareTest, CallLevelErrors) {
  struct Case {
    const char* name;
    base::Error err;
    std::string want_slot;
  };
  // Cancellation and time-outs count as downstream without being marked so, even when wrapped.
  const Case kCases[] = {
      {"downstream", status::DownstreamError(base::New("conn refused")), "downstream"},
      {"cancelled", base::Canceled(), "downstream"},
      {"time-out", base::Wrap("dial", base::DeadlineExceeded()), "downstream"},
      {"plugin", base::New("bug"), "plugin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunQuery({}, c.err);
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.error(), c.err);  // passed through unchanged
    EXPECT_EQ(out.slot.value(), c.want_slot);

    // The same rule on the other operations.
    auto fake = std::make_shared<FakeHandler>();
    // Replaces the answer of all operations except QueryData, so the two calls below fail with the
    // same error.
    fake->error = [&](const base::Context&) { return c.err; };
    auto chain = HandlerFromMiddlewares(fake, {NewErrorSourceMiddleware()}).value();
    CheckHealthRequest req;
    auto health = chain->CheckHealth(base::Context::Background(), &req);
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.error(), c.err);
    // Check this before the next call, which overwrites `last_ctx`.
    EXPECT_EQ(status::ErrorSourceFromContext(*fake->last_ctx).value(), c.want_slot);
    CallResourceRequest cr;
    // The fake never sends anything; the sender is there only to complete the call.
    CallResourceResponseSenderFunc sender([](CallResourceResponse) { return base::Error(); });
    EXPECT_EQ(chain->CallResource(base::Context::Background(), &cr, &sender), c.err);
    EXPECT_EQ(status::ErrorSourceFromContext(*fake->last_ctx).value(), c.want_slot);
  }
}

TEST(ErrorSourceMiddlewareTest, WithoutSlotTheFailureToSetItIsReported) {
  const base::Error down = status::DownstreamError(base::New("db down"));
  // A bare background context has no slot, so recording the downstream source fails. The returned
  // error joins that failure and the original with a newline, and `base::Is` must still find the
  // original.
  base::Error err = handleDownstreamError(base::Context::Background(), down);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to set downstream error source: the provided context does not have a status source\ndb down");
  EXPECT_TRUE(base::Is(err, down));
  // Null and plain errors need no write to the slot, so they come back as they were even without
  // one.
  EXPECT_FALSE(handleDownstreamError(base::Context::Background(), base::Error()));
  const base::Error plain = base::New("bug");
  EXPECT_EQ(handleDownstreamError(base::Context::Background(), plain), plain);

  // The per-query pass without a slot (the middleware called past the entry).
  auto fake = std::make_shared<FakeHandler>();
  fake->query = [&](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
    auto resp = std::make_unique<QueryDataResponse>();
    resp->Responses["A"] = Failed(down);
    return resp;
  };
  // Wrapping the fake directly leaves out the chain's entry, which would add the slot. This inner
  // handler takes the request by reference, unlike the chain, which takes a pointer.
  auto handler = NewErrorSourceMiddleware()->CreateHandlerMiddleware(fake);
  QueryDataRequest req;
  auto result = handler->QueryData(base::Context::Background(), req);
  // Failing to set the slot fails the whole call, although the fake did return a response. The
  // text says "status source" here but "error source" above, so the two messages cannot share one
  // constant.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(),
            "failed to set downstream status source: the provided context does not have a status source");
}

TEST(ErrorSourceMiddlewareTest, ChunkedDataPassesUntouched) {
  auto fake = std::make_shared<FakeHandler>();
  const base::Error down = status::DownstreamError(base::New("db down"));
  fake->error = [&](const base::Context&) { return down; };
  auto chain = HandlerFromMiddlewares(fake, {NewErrorSourceMiddleware()}).value();
  QueryChunkedDataRequest req;
  testing::NullChunkWriter writer;
  EXPECT_EQ(chain->QueryChunkedData(base::Context::Background(), &req, &writer), down);
  // The error is marked downstream, yet the slot keeps its default because chunked queries are not
  // attributed.
  EXPECT_EQ(status::ErrorSourceFromContext(*fake->last_ctx).value(), "plugin");
}

TEST(RequestStatusTest, FromQueryDataResponse) {
  const base::Error cancelled = base::Wrap("q", base::Canceled());
  const base::Error failed = base::New("bad");
  // Assigns refs from 'A' upwards in list order; a null error in the list becomes a successful
  // response.
  auto make = [](std::vector<base::Error> errs) {
    QueryDataResponse resp;
    char ref = 'A';
    for (auto& e : errs) resp.Responses[std::string(1, ref++)] = Failed(e);
    return resp;
  };
  // The same two errors are tried under both ref orders, so the result cannot depend on which
  // response is visited first.
  const QueryDataResponse cancelled_and_failed = make({cancelled, failed});
  const QueryDataResponse failed_and_cancelled = make({failed, cancelled});
  const QueryDataResponse only_cancelled = make({cancelled, base::Error()});
  const QueryDataResponse ok = make({base::Error(), base::Error()});
  struct Case {
    const char* name;
    const QueryDataResponse* resp;
    base::Error err;
    status::RequestStatus want;
  };
  // Without a call error, one real failure outweighs a cancellation, and a null response counts as
  // OK. With a call error the responses are ignored: cancellation gives kCancelled even though
  // query B failed, and a failure gives kError even though all queries succeeded.
  const Case kCases[] = {
      {"cancelled then failed", &cancelled_and_failed, {}, status::RequestStatus::kError},
      {"failed then cancelled", &failed_and_cancelled, {}, status::RequestStatus::kError},
      {"only cancelled", &only_cancelled, {}, status::RequestStatus::kCancelled},
      {"no failures", &ok, {}, status::RequestStatus::kOK},
      {"no response", nullptr, {}, status::RequestStatus::kOK},
      {"call-level cancellation decides alone", &cancelled_and_failed, base::Canceled(),
       status::RequestStatus::kCancelled},
      {"call-level error decides alone", &ok, failed, status::RequestStatus::kError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestStatusFromQueryDataResponse(c.resp, c.err), c.want);
  }
}

}  // namespace
}  // namespace backend
