// The per-call plugin context and the settings records it carries.
//
// Records are plain values; the optional members are shared immutable
// objects (null = absent), so copying a PluginContext is cheap and copies
// never alias mutable state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/time.h"
#include "config/config.h"
#include "config/useragent.h"

namespace backend {

// Raw JSON text carried unparsed.
using RawJSON = std::string;
// Decrypted secrets of a settings object. Values are credentials: never log
// or print them.
using SecretMap = std::unordered_map<std::string, std::string>;

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

struct AppInstanceSettings {
  RawJSON JSONData;
  SecretMap DecryptedSecureJSONData;
  base::Time Updated;
  std::string APIVersion;
};

// One configured data source: the unit instances are cached for.
struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;  // the plugin id of the call
  std::string Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  RawJSON JSONData;
  SecretMap DecryptedSecureJSONData;
  base::Time Updated;
  std::string APIVersion;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::shared_ptr<const backend::User> User;
  std::shared_ptr<const backend::AppInstanceSettings> AppInstanceSettings;
  std::shared_ptr<const backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  // Always present after conversion from the protocol (possibly empty).
  std::shared_ptr<const config::KorvaneCfg> KorvaneConfig;
  // Absent when the host sent none or it could not be parsed.
  std::shared_ptr<const config::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

}  // namespace backend
