// The host side of the plugin handshake: starts a plugin executable as a
// child process the way the dashboard host does (cookie, protocol versions
// and socket directory in the environment), reads and checks the handshake
// line from the child's standard output, connects a gRPC channel to the
// announced Unix socket and stops the child through the controller's
// Shutdown call.
//
// One PluginProcess owns one child, which is killed when the thread that
// started it ends (so a crashed emulator leaves no plugin behind): start it
// from a thread that outlives it. Not thread-safe itself; the channel it
// hands out may be used from any number of threads.
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace hostemu {

// The cookie the host places in the cookie variable.
inline constexpr const char* kCookieKey = "korvane_plugin_type";
inline constexpr const char* kCookieValue = "datasource";

// The fields of a handshake line "1|2|unix|/path|grpc|<cert>[|true]", or
// "1|2|tcp|host:port|grpc" from a copy that points the host at a standalone
// server.
struct HandshakeLine {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;   // base64 DER, empty without automatic mutual TLS
  bool multiplexed = false;  // a seventh field "true" is present
};

// Parses and checks a handshake line (without its line end): core version
// 1, application version 2, network "unix" (6 or 7 fields) or "tcp" (5 or
// more), protocol "grpc". Errors name the offending field.
base::Result<HandshakeLine> ParseHandshakeLine(const std::string& line);

struct StartOptions {
  std::string executable;
  std::vector<std::string> args;
  // Extra environment entries ("NAME=value") for the child, on top of the
  // current environment (which loses every KV_HOSTEMU_* entry: those hold
  // the emulator's own settings, including the password).
  std::vector<std::string> env;
  // The cookie value to pass; nullopt leaves the cookie variable out.
  std::optional<std::string> cookie = std::string(kCookieValue);
  std::string protocol_versions = "2";
  // Directory for the plugin's socket; empty: a fresh private directory
  // that the process object removes at the end.
  std::string socket_dir;
  // Where the child's standard error goes: a file path, "-" for our own
  // standard error, empty to discard it.
  std::string stderr_path;
  // When not negative, the child's standard error is this descriptor instead
  // (a pipe the caller never reads or has closed, say); the caller keeps it.
  int stderr_fd = -1;
  // How long to wait for the handshake line.
  std::chrono::milliseconds handshake_timeout{20000};
  // The child's working directory; empty: ours.
  std::string working_dir;
};

class PluginProcess {
 public:
  // Starts the child and waits for its handshake line. Errors: the exec or
  // pipe failure, "plugin exited before the handshake (status N)", a time-out,
  // or the handshake line's parse error.
  static base::Result<std::unique_ptr<PluginProcess>> Start(const StartOptions& options);

  // Kills the child if it still runs and removes a private socket directory.
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  const HandshakeLine& handshake() const { return line_; }
  pid_t pid() const { return pid_; }
  // The channel to the announced address (created on first use): the Unix
  // socket, or the TCP address (an empty host meaning this machine).
  std::shared_ptr<grpc::Channel> Channel();

  // Calls plugin.GRPCController/Shutdown. The child exits afterwards. A
  // child that announced a TCP address (a locator in front of a standalone
  // server, which has no controller) is killed instead; the standalone
  // server keeps running.
  base::Error Shutdown(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Waits for the child to exit; returns its exit status (128+N for a
  // signal) or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends a signal to the child.
  void Signal(int sig) const;
  // Peak resident set size of the child in kB (VmHWM), or -1.
  long PeakRSSKiB() const;
  // Current resident set size of the child in kB (VmRSS), or -1.
  long RSSKiB() const;
  // The child's threads now, or -1.
  long Threads() const;

 private:
  PluginProcess() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool exited_ = false;
  int exit_status_ = -1;
  std::string private_dir_;
  HandshakeLine line_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The most threads a child had while this object lived: a thread of its own
// samples the count every 2 ms until Stop().
class ThreadPeak {
 public:
  explicit ThreadPeak(const PluginProcess& process);
  ~ThreadPeak();
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;
  // Stops sampling (once) and returns the peak.
  long Stop();

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// Runs `executable` with `args` and `env` entries added to the environment
// until it exits; returns its exit status with what it wrote to standard
// output and standard error. For the short-lived modes (-buildinfo, a
// refused cookie).
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
base::Result<RunResult> RunToExit(const std::string& executable, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, bool with_cookie,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20000),
                                  const std::string& working_dir = "");

}  // namespace hostemu
