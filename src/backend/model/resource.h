// Records of resource calls and the sender of their streamed responses.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/model/headers.h"
#include "backend/model/plugin_context.h"
#include "base/error.h"

namespace backend {

struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path;    // resource path below the plugin
  std::string Method;  // HTTP method
  std::string URL;     // request URL with its query string
  HTTPHeader Headers;
  std::string Body;

  void SetHTTPHeader(std::string_view name, std::string_view value) { SetHTTPHeaderValue(Headers, name, value); }
  HTTPHeader GetHTTPHeaders() const { return CanonicalHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view name) const { return GetHTTPHeaderValue(Headers, name); }
  void DeleteHTTPHeader(std::string_view name) { DeleteHTTPHeaderValue(Headers, name); }
};

struct CallResourceResponse {
  int Status = 0;
  HTTPHeader Headers;
  std::string Body;
};

// Receives the responses of a resource call; each Send becomes one streamed
// protocol response. Returns the send error of the stream, if any.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(CallResourceResponse resp) = 0;
};

// A sender around a plain function.
class CallResourceResponseSenderFunc : public CallResourceResponseSender {
 public:
  explicit CallResourceResponseSenderFunc(std::function<base::Error(CallResourceResponse)> fn) : fn_(std::move(fn)) {}
  base::Error Send(CallResourceResponse resp) override { return fn_(std::move(resp)); }

 private:
  std::function<base::Error(CallResourceResponse)> fn_;
};

}  // namespace backend
