/*
 * Checks how a Manager turns the plugin context of a request into an instance and then calls it,
 * or reports why it cannot. The fixture builds a manager over a provider that hands out a capable
 * instance, a bare one or an error, and the tests compare the answers per operation. A failed
 * lookup shows up in different ways: QueryData may place the error in a response, CheckHealth
 * turns it into a health result, and CallResource and SubscribeStream return it.
 */
#include "backend/instancemgmt/manager.h"

#include <gtest/gtest.h>

#include "backend/instancemgmt/fake_instance.h"
#include "base/errors_typed.h"
#include "status/status.h"

namespace backend::instancemgmt {
namespace {

using testing::BareInstance;
using testing::FakeInstance;

// The ID decides what the fixture's provider builds: 100 gives a BareInstance, other values a
// FakeInstance. The name "ds" comes back in the health message.
PluginContext Ctx(int64_t id) {
  PluginContext pc;
  auto s = std::make_shared<DataSourceInstanceSettings>();
  s->ID = id;
  s->Name = "ds";
  pc.DataSourceInstanceSettings = s;
  pc.KorvaneConfig = config::NewKorvaneCfg({});
  return pc;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Builds FakeInstances, BareInstances for ID 100, or fails with `fail_`.
  Manager MakeManager() {
    // The lambda captures this and reads fail_ when the provider runs, so what counts is its value
    // at the time an instance is built. The manager must not be used once the fixture is gone.
    auto provider =
        NewInstanceProvider([this](const base::Context&, DataSourceInstanceSettings s) -> base::Result<InstancePtr> {
          if (fail_) return fail_;
          if (s.ID == 100) return InstancePtr(std::make_shared<BareInstance>());
          return InstancePtr(std::make_shared<FakeInstance>(std::move(s)));
        });
    return Manager(NewInstanceManager(provider));
  }

  // The ASSERT leaves this helper alone, not the calling test; it guards the uses of st below.
  // Code 12 is gRPC's UNIMPLEMENTED.
  static void ExpectUnimplemented(const base::Error& err) {
    const auto* st = base::As<base::RPCStatusError>(err);
    ASSERT_NE(st, nullptr) << err.Message();
    EXPECT_EQ(st->code(), 12);
    EXPECT_EQ(st->message(), "unimplemented");
  }

  base::Context bg_ = base::Context::Background();
  // Null by default, which lets the provider build instances.
  base::Error fail_;
};

TEST_F(ManagerTest, RoutesImplementedOperationsToTheInstance) {
  Manager m = MakeManager();
  QueryDataRequest q;
  q.PluginContext = Ctx(1);
  q.Queries = {DataQuery{"A", "", 0, {}, {}, "{}"}, DataQuery{"B", "", 0, {}, {}, "{}"}};
  auto resp = m.QueryData(bg_, q);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->Responses.size(), 2u);

  CheckHealthRequest h;
  h.PluginContext = Ctx(1);
  auto health = m.CheckHealth(bg_, h);
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->Status, HealthStatus::OK);
  EXPECT_EQ(health->Message, "fine ds");

  CallResourceRequest r;
  r.PluginContext = Ctx(1);
  r.Path = "tables";
  std::vector<CallResourceResponse> sent;
  CallResourceResponseSenderFunc sender([&](CallResourceResponse out) {
    sent.push_back(std::move(out));
    return base::Error();
  });
  // A base::Error converts to true when it holds an error, so false means success.
  EXPECT_FALSE(m.CallResource(bg_, r, sender));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body, "tables");
}

