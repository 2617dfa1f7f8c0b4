// Standalone debugging mode: a developer runs the plugin by hand (under a
// debugger, say) and the host still talks to it.
//
// Server mode (the option -standalone): the plugin serves the protocol
// services directly on a TCP address and records that address and its
// process id in "standalone.txt" and "pid.txt" beside its "plugin.json".
// Client mode (chosen automatically): a copy that the host starts finds those
// files next to its executable and, instead of serving, prints a handshake
// line that points the host at the standalone server, then idles until it is
// ended from outside.
//
// Everything here runs on the entry's thread before or instead of normal
// serving; nothing is meant to be called from several threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "plugin/serve.h"

namespace plugin::standalone {

inline constexpr std::string_view kAddressFile = "standalone.txt";
inline constexpr std::string_view kPidFile = "pid.txt";
inline constexpr std::string_view kManifestFile = "plugin.json";

// "KV_PLUGIN_GRPC_ADDRESS_" followed by the plugin id in upper case with
// every "-" replaced by "_". When set (even empty) it replaces the address
// the modes would otherwise choose or read.
std::string AddressOverrideVariable(std::string_view plugin_id);

struct ServerSettings {
  std::string address;  // where the standalone server listens
  std::string dir;      // the plugin directory (holds the manifest)
};

struct ClientSettings {
  std::string address;  // the standalone server's address
  pid_t pid = 0;        // its process id; 0 when "pid.txt" is absent
};

// The server settings for `plugin_id`, starting the manifest search at
// `cwd`: "pkg" as its last element is replaced by its parent, and a "dist"
// subdirectory is preferred. The plugin directory is the first directory
// (walked depth first, entries in lexical order) holding a "plugin.json"
// whose "id" is `plugin_id`. The address is the override variable, or
// 127.0.0.1 and a free port. Errors: "plugin directory not found for plugin
// ID: %s", "get free port: %w".
base::Result<ServerSettings> serverSettings(std::string_view plugin_id, const std::filesystem::path& cwd);

// The client settings for `plugin_id` when the executable lives in
// `exe_dir`. Errors: "standalone.txt file not found" (no or an empty address
// file), "read standalone file: %w", "address is empty", "read pid file: %w",
// "could not parse pid: %w", "standalone server is not running".
base::Result<ClientSettings> clientSettings(std::string_view plugin_id, const std::filesystem::path& exe_dir);

// Server mode: enabled when `standalone` (the command-line option) is set
// and the settings can be found from the working directory; a failure is
// written as "Error: %s" through the standard logger and disables the mode.
std::optional<ServerSettings> ServerModeEnabled(std::string_view plugin_id, bool standalone);

// Client mode: enabled when the settings can be found next to the running
// executable. "standalone.txt file not found" disables it silently; other
// failures are written as "Error: %s" through the standard logger.
std::optional<ClientSettings> ClientModeEnabled(std::string_view plugin_id);

// Serves `opts` on `settings.address` until SIGINT or SIGTERM (or until the
// server stops by itself). Writes the address and pid files (mode 0600)
// first, ends other running copies of the plugin so that the host restarts
// its copy in client mode, and on every way out removes both files and ends
// the copies again. Errors: "standalone address must be specified",
// "directory must be specified", "create standalone address file: %w",
// "create standalone pid file: %w", a failed listen or registration.
base::Error GracefulStandaloneServe(const ServerSettings& settings, const ServeOpts& opts);

// The client stub: writes the handshake line "1|2|tcp|<address>|grpc" and
// then, every 10 seconds, "[<local time>] using address: <address>". Never
// returns.
[[noreturn]] void RunDummyPluginLocator(std::string_view address);

// The executable's file name from the manifests in `dir`: "executable" of
// "plugin.json", else of "datasource/plugin.json" (which must begin with
// "../"). The name must be a plain file name (letters, digits, ".", "_",
// "-", not beginning with "-" or "."), so that it can be matched literally.
// Errors: "plugin.json is missing: executable", "datasource should reference
// executable in root folder", "executable %q in plugin.json is not a plain
// file name"; when both manifests fail, the first failure.
base::Result<std::string> executableName(const std::filesystem::path& dir);

// Ends (SIGKILL) every other running process whose command line starts with
// the plugin executable, found with pgrep (arguments passed as a list, no
// shell). Failures are printed and otherwise ignored.
void FindAndKillCurrentPlugin(const std::filesystem::path& dir);

}  // namespace plugin::standalone
