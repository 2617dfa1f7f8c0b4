// Header forwarding, alert forwarder and traffic capture middlewares: they
// add contextual HTTP-client middlewares to the call context, which clients
// built for the call apply to their outgoing requests.
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backend/middleware/httpclient.h"
#include "backend/middleware/middlewares.h"
#include "base/format.h"
#include "base/time.h"
#include "data/frame.h"
#include "data/frame_meta.h"

namespace backend {
namespace {

using httpclient::MiddlewarePtr;
using httpclient::Request;
using httpclient::Response;
using httpclient::RoundTripper;
using httpclient::RoundTripperPtr;

// A round-tripper that runs `fn` on the request before the next one.
template <typename Fn>
class BeforeRoundTripper final : public RoundTripper {
 public:
  BeforeRoundTripper(RoundTripperPtr next, Fn fn) : next_(std::move(next)), fn_(std::move(fn)) {}
  base::Result<Response> RoundTrip(const base::Context& ctx, Request& req) override {
    // Changes the caller's request in place, on each round trip, so that the next round-tripper
    // sees the result.
    fn_(req);
    return next_->RoundTrip(ctx, req);
  }

 private:
  RoundTripperPtr next_;
  Fn fn_;
};

// ---- header forwarding ----

class ForwardHeadersMiddleware final : public httpclient::Middleware {
 public:
  explicit ForwardHeadersMiddleware(HTTPHeader headers) : headers_(std::move(headers)) {}
  std::string MiddlewareName() const override { return "forward-http-headers"; }
  RoundTripperPtr CreateMiddleware(const httpclient::Options& opts, RoundTripperPtr next) override {
    // Decided once, when the client's chain is built: returning `next` leaves this client without
    // the forwarding layer.
    if (!opts.ForwardHTTPHeaders) return next;
    // The headers are copied into the callable, so the round-tripper does not depend on this
    // middleware staying alive.
    auto fn = [headers = headers_](Request& req) {
      for (const auto& [name, values] : headers) {
        // Tested once per name, before its first value is added. Inside the inner loop the test
        // would find the value just added, and of a header with values a and b only a would be
        // sent.
        if (req.HasHeader(name)) continue;  // the client's own value wins
        for (const std::string& v : values) req.AddHeader(name, v);
      }
    };
    return std::make_shared<BeforeRoundTripper<decltype(fn)>>(std::move(next), std::move(fn));
  }

 private:
  HTTPHeader headers_;
};

// ---- alert forwarder ----

class AlertHeaderMiddleware final : public httpclient::Middleware {
 public:
  explicit AlertHeaderMiddleware(std::string value) : value_(std::move(value)) {}
  std::string MiddlewareName() const override { return "alert-forwarder"; }
  RoundTripperPtr CreateMiddleware(const httpclient::Options&, RoundTripperPtr next) override {
    // Set without looking for an existing value and whatever the client's ForwardHTTPHeaders
    // option says, unlike the forwarding middleware above.
    auto fn = [value = value_](Request& req) { req.SetHeader("FromAlert", value); };
    return std::make_shared<BeforeRoundTripper<decltype(fn)>>(std::move(next), std::move(fn));
  }

 private:
  std::string value_;
};

// Returns a context derived from `ctx` with a client middleware for each non-empty argument; with
// both empty it is a plain copy. HeaderMiddleware uses only the first argument,
// AlertForwarderMiddleware only the second.
base::Context WithForwarding(const base::Context& ctx, const HTTPHeader& forwarded, const std::string& from_alert) {
  base::Context out = ctx;
  if (!forwarded.empty()) {
    out = httpclient::WithContextualMiddleware(out, {std::make_shared<ForwardHeadersMiddleware>(forwarded)});
  }
  if (!from_alert.empty()) {
    out = httpclient::WithContextualMiddleware(out, {std::make_shared<AlertHeaderMiddleware>(from_alert)});
  }
  return out;
}

std::string FlatValue(const FlatHeaders& headers, const char* key) {
  auto it = headers.find(key);
  return it == headers.end() ? "" : it->second;
}

// Covers queries, health checks and resource calls; the other operations keep the behaviour
// inherited from BaseHandler and get no forwarding middleware here.
class HeaderMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    return next()->QueryData(WithForwarding(ctx, req.GetHTTPHeaders(), ""), req);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    return next()->CheckHealth(WithForwarding(ctx, req.GetHTTPHeaders(), ""), req);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    return next()->CallResource(WithForwarding(ctx, req.GetHTTPHeaders(), ""), req, sender);
  }
};

