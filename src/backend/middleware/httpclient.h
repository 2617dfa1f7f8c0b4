// The smallest outgoing HTTP client layer the request pipeline needs: a
// round-tripper interface, client middlewares around it, and the contextual
// middlewares a call's context carries (header forwarding, alert marking,
// traffic capture) that every client built for the call applies.
//
// This program makes no outgoing HTTP calls of its own; the layer exists so
// that the chain's HTTP-client middlewares have a defined effect and so that
// a client added later applies them without further wiring.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/model/headers.h"
#include "base/context.h"
#include "base/result.h"
#include "proxy/proxy.h"
#include "sql/dial.h"

namespace backend::httpclient {

struct Request {
  std::string Method = "GET";
  std::string URL;
  // Canonical header names (see SetHeader / AddHeader).
  HTTPHeader Header;
  std::string Body;

  // The first value of `name` (canonicalised), or "".
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Replaces every value of `name` (stored under its canonical form).
  void SetHeader(std::string_view name, std::string_view value);
  // Appends a value.
  void AddHeader(std::string_view name, std::string_view value);
};

struct Response {
  int StatusCode = 0;
  HTTPHeader Header;
  std::string Body;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends `req` (which the callee may change, as middlewares do) and returns
  // the response.
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

struct Options;

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual std::string MiddlewareName() const = 0;
  // A round-tripper that acts and then calls `next`.
  virtual RoundTripperPtr CreateMiddleware(const Options& opts, RoundTripperPtr next) = 0;
};
using MiddlewarePtr = std::shared_ptr<Middleware>;

struct Options {
  // Forward the call's forwarded headers (Authorization, cookies, ...) to
  // outgoing requests of this client.
  bool ForwardHTTPHeaders = false;
  // The client's own middlewares, outermost first.
  std::vector<MiddlewarePtr> Middlewares;
};

// The connection settings of an HTTP transport: the dial function its
// connections are opened with (empty: the system's own). The process-wide
// DefaultTransport() is shared by every client that sets none of its own,
// so it is never routed through one data source's secure proxy. Configure
// a transport before sharing it between threads.
class Transport final : public proxy::HTTPTransport {
 public:
  Transport() = default;
  bool IsSharedDefault() const override { return this == &DefaultTransport(); }
  void SetDialContext(sql::DialFunc dial) override { DialContext = std::move(dial); }
  static Transport& DefaultTransport();

  sql::DialFunc DialContext;
};

// Routes `transport` through the data source's secure SOCKS proxy when
// `client` has it enabled (see proxy::Client).
base::Error ConfigureSecureSocksHTTPProxy(const proxy::Client& client, Transport& transport);

// Appends contextual middlewares to those already in the context.
base::Context WithContextualMiddleware(const base::Context& ctx, std::vector<MiddlewarePtr> middlewares);
std::vector<MiddlewarePtr> ContextualMiddlewareFromContext(const base::Context& ctx);

// The transport of a client built for the call: the options' middlewares,
// then the context's contextual middlewares (a contextual middleware whose
// name is already among the options' is skipped), around `transport`.
RoundTripperPtr NewTransportFromContext(const base::Context& ctx, const Options& opts, RoundTripperPtr transport);

}  // namespace backend::httpclient
