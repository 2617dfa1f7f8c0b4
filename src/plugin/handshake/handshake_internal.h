// Pieces of the handshake server shared by its source files and its tests.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "log/log.h"
#include "plugin/handshake/handshake.h"

namespace plugin::handshake::internal {

// ---- logging ----

// Thin front of a LogFunc. Safe to share between threads when the LogFunc is.
class Log {
 public:
  explicit Log(LogFunc f) : f_(std::move(f)) {}
  void Trace(std::string_view msg, const LogFields& fields = {}) const { Write(LogLevel::kTrace, msg, fields); }
  void Debug(std::string_view msg, const LogFields& fields = {}) const { Write(LogLevel::kDebug, msg, fields); }
  void Warn(std::string_view msg, const LogFields& fields = {}) const { Write(LogLevel::kWarn, msg, fields); }
  void Error(std::string_view msg, const LogFields& fields = {}) const { Write(LogLevel::kError, msg, fields); }

 private:
  void Write(LogLevel level, std::string_view msg, const LogFields& fields) const {
    if (f_) f_(level, msg, fields);
  }
  LogFunc f_;
};

// A LogFunc forwarding to `logger` (strings and integers as such, other JSON
// values verbatim).
LogFunc NewLoggerLog(logging::LoggerPtr logger);

// ---- handshake texts ----

// Picks the application protocol version from PLUGIN_PROTOCOL_VERSIONS.
// Entries that are not decimal integers are reported through `invalid`
// (in order) and skipped. `offered` is chosen when listed and announced all
// the same otherwise (the host decides).
int NegotiateVersion(std::string_view host_versions, int offered, std::vector<std::string>* invalid);

struct HandshakeLine {
  int core_version = 1;
  int app_version = 2;
  std::string network = "unix";
  std::string address;
  std::string protocol = "grpc";
  std::string server_cert;       // unpadded standard base64 of the DER, or empty
  bool multiplex_field = false;  // append "|true"
};
std::string FormatHandshakeLine(const HandshakeLine& line);

// ---- listener ----

// A listening Unix-domain socket whose file is removed by Close().
class UnixListener {
 public:
  UnixListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~UnixListener() { Close(); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Wakes a thread blocked in accept() on this listener (accept then fails).
  void Interrupt();
  // Closes the socket and deletes its file; idempotent.
  void Close();

 private:
  int fd_;
  std::string path_;
};

// Creates "plugin<digits>" in `dir` (empty: $TMPDIR or /tmp) and listens
// there. With a non-empty `group` (numeric id or name) the socket gets that
// group and mode 0660.
base::Result<std::unique_ptr<UnixListener>> ListenUnix(std::string_view dir, std::string_view group);

// Numeric gid or the gid of the named group.
base::Result<unsigned> LookupGroup(std::string_view group);

// ---- automatic mutual TLS ----

struct ServerCertificate {
  std::string der;       // the leaf certificate
  std::string cert_pem;  // the same, PEM
  std::string key_pem;   // its private key, PEM (never logged)
};

// A fresh self-signed ECDSA certificate for "localhost" (SAN DNS:localhost,
// CA, server and client auth), valid from 30 s ago for 262980 hours.
base::Result<ServerCertificate> GenerateCertificate();

// The owner of one reference to a TLS context.
struct TLSContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TLSContextPtr = std::unique_ptr<SSL_CTX, TLSContextFree>;

// A server TLS context: the certificate and key, client certificates
// required and verified against the certificates in `client_ca_pem` (none
// parsed: every client fails verification), TLS 1.2 minimum, ALPN "h2".
// Sets *pool_parse_failed when the PEM held no certificate.
base::Result<TLSContextPtr> NewServerTLSContext(const ServerCertificate& cert, std::string_view client_ca_pem,
                                                bool* pool_parse_failed);

// Terminates TLS on `raw_fd` (taking ownership) on a thread of its own and
// relays the plaintext through a new socket pair; returns the plaintext end
// for the caller (the gRPC server) or -1 on failure.
int StartTLSRelay(SSL_CTX* ctx, int raw_fd, std::shared_ptr<const Log> log);

// ---- multiplexer ----

// The server side of the stream multiplexer on one connection. Every stream
// the host opens is acknowledged and handed to `on_stream` as the local end
// of a socket pair (ownership passes). Runs on threads of its own; Stop()
// closes the connection and every stream.
class MuxSession {
 public:
  virtual ~MuxSession() = default;
  virtual void Stop() = 0;
};
std::shared_ptr<MuxSession> StartMuxSession(int conn_fd, std::function<void(int)> on_stream,
                                            std::shared_ptr<const Log> log);

// Frame header constants, shared with tests.
inline constexpr uint8_t kMuxData = 0, kMuxWindowUpdate = 1, kMuxPing = 2, kMuxGoAway = 3;
inline constexpr uint16_t kMuxSYN = 1, kMuxACK = 2, kMuxFIN = 4, kMuxRST = 8;
inline constexpr uint32_t kMuxInitialWindow = 256 * 1024;

// ---- small fd helpers ----

// Writes all of `data` (MSG_NOSIGNAL on sockets); false on failure.
bool WriteAll(int fd, const void* data, size_t size);
void SetNonBlocking(int fd);
// A thread started with SIGPIPE blocked, so writes to closed peers fail
// with EPIPE instead of ending the process. Detached.
void StartDetached(std::function<void()> fn);

}  // namespace plugin::handshake::internal
