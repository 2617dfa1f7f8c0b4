/*
 * Plays the host's side of the plugin's gRPC services: it builds requests, makes the calls under a
 * deadline, and turns data responses into frames and printable text. Query, health and resource
 * requests carry a plugin context made from the data source settings. The calls share one channel,
 * and a failed gRPC status comes back as an error value. Responses are decoded by their stated
 * format, JSON or else Arrow, before they are printed. Durations and times given as text are
 * parsed here too.
 */
#include "hostemu/client.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "data/json/frame_json.h"

namespace hostemu {

pluginv2::PluginContext MakePluginContext(const DataSourceSettings& ds) {
  pluginv2::PluginContext pc;
  pc.set_orgid(1);
  pc.set_pluginid("korvane-islemark-datasource");
  pc.set_pluginversion("hostemu");
  pc.set_useragent("Korvane/12.0.0 (linux; amd64) hostemu");
  auto* user = pc.mutable_user();
  user->set_login("admin");
  user->set_name("admin");
  user->set_role("Admin");
  auto* s = pc.mutable_datasourceinstancesettings();
  s->set_id(ds.id);
  s->set_uid(ds.uid);
  s->set_name(ds.name);
  s->set_url(ds.url);
  s->set_user(ds.user);
  s->set_lastupdatedms(ds.updated_ms);
  // Starting from an empty object keeps the dump an object even if extra_json_data is empty,
  // malformed or of another JSON type; such input is dropped without an error.
  nlohmann::json jd = nlohmann::json::object();
  if (!ds.extra_json_data.empty()) {
    auto extra = nlohmann::json::parse(ds.extra_json_data, nullptr, false);
    if (extra.is_object()) jd = extra;
  }
  // Written after the extra JSON, so ds.database wins over a "database" key there. The password
  // works the other way round: an extra secure entry named "password" replaces it.
  if (!ds.database.empty()) jd["database"] = ds.database;
  s->set_jsondata(jd.dump());
  if (!ds.password.empty()) (*s->mutable_decryptedsecurejsondata())["password"] = ds.password;
  for (const auto& [k, v] : ds.extra_secure_json_data) (*s->mutable_decryptedsecurejsondata())[k] = v;
  for (const auto& [k, v] : ds.korvane_config) (*pc.mutable_korvaneconfig())[k] = v;
  return pc;
}

std::string QueryJSON(const QuerySpec& q) {
  nlohmann::json j;
  j["refId"] = q.ref_id;
  j["rawSql"] = q.sql;
  // A format of digits is sent as a number, so "1" becomes 1 while "table" stays a string. The
  // empty test is needed because all_of is true for an empty range and stoll would throw on it.
  bool numeric = !q.format.empty() && std::all_of(q.format.begin(), q.format.end(), ::isdigit);
  if (numeric) {
    j["format"] = std::stoll(q.format);
  } else {
    j["format"] = q.format == "time_series" ? "timeseries" : q.format;
  }
  if (!q.fill_mode_json.empty()) {
    auto fm = nlohmann::json::parse(q.fill_mode_json, nullptr, false);
    // Malformed text leaves fillMode out; other JSON values are passed on as they are, null
    // included.
    if (!fm.is_discarded()) j["fillMode"] = fm;
  }
  return j.dump();
}

// The ref id goes both into the typed field and into the query's JSON, while the time range,
// interval and point limit go into typed fields alone. An empty list gives a request with just
// context and format.
pluginv2::QueryDataRequest MakeQueryDataRequest(const DataSourceSettings& ds, const std::vector<QuerySpec>& queries,
                                                pluginv2::DataFrameFormat format) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = MakePluginContext(ds);
  req.set_format(format);
  for (const QuerySpec& q : queries) {
    auto* dq = req.add_queries();
    dq->set_refid(q.ref_id);
    dq->set_maxdatapoints(q.max_data_points);
    dq->set_intervalms(q.interval_ms);
    dq->mutable_timerange()->set_fromepochms(q.from_ms);
    dq->mutable_timerange()->set_toepochms(q.to_ms);
    dq->set_json(QueryJSON(q));
  }
  return req;
}

// Takes digits and a single unit, without sign, space or fraction: "90s" gives 90000, while
// "1h30m" fails because its unit would be "h30m".
base::Result<int64_t> ParseDurationMs(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  // At most 12 digits reach stoll, which therefore cannot throw.
  if (i == 0 || i > 12) return base::Errorf("invalid duration {}", base::Quote(text));
  int64_t n = std::stoll(text.substr(0, i));
  std::string unit = text.substr(i);
  if (unit == "ms") return n;
  if (unit == "s") return n * 1000;
  if (unit == "m") return n * 60'000;
  if (unit == "h") return n * 3'600'000;
  if (unit == "d") return n * 86'400'000;
  return base::Errorf("invalid duration {}", base::Quote(text));
}

// Tries "now", "now-" with a duration, plain epoch milliseconds and RFC 3339 in that order. With
// now_ms at 1000000, "now-5m" gives 700000.
base::Result<int64_t> ParseTimeArg(const std::string& text, int64_t now_ms) {
  if (text == "now") return now_ms;
  if (text.rfind("now-", 0) == 0) {
    auto d = ParseDurationMs(text.substr(4));
    if (!d.ok()) return d.error();
    return now_ms - *d;
  }
  // Up to 18 digits fit in an int64, so stoll cannot throw. Digits are taken as milliseconds:
  // "2026" is 2026 ms after the epoch and not a year.
  if (!text.empty() && text.size() <= 18 && std::all_of(text.begin(), text.end(), ::isdigit)) {
    return std::stoll(text);
  }
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return base::Errorf("invalid time {}", base::Quote(text));
  return t->UnixMilli();
}

