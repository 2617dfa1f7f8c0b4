// Streams to the proxy: TCP connect with keep-alive, TLS on top, and waits
// bounded by the dial's deadline and context.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors_typed.h"
#include "proxy/proxy_internal.h"

namespace proxy::internal {
namespace {

using Clock = std::chrono::steady_clock;

std::string SockaddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// The address is only used as text for errors and callers, so a failing getsockname yields an
// empty string instead of failing the dial.
std::string LocalText(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return SockaddrText(sa);
}

// "host:port" split at the last colon; brackets around the host removed.
bool SplitAddress(const std::string& address, std::string* host, std::string* port) {
  // The last colon is taken because an IPv6 host has colons itself: "[::1]:443" gives "::1" and
  // "443". An address without any colon is refused and leaves the outputs untouched.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return true;
}

// Zero leaves the socket as the system set it up, a negative value turns keep-alive off, and a
// positive one turns it on with that period.
void SetKeepAlive(int fd, std::chrono::nanoseconds keep_alive) {
  if (keep_alive.count() == 0) return;  // the system's default
  int on = keep_alive.count() > 0 ? 1 : 0;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (on == 0) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count();
  // Whole seconds within 1 to 32767: 500ms truncates to 0 and is raised to 1, 15s stays 15, and
  // ten hours (36000s) is cut to 32767. The same number serves as the idle time before the first
  // probe and as the gap between probes.
  int period = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Connects to `address` (resolved here: it names the proxy, not a target).
base::Result<std::unique_ptr<Conn>> DialTCP(const DialWait& wait, const std::string& address,
                                            std::chrono::nanoseconds keep_alive) {
  std::string host, port;
  if (!SplitAddress(address, &host, &port)) {
    return base::NewOpError("dial", "tcp", "", "", base::New("address " + address + ": missing port in address"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    base::Error why =
        rc == EAI_NONAME
            ? base::NewDNSNotFoundError(host)
            : base::Error(std::make_shared<base::DNSError>(gai_strerror(rc), host, "", false, rc == EAI_AGAIN, false));
    return base::NewOpError("dial", "tcp", "", "", why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  base::Error last;
  // The resolved addresses are tried in the resolver's order until one connects. `last` keeps the
  // error of the latest attempt, which is what the caller gets when none does.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect() returns at once with EINPROGRESS and the waiting happens in
    // DialWait, where the deadline and the context can end it.
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = base::NewOpError("dial", "tcp", "", address, base::NewSyscallError("socket", base::Errno(errno)));
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SetKeepAlive(fd, keep_alive);
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // A failed wait ends the whole dial instead of moving to the next address: the deadline or
        // the context covers all attempts together.
        if (base::Error w = wait.Wait(fd, POLLOUT)) {
          close(fd);
          return base::NewOpError("dial", "tcp", "", address, w);
        }
        socklen_t len = sizeof err;
        // Writability only says that the attempt is over. SO_ERROR tells how it ended, with 0 for
        // a connection, and overwrites the EINPROGRESS still held in `err`.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      close(fd);
      last = base::DialError("tcp", address, err);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The remote text is the numeric address that answered, not the configured name, which may
    // resolve to several.
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return std::make_unique<Conn>(fd, LocalText(fd), SockaddrText(peer));
  }
  return last;
}

// Plain TCP to the proxy. It holds nothing but the keep-alive period, and each Dial makes a new
// connection.
class TCPDialer final : public ForwardDialer {
 public:
  explicit TCPDialer(std::chrono::nanoseconds keep_alive) : keep_alive_(keep_alive) {}
  base::Result<std::unique_ptr<Conn>> Dial(const DialWait& wait, const std::string& address) const override {
    return DialTCP(wait, address, keep_alive_);
  }

 private:
  std::chrono::nanoseconds keep_alive_;
};

using CtxPtr = std::shared_ptr<SSL_CTX>;

// TCP as in DialTCP, followed by a TLS handshake on the same connection. The context with its
// roots and key pair is shared by all dials of this object.
class TLSDialer final : public ForwardDialer {
 public:
  TLSDialer(CtxPtr ctx, std::string server_name, std::chrono::nanoseconds keep_alive)
      : ctx_(std::move(ctx)), server_name_(std::move(server_name)), keep_alive_(keep_alive) {}
  base::Result<std::unique_ptr<Conn>> Dial(const DialWait& wait, const std::string& address) const override {
    base::Result<std::unique_ptr<Conn>> conn = DialTCP(wait, address, keep_alive_);
    if (!conn.ok()) return conn;
    std::string name = server_name_;
    if (name.empty()) {
      // Without a configured name the proxy's own host name is expected.
      std::string port;
      // The result needs no check, as DialTCP has already split the same address successfully. For
      // "[::1]:443" the name becomes "::1", without brackets, so StartTLS recognises it as an IP
      // address.
      SplitAddress(address, &name, &port);
    }
    (*conn)->SetWait(&wait);
    // The handshake is bounded by the same wait as the connect, which is why the wait is set
    // first. On failure the connection is destroyed on return, closing its socket.
    if (base::Error err = (*conn)->StartTLS(ctx_.get(), name)) return err;
    return conn;
  }

 private:
  CtxPtr ctx_;
  std::string server_name_;
  std::chrono::nanoseconds keep_alive_;
};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A read-only view of `data` without a copy; the bytes must stay alive and unchanged as long as
// the BIO.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// The type of the first PEM block of `data`; nullopt when there is none.
std::optional<std::string> FirstPEMType(std::string_view data) {
  BioPtr bio = MemBio(data);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long len = 0;
  // On success OpenSSL allocates the three buffers, which are freed below once the type has been
  // copied.
  int ok = PEM_read_bio(bio.get(), &name, &header, &body, &len);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  std::string type(name);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(body);
  return type;
}

// Every certificate of `data`, in order.
std::vector<X509Ptr> Certificates(std::string_view data) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(data);
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    out.emplace_back(cert, X509_free);
  }
  // The loop ends with an error on the queue even when all went well, at least the one for
  // reaching the end. The queue belongs to the thread and SSL_get_error looks at it, so a leftover
  // could make a later TLS call on this thread appear to have failed.
  ERR_clear_error();
  return out;
}

// Adds the certificates of one root CA value to the context's trust store.
// Errors: "root ca is invalid" when its first PEM block is not a
// certificate, `append_failure` when no certificate could be added.
base::Error AddRoots(SSL_CTX* ctx, std::string_view pem, const std::string& append_failure) {
  std::optional<std::string> type = FirstPEMType(pem);
  if (!type || *type != "CERTIFICATE") return base::New("root ca is invalid");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (const X509Ptr& cert : Certificates(pem)) {
    // The store takes its own reference, so the list may free its certificates afterwards. A
    // certificate that is not accepted is passed over as long as another one is added.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) return base::New(append_failure);
  return {};
}

// Installs the client certificate (with any chain after it) and its key.
base::Error UseKeyPair(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  std::vector<X509Ptr> chain = Certificates(cert_pem);
  if (chain.empty()) return base::New("tls: failed to find any PEM data in certificate input");
  BioPtr bio = MemBio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return base::New("tls: failed to find any PEM data in key input");
  // The first certificate must be the client's own, since the key is compared with that one;
  // issuers follow it.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::New("tls: private key does not match public key");
  }
  SSL_CTX_use_certificate(ctx, chain.front().get());
  // Chain certificates attach to the context's current certificate, so this has to come after
  // SSL_CTX_use_certificate. The context takes its own references to the chain and the key, and
  // the local owners can release theirs on return.
  for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i].get());
  SSL_CTX_use_PrivateKey(ctx, key.get());
  return {};
}

// Turns the oldest queued error into text and drops the rest. An empty queue still gives a usable
// message.
std::string OpenSSLText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls: handshake failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return std::string("tls: ") + (reason != nullptr ? reason : buf);
}

bool IsIPLiteral(const std::string& name) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, name.c_str(), &a4) == 1 || inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// OpenSSL writes to its socket with write(), which raises SIGPIPE when the
// peer has gone. While one lives, the calling thread has SIGPIPE blocked;
// a SIGPIPE that became pending meanwhile is taken away again, so the
// write fails with EPIPE and the process lives on.
class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending here came from elsewhere and must be left for its owner, so the
    // destructor needs to know about it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigPipe() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // A zero timeout takes the signal without waiting. This must happen before the mask is
        // restored, since unblocking a pending SIGPIPE would deliver it.
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    // The former mask is put back rather than SIGPIPE unblocked, because the caller may have had
    // it blocked already.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

