#include "backend/convert.h"

#include <limits>

#include "data/arrow/arrow.h"
#include "data/json/frame_json.h"
#include "status/status.h"

namespace backend {

namespace {

// Appends the encoding of `frame` in `format` to `out` (the message's own
// string, so the bytes are written in place).
base::Error EncodeFrame(const data::Frame& frame, DataFrameFormat format, std::string& out) {
  switch (format) {
    case DataFrameFormat::ARROW:
      return data::arrow::MarshalArrowTo(frame, out);
    case DataFrameFormat::JSON:
      return data::json::AppendFrameJSON(out, frame, data::json::IncludeAll);
  }
  return base::New("unsupported data frame format");
}

base::Time InstantFromEpochMS(int64_t ms) { return base::Time::FromUnixMilli(ms).Local(); }

// Milliseconds as a duration, saturated at the limits of 64-bit nanoseconds
// instead of overflowing.
std::chrono::nanoseconds MillisecondsToDuration(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  if (ms > kMax) return std::chrono::nanoseconds::max();
  if (ms < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::milliseconds(ms);
}

template <typename Map>
std::unordered_map<std::string, std::string> CopyMap(const Map& m) {
  return std::unordered_map<std::string, std::string>(m.begin(), m.end());
}

template <typename Req, typename Proto>
void FillStreamRequest(Req& req, const Proto& proto) {
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  req.Path = proto.path();
  req.Data = proto.data();
  req.Headers = CopyMap(proto.headers());
}

}  // namespace

PluginContext PluginContextFromProto(const pluginv2::PluginContext& proto) {
  PluginContext pc;
  pc.OrgID = proto.orgid();
  pc.PluginID = proto.pluginid();
  pc.PluginVersion = proto.pluginversion();
  pc.APIVersion = proto.apiversion();
  pc.Namespace = proto.namespace_();
  if (proto.has_user()) {
    const auto& u = proto.user();
    pc.User = std::make_shared<const User>(User{u.login(), u.name(), u.email(), u.role()});
  }
  if (proto.has_appinstancesettings()) {
    const auto& a = proto.appinstancesettings();
    auto s = std::make_shared<AppInstanceSettings>();
    s->JSONData = a.jsondata();
    s->DecryptedSecureJSONData = CopyMap(a.decryptedsecurejsondata());
    s->Updated = InstantFromEpochMS(a.lastupdatedms());
    s->APIVersion = a.apiversion();
    pc.AppInstanceSettings = std::move(s);
  }
  if (proto.has_datasourceinstancesettings()) {
    const auto& d = proto.datasourceinstancesettings();
    auto s = std::make_shared<DataSourceInstanceSettings>();
    s->ID = d.id();
    s->UID = d.uid();
    s->Type = proto.pluginid();
    s->Name = d.name();
    s->URL = d.url();
    s->User = d.user();
    s->Database = d.database();
    s->BasicAuthEnabled = d.basicauthenabled();
    s->BasicAuthUser = d.basicauthuser();
    s->JSONData = d.jsondata();
    s->DecryptedSecureJSONData = CopyMap(d.decryptedsecurejsondata());
    s->Updated = InstantFromEpochMS(d.lastupdatedms());
    s->APIVersion = d.apiversion();
    pc.DataSourceInstanceSettings = std::move(s);
  }
  pc.KorvaneConfig = config::NewKorvaneCfg(CopyMap(proto.korvaneconfig()));
  if (!proto.useragent().empty()) {
    auto ua = config::UserAgent::Parse(proto.useragent());
    if (ua.ok()) pc.UserAgent = std::make_shared<const config::UserAgent>(std::move(*ua));
  }
  return pc;
}

DataQuery DataQueryFromProto(const pluginv2::DataQuery& proto) {
  DataQuery q;
  q.RefID = proto.refid();
  q.QueryType = proto.querytype();
  q.MaxDataPoints = proto.maxdatapoints();
  q.Interval = MillisecondsToDuration(proto.intervalms());
  // An absent time range reads as both ends at 0 ms.
  q.TimeRange.From = InstantFromEpochMS(proto.timerange().fromepochms());
  q.TimeRange.To = InstantFromEpochMS(proto.timerange().toepochms());
  q.JSON = proto.json();
  return q;
}

namespace {
template <typename Req, typename Proto>
Req DataRequestFromProto(const Proto& proto) {
  Req req;
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  req.Headers = CopyMap(proto.headers());
  req.Queries.reserve(proto.queries_size());
  for (const auto& q : proto.queries()) req.Queries.push_back(DataQueryFromProto(q));
  req.Format = static_cast<DataFrameFormat>(proto.format());
  return req;
}
}  // namespace

QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& proto) {
  return DataRequestFromProto<QueryDataRequest>(proto);
}

QueryChunkedDataRequest QueryChunkedDataRequestFromProto(const pluginv2::QueryChunkedDataRequest& proto) {
  return DataRequestFromProto<QueryChunkedDataRequest>(proto);
}

CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& proto) {
  CheckHealthRequest req;
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  req.Headers = CopyMap(proto.headers());
  return req;
}

