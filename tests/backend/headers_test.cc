#include "backend/model/headers.h"

#include <gtest/gtest.h>

#include "backend/model/handler.h"
#include "data/field.h"

namespace backend {
namespace {

TEST(FlatHeadersTest, SetStoresUnderPrefixAndGetCanonicalises) {
  QueryDataRequest req;
  req.SetHTTPHeader("Authorization", "x");
  EXPECT_EQ(req.Headers.at("http_Authorization"), "x");
  EXPECT_EQ(req.GetHTTPHeader("authorization"), "x");
  req.SetHTTPHeader("Authorization", "y");
  EXPECT_EQ(req.Headers.size(), 1u);
  EXPECT_EQ(req.GetHTTPHeader("AUTHORIZATION"), "y");
  EXPECT_EQ(req.GetHTTPHeader("X-Missing"), "");
}

TEST(FlatHeadersTest, GetHTTPHeadersForwardsPrefixedKeysAndThreeBareOnes) {
  struct Case {
    const char* name;
    FlatHeaders in;
    HTTPHeader want;
  };
  const Case kCases[] = {
      {"bare cookie", {{"cookie", "a=b"}}, {{"Cookie", {"a=b"}}}},
      {"bare auth and id token",
       {{"authorization", "Bearer t"}, {"X-ID-TOKEN", "id"}},
       {{"Authorization", {"Bearer t"}}, {"X-Id-Token", {"id"}}}},
      {"prefixed custom", {{"http_x-custom", "v"}}, {{"X-Custom", {"v"}}}},
      {"unprefixed custom is not a header", {{"x-custom", "v"}, {"FromAlert", "true"}}, {}},
      {"prefix is case-sensitive", {{"HTTP_X-Custom", "v"}}, {}},
      {"invalid token left as is", {{"http_x custom", "v"}}, {{"x custom", {"v"}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CheckHealthRequest req;
    req.Headers = c.in;
    EXPECT_EQ(req.GetHTTPHeaders(), c.want);
  }
  // Keys naming the same header: exactly one value survives.
  CheckHealthRequest both;
  both.Headers = {{"http_Cookie", "one"}, {"cookie", "two"}};
  auto h = both.GetHTTPHeaders();
  ASSERT_EQ(h.at("Cookie").size(), 1u);
  EXPECT_TRUE(h.at("Cookie")[0] == "one" || h.at("Cookie")[0] == "two");
}

TEST(FlatHeadersTest, DeleteRemovesAtMostOneMatchingKey) {
  struct Case {
    const char* name;
    FlatHeaders in;
    size_t want_left;
  };
  const Case kCases[] = {
      {"prefixed lower case", {{"http_x-foo", "1"}, {"other", "2"}}, 1},
      {"bare", {{"x-foo", "1"}}, 0},
      {"both forms: only one goes", {{"http_x-foo", "1"}, {"x-foo", "2"}}, 1},
      {"no match", {{"x-bar", "1"}}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunStreamRequest req;
    req.Headers = c.in;
    req.DeleteHTTPHeader("X-Foo");
    EXPECT_EQ(req.Headers.size(), c.want_left);
    if (c.in.count("other")) {
      EXPECT_EQ(req.Headers.count("other"), 1u);
    }
  }
  SubscribeStreamRequest empty;
  empty.DeleteHTTPHeader("X-Foo");
  EXPECT_TRUE(empty.Headers.empty());
}

TEST(ResourceHeadersTest, Operations) {
  CallResourceRequest req;
  req.SetHTTPHeader("x-custom", "a");
  EXPECT_EQ(req.Headers.at("x-custom"), std::vector<std::string>{"a"});
  req.Headers["X-CUSTOM"] = {"b", "c"};
  auto all = req.GetHTTPHeaders();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("X-Custom").size(), 3u) << "keys canonicalising alike are merged";
  EXPECT_EQ(req.GetHTTPHeader("X-Custom").empty(), false);
  EXPECT_EQ(req.GetHTTPHeader("missing"), "");

  req.DeleteHTTPHeader("X-Custom");
  EXPECT_EQ(req.Headers.size(), 1u) << "only the first matching key goes";
  req.DeleteHTTPHeader("x-custom");
  EXPECT_TRUE(req.Headers.empty());
  req.DeleteHTTPHeader("x-custom");  // absent map: no-op
}

}  // namespace
}  // namespace backend

namespace backend {
namespace {

class CollectingSender final : public StreamPacketSender {
 public:
  base::Error Send(StreamPacket packet) override {
    packets.push_back(std::move(packet.Data));
    return base::Error();
  }
  std::vector<std::string> packets;
};

TEST(StreamSenderTest, JSONIsCheckedBytesAreNot) {
  CollectingSender packets;
  StreamSender sender(packets);
  EXPECT_FALSE(sender.SendJSON(R"({"a":[1,2]})"));
  EXPECT_EQ(sender.SendJSON("{not json").Message(), "invalid JSON data");
  EXPECT_FALSE(sender.SendBytes("{not json"));
  auto frame = data::NewFrame("f", data::NewField("n", std::nullopt, std::vector<int64_t>{1}));
  EXPECT_FALSE(sender.SendFrame(*frame, data::json::IncludeSchemaOnly));
  ASSERT_EQ(packets.packets.size(), 3u);
  EXPECT_EQ(packets.packets[0], R"({"a":[1,2]})");
  EXPECT_EQ(packets.packets[1], "{not json");
  EXPECT_NE(packets.packets[2].find("\"schema\""), std::string::npos);
  EXPECT_EQ(packets.packets[2].find("\"data\""), std::string::npos);
}

}  // namespace
}  // namespace backend