// Merges the two limits and makes cancellation visible to poll(). The earlier of the given
// deadline and the context's own is kept. The eventfd is held by a shared pointer whose deleter
// closes it.
DialWait::DialWait(const base::Context& ctx, std::optional<base::SteadyTime> deadline)
    : ctx_(ctx), deadline_(deadline), wake_fd_(new int(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), [](const int* fd) {
        if (*fd >= 0) close(*fd);
        delete fd;
      }) {
  if (auto d = ctx_.Deadline(); d && (!deadline_ || *d < *deadline_)) deadline_ = d;
  // The callback has its own reference to the descriptor, so the number cannot be closed and
  // reused while the callback is still writing to it. The write makes the eventfd readable, which
  // wakes a poll in Wait.
  registration_ = ctx_.OnDone([fd = wake_fd_] {
    if (*fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(*fd, &one, sizeof one);
  });
}

DialWait::~DialWait() { registration_.Stop(); }

// Waits until `fd` is ready for `events`, the context ends or the deadline passes. The context is
// asked first on every turn, so its error wins over readiness, and a wake through the eventfd is
// handled simply by going round again.
base::Error DialWait::Wait(int fd, short events) const {
  for (;;) {
    if (base::Error err = ctx_.Err()) return err;
    int timeout = -1;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        // The context's own deadline reports as the context's error.
        if (base::Error err = ctx_.Err()) return err;
        return base::ErrOSDeadlineExceeded();
      }
      // The cast above truncates, so 5.7ms left counts as 5 and poll gets 6; without the extra one
      // it would wake just before the deadline. The cap of 2^30 ms, about 12 days, keeps the value
      // within int, and the loop computes the rest anew.
      timeout = static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {*wake_fd_, POLLIN, 0}};
    int rc = poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return base::NewSyscallError("poll", base::Errno(errno));
    }
    // Errors and hang-ups count as ready too; the caller's next call on the socket brings out what
    // happened.
    if (fds[0].revents != 0) return {};
  }
}

