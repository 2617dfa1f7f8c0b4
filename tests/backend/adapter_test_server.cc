// A gRPC server of the protocol adapters around the instance-routing handler
// and a fake data source instance, for the Node interop test. Listens on the
// Unix socket given as the first argument, prints "READY" once serving, and
// stops when its standard input closes.
//
// The fake instance answers:
//   QueryData: per query a frame "<refId>" of four nullable columns (time,
//     int64, float64, string) with three rows, the second all null; a query
//     "fail" gets a downstream error response instead.
//   CheckHealth: OK with the data source's name and JSON details.
//   CallResource: two streamed responses echoing the path and the body.
// A data source whose JSON data is "bad" cannot be built (downstream error).
#include <grpcpp/grpcpp.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>

#include "backend/adapters.h"
#include "backend/instancemgmt/instancemgmt.h"
#include "backend/instancemgmt/manager.h"
#include "data/field.h"
#include "status/status.h"

namespace {

using namespace backend;

class FakeSQLInstance final : public Instance,
                              public QueryDataHandler,
                              public CheckHealthHandler,
                              public CallResourceHandler,
                              public InstanceDisposer {
 public:
  explicit FakeSQLInstance(DataSourceInstanceSettings s) : settings_(std::move(s)) {}

  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context&,
                                                             const QueryDataRequest& req) override {
    auto resp = std::make_unique<QueryDataResponse>();
    for (const auto& q : req.Queries) {
      DataResponse& dr = resp->Responses[q.RefID];
      if (q.RefID == "fail") {
        dr.Error = status::DownstreamError(base::New("relation \"missing\" does not exist"));
        dr.ErrorSource = status::ErrorSource::Downstream();
        dr.Status = 400;
        continue;
      }
      auto frame = data::NewFrame(
          q.RefID,
          data::NewField("time", std::nullopt,
                         std::vector<std::optional<base::Time>>{base::Time::FromUnixMilli(1700000000000), std::nullopt,
                                                                base::Time::FromUnixNano(1700000002000000123)}),
          data::NewField("n", std::nullopt, std::vector<std::optional<int64_t>>{-5, std::nullopt, INT64_MAX}),
          data::NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt, NAN}),
          data::NewField("s", std::nullopt, std::vector<std::optional<std::string>>{"héllo", std::nullopt, ""}));
      dr.Frames.push_back(std::shared_ptr<data::Frame>(std::move(frame)));
    }
    return resp;
  }

  base::Result<CheckHealthResult> CheckHealth(const base::Context&, const CheckHealthRequest&) override {
    return CheckHealthResult{HealthStatus::OK, "Database Connection OK: " + settings_.Name, R"({"ok":true})"};
  }

  base::Error CallResource(const base::Context&, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    if (auto err = sender.Send(CallResourceResponse{200, {{"Content-Type", {"text/plain"}}}, "path=" + req.Path})) {
      return err;
    }
    return sender.Send(CallResourceResponse{200, {}, "body=" + req.Body});
  }

  void Dispose() override {}

 private:
  DataSourceInstanceSettings settings_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: adapter_test_server <socket path>\n";
    return 2;
  }
  auto handler = instancemgmt::NewInstanceManagingHandler(
      [](const base::Context&, DataSourceInstanceSettings s) -> base::Result<InstancePtr> {
        if (s.JSONData == "bad") return status::DownstreamError(base::New("invalid data source settings"));
        return InstancePtr(std::make_shared<FakeSQLInstance>(std::move(s)));
      });

  auto diagnostics = NewDiagnosticsAdapter(handler);
  auto data_adapter = NewDataAdapter(handler);
  auto resource = NewResourceAdapter(handler);
  auto stream = NewStreamAdapter(handler);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(diagnostics.get());
  builder.RegisterService(data_adapter.get());
  builder.RegisterService(resource.get());
  builder.RegisterService(stream.get());
  auto server = builder.BuildAndStart();
  if (!server) {
    std::cerr << "cannot serve on " << argv[1] << "\n";
    return 1;
  }
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  return 0;
}
