/*
 * Keeps a call's contextual middlewares in its context and builds a client's transport from them.
 * WithContextualMiddleware stores the list under one private key, and NewTransportFromContext
 * reads it back and wraps it, with the client's own middlewares, around the base transport. The
 * header accessors all canonicalise the name first, so lookups ignore letter case.
 */
#include "backend/middleware/httpclient.h"

#include <unordered_set>

#include "base/format.h"

namespace backend::httpclient {
namespace {

const base::ContextKey<std::vector<MiddlewarePtr>> kContextualMiddlewareKey;

}  // namespace

Transport& Transport::DefaultTransport() {
  static Transport kDefault;
  return kDefault;
}

base::Error ConfigureSecureSocksHTTPProxy(const proxy::Client& client, Transport& transport) {
  return client.ConfigureSecureSocksHTTPProxy(transport);
}

std::string Request::GetHeader(std::string_view name) const {
  auto it = Header.find(base::CanonicalMIMEHeaderKey(name));
  if (it == Header.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Request::HasHeader(std::string_view name) const {
  auto it = Header.find(base::CanonicalMIMEHeaderKey(name));
  return it != Header.end() && !it->second.empty();
}

void Request::SetHeader(std::string_view name, std::string_view value) {
  Header[base::CanonicalMIMEHeaderKey(name)] = {std::string(value)};
}

void Request::AddHeader(std::string_view name, std::string_view value) {
  Header[base::CanonicalMIMEHeaderKey(name)].emplace_back(value);
}

base::Context WithContextualMiddleware(const base::Context& ctx, std::vector<MiddlewarePtr> middlewares) {
  // This is a copy, so the parent context keeps its own list. Null entries are dropped below,
  // which is why NewTransportFromContext does not test contextual entries for null.
  std::vector<MiddlewarePtr> all = ContextualMiddlewareFromContext(ctx);
  for (auto& m : middlewares) {
    if (m) all.push_back(std::move(m));
  }
  return ctx.WithValue(kContextualMiddlewareKey, std::move(all));
}

std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const base::Context& ctx) {
  const auto* v = ctx.Value(kContextualMiddlewareKey);
  return v ? *v : std::vector<MiddlewarePtr>{};
}

RoundTripperPtr NewTransportFromContext(const base::Context& ctx, const Options& opts, RoundTripperPtr transport) {
  std::vector<MiddlewarePtr> chain;
  std::unordered_set<std::string> names;
  for (const MiddlewarePtr& m : opts.Middlewares) {
    if (!m) continue;
    names.insert(m->MiddlewareName());
    chain.push_back(m);
  }
  for (const MiddlewarePtr& m : ContextualMiddlewareFromContext(ctx)) {
    // The insert also drops a second contextual middleware of the same name; duplicates within the
    // options are kept.
    if (names.insert(m->MiddlewareName()).second) chain.push_back(m);
  }
  RoundTripperPtr rt = std::move(transport);
  // Wrapping runs from the back so the first entry ends up outermost: for options [A, B] and
  // contextual [B, C], C wraps the transport, then B, then A.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) rt = (*it)->CreateMiddleware(opts, std::move(rt));
  return rt;
}

}  // namespace backend::httpclient
