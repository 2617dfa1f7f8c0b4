#include "postgres/engine/engine_driver.h"

#include <gtest/gtest.h>

namespace postgres {
namespace {

TEST(EngineDriverTest, NoTuningMacrosConvertersOrHooks) {
  EngineDriver driver;
  sqlengine::Driver* d = &driver;
  backend::DataSourceInstanceSettings s;
  sqlengine::DriverSettings ds = d->Settings(base::Context::Background(), s);
  EXPECT_FALSE(ds.FillMode.has_value());
  EXPECT_TRUE(ds.RetryOn.empty());
  EXPECT_EQ(ds.Timeout.count(), 0);
  EXPECT_EQ(ds.Retries, 0);
  EXPECT_EQ(ds.Pause, 0);
  EXPECT_FALSE(ds.ForwardHeaders);
  EXPECT_FALSE(ds.Errors);
  EXPECT_EQ(ds.RowLimit, 0);
  EXPECT_EQ(ds.RowCapacityHint, 0);
  EXPECT_TRUE(d->Macros().empty());
  EXPECT_TRUE(d->Converters().empty());
  EXPECT_EQ(dynamic_cast<sqlengine::QueryDataMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::QueryMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::ResponseMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::QueryArgSetter*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::QueryErrorMutator*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<sqlengine::CheckHealthMutator*>(d), nullptr);
}

TEST(EngineDriverTest, ConnectOpensWithoutConnecting) {
  EngineDriver driver;
  backend::DataSourceInstanceSettings s;
  s.URL = "127.0.0.1:1";
  s.JSONData = "{}";
  auto db = driver.Connect(base::Context::Background(), s, "");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  EXPECT_TRUE((*db)->Ping());
}

}  // namespace
}  // namespace postgres