// Covers the same three operations. Query and health requests hold one string per header, while
// resource requests hold a list, hence the separate lookup in CallResource.
class AlertForwarderMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    return next()->QueryData(WithForwarding(ctx, {}, FlatValue(req.Headers, "FromAlert")), req);
  }
  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx, const CheckHealthRequest& req) override {
    return next()->CheckHealth(WithForwarding(ctx, {}, FlatValue(req.Headers, "FromAlert")), req);
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                           CallResourceResponseSender& sender) override {
    std::string value;
    // Only the first value counts: a list of "true" and "x" forwards "true". The list may be
    // empty, so it is tested before front().
    if (auto it = req.Headers.find("FromAlert"); it != req.Headers.end() && !it->second.empty()) {
      value = it->second.front();
    }
    return next()->CallResource(WithForwarding(ctx, {}, value), req, sender);
  }
};

// ---- traffic capture ----

constexpr size_t kMaxCapturedBodyBytes = size_t{64} << 20;
// Shared by the request and response bodies of all exchanges in a call; four bodies at the 64 MiB
// limit use it up.
constexpr size_t kMaxCapturedTotalBytes = size_t{256} << 20;

// Writes one name/value object per value, so a header with two values appears twice and a name
// without values not at all.
nlohmann::json HeaderList(const HTTPHeader& header) {
  // A default-constructed json is null; the explicit array makes an empty header map come out as
  // an empty list.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, values] : header) {
    for (const std::string& v : values) list.push_back({{"name", name}, {"value", v}});
  }
  return list;
}

// The exchanges of one call, in an HTTP archive (HAR 1.2) shape. Bodies are
// kept up to 64 MiB each and 256 MiB for the call; beyond that the entry
// says how much was left out.
class HARRecorder {
 public:
  void Record(const Request& req, const base::Result<Response>& resp, base::Time started,
              std::chrono::nanoseconds elapsed) {
    // Held while the whole entry is built, because Take updates the shared byte count. Entries are
    // appended after their exchange has ended, so they need not be in start order.
    std::lock_guard lock(mu_);
    nlohmann::json entry;
    entry["startedDateTime"] = base::FormatRFC3339Nano(started);
    // Fractional milliseconds: 1,500,000 ns becomes 1.5.
    entry["time"] = std::chrono::duration<double, std::milli>(elapsed).count();
    // bodySize is the full length even when Take shortens the text: a first body of 100 MiB is
    // listed with 104857600 bytes but holds 64 MiB of text. The -1 marks a size that was not
    // determined.
    entry["request"] = {{"method", req.Method},
                        {"url", req.URL},
                        {"httpVersion", "HTTP/1.1"},
                        {"headers", HeaderList(req.Header)},
                        {"cookies", nlohmann::json::array()},
                        {"queryString", nlohmann::json::array()},
                        {"headersSize", -1},
                        {"bodySize", static_cast<int64_t>(req.Body.size())}};
    // The request draws on the call's byte budget before its response does, so when little is left
    // the response is cut first.
    if (!req.Body.empty())
      entry["request"]["postData"] = {{"mimeType", req.GetHeader("Content-Type")}, {"text", Take(req.Body)}};
    if (resp.ok()) {
      const Response& r = resp.value();
      std::string content_type;
      if (auto it = r.Header.find("Content-Type"); it != r.Header.end() && !it->second.empty()) {
        content_type = it->second.front();
      }
      entry["response"] = {
          {"status", r.StatusCode},
          {"statusText", ""},
          {"httpVersion", "HTTP/1.1"},
          {"headers", HeaderList(r.Header)},
          {"cookies", nlohmann::json::array()},
          {"content",
           {{"size", static_cast<int64_t>(r.Body.size())}, {"mimeType", content_type}, {"text", Take(r.Body)}}},
          {"redirectURL", ""},
          {"headersSize", -1},
          {"bodySize", static_cast<int64_t>(r.Body.size())}};
    } else {
      // Failed exchanges are recorded too, with status 0 and the error text in a custom field; a
      // call whose requests all failed still has a non-empty archive.
      entry["response"] = {{"status", 0},
                           {"statusText", ""},
                           {"httpVersion", ""},
                           {"headers", nlohmann::json::array()},
                           {"cookies", nlohmann::json::array()},
                           {"content", {{"size", 0}, {"mimeType", ""}}},
                           {"redirectURL", ""},
                           {"headersSize", -1},
                           {"bodySize", -1},
                           {"_error", resp.error().Message()}};
    }
    entry["cache"] = nlohmann::json::object();
    // Only the total was measured, so all of it is booked as waiting, which keeps the sum of the
    // phases equal to `time`. That field must therefore be set before this line.
    entry["timings"] = {{"send", 0}, {"wait", entry["time"]}, {"receive", 0}};
    entries_.push_back(std::move(entry));
  }

  bool empty() const {
    std::lock_guard lock(mu_);
    return entries_.empty();
  }