TEST_F(ManagerTest, OperationsTheInstanceLacksAreUnimplemented) {
  Manager m = MakeManager();
  SubscribeStreamRequest sub;
  sub.PluginContext = Ctx(1);
  ExpectUnimplemented(m.SubscribeStream(bg_, sub).error());
  PublishStreamRequest pub;
  pub.PluginContext = Ctx(1);
  ExpectUnimplemented(m.PublishStream(bg_, pub).error());
  RunStreamRequest run;
  run.PluginContext = Ctx(1);
  struct NullSender : StreamPacketSender {
    base::Error Send(StreamPacket) override { return base::Error(); }
  } packets;
  StreamSender stream_sender(packets);
  ExpectUnimplemented(m.RunStream(bg_, run, stream_sender));

  struct NullWriter : ChunkedDataWriter {
    base::Error WriteFrame(const base::Context&, std::string_view, std::string_view, data::Frame&) override {
      return base::Error();
    }
    base::Error WriteError(const base::Context&, std::string_view, status::Status, const base::Error&) override {
      return base::Error();
    }
  } writer;
  QueryChunkedDataRequest chunked;
  chunked.PluginContext = Ctx(1);
  ExpectUnimplemented(m.QueryChunkedData(bg_, chunked, writer));

  // An instance implementing no handler interface at all.
  QueryDataRequest q;
  q.PluginContext = Ctx(100);
  ExpectUnimplemented(m.QueryData(bg_, q).error());
  CheckHealthRequest h;
  h.PluginContext = Ctx(100);
  ExpectUnimplemented(m.CheckHealth(bg_, h).error());
}

// An error that carries a source ends up in the response of the first query, while the call itself
// succeeds. Without a source, or with no query to attach it to, the call fails with the error's
// own message.
TEST_F(ManagerTest, QueryDataInstanceFailures) {
  struct Case {
    const char* name;
    base::Error factory_err;  // null: the request has no settings
    bool with_queries;
    bool want_response;
    const char* want_source;
  };
  const base::Error plain = base::New("invalid settings");
  const Case kCases[] = {
      {"downstream error becomes first query's response", status::DownstreamError(plain), true, true, "downstream"},
      {"plugin error becomes first query's response", base::Errorf("wrapped: {}", status::PluginError(plain)), true,
       true, "plugin"},
      {"unsourced error fails the call", plain, true, false, nullptr},
      {"sourced error without queries fails the call", status::DownstreamError(plain), false, false, nullptr},
      {"missing settings fail the call", base::Error(), true, false, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fail_ = c.factory_err;
    Manager m = MakeManager();
    QueryDataRequest q;
    // With a null factory_err the plugin context keeps no settings, so the failure is the missing
    // settings and not the provider's.
    if (c.factory_err) q.PluginContext = Ctx(1);
    if (c.with_queries) q.Queries = {DataQuery{"first", "", 0, {}, {}, "{}"}, DataQuery{"second", "", 0, {}, {}, "{}"}};
    auto r = m.QueryData(bg_, q);
    if (!c.want_response) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(),
                c.factory_err ? c.factory_err.Message() : "data source instance settings cannot be nil");
      continue;
    }
    ASSERT_TRUE(r.ok());
    const auto& responses = (*r)->Responses;
    // Two queries were sent, yet just "first" gets an entry; "second" is absent, not blank.
    ASSERT_EQ(responses.size(), 1u);
    const DataResponse& dr = responses.at("first");
    // The error arrives whole: in the "wrapped" case it is still the wrapper, though the source
    // was found inside it.
    EXPECT_EQ(dr.Error, c.factory_err);
    EXPECT_EQ(dr.ErrorSource.value(), c.want_source);
    EXPECT_EQ(dr.Status, status::Status(0));
    EXPECT_TRUE(dr.Frames.empty());
  }
}

TEST_F(ManagerTest, OtherOperationsReportInstanceFailures) {
  fail_ = status::DownstreamError(base::New("cannot build"));
  Manager m = MakeManager();
  CheckHealthRequest h;
  h.PluginContext = Ctx(1);
  auto health = m.CheckHealth(bg_, h);
  // The call succeeds although no instance was built; the failure shows in Status and Message.
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->Status, HealthStatus::Error);
  EXPECT_EQ(health->Message, "cannot build");

  // Fails on the missing settings and not on fail_, which is still set.
  CheckHealthRequest no_settings;
  auto missing = m.CheckHealth(bg_, no_settings);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->Message, "data source instance settings cannot be nil");

  CallResourceRequest r;
  r.PluginContext = Ctx(1);
  CallResourceResponseSenderFunc sender([](CallResourceResponse) { return base::Error(); });
  EXPECT_EQ(m.CallResource(bg_, r, sender).Message(), "cannot build");
  SubscribeStreamRequest sub;
  sub.PluginContext = Ctx(1);
  EXPECT_EQ(m.SubscribeStream(bg_, sub).error().Message(), "cannot build");
}

}  // namespace
}  // namespace backend::instancemgmt
