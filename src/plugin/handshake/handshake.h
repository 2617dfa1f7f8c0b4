// The plugin side of the host's handshake and process-management protocol.
//
// Serve() turns the current process into a plugin child: it checks the
// cookie the host put into the environment, negotiates the application
// protocol version, listens on a fresh Unix-domain socket, optionally sets up
// automatic mutual TLS and the connection multiplexer, builds one gRPC server
// (the caller's services plus health, broker, controller and stdio), writes
// the handshake line as the first bytes on standard output, redirects
// descriptors 1 and 2 into the stdio service and serves until the host calls
// the controller's Shutdown.
//
// Transport: the listening socket is ours. Each accepted connection (or, with
// multiplexing, each stream the host opens inside the one connection) is
// handed to the gRPC server as a plaintext descriptor
// (grpc::AddInsecureChannelFromFd). With automatic mutual TLS the TLS session
// is terminated here with OpenSSL and its plaintext is relayed into that
// descriptor; the gRPC server itself therefore never gets transport
// credentials from this module.
//
// Serve may be called once per process; it is not thread-safe.
#pragma once

#include <grpcpp/server_builder.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace plugin::handshake {

// The constants shared with the host.
struct HandshakeConfig {
  // Application protocol version the plugin speaks (the only one offered).
  int protocol_version = 2;
  // Environment variable holding the cookie, and its expected value
  // (compared byte for byte).
  std::string cookie_key = "korvane_plugin_type";
  std::string cookie_value = "datasource";
  // First field of the handshake line.
  int core_protocol_version = 1;
};

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// Key/value fields of one log line, in order; values are JSON (strings,
// numbers, ...).
using LogFields = std::vector<std::pair<std::string, nlohmann::json>>;

// Receives the handshake's log lines. Must be safe to call from several
// threads at once and must keep writing to the process's initial standard
// error (descriptor 2 is replaced by a pipe while serving).
using LogFunc = std::function<void(LogLevel level, std::string_view message, const LogFields& fields)>;

struct ServeConfig {
  HandshakeConfig handshake;

  // Sets the caller's server options and registers the caller's services
  // (protocol services, reflection) on the builder. Called exactly once,
  // after the cookie check, the socket and the TLS set-up, and before this
  // module registers its own services (health, plugin.GRPCBroker,
  // plugin.GRPCController, plugin.GRPCStdio) and applies its own options, so
  // the handshake's options win. Do not register a health service: this
  // module serves grpc.health.v1.Health itself ("" and "plugin" report
  // SERVING) and keeps gRPC's built-in one off.
  // An error (or a server that fails to build) is logged as "protocol init"
  // with the field `error`; Serve then returns without a handshake line.
  std::function<base::Error(grpc::ServerBuilder&)> register_services;

  // Optional: called with the running server just before the handshake line
  // is written (e.g. to keep a pointer for metrics). The server lives until
  // Serve returns.
  std::function<void(grpc::Server&)> on_started;

  // Where the handshake's own log lines go. Empty: a logger of log/log.h at
  // trace level writing to the original standard error (its captured
  // duplicate, so lines keep reaching the host after the redirection).
  LogFunc log;
};

// What Serve returns when start-up failed in a way that must end the process
// with status 1. The reason has already been written to standard error (or
// logged), so the caller logs nothing more.
const base::Error& ErrStartupFailed();

// Runs steps from the cookie check to the end of serving.
//
// Returns ErrStartupFailed (the caller then exits with status 1) when:
//  - the cookie variable is missing or differs from the cookie value (the
//    three-line refusal goes to standard error; no socket is created);
//  - the standard-stream pipes cannot be created ("Error preparing plugin: %s");
//  - the automatic mutual TLS certificate cannot be generated or loaded
//    ("failed to generate server certificate" / "failed to parse server
//    certificate" logged; no handshake line).
// Returns no error (the caller then exits with status 0) when:
//  - listening fails ("plugin init error" logged; no handshake line);
//  - gRPC initialisation fails ("protocol init" logged; no handshake line);
//  - the host's Shutdown call stopped the server, or serving ended by itself.
// On return the listening socket is closed and its file removed. Descriptors
// 1 and 2 stay redirected into the pipes, whose content is then discarded.
// The gRPC library is left initialised (its full shutdown can outlast the
// host's grace period). "Plugin server exited" is the caller's line to log.
base::Error Serve(const ServeConfig& config);

}  // namespace plugin::handshake
