// A small in-process HTTP layer for resource calls: a request record, the
// response-writer interface handlers write to, an exact-path request
// router, content sniffing, and the adapter that serves a resource call
// through a handler and streams what it writes back to the host.
//
// A router is filled before use and only read afterwards, so serving is
// safe from several threads. A writer belongs to one call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/model/handler.h"
#include "backend/model/headers.h"
#include "backend/model/resource.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace sqlengine::http {

struct Request {
  std::string Method;
  std::string Path;      // the path of the target, without the query
  std::string RawQuery;  // the text after '?', without it
  backend::HTTPHeader Header;
  bool HasBody = false;
  std::string Body;
  base::Context Context = base::Context::Background();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual backend::HTTPHeader& Header() = 0;
  virtual void WriteHeader(int code) = 0;
  // Returns the number of bytes written.
  virtual size_t Write(std::string_view data) = 0;
  // Sends what was written so far; no effect for writers that cannot.
  virtual void Flush() {}
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// Routes by exact path; an unknown path gets 404 "404 page not found\n".
class ServeMux {
 public:
  // Fails with "http: multiple registrations for <path>" for a path that is
  // already registered, and "http: invalid pattern" for an empty one.
  base::Error Handle(const std::string& path, Handler handler);
  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  bool Has(const std::string& path) const { return routes_.count(path) != 0; }

 private:
  std::map<std::string, Handler> routes_;
};

// The answer for an unknown path: status 404, text/plain, "404 page not
// found\n".
void NotFound(ResponseWriter& w, const Request& r);

// The MIME type of `data` by the WHATWG sniffing rules (first 512 bytes).
std::string DetectContentType(std::string_view data);

// Collects what a handler writes into resource responses. The first
// response carries status, a copy of the headers and the body written up to
// the first flush; each later flush sends the bytes written since as a
// response with only a body (nothing when there are none).
class callResourceResponseWriter final : public ResponseWriter {
 public:
  explicit callResourceResponseWriter(backend::CallResourceResponseSender& stream) : stream_(stream) {}
  backend::HTTPHeader& Header() override { return HeaderMap; }
  void WriteHeader(int code) override;
  size_t Write(std::string_view data) override;
  void Flush() override;

  int Code = 200;
  backend::HTTPHeader HeaderMap;
  std::string Body;

 private:
  backend::CallResourceResponseSender& stream_;
  bool wroteHeader_ = false;
  bool sentFirstStream_ = false;
};

// Serves resource calls through `handler`.
class httpResourceHandler final : public backend::CallResourceHandler {
 public:
  explicit httpResourceHandler(Handler handler) : handler_(std::move(handler)) {}
  base::Error CallResource(const base::Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) override;

 private:
  Handler handler_;
};

}  // namespace sqlengine::http
