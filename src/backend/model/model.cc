/*
 * Implements the out-of-line parts of the model: health status names, the stream sender's packet
 * methods, the checked BaseHandler factory and the context accessors. The three send methods
 * differ in how they prepare the payload, then all pass one StreamPacket to the packet sender and
 * return its error. Each context value has its own key, written by a With function that returns a
 * new context and read back by the matching FromContext function.
 */
#include <nlohmann/json.hpp>

#include "backend/model/context.h"
#include "backend/model/diagnostics.h"
#include "backend/model/handler.h"
#include "backend/model/stream.h"

namespace backend {

std::string HealthStatusString(HealthStatus status) {
  switch (status) {
    case HealthStatus::Unknown:
      return "UNKNOWN";
    case HealthStatus::OK:
      return "OK";
    case HealthStatus::Error:
      return "ERROR";
  }
  // Reached only by values outside the enum, such as a number cast from elsewhere: 7 gives "7".
  // With no default case, the compiler can warn when a new enumerator is left out.
  return std::to_string(static_cast<int32_t>(status));
}

base::Error StreamSender::SendFrame(const data::Frame& frame, data::json::FrameInclude include) {
  auto text = data::json::FrameToJSON(frame, include);
  // An encoding failure returns here, so no packet goes out for that frame.
  if (!text.ok()) return text.error();
  return packet_sender_.Send(StreamPacket{std::move(*text)});
}

base::Error StreamSender::SendJSON(std::string_view data) {
  // accept only checks the syntax and does not throw on bad input; empty text is rejected too. The
  // caller's bytes are then sent unchanged, not re-serialised.
  if (!nlohmann::json::accept(data.begin(), data.end())) return base::New("invalid JSON data");
  return packet_sender_.Send(StreamPacket{std::string(data)});
}

base::Error StreamSender::SendBytes(std::string_view data) {
  // The bytes go out with no format check, unlike SendJSON.
  return packet_sender_.Send(StreamPacket{std::string(data)});
}

std::unique_ptr<BaseHandler> NewBaseHandler(std::shared_ptr<Handler> next) {
  // BaseHandler dereferences its next handler without checking, so null is stopped here, before
  // any call can reach it.
  if (!next) throw base::Fault("next handler cannot be nil");
  return std::make_unique<BaseHandler>(std::move(next));
}

namespace {
const base::ContextKey<Endpoint> kEndpointKey;
const base::ContextKey<PluginContext> kPluginContextKey;
const base::ContextKey<std::shared_ptr<const User>> kUserKey;
const base::ContextKey<std::string> kTenantKey;
const base::ContextKey<RPCMetadata> kMetadataKey;
}  // namespace

base::Context WithEndpoint(const base::Context& ctx, Endpoint endpoint) {
  // The incoming context is const, so callers must pass on the returned one for the value to be
  // seen below.
  return ctx.WithValue(kEndpointKey, std::move(endpoint));
}

Endpoint EndpointFromContext(const base::Context& ctx) {
  const Endpoint* e = ctx.Value(kEndpointKey);
  return e ? *e : Endpoint();
}

base::Context WithPluginContext(const base::Context& ctx, PluginContext plugin_context) {
  return ctx.WithValue(kPluginContextKey, std::move(plugin_context));
}

PluginContext PluginContextFromContext(const base::Context& ctx) {
  const PluginContext* p = ctx.Value(kPluginContextKey);
  return p ? *p : PluginContext();
}

base::Context WithUser(const base::Context& ctx, std::shared_ptr<const User> user) {
  return ctx.WithValue(kUserKey, std::move(user));
}

std::shared_ptr<const User> UserFromContext(const base::Context& ctx) {
  const auto* u = ctx.Value(kUserKey);
  // A stored null user and no stored user look the same to the caller.
  return u ? *u : nullptr;
}

base::Context WithTenant(const base::Context& ctx, std::string tenant_id) {
  return ctx.WithValue(kTenantKey, std::move(tenant_id));
}

std::string IDFromContext(const base::Context& ctx) {
  const std::string* t = ctx.Value(kTenantKey);
  return t ? *t : std::string();
}

base::Context WithIncomingMetadata(const base::Context& ctx, RPCMetadata metadata) {
  return ctx.WithValue(kMetadataKey, std::move(metadata));
}

// Hands out a pointer where the other readers return by value, so callers can tell absent metadata
// from an empty map.
const RPCMetadata* IncomingMetadataFromContext(const base::Context& ctx) { return ctx.Value(kMetadataKey); }

}  // namespace backend
