// The entry's wiring: which protocol services are built for which handlers,
// how the handler fields are combined behind the one middleware handler, and
// the instance factory, which builds instances without touching a database.

#include "plugin/entry/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "backend/model/handler.h"
#include "base/errors_typed.h"

namespace {

// Counts the calls that reach it.
class FakeHandler final : public backend::BaseHandler {
 public:
  FakeHandler() : backend::BaseHandler(nullptr) {}
  base::Result<std::unique_ptr<backend::QueryDataResponse>> QueryData(const base::Context&,
                                                                      const backend::QueryDataRequest&) override {
    ++data_calls;
    return std::make_unique<backend::QueryDataResponse>();
  }
  // Counts before it answers, and the answer is always OK, so a test can tell a call that was
  // refused earlier from one that got here.
  base::Result<backend::CheckHealthResult> CheckHealth(const base::Context&,
                                                       const backend::CheckHealthRequest&) override {
    ++health_calls;
    backend::CheckHealthResult r;
    r.Status = backend::HealthStatus::OK;
    r.Message = "fine";
    return r;
  }
  std::atomic<int> data_calls{0}, health_calls{0};
};

// Gives -1, which is no gRPC code, when the error carries no RPC status, so a plain error can't
// pass for an expected code.
int RPCCode(const base::Error& err) {
  const auto* st = base::As<base::RPCStatusError>(err);
  return st ? st->code() : -1;
}

TEST(GRPCServeOpts, ServicesFollowTheHandlersThatAreSet) {
  auto h = std::make_shared<FakeHandler>();
  struct Case {
    const char* name;
    bool health, resource, data, stream;
  };
  const Case kCases[] = {
      {"none", false, false, false, false},
      {"all", true, true, true, true},
      {"data only", false, false, true, false},
      {"resource and stream", false, true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each row keep handlers of the previous row from leaking in.
    plugin::BackendServeOpts o;
    if (c.health) o.CheckHealthHandler = h;
    if (c.resource) o.CallResourceHandler = h;
    if (c.data) o.QueryDataHandler = h;
    if (c.stream) o.StreamHandler = h;
    auto s = plugin::GRPCServeOpts(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_NE(s->diagnostics, nullptr);  // always: it answers metrics collection
    EXPECT_EQ(s->resource != nullptr, c.resource);
    EXPECT_EQ(s->data != nullptr, c.data);
    EXPECT_EQ(s->stream != nullptr, c.stream);
    // No row sets an admission or conversion handler, so these two stay null even in the "all"
    // row.
    EXPECT_EQ(s->admission, nullptr);
    EXPECT_EQ(s->conversion, nullptr);
  }
}

TEST(HandlerWithMiddlewares, OperationsGoToTheirHandlerOrAreUnimplemented) {
  auto h = std::make_shared<FakeHandler>();
  plugin::BackendServeOpts o;
  o.QueryDataHandler = h;  // health deliberately left out
  auto mw = plugin::HandlerWithMiddlewares(o);
  ASSERT_TRUE(mw.ok()) << mw.error().Message();
  base::Context ctx = base::Context::Background();

  backend::QueryDataRequest qreq;
  auto q = (*mw)->QueryData(ctx, qreq);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(h->data_calls, 1);

  backend::CheckHealthRequest hreq;
  auto health = (*mw)->CheckHealth(ctx, hreq);
  ASSERT_FALSE(health.ok());
  // 12 is the gRPC code UNIMPLEMENTED.
  EXPECT_EQ(RPCCode(health.error()), 12);
  // The zero count shows that the middleware handler goes by the option fields: h has a
  // CheckHealth, but it is wired for queries only.
  EXPECT_EQ(h->health_calls, 0);

  backend::SubscribeStreamRequest sreq;
  auto sub = (*mw)->SubscribeStream(ctx, sreq);
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(RPCCode(sub.error()), 12);
  // The message is the status rendered as text, code name and description included, so a change of
  // either breaks this line.
  EXPECT_EQ(sub.error().Message(), "rpc error: code = Unimplemented desc = unimplemented");
}

// Building an instance opens no connection: settings that name a closed port
// still give an instance.
TEST(DatasourceFactory, BuildsAnInstanceWithoutConnecting) {
  backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "lazy";
  s.URL = "127.0.0.1:1";
  s.User = "nobody";
  s.JSONData = R"({"database":"none"})";
  s.DecryptedSecureJSONData["password"] = "secret-for-test";
  auto inst = plugin::datasourceFactory(base::Context::Background(), s);
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  EXPECT_NE(*inst, nullptr);
  // The casts ask the instance itself which request kinds it can serve. Queries, health checks and
  // resource calls are there; streaming is not, so adding a StreamHandler base to the instance
  // needs a change to the last of these checks.
  EXPECT_NE(dynamic_cast<backend::QueryDataHandler*>(inst->get()), nullptr);
  EXPECT_NE(dynamic_cast<backend::CheckHealthHandler*>(inst->get()), nullptr);
  EXPECT_NE(dynamic_cast<backend::CallResourceHandler*>(inst->get()), nullptr);
  EXPECT_EQ(dynamic_cast<backend::StreamHandler*>(inst->get()), nullptr);
}

TEST(DatasourceManage, NullFactoryIsAFault) {
  std::vector<std::string_view> args;
  // The missing factory has to surface as a thrown base::Fault; an error returned by Manage would
  // fail this test.
  EXPECT_THROW(plugin::datasource::Manage(plugin::kPluginID, nullptr, {}, args, "plugin"), base::Fault);
}

}  // namespace