Conn::Conn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Conn::~Conn() {
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and the close
  // below is the only one.
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

base::Error Conn::Close() {
  // Set before the shutdown, so that a reader woken by it finds the flag and reports the end of
  // the stream.
  closed_.store(true, std::memory_order_release);
  // Wakes a reader or writer waiting in poll; the descriptor stays valid
  // until the object goes.
  shutdown(fd_, SHUT_RDWR);
  return {};
}

// During a dial the wait's deadline and context apply. Without a wait there is no time limit, and
// it takes traffic, an error or the shutdown in Close to end the poll.
base::Error Conn::WaitReady(short events) const {
  if (wait_ != nullptr) return wait_->Wait(fd_, events);
  for (;;) {
    pollfd p{fd_, events, 0};
    int rc = poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::NewSyscallError("poll", base::Errno(errno));
    return {};
  }
}

// Ends of stream and the wait's own error pass through unchanged, so callers see them as they are.
// Anything else is wrapped with the operation and both addresses.
base::Error Conn::OpFailure(Op op, base::Error err) const {
  if (base::Is(err, base::ErrEOF()) || base::Is(err, base::ErrUnexpectedEOF())) return err;
  if (wait_ != nullptr && wait_->Err() && base::Is(err, wait_->Err())) return err;
  return base::NewOpError(op == Op::kRead ? "read" : "write", "tcp", local_, remote_, std::move(err));
}

// OpenSSL calls this from inside the SSL functions, which StartTLS, Read and Write run with
// ssl_mu_ held, so `alert_` is written under that lock. The low byte of `ret` is the alert's
// description.
void OnTLSInfo(const SSL* ssl, int where, int ret) {
  // Only alerts received from the peer; those this side sends are not.
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
  auto* conn = static_cast<Conn*>(SSL_get_app_data(ssl));
  // Close notifications are ordinary ends of stream, not failures.
  if (conn != nullptr && (ret & 0xff) != SSL_AD_CLOSE_NOTIFY) conn->alert_ = Lower(SSL_alert_desc_string_long(ret));
}

// Turns a failed SSL call into an error, from the most specific cause to the least: close
// notification, certificate check, alert from the peer, socket error, then OpenSSL's own text.
// Call it right after the failing call, on the same thread and with ssl_mu_ held, because it
// depends on errno, the thread's error queue and `alert_`.
base::Error Conn::TLSError(Op op, int ssl_error, int ret) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return base::ErrEOF();
  // Asked before the queue, where OpenSSL would only say that verification failed and not why.
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    switch (verify) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return base::Error(std::make_shared<base::CertificateError>(
            base::CertificateErrorKind::kUnknownAuthority,
            "tls: failed to verify certificate: x509: certificate signed by unknown authority"));
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return base::Error(std::make_shared<base::CertificateError>(
            base::CertificateErrorKind::kHostnameMismatch,
            "tls: failed to verify certificate: x509: certificate is not valid for " + verify_for_));
      default:
        return base::Error(std::make_shared<base::CertificateError>(
            base::CertificateErrorKind::kVerificationFailed,
            std::string("tls: failed to verify certificate: x509: ") + X509_verify_cert_error_string(verify)));
    }
  }
  // With TLS 1.3 a server can reject the client certificate after SSL_connect has already
  // succeeded, so such an alert may first show up in a later Read or Write.
  if (!alert_.empty()) {
    ERR_clear_error();
    return base::New("remote error: tls: " + alert_);
  }
  if (ssl_error == SSL_ERROR_SYSCALL) {
    int e = errno;
    ERR_clear_error();
    // The peer ended the connection without a close notification; it is reported as the end of the
    // stream, like the matching OpenSSL reason below.
    if (ret == 0 || e == 0) return base::ErrEOF();
    return OpFailure(op, base::Errno(e));
  }
  // Only peeked at, so that the entry is still there for OpenSSLText.
  unsigned long e = ERR_peek_error();
  if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return base::ErrEOF();
  }
  return base::New(OpenSSLText());
}

