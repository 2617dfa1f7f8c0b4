// The process entry of the data source plugin.

#include <grpcpp/grpcpp.h>

#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "observability/metrics_text.h"
#include "plugin/buildinfo.h"
#include "plugin/flags.h"
#include "plugin/serve.h"

namespace {

// Writes one line the way a plain process logger does: local date and time,
// a space, the text.
void LogStd(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::cerr << stamp << text << '\n' << std::flush;
}

// Until the data source is wired in, the process answers metrics collection
// and nothing else.
class MetricsOnlyDiagnostics final : public pluginv2::Diagnostics::Service {
 public:
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest*,
                           pluginv2::CheckHealthResponse*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse* response) override {
    response->mutable_metrics()->set_prometheus(observability::GatherMetricsText());
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything can replace descriptor 2.
  logging::CaptureOriginalStderr();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  plugin::FlagsResult parsed = plugin::ParseFlags(args, argc > 0 ? argv[0] : "", std::cerr);
  if (parsed.outcome == plugin::FlagsOutcome::kHelp) return 0;
  if (parsed.outcome == plugin::FlagsOutcome::kError) return 2;

  if (parsed.flags.buildinfo || parsed.flags.version) {
    if (base::Error err = plugin::buildinfo::RunInfoMode(parsed.flags, std::cout)) {
      LogStd(err.Message());
      return 1;
    }
    return 0;
  }

  plugin::ServeOpts opts;
  opts.diagnostics = std::make_shared<MetricsOnlyDiagnostics>();
  if (base::Error err = plugin::Serve(opts)) {
    logging::DefaultLogger()->Error(err.Message());
    return 1;
  }
  return 0;
}
