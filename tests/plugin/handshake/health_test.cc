// The plugin's own grpc.health.v1.Health service, called through a real
// gRPC channel.
#include "plugin/handshake/health.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace plugin::handshake {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Each test gets a fresh server around health_ and a stub connected to it over loopback, so state
// is changed directly through health_ and observed through real calls. health_ is declared before
// server_: members are destroyed in reverse order, so the server is gone before the service it
// points to.
class HealthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. BuildAndStart stores the chosen number in port, so
    // the channel address can only be formed after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ =
        Health::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // server_ is null when BuildAndStart failed, or when a test has already shut the server down
    // and reset the pointer.
    if (server_) server_->Shutdown();
  }

  grpc::Status Check(const std::string& service, HealthCheckResponse* resp) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(service);
    return stub_->Check(&ctx, req, resp);
  }

  HealthService health_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckAnswersKnownNamesAndRefusesUnknownOnes) {
  // "paused" is set twice to show that the later value wins. "Plugin" differs from "plugin" only
  // in case and must be refused, so names are matched exactly. A refused call leaves resp at its
  // default, which reads as UNKNOWN.
  health_.SetServingStatus("plugin", true);
  health_.SetServingStatus("paused", true);
  health_.SetServingStatus("paused", false);
  struct Case {
    const char* service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  const Case kCases[] = {
      {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"plugin", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"paused", grpc::StatusCode::OK, HealthCheckResponse::NOT_SERVING},
      {"Plugin", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
      {"other", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.service);
    HealthCheckResponse resp;
    grpc::Status st = Check(c.service, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(resp.status(), c.status);
  }

  // After Shutdown everything known is NOT_SERVING and stays so.
  health_.Shutdown();
  // Setting true here must have no effect; otherwise the next check would answer SERVING.
  health_.SetServingStatus("plugin", true);
  HealthCheckResponse resp;
  ASSERT_TRUE(Check("plugin", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(Check("", &resp).ok());
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
}

TEST_F(HealthServiceTest, WatchSendsTheCurrentStatusThenEveryChangeUntilShutdown) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  req.set_service("plugin");
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse msg;

  // Not known yet: the call stays open and reports when it becomes known.
  ASSERT_TRUE(reader->Read(&msg));
  // Unlike Check, which fails with NOT_FOUND, Watch reports an unknown name as a message.
  EXPECT_EQ(msg.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  // Each change is read before the next is made, so the test does not depend on whether quick
  // successive changes arrive one by one or merged.
  health_.SetServingStatus("plugin", true);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::SERVING);
  health_.SetServingStatus("plugin", false);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::NOT_SERVING);
  health_.SetServingStatus("plugin", true);
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::SERVING);

  health_.Shutdown();
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::NOT_SERVING);
  // Shutdown sends a last status and then closes the stream with OK, so the watcher sees a normal
  // end and not an error.
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(HealthServiceTest, WatchEndsWhenItsCallerCancels) {
  grpc::ClientContext ctx;
  HealthCheckRequest req;
  auto reader = stub_->Watch(&ctx, req);
  HealthCheckResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  EXPECT_EQ(msg.status(), HealthCheckResponse::SERVING);
  // TryCancel only requests cancellation. The failing Read and the CANCELLED status confirm it on
  // the client side, while the server's handler may still be finishing.
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&msg));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Without a deadline Shutdown waits for every handler: it returns only
  // because the abandoned Watch has ended by itself.
  server_->Shutdown();
  // Clearing the pointer keeps TearDown from shutting the same server down again.
  server_.reset();
}

}  // namespace
}  // namespace plugin::handshake