// Runs the client handshake and switches the connection to TLS. It must finish before other
// threads use the connection: Read and Write test `ssl_` without the lock, and the lock is held
// here even while waiting. After a failure `ssl_` stays set and the destructor frees it.
base::Error Conn::StartTLS(SSL_CTX* ctx, const std::string& server_name) {
  std::lock_guard<std::mutex> lock(ssl_mu_);
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return base::New(OpenSSLText());
  SSL_set_app_data(ssl_, this);
  SSL_set_info_callback(ssl_, OnTLSInfo);
  SSL_set_fd(ssl_, fd_);
  verify_for_ = server_name;
  if (IsIPLiteral(server_name)) {
    // An IP address is matched against the address entries of the certificate and sent no server
    // name, as that extension carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  for (;;) {
    NoSigPipe guard;
    int ret = SSL_connect(ssl_);
    if (ret == 1) return {};
    int err = SSL_get_error(ssl_, ret);
    // Zero stands for anything other than a wish to read or write, which means the handshake has
    // failed.
    short events = static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0);
    if (events == 0) return TLSError(Op::kRead, err, ret);
    if (base::Error w = WaitReady(events)) return OpFailure(Op::kRead, w);
  }
}

// Returns as soon as some bytes are there, possibly fewer than `buf` holds. The read is tried
// before any wait, since OpenSSL may hold decrypted bytes that poll cannot see. `buf` must not be
// empty: on a plain connection recv would return 0, which counts as the end of the stream.
base::Result<size_t> Conn::Read(std::span<std::byte> buf) {
  for (;;) {
    short events = POLLIN;
    if (ssl_ != nullptr) {
      // An SSL object must not be used by two threads at once. The lock covers the call and its
      // error handling but ends before WaitReady, so a reader waiting for data does not hold up a
      // writer.
      std::unique_lock<std::mutex> lock(ssl_mu_);
      NoSigPipe guard;
      size_t got = 0;
      int ret = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      if (ret == 1) return got;
      int err = SSL_get_error(ssl_, ret);
      // A TLS read may have to send protocol data first, so the direction to wait for comes from
      // OpenSSL, not from the operation.
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        return TLSError(Op::kRead, err, ret);
      }
    } else {
      ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::ErrEOF();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpFailure(Op::kRead, base::Errno(errno));
    }
    if (closed_.load(std::memory_order_acquire)) return base::ErrEOF();
    if (base::Error w = WaitReady(events)) return OpFailure(Op::kRead, w);
  }
}

