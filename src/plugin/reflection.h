// Server reflection, versions v1 and v1alpha, listing the registered services
// and serving the descriptors compiled into the process.
#pragma once

#include <grpcpp/impl/server_builder_option.h>

#include <memory>

namespace plugin {

// A builder option that adds both reflection services to the server being
// built. Works on a builder that already exists (unlike the library's
// process-wide plugin hook).
std::unique_ptr<grpc::ServerBuilderOption> ReflectionOption();

}  // namespace plugin
