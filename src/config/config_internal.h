// Helpers of the config module only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config::internal {

struct PEMBlock {
  std::string type;
  std::string bytes;  // decoded body
};

// The first well-formed PEM block of `data` ("-----BEGIN T-----", optional
// "Key: value" headers, base64 body, "-----END T-----"); malformed blocks are
// skipped. nullopt when there is none.
std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view data);

// Writes a warn line on the default logger.
void LogWarn(std::string_view message);

}  // namespace config::internal
