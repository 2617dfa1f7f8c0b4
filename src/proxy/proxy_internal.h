// Pieces of the proxy module that its own files and tests use: the
// environment fallback, defaults, the forward dialers that reach the proxy,
// the SOCKS5 exchange and the metric label of a dial failure.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "proxy/proxy.h"

namespace proxy::internal {

// The contents of a file; the open or read error ("open <path>: ...").
base::Result<std::string> ReadFile(const std::string& path);

// The host configuration read from the KV_SECURE_SOCKS_DATASOURCE_PROXY_*
// environment variables; none when they are incomplete or a file cannot be
// read.
std::optional<config::ClientCfg> clientCfgFromEnv();

// Absent time-outs become the defaults; an absent client configuration is
// taken from the environment.
void setDefaults(Options& options);

// Bounds the waits of one dial: a deadline (none: no limit) and a context
// whose end wakes every wait. Not copyable; lives for one dial.
class DialWait {
 public:
  DialWait(const base::Context& ctx, std::optional<base::SteadyTime> deadline);
  ~DialWait();
  DialWait(const DialWait&) = delete;
  DialWait& operator=(const DialWait&) = delete;

  // Waits until `fd` is ready for `events`. Errors: ErrOSDeadlineExceeded()
  // at the deadline, the context's error when it ends first.
  base::Error Wait(int fd, short events) const;
  // The context's error, or null while it runs.
  base::Error Err() const { return ctx_.Err(); }

 private:
  base::Context ctx_;
  std::optional<base::SteadyTime> deadline_;
  // An eventfd written when the context ends. Shared with the callback:
  // Stop() does not wait for a callback already running on the cancelling
  // thread, so the descriptor is closed only once neither side holds it
  // (closing it here could let the late write reach a descriptor number
  // another thread has just opened).
  std::shared_ptr<const int> wake_fd_;
  base::DoneRegistration registration_;
};

// A TCP stream to the proxy, optionally with TLS on it. While a DialWait
// is set, every wait is bounded by it; afterwards Read and Write block until
// ready or until Close. One reader and one writer may use it at once (the
// TLS state is locked around each library call, never around a wait).
class Conn final : public sql::NetConn {
 public:
  Conn(int fd, std::string local, std::string remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<size_t> Read(std::span<std::byte> buf) override;
  base::Result<size_t> Write(std::span<const std::byte> buf) override;
  base::Error Close() override;

  // Set only while one thread owns the stream (during the dial).
  void SetWait(const DialWait* wait) { wait_ = wait; }
  // Runs the TLS client handshake with `server_name` as SNI and expected
  // name. The error of a failed verification is a base::CertificateError.
  base::Error StartTLS(SSL_CTX* ctx, const std::string& server_name);

 private:
  enum class Op { kRead, kWrite };
  // Waits for `events` on the socket (bounded by the DialWait, if any).
  base::Error WaitReady(short events) const;
  // The error of a failed TLS call: socket failures as network operation
  // errors, TLS failures (alerts, verification) as they are.
  base::Error TLSError(Op op, int ssl_error, int ret);
  base::Error OpFailure(Op op, base::Error err) const;

  int fd_;
  std::string local_, remote_;
  const DialWait* wait_ = nullptr;
  std::mutex ssl_mu_;
  SSL* ssl_ = nullptr;      // state guarded by ssl_mu_
  std::string alert_;       // the last alert the peer sent; guarded by ssl_mu_
  std::string verify_for_;  // the name being verified (for messages)
  std::atomic<bool> closed_{false};
  friend void OnTLSInfo(const SSL* ssl, int where, int ret);
};

// How the plugin reaches the proxy: plain TCP or TLS over TCP.
class ForwardDialer {
 public:
  virtual ~ForwardDialer() = default;
  virtual base::Result<std::unique_ptr<Conn>> Dial(const DialWait& wait, const std::string& address) const = 0;
};

// A plain TCP dialer; `keep_alive` as in TimeoutOptions.
std::shared_ptr<ForwardDialer> NewTCPDialer(std::chrono::nanoseconds keep_alive);
// The TLS dialer of the client configuration: its client certificate, its
// root CAs as the only trusted roots, TLS 1.3 at least, `ServerName` as the
// expected name. Errors: "one or more root ca are required", "root ca is
// invalid", "failed to append CA certificate to pool", "failed to append CA
// certificate <path>", a file read error or a key-pair error.
base::Result<std::shared_ptr<ForwardDialer>> getTLSDialer(const config::ClientCfg& cfg,
                                                          std::chrono::nanoseconds keep_alive);

// A SOCKS5 client (no authentication, and user name/password when `auth`
// is set; the proxy chooses) for the proxy at `proxy_address`. Every failure
// is a network operation error "socks connect tcp <proxy>-><address>: ...".
class SocksDialer {
 public:
  SocksDialer(std::string proxy_address, std::shared_ptr<ForwardDialer> forward, std::optional<AuthOptions> auth,
              std::chrono::nanoseconds timeout);
  base::Result<std::unique_ptr<sql::NetConn>> DialContext(const base::Context& ctx, std::string_view network,
                                                          std::string_view address) const;

 private:
  base::Error Handshake(Conn& conn, const std::string& host, uint16_t port) const;

  std::string proxy_address_;
  std::shared_ptr<ForwardDialer> forward_;
  std::optional<AuthOptions> auth_;
  std::chrono::nanoseconds timeout_;
};

// The `code` label of a failed dial whose error is a network operation
// error: the SOCKS5 reply code, or a class of failure ("eof_error", ...).
std::string SocksCodeLabel(std::string_view message);

}  // namespace proxy::internal