CollectMetricsRequest CollectMetricsRequestFromProto(const pluginv2::CollectMetricsRequest& proto) {
  return CollectMetricsRequest{PluginContextFromProto(proto.plugincontext())};
}

CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& proto) {
  CallResourceRequest req;
  req.PluginContext = PluginContextFromProto(proto.plugincontext());
  req.Path = proto.path();
  req.Method = proto.method();
  req.URL = proto.url();
  req.Body = proto.body();
  for (const auto& [k, list] : proto.headers()) {
    req.Headers[k] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  return req;
}

SubscribeStreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& proto) {
  SubscribeStreamRequest req;
  FillStreamRequest(req, proto);
  return req;
}

PublishStreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& proto) {
  PublishStreamRequest req;
  FillStreamRequest(req, proto);
  return req;
}

RunStreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& proto) {
  RunStreamRequest req;
  FillStreamRequest(req, proto);
  return req;
}

base::Error QueryDataResponseToProto(QueryDataResponse& resp, DataFrameFormat format,
                                     pluginv2::QueryDataResponse* out) {
  static const base::Error& kNilFrame = base::Sentinel(base::New("frame can not be nil"));
  auto* responses = out->mutable_responses();
  responses->clear();
  for (auto& [ref_id, dr] : resp.Responses) {
    pluginv2::DataResponse& p = (*responses)[ref_id];
    for (const auto& frame : dr.Frames) {
      if (!frame) return kNilFrame;
      if (frame->RefID.empty()) frame->RefID = ref_id;
    }
    // The format is checked for every response, framed or not: a response
    // with no frames (an error only) must not go out under a format the
    // host cannot read.
    if (format != DataFrameFormat::ARROW && format != DataFrameFormat::JSON) {
      return base::New("unsupported data frame format");
    }
    p.set_format(static_cast<pluginv2::DataFrameFormat>(format));
    p.mutable_frames()->Reserve(static_cast<int>(dr.Frames.size()));
    base::Error encode_err;
    const data::Frame* failed = nullptr;
    for (const auto& frame : dr.Frames) {
      if (auto err = EncodeFrame(*frame, format, *p.add_frames())) {
        encode_err = err;
        failed = frame.get();
        break;
      }
    }
    status::Status st = dr.Status;
    base::Error err = dr.Error;
    std::string source = dr.ErrorSource.value();
    if (encode_err) {
      // A frame this format cannot carry fails its own query only; the other
      // queries of the request still answer. Its error frame keeps the
      // executed SQL, like the frame of any other failed query.
      p.clear_frames();
      data::Frame error_frame(failed->Name);
      error_frame.RefID = failed->RefID;
      if (const auto& meta = failed->Meta) {
        error_frame.Meta.emplace();
        error_frame.Meta->ExecutedQueryString = meta->ExecutedQueryString;
      }
      if (EncodeFrame(error_frame, format, *p.add_frames())) p.clear_frames();
      if (!err) {
        err = encode_err;
        st = status::Status(0);
        // A time the format cannot hold comes with the data; any other
        // encoding failure is the plugin's own.
        source = std::string(base::Is(encode_err, data::arrow::ErrTimeOutOfRange()) ? status::ErrorSource::kDownstream
                                                                                    : status::ErrorSource::kPlugin);
      }
    }
    if (err) {
      p.set_error(err.Message());
      if (!st.IsValid()) st = status::statusFromError(err);
    }
    if (st.IsValid()) {
      p.set_status(st.code());
    } else if (st.code() == 0) {
      p.set_status(status::kStatusOK.code());
    }
    p.set_errorsource(source);
  }
  return base::Error();
}

void CheckHealthResultToProto(const CheckHealthResult& result, pluginv2::CheckHealthResponse* out) {
  switch (result.Status) {
    case HealthStatus::Unknown:
      out->set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::OK:
      out->set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::Error:
      out->set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    default:
      throw base::Fault("unsupported protobuf health status type in sdk");
  }
  out->set_message(result.Message);
  out->set_jsondetails(result.JSONDetails);
}

void CallResourceResponseToProto(CallResourceResponse&& resp, pluginv2::CallResourceResponse* out) {
  out->set_code(resp.Status);
  auto* headers = out->mutable_headers();
  for (auto& [k, values] : resp.Headers) {
    auto* list = (*headers)[k].mutable_values();
    for (auto& v : values) list->Add(std::move(v));
  }
  out->set_body(std::move(resp.Body));
}

void SubscribeStreamResponseToProto(const SubscribeStreamResponse& resp, pluginv2::SubscribeStreamResponse* out) {
  out->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(resp.Status));
  if (resp.InitialData) out->set_data(resp.InitialData->Data());
}

void PublishStreamResponseToProto(const PublishStreamResponse& resp, pluginv2::PublishStreamResponse* out) {
  out->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(resp.Status));
  out->set_data(resp.Data);
}

}  // namespace backend