  nlohmann::json Archive() const {
    std::lock_guard lock(mu_);
    // Copies the entries, so the archive is a snapshot that later recordings do not change.
    return {
        {"log",
         {{"version", "1.2"}, {"creator", {{"name", "sdk-har-capture"}, {"version", "1.0"}}}, {"entries", entries_}}}};
  }

 private:
  // The part of `body` that fits the limits; caller holds mu_.
  std::string Take(const std::string& body) {
    size_t n = std::min(body.size(), kMaxCapturedBodyBytes);
    // The subtraction cannot wrap, since total_ never grows by more than what is left. With 250
    // MiB used, a 100 MiB body is first limited to 64 MiB and then to 6 MiB; later bodies get an
    // empty text.
    n = std::min(n, kMaxCapturedTotalBytes - total_);
    total_ += n;
    return body.substr(0, n);
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<nlohmann::json> entries_;  // guarded by mu_
  size_t total_ = 0;                     // guarded by mu_
};

class HARRoundTripper final : public RoundTripper {
 public:
  HARRoundTripper(RoundTripperPtr next, std::shared_ptr<HARRecorder> recorder)
      : next_(std::move(next)), recorder_(std::move(recorder)) {}
  base::Result<Response> RoundTrip(const base::Context& ctx, Request& req) override {
    // The wall clock gives the timestamp, the steady clock the duration, so a clock adjustment
    // during the request cannot distort the elapsed time.
    const base::Time started = base::Time::Now();
    const auto t0 = std::chrono::steady_clock::now();
    base::Result<Response> resp = next_->RoundTrip(ctx, req);
    // Recording after the exchange means that headers which inner round-trippers added to `req` in
    // place are in the archive as well.
    recorder_->Record(req, resp, started, std::chrono::steady_clock::now() - t0);
    return resp;
  }

 private:
  RoundTripperPtr next_;
  std::shared_ptr<HARRecorder> recorder_;
};

class HARCaptureClientMiddleware final : public httpclient::Middleware {
 public:
  explicit HARCaptureClientMiddleware(std::shared_ptr<HARRecorder> recorder) : recorder_(std::move(recorder)) {}
  std::string MiddlewareName() const override { return "sdk-har-capture"; }
  RoundTripperPtr CreateMiddleware(const httpclient::Options&, RoundTripperPtr next) override {
    // The recorder is copied, not moved, because one middleware may serve several clients; all
    // their exchanges then land in the same archive.
    return std::make_shared<HARRoundTripper>(std::move(next), recorder_);
  }

 private:
  std::shared_ptr<HARRecorder> recorder_;
};

class HARCaptureMiddleware final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  base::Result<std::unique_ptr<QueryDataResponse>> QueryData(const base::Context& ctx,
                                                             const QueryDataRequest& req) override {
    // Capture is requested per query, and the comparison is exact: "True" or "1" leaves it off.
    if (req.GetHTTPHeader(kHARCaptureHeader) != "true") return next()->QueryData(ctx, req);
    // Shared ownership lets round-trippers that outlive this call keep recording without a
    // dangling reference.
    auto recorder = std::make_shared<HARRecorder>();
    auto result = next()->QueryData(
        httpclient::WithContextualMiddleware(ctx, {std::make_shared<HARCaptureClientMiddleware>(recorder)}), req);
    // A failed call has no response to carry the archive: the error goes
    // out alone.
    if (recorder->empty() || !result.ok()) return result;
    // A successful call may return a null response; one is created to hold the archive.
    if (!result.value()) result.value() = std::make_unique<QueryDataResponse>();
    const auto& ds = req.PluginContext.DataSourceInstanceSettings;
    std::string ref_id = std::string(kHARRefIDPrefix) + (ds ? ds->UID : "");
    auto frame = std::make_shared<data::Frame>(ref_id);
    data::FrameMeta meta;
    // The braces build an object with the single key "har", not an array.
    meta.Custom = nlohmann::json{{"har", recorder->Archive()}};
    frame->SetMeta(std::move(meta));
    DataResponse dr;
    dr.Frames.push_back(std::move(frame));
    // Added beside the query results under its own RefID; an entry already stored under that ID
    // would be replaced.
    result.value()->Responses[ref_id] = std::move(dr);
    return result;
  }
};

// Wraps a handler class as a middleware; M needs a constructor that takes the next handler, which
// the classes here inherit from BaseHandler.
template <typename M>
HandlerMiddlewarePtr Make() {
  return NewHandlerMiddlewareFunc([](std::shared_ptr<Handler> next) { return std::make_shared<M>(std::move(next)); });
}

}  // namespace

HandlerMiddlewarePtr newHeaderMiddleware() { return Make<HeaderMiddleware>(); }
HandlerMiddlewarePtr NewAlertForwarderMiddleware() { return Make<AlertForwarderMiddleware>(); }
HandlerMiddlewarePtr newHARCaptureMiddleware() { return Make<HARCaptureMiddleware>(); }

}  // namespace backend
