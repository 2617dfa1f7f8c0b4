/*
 * Pins the JSON form of query responses, both as exact text and when read back. Expected texts
 * take the frame part from the frame writer itself, so these tests cover the envelope around
 * frames: status, error, source and ref IDs. The writer fills in a status where none was given, so
 * a response read back can hold more than the original, yet writing it again yields the same text.
 * Failures are checked by their exact message, and a failed append must leave the output buffer as
 * it was.
 */
#include "backend/model/response_json.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "data/arrow/sample_frames.h"
#include "data/json/frame_json.h"

namespace data::json {
namespace {

using backend::DataResponse;
using backend::QueryDataResponse;

// One int64 field with two rows. Each call builds a new frame, so tests do not share a mutable
// one.
std::shared_ptr<Frame> SmallFrame() {
  auto f = std::make_shared<Frame>("A");
  f->Fields.push_back(samples::SampleField(FieldTypeInt64, "x", 2));
  return f;
}

TEST(DataResponseJSON, StatusRules) {
  struct Case {
    const char* name;
    // The cases below initialise this by position: frames, error, status, error source. Reordering
    // the members of DataResponse would change what they mean.
    DataResponse resp;
    std::string want;
  };
  // Two rules for status meet in this table. Without an error, 0 is written as 200 and an
  // impossible value such as 42 is dropped. With an error, 0 or an impossible value such as 700 is
  // replaced by one derived from the error: 504 for an exceeded deadline, even a wrapped one, and
  // 500 for the other errors here.
  const std::string frame_json = *MarshalJSON(*SmallFrame());
  const Case kCases[] = {
      {"no error, status 0 reads as 200", DataResponse{}, R"({"status":200})"},
      {"no error, explicit status", DataResponse{{}, {}, 404, {}}, R"({"status":404})"},
      {"no error, status out of range is left out", DataResponse{{}, {}, 42, {}}, "{}"},
      {"error and status 0: derived", DataResponse{{}, base::New("boom"), 0, status::ErrorSource::Downstream()},
       R"({"error":"boom","errorSource":"downstream","status":500})"},
      {"error, time-out derived", DataResponse{{}, base::Errorf("query: {}", base::DeadlineExceeded()), 0, {}},
       R"({"error":"query: context deadline exceeded","errorSource":"","status":504})"},
      {"error, out-of-range status derived", DataResponse{{}, base::New("x"), 700, status::ErrorSource::Plugin()},
       R"({"error":"x","errorSource":"plugin","status":500})"},
      {"error keeps a valid status", DataResponse{{}, base::New("<bad>"), 400, status::ErrorSource::Plugin()},
       R"({"error":"\u003cbad\u003e","errorSource":"plugin","status":400})"},
      {"frames", DataResponse{{SmallFrame()}, {}, 0, {}}, R"({"status":200,"frames":[)" + frame_json + "]}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = MarshalJSON(c.resp);
    // Stops before the dereference below, since a failed result has no text to compare.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(QueryDataResponseJSON, WritesRefIdsInOrderAndReadsBack) {
  QueryDataResponse r;
  // Inserted as "B", "A" and then the empty ref ID, while the expected text lists them sorted:
  // empty, "A", "B". Sorted output keeps the text stable for equal responses.
  r.Responses["B"] = DataResponse{{SmallFrame(), SmallFrame()}, {}, 0, {}};
  r.Responses["A"] = DataResponse{{}, base::New("failed \"q\""), 502, status::ErrorSource::Downstream()};
  r.Responses[""] = DataResponse{};
  auto text = MarshalJSON(r);
  ASSERT_TRUE(text.ok());
  const std::string frame_json = *MarshalJSON(*SmallFrame());
  EXPECT_EQ(
      *text,
      R"({"results":{"":{"status":200},"A":{"error":"failed \"q\"","errorSource":"downstream","status":502},"B":{"status":200,"frames":[)" +
          frame_json + "," + frame_json + "]}}}");

  QueryDataResponse back;
  auto err = UnmarshalJSON(*text, back);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(back.Responses.size(), 3u);
  // Status 0 was written as 200 and comes back as an explicit 200, so the read value is not
  // identical to the original.
  EXPECT_EQ(back.Responses[""].Status, status::Status(200));
  const DataResponse& a = back.Responses["A"];
  EXPECT_EQ(a.Error.Message(), "failed \"q\"");
  EXPECT_EQ(a.ErrorSource, status::ErrorSource::Downstream());
  EXPECT_EQ(a.Status, status::Status(502));
  const DataResponse& b = back.Responses["B"];
  ASSERT_EQ(b.Frames.size(), 2u);
  EXPECT_EQ(*MarshalJSON(*b.Frames[1]), frame_json);
  // Despite that difference, a second write gives the same text, because 0 and 200 have the same
  // written form.
  EXPECT_EQ(*MarshalJSON(back), *text);
}

TEST(QueryDataResponseJSON, ReadFailures) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Reading is strict: unknown or repeated keys, a quoted number and trailing data are all
  // refused. The value 4294967296 is 2^32, one more than 32 bits can hold, so it must be reported
  // and not wrapped to 0.
  const Case kCases[] = {
      {R"({"other":{}})", "bind l1: unexpected field: other"},
      {R"({"results":{},"results":{}})", "read results: already found results"},
      {R"({"results":{"A":{"frames":[],"refId":"A"}}})", "bind l2: unexpected field: refId"},
      {R"({"results":{"A":{"status":"200"}}})", "ReadNumber: expected number"},
      {R"({"results":{"A":{"status":4294967296}}})", "read status: cannot parse 4294967296 as a 32-bit integer"},
      {R"({"results":{"A":{"frames":[{"data":{}}]}}})", "fields is nil, malformed key order or frame without schema"},
      {R"({"results":{"A":{}}} [])", "ReadEnd: unexpected data after the value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    QueryDataResponse r;
    auto err = UnmarshalJSON(c.text, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(DataResponseJSON, FrameErrorsFailTheWholeResponse) {
  // Two rows in the first field and one in the second make a frame that cannot be written.
  auto bad = std::make_shared<Frame>("bad");
  bad->Fields.push_back(samples::SampleField(FieldTypeInt64, "a", 2));
  bad->Fields.push_back(samples::SampleField(FieldTypeInt64, "b", 1));
  QueryDataResponse r;
  r.Responses["A"] = DataResponse{{bad}, {}, 0, {}};
  std::string out = "keep";
  // The buffer already holds text before the append. After the failure it must hold exactly that,
  // with no half-written object behind it.
  auto err = AppendQueryDataResponseJSON(out, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "frame has different field lengths, field 0 is len 2 but field 1 is len 1");
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace data::json

namespace data::json {
namespace {

TEST(QueryDataResponseJSON, NestedInJSONDocuments) {
  QueryDataResponse r;
  r.Responses["A"] = DataResponse{{SmallFrame()}, {}, 0, {}};
  // Goes through the library's implicit conversions, for a whole response and for a single one,
  // placed inside a larger document.
  nlohmann::json doc = {{"response", r}, {"one", r.Responses["A"]}};
  // Compared as parsed documents, not as text: nlohmann::json sorts object keys by default,
  // whereas the direct writer puts "status" before "frames".
  EXPECT_EQ(doc["response"], nlohmann::json::parse(*MarshalJSON(r)));
  EXPECT_EQ(doc["one"], nlohmann::json::parse(*MarshalJSON(r.Responses["A"])));
  auto back = doc["response"].get<QueryDataResponse>();
  EXPECT_EQ(*MarshalJSON(back), *MarshalJSON(r));
}

}  // namespace
}  // namespace data::json
