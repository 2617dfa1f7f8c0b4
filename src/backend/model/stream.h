// Records of streams. This program answers stream calls as unimplemented;
// the records exist because the handler interface carries them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/model/headers.h"
#include "backend/model/plugin_context.h"
#include "base/error.h"
#include "data/frame.h"
#include "data/json/frame_json.h"

namespace backend {

// ok = 0, not found = 1, permission denied = 2 (both status kinds).
enum class SubscribeStreamStatus : int32_t { OK = 0, NotFound = 1, PermissionDenied = 2 };
enum class PublishStreamStatus : int32_t { OK = 0, NotFound = 1, PermissionDenied = 2 };

struct SubscribeStreamRequest : FlatHeaderRecord {
  backend::PluginContext PluginContext;
  std::string Path;
  RawJSON Data;
};

struct PublishStreamRequest : FlatHeaderRecord {
  backend::PluginContext PluginContext;
  std::string Path;
  RawJSON Data;
};

struct RunStreamRequest : FlatHeaderRecord {
  backend::PluginContext PluginContext;
  std::string Path;
  RawJSON Data;
};

class InitialData {
 public:
  explicit InitialData(std::string data) : data_(std::move(data)) {}
  const std::string& Data() const { return data_; }

 private:
  std::string data_;
};

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = SubscribeStreamStatus::OK;
  std::shared_ptr<const backend::InitialData> InitialData;  // optional
};

struct PublishStreamResponse {
  PublishStreamStatus Status = PublishStreamStatus::OK;
  RawJSON Data;
};

struct StreamPacket {
  RawJSON Data;
};

class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual base::Error Send(StreamPacket packet) = 0;
};

// The sender a RunStream handler writes packets through. Borrows the packet
// sender, which must outlive it (it lives for one call).
class StreamSender {
 public:
  explicit StreamSender(StreamPacketSender& packet_sender) : packet_sender_(packet_sender) {}

  // Sends the frame's JSON (the parts `include` selects) as one packet.
  base::Error SendFrame(const data::Frame& frame, data::json::FrameInclude include);
  // Fails with "invalid JSON data" when `data` is not valid JSON.
  base::Error SendJSON(std::string_view data);
  // Sends `data` unchecked.
  base::Error SendBytes(std::string_view data);

 private:
  StreamPacketSender& packet_sender_;
};

}  // namespace backend
