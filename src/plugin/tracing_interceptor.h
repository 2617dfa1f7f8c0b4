// The gRPC server instrumentation: one server span per call through the
// process-wide tracer provider, its parent taken from the call's metadata
// with the process-wide propagator. While the call runs its span context is
// registered for the protocol adapters (observability::CallSpanContext).
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

namespace plugin {

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> TracingInterceptorFactory();

}  // namespace plugin
