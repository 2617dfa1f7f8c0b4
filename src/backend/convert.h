// Conversions between the protocol messages (pluginv2) and the in-process
// model: requests come in, responses go out.
//
// Incoming conversions never fail: absent sub-messages convert as their
// all-zero form, epoch milliseconds become instants in the process's local
// zone (0 is the epoch itself). Outgoing conversions of data responses
// encode frames as Arrow or JSON straight into the message's bytes fields.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/model/handler.h"
#include "base/error.h"
#include "data/arrow/arrow.h"
#include "pluginv2/backend.pb.h"

namespace backend {

PluginContext PluginContextFromProto(const pluginv2::PluginContext& proto);
DataQuery DataQueryFromProto(const pluginv2::DataQuery& proto);
QueryDataRequest QueryDataRequestFromProto(const pluginv2::QueryDataRequest& proto);
QueryChunkedDataRequest QueryChunkedDataRequestFromProto(const pluginv2::QueryChunkedDataRequest& proto);
CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& proto);
CollectMetricsRequest CollectMetricsRequestFromProto(const pluginv2::CollectMetricsRequest& proto);
CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& proto);
SubscribeStreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& proto);
PublishStreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& proto);
RunStreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& proto);

// One frame's encoding on its way out: an Arrow file as pieces that borrow
// the frame's columns, or whole bytes (a JSON text, or an Arrow file of a
// frame that does not outlive the encoding).
struct EncodedFrame {
  std::optional<data::arrow::ArrowFile> arrow;
  std::string bytes;  // when `arrow` is empty

  size_t size() const { return arrow ? static_cast<size_t>(arrow->file.size()) : bytes.size(); }
  void AppendTo(std::string& out) const;
};

// One DataResponse on its way out: every field but the frames in `fields`
// (whose own frames stay empty), the frames' encodings in order.
struct EncodedDataResponse {
  pluginv2::DataResponse fields;
  std::vector<EncodedFrame> frames;

  // The serialized size of the whole DataResponse, frames included.
  size_t ByteSize() const;
};

// refId -> response.
using EncodedResponses = std::map<std::string, EncodedDataResponse>;

// Encodes `resp` for the protocol with the rules of QueryDataResponseToProto
// (below), which fails where this fails. Arrow pieces borrow the frames of
// `resp`: they stay valid while `resp` lives and its frames do not change.
base::Result<EncodedResponses> EncodeQueryDataResponse(QueryDataResponse& resp, DataFrameFormat format);

// The protocol message of `enc`, every frame's bytes copied into it.
void EncodedResponsesToProto(const EncodedResponses& enc, pluginv2::QueryDataResponse* out);

// The serialized pluginv2.QueryDataResponse of `enc` as a byte buffer made of
// slices: protocol framing and small pieces are copied into it, the large
// pieces of frames are referenced where they are. Every referencing slice
// holds a share of `keep`, which must own `enc` and whatever its pieces
// point at; the RPC library drops those shares when it has written the
// slices, on any of its threads, possibly after the call has returned.
grpc::ByteBuffer SerializeEncodedResponses(const EncodedResponses& enc, std::shared_ptr<const void> keep);

// Fills `out` from `resp`, encoding frames in `format` (the request's).
// Frames without a RefID get their response's key as RefID (the frames are
// changed). A frame the encoder refuses fails only its own response: that
// response then holds the encoder's error (unless it already had an error of
// its own), status 500 and source downstream for a time the format cannot
// hold, plugin otherwise, and one frame without fields that keeps the
// executed SQL. Fails with "frame can not be nil" or "unsupported data frame
// format"; `out` is then incomplete.
base::Error QueryDataResponseToProto(QueryDataResponse& resp, DataFrameFormat format, pluginv2::QueryDataResponse* out);

// Status 0/1/2 to UNKNOWN/OK/ERROR; any other status is a Fault
// ("unsupported protobuf health status type in sdk").
void CheckHealthResultToProto(const CheckHealthResult& result, pluginv2::CheckHealthResponse* out);

void CallResourceResponseToProto(CallResourceResponse&& resp, pluginv2::CallResourceResponse* out);
void SubscribeStreamResponseToProto(const SubscribeStreamResponse& resp, pluginv2::SubscribeStreamResponse* out);
void PublishStreamResponseToProto(const PublishStreamResponse& resp, pluginv2::PublishStreamResponse* out);

}  // namespace backend