// Sends the whole buffer or fails, and a failure does not tell how much went out. If send takes 4
// of 10 bytes, `off` becomes 4 and the next call offers the other 6. An empty buffer returns 0
// without touching the connection.
base::Result<size_t> Conn::Write(std::span<const std::byte> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    if (closed_.load(std::memory_order_acquire)) {
      return OpFailure(Op::kWrite, base::New("use of closed network connection"));
    }
    short events = POLLOUT;
    if (ssl_ != nullptr) {
      std::unique_lock<std::mutex> lock(ssl_mu_);
      NoSigPipe guard;
      size_t put = 0;
      int ret = SSL_write_ex(ssl_, buf.data() + off, buf.size() - off, &put);
      if (ret == 1) {
        off += put;
        continue;
      }
      // After a call that would block, `off` is unchanged, so the retry passes the same pointer
      // and length, as OpenSSL requires.
      int err = SSL_get_error(ssl_, ret);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return TLSError(Op::kWrite, err, ret);
      }
    } else {
      // MSG_NOSIGNAL does for plain sockets what NoSigPipe does for TLS: a vanished peer gives
      // EPIPE instead of a signal.
      ssize_t n = send(fd_, buf.data() + off, buf.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return OpFailure(Op::kWrite, base::Errno(errno));
    }
    if (base::Error w = WaitReady(events)) return OpFailure(Op::kWrite, w);
  }
  return off;
}

// Reads to the end of the file in blocks. A failure midway discards what was read and returns an
// error carrying the path.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(std::make_shared<base::PathError>("open", path, base::Errno(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return base::Error(std::make_shared<base::PathError>("read", path, base::Errno(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::shared_ptr<ForwardDialer> NewTCPDialer(std::chrono::nanoseconds keep_alive) {
  return std::make_shared<TCPDialer>(keep_alive);
}

// Builds the context once, so bad certificates or keys show up here and not at the first dial.
// Each listed root must load, and a client certificate with its key is required in both branches.
base::Result<std::shared_ptr<ForwardDialer>> getTLSDialer(const config::ClientCfg& cfg,
                                                          std::chrono::nanoseconds keep_alive) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::New(OpenSSLText());
  // Values given inline take precedence as a group: with any inline root, the file paths are not
  // looked at, not even for the client certificate and key.
  if (!cfg.RootCAsVals.empty()) {
    for (const std::string& pem : cfg.RootCAsVals) {
      if (base::Error err = AddRoots(ctx.get(), pem, "failed to append CA certificate to pool")) return err;
    }
    if (base::Error err = UseKeyPair(ctx.get(), cfg.ClientCertVal, cfg.ClientKeyVal)) return err;
  } else if (!cfg.RootCAs.empty()) {
    for (const std::string& path : cfg.RootCAs) {
      base::Result<std::string> pem = ReadFile(path);
      if (!pem.ok()) return pem.error();
      if (base::Error err = AddRoots(ctx.get(), *pem, "failed to append CA certificate " + path)) return err;
    }
    base::Result<std::string> cert = ReadFile(cfg.ClientCert);
    if (!cert.ok()) return cert.error();
    base::Result<std::string> key = ReadFile(cfg.ClientKey);
    if (!key.ok()) return key.error();
    if (base::Error err = UseKeyPair(ctx.get(), *cert, *key)) return err;
  } else {
    return base::New("one or more root ca are required");
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // With this mode a client breaks off the handshake when the proxy's certificate fails the check;
  // TLSError then explains the reason.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The dialer takes over this reference. Each SSL object holds one of its own, so connections may
  // outlive the dialer.
  return std::shared_ptr<ForwardDialer>(std::make_shared<TLSDialer>(std::move(ctx), cfg.ServerName, keep_alive));
}

}  // namespace proxy::internal
