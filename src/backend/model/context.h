// Call-context values of a call, stored by the middleware chain and read by
// the layers below it. Absent values read back as empty.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "backend/model/endpoint.h"
#include "backend/model/plugin_context.h"
#include "base/context.h"

namespace backend {

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint);
// Empty endpoint when absent.
Endpoint EndpointFromContext(const base::Context& ctx);

base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context);
// A zero PluginContext when absent.
PluginContext PluginContextFromContext(const base::Context& ctx);

base::Context WithUser(const base::Context& ctx, std::shared_ptr<const User> user);
// Null when absent.
std::shared_ptr<const User> UserFromContext(const base::Context& ctx);

// The tenant id of the call (from the host's RPC metadata).
base::Context WithTenant(const base::Context& ctx, std::string tenant_id);
// "" when absent.
std::string IDFromContext(const base::Context& ctx);

// Incoming RPC metadata of the call (keys in lower case, as gRPC delivers
// them), stored by the protocol adapters so that the middlewares can read
// the tenant id and the host's log attributes.
using RPCMetadata = std::multimap<std::string, std::string>;
base::Context WithIncomingMetadata(const base::Context& ctx, RPCMetadata metadata);
// Null when the call carried none.
const RPCMetadata* IncomingMetadataFromContext(const base::Context& ctx);

}  // namespace backend