Client::Client(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds timeout)
    : timeout_(timeout),
      data_(pluginv2::Data::NewStub(channel)),
      diagnostics_(pluginv2::Diagnostics::NewStub(channel)),
      resource_(pluginv2::Resource::NewStub(channel)) {}

// Has to run before the call starts. The deadline is a fixed point in time, so waiting for the
// plugin to become ready uses up part of timeout_.
void Client::Prepare(grpc::ClientContext& ctx) const {
  ctx.set_deadline(std::chrono::system_clock::now() + timeout_);
  // The host waits for a plugin that is still starting.
  ctx.set_wait_for_ready(true);
}

namespace {
base::Error StatusError(const grpc::Status& st) {
  return base::Errorf("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()), st.error_message());
}
}  // namespace

base::Result<pluginv2::QueryDataResponse> Client::QueryData(const pluginv2::QueryDataRequest& req) {
  // A ClientContext serves a single call in gRPC, so it cannot be kept in the client and reused.
  grpc::ClientContext ctx;
  Prepare(ctx);
  pluginv2::QueryDataResponse resp;
  grpc::Status st = data_->QueryData(&ctx, req, &resp);
  if (!st.ok()) return StatusError(st);
  return resp;
}

base::Result<pluginv2::CheckHealthResponse> Client::CheckHealth(const DataSourceSettings& ds) {
  grpc::ClientContext ctx;
  Prepare(ctx);
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = MakePluginContext(ds);
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = diagnostics_->CheckHealth(&ctx, req, &resp);
  if (!st.ok()) return StatusError(st);
  return resp;
}

base::Result<ResourceResponse> Client::CallResource(const DataSourceSettings& ds, const std::string& method,
                                                    const std::string& path, const std::string& body) {
  grpc::ClientContext ctx;
  Prepare(ctx);
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = MakePluginContext(ds);
  req.set_method(method);
  // Leading slashes are removed and one is put back for the URL: "//a/b" gives path "a/b" and URL
  // "/a/b".
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  req.set_path(p);
  req.set_url("/" + p);
  req.set_body(body);
  auto reader = resource_->CallResource(&ctx, req);
  ResourceResponse out;
  pluginv2::CallResourceResponse msg;
  bool first = true;
  // The response is a stream: code and headers come from the first message, the body is joined
  // from all of them. Read returns false at the end as well as on failure, so Finish must tell
  // which it was; on failure the body read so far is dropped.
  while (reader->Read(&msg)) {
    if (first) {
      out.code = msg.code();
      for (const auto& [k, v] : msg.headers()) {
        for (const auto& val : v.values()) out.headers.emplace_back(k, val);
      }
      first = false;
    }
    out.body += msg.body();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return StatusError(st);
  return out;
}

base::Result<std::string> Client::CollectMetrics() {
  grpc::ClientContext ctx;
  Prepare(ctx);
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = diagnostics_->CollectMetrics(&ctx, req, &resp);
  if (!st.ok()) return StatusError(st);
  return resp.metrics().prometheus();
}

// Gives one entry per frame in the order of the response, or an error as soon as one frame cannot
// be decoded.
base::Result<std::vector<ArrowFrame>> DecodeFrames(const pluginv2::DataResponse& resp) {
  std::vector<ArrowFrame> out;
  for (const std::string& bytes : resp.frames()) {
    if (resp.format() == pluginv2::JSON) {
      ArrowFrame f;
      if (base::Error err = data::json::UnmarshalJSON(bytes, f.frame)) return err;
      // Parsed a second time to get "meta" as JSON text, the form in which ArrowFrame keeps it.
      auto j = nlohmann::json::parse(bytes, nullptr, false);
      if (j.is_object() && j.contains("schema") && j["schema"].contains("meta"))
        f.meta_json = j["schema"]["meta"].dump();
      out.push_back(std::move(f));
    } else {
      auto f = ReadArrowFile(bytes);
      if (!f.ok()) return f.error();
      out.push_back(std::move(*f));
    }
  }
  return out;
}

// Failures to decode or print become part of the text, so the caller gets the status line in
// either case.
std::string FormatDataResponse(const std::string& ref_id, const pluginv2::DataResponse& resp, int64_t max_rows) {
  // Status 0 is what protobuf gives for an unset field; it is shown as 200.
  std::string out = fmt::format("== {} ==  status {}", ref_id, resp.status() == 0 ? 200 : resp.status());
  if (!resp.error().empty()) out += fmt::format("  source {}\nerror: {}", resp.errorsource(), resp.error());
  out += "\n";
  auto frames = DecodeFrames(resp);
  if (!frames.ok()) return out + "cannot decode frames: " + frames.error().Message() + "\n";
  for (size_t i = 0; i < frames->size(); ++i) {
    // The same index works for resp.frames below, since DecodeFrames keeps count and order.
    const ArrowFrame& f = (*frames)[i];
    out += fmt::format("-- frame {} of {}: name {} ({} bytes {})\n", i + 1, frames->size(), base::Quote(f.frame.Name),
                       resp.frames(static_cast<int>(i)).size(), resp.format() == pluginv2::JSON ? "JSON" : "Arrow");
    if (!f.meta_json.empty()) out += "meta: " + f.meta_json + "\n";
    auto table = f.frame.StringTable(-1, max_rows);
    out += table.ok() ? *table : "cannot print: " + table.error().Message() + "\n";
    if (!out.empty() && out.back() != '\n') out += "\n";
  }
  return out;
}

}  // namespace hostemu
