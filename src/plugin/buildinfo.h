// Build information mode: the executable reports which plugin and version it
// is without starting any service. The information is fixed at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "plugin/flags.h"

namespace plugin::buildinfo {

// Build information. JSON keys "time" (milliseconds since the Unix epoch,
// UTC), "pluginID" and "version"; a key is left out when its value is zero or
// empty.
struct Info {
  int64_t Time = 0;
  std::string PluginID;
  std::string Version;

  friend bool operator==(const Info&, const Info&) = default;
};

// Compact JSON of `info`, keys in the order time, pluginID, version.
base::Result<std::string> MarshalInfo(const Info& info);

// Parses the embedded JSON text. An empty text fails with "build info was
// not set when this was compiled"; malformed JSON fails with the parser's
// message.
base::Result<Info> ParseInfo(std::string_view embedded);

// A source of build information.
struct GetterFunc {
  std::function<base::Result<Info>()> fn;
  base::Result<Info> GetInfo() const { return fn(); }
};

// The getter in use: by default it parses what this build embedded.
// Replaceable (tests); not thread-safe to replace while another thread reads.
extern GetterFunc GetBuildInfo;

// Runs build information mode for the parsed command line. Writes the
// version followed by a line end to `out` when -version is set, else the
// JSON text and a line end (so -version wins when both are set).
// Errors: "build info mode not enabled" when neither option is set, "get
// build info: %w", "marshal build info: %w".
base::Error RunInfoMode(const Flags& flags, std::ostream& out);

}  // namespace plugin::buildinfo
