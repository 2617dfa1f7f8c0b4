/*
 * Turns the build information compiled into the executable into command-line output. RunInfoMode
 * asks the replaceable getter GetBuildInfo for an Info, which by default ParseInfo reads from the
 * embedded JSON, then writes either the bare version or the JSON that MarshalInfo builds. Nothing
 * reaches the stream until the information has been both obtained and marshalled.
 */
#include "plugin/buildinfo.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/format.h"
#include "plugin/build_info_config.h"

namespace plugin::buildinfo {

base::Result<std::string> MarshalInfo(const Info& info) {
  // Written by hand to keep the key order and the HTML-safe string escaping
  // that readers of this text expect.
  std::string out = "{";
  // The opening brace alone gives size 1, so a comma goes in only after an earlier key: with Time
  // 0 and a PluginID set, "pluginID" directly follows the brace.
  auto sep = [&out] {
    if (out.size() > 1) out += ',';
  };
  if (info.Time != 0) {
    sep();
    out += "\"time\":" + std::to_string(info.Time);
  }
  if (!info.PluginID.empty()) {
    sep();
    out += "\"pluginID\":";
    base::AppendJSONString(out, info.PluginID);
  }
  if (!info.Version.empty()) {
    sep();
    out += "\"version\":";
    base::AppendJSONString(out, info.Version);
  }
  out += '}';
  return out;
}

base::Result<Info> ParseInfo(std::string_view embedded) {
  if (embedded.empty()) return base::New("build info was not set when this was compiled");
  // With exceptions off, malformed text gives a discarded value instead of a throw. The get calls
  // below can still throw, for example on a string under "time", hence the try block.
  nlohmann::json doc = nlohmann::json::parse(embedded, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::New("invalid build info JSON");
  Info info;
  try {
    if (auto it = doc.find("time"); it != doc.end()) info.Time = it->get<int64_t>();
    if (auto it = doc.find("pluginID"); it != doc.end()) info.PluginID = it->get<std::string>();
    if (auto it = doc.find("version"); it != doc.end()) info.Version = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return base::New(std::string("invalid build info JSON: ") + e.what());
  }
  return info;
}

GetterFunc GetBuildInfo{[] { return ParseInfo(internal::kEmbeddedBuildInfo); }};

base::Error RunInfoMode(const Flags& flags, std::ostream& out) {
  if (!flags.buildinfo && !flags.version) return base::New("build info mode not enabled");
  base::Result<Info> info = GetBuildInfo.GetInfo();
  if (!info.ok()) return base::Errorf("get build info: {}", info.error());
  base::Result<std::string> text = MarshalInfo(*info);
  if (!text.ok()) return base::Errorf("marshal build info: {}", text.error());
  if (flags.version) {
    out << info->Version << '\n';
  } else {
    out << *text << '\n';
  }
  out.flush();
  return {};
}

}  // namespace plugin::buildinfo
