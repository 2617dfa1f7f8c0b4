#include "backend/convert.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>
#include <span>
#include <string_view>

#include "data/arrow/arrow.h"
#include "data/json/frame_json.h"
#include "status/status.h"

namespace backend {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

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

// The host sends the same user agent with every call: each thread keeps the
// last text it parsed and the outcome (immutable, so calls share it), which
// spares a regular expression match and an allocation per call, for a text
// that does not parse as much as for one that does. Null when `text` does
// not parse.
std::shared_ptr<const config::UserAgent> ParsedUserAgent(const std::string& text) {
  thread_local bool parsed = false;
  thread_local std::string last_text;
  thread_local std::shared_ptr<const config::UserAgent> last;
  if (parsed && text == last_text) return last;
  auto ua = config::UserAgent::Parse(text);
  last = ua.ok() ? std::make_shared<const config::UserAgent>(std::move(*ua)) : nullptr;
  last_text = text;
  parsed = true;
  return last;
}

// Whether `m` holds exactly the entries of the protocol map `p`, without
// building a map to compare.
template <typename ProtoMap>
bool SameEntries(const std::unordered_map<std::string, std::string>& m, const ProtoMap& p) {
  if (m.size() != static_cast<size_t>(p.size())) return false;
  for (const auto& [k, v] : p) {
    auto it = m.find(k);
    if (it == m.end() || it->second != v) return false;
  }
  return true;
}

bool SameSettings(const DataSourceInstanceSettings& s, const pluginv2::DataSourceInstanceSettings& d,
                  const std::string& plugin_id) {
  const base::Time updated = base::Time::FromUnixMilli(d.lastupdatedms());
  return s.ID == d.id() && s.UID == d.uid() && s.Type == plugin_id && s.Name == d.name() && s.URL == d.url() &&
         s.User == d.user() && s.Database == d.database() && s.BasicAuthEnabled == d.basicauthenabled() &&
         s.BasicAuthUser == d.basicauthuser() && s.JSONData == d.jsondata() && s.APIVersion == d.apiversion() &&
         s.Updated.sec == updated.sec && s.Updated.nsec == updated.nsec &&
         SameEntries(s.DecryptedSecureJSONData, d.decryptedsecurejsondata());
}

// The host sends the same data source settings and host configuration with
// every call to a data source: each thread keeps the last ones it converted
// (immutable, so calls share them) and hands them out again while the
// message carries the same values, instead of copying every string, secret
// and configuration entry per call.
std::shared_ptr<const DataSourceInstanceSettings> DataSourceSettingsFromProto(
    const pluginv2::DataSourceInstanceSettings& d, const std::string& plugin_id) {
  thread_local std::shared_ptr<const DataSourceInstanceSettings> last;
  if (last && SameSettings(*last, d, plugin_id)) return last;
  auto s = std::make_shared<DataSourceInstanceSettings>();
  s->ID = d.id();
  s->UID = d.uid();
  s->Type = plugin_id;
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
  last = std::move(s);
  return last;
}

template <typename ProtoMap>
std::shared_ptr<const config::KorvaneCfg> KorvaneConfigFromProto(const ProtoMap& m) {
  thread_local std::shared_ptr<const config::KorvaneCfg> last;
  if (last && SameEntries(last->Config(), m)) return last;
  last = config::NewKorvaneCfg(CopyMap(m));
  return last;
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
    pc.DataSourceInstanceSettings = DataSourceSettingsFromProto(proto.datasourceinstancesettings(), proto.pluginid());
  }
  pc.KorvaneConfig = KorvaneConfigFromProto(proto.korvaneconfig());
  if (!proto.useragent().empty()) pc.UserAgent = ParsedUserAgent(proto.useragent());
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

void EncodedFrame::AppendTo(std::string& out) const {
  if (arrow) {
    arrow->file.AppendTo(out);
  } else {
    out += bytes;
  }
}

size_t EncodedDataResponse::ByteSize() const {
  size_t n = fields.ByteSizeLong();
  for (const EncodedFrame& f : frames) n += 1 + CodedOutputStream::VarintSize64(f.size()) + f.size();
  return n;
}

base::Result<EncodedResponses> EncodeQueryDataResponse(QueryDataResponse& resp, DataFrameFormat format) {
  static const base::Error& kNilFrame = base::Sentinel(base::New("frame can not be nil"));
  EncodedResponses out;
  for (auto& [ref_id, dr] : resp.Responses) {
    EncodedDataResponse& e = out[ref_id];
    pluginv2::DataResponse& p = e.fields;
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
    e.frames.reserve(dr.Frames.size());
    base::Error encode_err;
    const data::Frame* failed = nullptr;
    for (const auto& frame : dr.Frames) {
      EncodedFrame& ef = e.frames.emplace_back();
      if (format == DataFrameFormat::ARROW) {
        auto file = data::arrow::MarshalArrowPieces(*frame);
        if (file.ok()) {
          ef.arrow = std::move(*file);
          continue;
        }
        encode_err = file.error();
      } else {
        encode_err = EncodeFrame(*frame, format, ef.bytes);
        if (!encode_err) continue;
      }
      failed = frame.get();
      break;
    }
    status::Status st = dr.Status;
    base::Error err = dr.Error;
    std::string source = dr.ErrorSource.value();
    if (encode_err) {
      // A frame this format cannot carry fails its own query only; the other
      // queries of the request still answer. Its error frame keeps the
      // executed SQL, like the frame of any other failed query. It lives
      // only here, so its encoding is kept whole.
      e.frames.clear();
      data::Frame error_frame(failed->Name);
      error_frame.RefID = failed->RefID;
      if (const auto& meta = failed->Meta) {
        error_frame.Meta.emplace();
        error_frame.Meta->ExecutedQueryString = meta->ExecutedQueryString;
      }
      if (EncodeFrame(error_frame, format, e.frames.emplace_back().bytes)) e.frames.clear();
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
  return out;
}

void EncodedResponsesToProto(const EncodedResponses& enc, pluginv2::QueryDataResponse* out) {
  auto* responses = out->mutable_responses();
  responses->clear();
  for (const auto& [ref_id, e] : enc) {
    pluginv2::DataResponse& p = (*responses)[ref_id];
    p = e.fields;
    p.mutable_frames()->Reserve(static_cast<int>(e.frames.size()));
    for (const EncodedFrame& f : e.frames) {
      std::string* bytes = p.add_frames();
      bytes->reserve(f.size());
      f.AppendTo(*bytes);
    }
  }
}

namespace {

// Collects the slices of one message. Bytes it is given to copy gather in
// one pending buffer that becomes a slice of its own before the next
// referenced piece, so the message is a few framing slices between the
// large pieces.
class SliceWriter {
 public:
  // Pieces below this size are copied: a slice of their own would cost more
  // than the copy.
  static constexpr size_t kMinReferencedBytes = 16 * 1024;

  explicit SliceWriter(std::shared_ptr<const void> keep) : keep_(std::move(keep)) {}

  void Copy(std::string_view bytes) { pending_.append(bytes); }
  void Varint(uint64_t v) {
    uint8_t buf[10];
    const uint8_t* end = CodedOutputStream::WriteVarint64ToArray(v, buf);
    pending_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - buf));
  }
  // The tag and length of a length-delimited field.
  void Header(int field, size_t length) {
    Varint(WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    Varint(length);
  }
  void Reference(std::span<const char> piece) {
    if (piece.size() < kMinReferencedBytes) {
      pending_.append(piece.data(), piece.size());
      return;
    }
    Flush();
    // The library releases the share with the slice's last reference.
    slices_.emplace_back(
        const_cast<char*>(piece.data()), piece.size(),
        [](void* keep) { delete static_cast<std::shared_ptr<const void>*>(keep); },
        new std::shared_ptr<const void>(keep_));
  }
  grpc::ByteBuffer Finish() {
    Flush();
    return grpc::ByteBuffer(slices_.data(), slices_.size());
  }

 private:
  void Flush() {
    if (pending_.empty()) return;
    slices_.emplace_back(pending_.data(), pending_.size());
    pending_.clear();
  }

  std::shared_ptr<const void> keep_;
  std::vector<grpc::Slice> slices_;
  std::string pending_;
};

}  // namespace

grpc::ByteBuffer SerializeEncodedResponses(const EncodedResponses& enc, std::shared_ptr<const void> keep) {
  // The map field `responses` (1) of QueryDataResponse: one entry message
  // per response with the key (1) and the DataResponse (2), whose repeated
  // `frames` (1) come first, as protobuf writes them, then its other fields.
  SliceWriter w(std::move(keep));
  std::string fields;
  for (const auto& [ref_id, e] : enc) {
    fields.clear();
    e.fields.SerializeToString(&fields);
    const size_t value = e.ByteSize();
    const size_t key_part = 1 + CodedOutputStream::VarintSize64(ref_id.size()) + ref_id.size();
    const size_t value_part = 1 + CodedOutputStream::VarintSize64(value) + value;
    w.Header(1, key_part + value_part);
    w.Header(1, ref_id.size());
    w.Copy(ref_id);
    w.Header(2, value);
    for (const EncodedFrame& f : e.frames) {
      w.Header(1, f.size());
      if (f.arrow) {
        for (std::span<const char> piece : f.arrow->file.pieces()) w.Reference(piece);
      } else {
        w.Reference(f.bytes);
      }
    }
    w.Copy(fields);
  }
  return w.Finish();
}

base::Error QueryDataResponseToProto(QueryDataResponse& resp, DataFrameFormat format,
                                     pluginv2::QueryDataResponse* out) {
  auto enc = EncodeQueryDataResponse(resp, format);
  if (!enc.ok()) return enc.error();
  EncodedResponsesToProto(*enc, out);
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
