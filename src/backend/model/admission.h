// Admission and conversion records. No admission or conversion service is
// offered; the records exist because the handler interface carries them.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/model/plugin_context.h"

namespace backend {

// Plain value records for admission checks, object mutation and version conversion, with no
// behaviour of their own. Requests pair the plugin context with raw object text, and the response
// structs carry a StatusResult beside their payload. The enum values are fixed numbers, and a
// request defaults to Create.
enum class AdmissionRequestOperation : int32_t { Create = 0, Update = 1, Delete = 2 };

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;
};

struct GroupVersion {
  std::string Group;
  std::string Version;
};

struct StatusResult {
  std::string Status;
  std::string Message;
  std::string Reason;
  int32_t Code = 0;
};

struct AdmissionRequest {
  // The type is qualified because the member takes the same name, which would otherwise change
  // that name's meaning inside the struct.
  backend::PluginContext PluginContext;
  AdmissionRequestOperation Operation = AdmissionRequestOperation::Create;
  GroupVersionKind Kind;
  std::string ObjectBytes;
  std::string OldObjectBytes;
};

struct ValidationResponse {
  // Starts as false, so a response that nobody fills in denies the request.
  bool Allowed = false;
  StatusResult Result;
  std::vector<std::string> Warnings;
};

struct MutationResponse {
  bool Allowed = false;
  StatusResult Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;
};

struct RawObject {
  std::string Raw;
  std::string ContentType;
};

struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  GroupVersion TargetVersion;
  std::vector<RawObject> Objects;
};

struct ConversionResponse {
  std::string UID;
  StatusResult Result;
  std::vector<RawObject> Objects;
};

struct QueryConversionResponse {
  // Elements may differ in type; std::any_cast must name the exact stored type.
  std::vector<std::any> Queries;
  StatusResult Result;
};

}  // namespace backend
