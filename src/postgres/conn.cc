#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errors_typed.h"
#include "postgres/conn_internal.h"
#include "postgres/text_decode.h"

namespace postgres {

std::string ScrubSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kMask = "[redacted]";
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kMask);
    pos += kMask.size();
  }
  return text;
}

std::string ServerError::Message() const {
  std::string out = severity_.empty() ? std::string("ERROR") : severity_;
  out += ": ";
  out += message_;
  if (!code_.empty()) {
    out += " (SQLSTATE ";
    out += code_;
    out += ")";
  }
  return out;
}

void AppendConninfo(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

std::string ConnConfig::Get(std::string_view keyword) const {
  for (const auto& [k, v] : params) {
    if (k == keyword) return v;
  }
  return {};
}

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

// libpq messages end with a newline and may span several lines; the error
// texts of this system are single lines.
std::string OneLine(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  bool blank = false;
  for (char c : msg) {
    if (c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

void SetParam(std::vector<std::pair<std::string, std::string>>& params, std::string_view key, std::string value) {
  for (auto& [k, v] : params) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(key), std::move(value));
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The system resolver. Not-found answers become a DNS not-found error.
base::Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      return base::NewDNSNotFoundError(host);
    }
    bool temporary = rc == EAI_AGAIN;
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return base::Error(std::make_shared<base::DNSError>(why, host, "", false, temporary, false));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    std::string s(buf);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  freeaddrinfo(res);
  if (out.empty()) return base::NewDNSNotFoundError(host);
  return out;
}

// The errno texts libpq reports for a failed TCP connect, mapped back to
// their numbers so that the failure can be classified.
std::optional<int> ConnectErrno(std::string_view msg) {
  static constexpr int kCodes[] = {ECONNREFUSED, ECONNRESET, EHOSTUNREACH, ENETUNREACH, ETIMEDOUT, EADDRNOTAVAIL};
  for (int code : kCodes) {
    if (msg.find(std::strerror(code)) != std::string_view::npos) return code;
  }
  return std::nullopt;
}

// Seconds of libpq's connect_timeout keyword; values below 2 count as 2 as
// libpq itself does, 0 or absent means none.
std::optional<std::chrono::seconds> ConnectTimeout(const ConnConfig& config) {
  std::string v = config.Get("connect_timeout");
  if (v.empty()) return std::nullopt;
  long n = std::strtol(v.c_str(), nullptr, 10);
  if (n <= 0) return std::nullopt;
  return std::chrono::seconds(n < 2 ? 2 : n);
}

bool IsISODateStyle(const char* style) { return style != nullptr && std::strncmp(style, "ISO", 3) == 0; }

}  // namespace

RelayListener::~RelayListener() {
  if (fd >= 0) close(fd);
}

bool LoopbackPeerIsThisProcess(const sockaddr_in& peer, uint16_t local_port) {
  // The peer's socket is the one whose own address is `peer` and whose
  // remote end is the listening port; /proc/net/tcp prints addresses as the
  // raw 32-bit value in hex and ports in host order.
  std::FILE* tcp = std::fopen("/proc/net/tcp", "re");
  if (tcp == nullptr) return false;
  unsigned long inode = 0;
  char line[512];
  while (inode == 0 && std::fgets(line, sizeof line, tcp) != nullptr) {
    unsigned int laddr = 0, lport = 0, raddr = 0, rport = 0, state = 0;
    unsigned long node = 0;
    if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &laddr, &lport, &raddr, &rport,
                    &state, &node) != 6) {
      continue;
    }
    if (laddr == peer.sin_addr.s_addr && lport == ntohs(peer.sin_port) && raddr == peer.sin_addr.s_addr &&
        rport == local_port) {
      inode = node;
    }
  }
  std::fclose(tcp);
  if (inode == 0) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (!found) {
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    char target[64];
    ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    found = std::string_view(target, static_cast<size_t>(n)) == want;
  }
  closedir(dir);
  return found;
}

// libpq opens its sockets itself, so a replaced dial function is served by
// a relay: a loopback TCP listener on a fresh port that libpq is pointed at
// (hostaddr), while `host` keeps the real name, so that TLS between libpq
// and the server works as over a direct connection. The listener accepts
// only streams whose peer is libpq's own socket (compared with the local
// address of PQsocket); any other local process is cut off at once. It
// listens only while the session is being set up (libpq may open a second
// stream, as sslmode allow does after a refused plain attempt) and is
// no longer accepts sessions once the session is up. Every accepted stream
// is joined to a fresh stream from the dial function by two pump threads.
// The listener itself stays open for the connection's life: libpq sends
// cancel requests to the address it connected to, and a cancel task accepts
// that one stream there (see ServeCancel) and passes it on through the dial
// function.
//
// Used by the connection's owner thread only; the pumps are the relay's own
// threads, stopped and joined by its destructor.
class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Listen(sql::DialFunc dial, std::string address) {
    auto r = std::unique_ptr<Relay>(new Relay(std::move(dial), std::move(address)));
    r->listener_->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (r->listener_->fd < 0) return base::NewSyscallError("socket", base::Errno(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int lfd = r->listener_->fd;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 16) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return base::NewSyscallError("listen", base::Errno(errno));
    }
    r->listener_->port = ntohs(sa.sin_port);
    r->port_ = std::to_string(r->listener_->port);
    return r;
  }

  ~Relay() {
    StopListening();
    // Ends dials still in progress, then cuts every stream still open (a
    // session the server has not closed yet), which ends both its pumps.
    stop_();
    for (auto& p : pipes_) {
      shutdown(p->local, SHUT_RDWR);
      if (std::shared_ptr<sql::NetConn> net = p->Net()) (void)net->Close();
      p->Join();
    }
  }

  const std::string& port() const { return port_; }
  // The listener while the session is being set up, else -1.
  int listen_fd() const { return setting_up_ ? listener_->fd : -1; }
  // The session is up: no stream is relayed as a session any more.
  void StopListening() { setting_up_ = false; }
  // The listening socket, shared with cancel tasks that may outlive the relay.
  std::shared_ptr<const RelayListener> listener() const { return listener_; }
  base::Error dial_error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dial_error_;
  }
  // Streams refused because they did not come from libpq's socket.
  int refused() const { return refused_; }

  // Accepts what waits on the listener: the stream from `libpq_fd` is
  // relayed, every other stream closed unread.
  void AcceptPending(int libpq_fd) {
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    if (libpq_fd < 0 || getsockname(libpq_fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) own_len = 0;
    for (;;) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = accept4(listener_->fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // nothing more waiting
      }
      if (own_len == 0 || peer_len != own_len || std::memcmp(&peer, &own, own_len) != 0) {
        ++refused_;
        close(fd);
        continue;
      }
      if (dial_error()) {
        // The target could not be reached once; libpq's retry fails alike.
        close(fd);
        continue;
      }
      StartPipe(fd);
    }
  }

  // The dial function and target of this connection, for cancel requests.
  const sql::DialFunc& dial() const { return dial_; }
  const std::string& address() const { return address_; }

 private:
  Relay(sql::DialFunc dial, std::string address) : dial_(std::move(dial)), address_(std::move(address)) {
    std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
  }

  // One relayed stream: the accepted local end, the dialled remote end and
  // the two threads pumping bytes between them.
  struct Pipe {
    explicit Pipe(int fd) : local(fd) {}
    ~Pipe() { close(local); }
    int local;
    std::thread up, down;
    std::shared_ptr<sql::NetConn> Net() {
      std::lock_guard<std::mutex> lock(mu);
      return net;
    }
    void Join() {
      if (up.joinable()) up.join();
      if (down.joinable()) down.join();
    }
    std::mutex mu;
    std::shared_ptr<sql::NetConn> net;  // guarded by mu; set once dialled
  };

  void StartPipe(int fd) {
    auto pipe = std::make_unique<Pipe>(fd);
    Pipe* raw = pipe.get();
    // The up thread dials first, so that libpq's connect step keeps
    // watching the call's context while the tunnel is built.
    raw->up = std::thread([this, raw] {
      base::Result<std::unique_ptr<sql::NetConn>> remote = dial_(stop_ctx_, "tcp", address_);
      if (!remote.ok()) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          dial_error_ = remote.error();
        }
        // libpq sees the stream end; the connect step reports the error.
        shutdown(raw->local, SHUT_RDWR);
        return;
      }
      std::shared_ptr<sql::NetConn> net(std::move(*remote));
      {
        std::lock_guard<std::mutex> lock(raw->mu);
        raw->net = net;
      }
      raw->down = std::thread([raw, net] {
        std::byte buf[65536];
        for (;;) {
          base::Result<size_t> n = net->Read(buf);
          if (!n.ok() || *n == 0) break;
          size_t off = 0;
          while (off < *n) {
            ssize_t w = send(raw->local, buf + off, *n - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            off += static_cast<size_t>(w);
          }
          if (off < *n) break;
        }
        shutdown(raw->local, SHUT_RDWR);
      });
      std::byte buf[65536];
      for (;;) {
        ssize_t n = read(raw->local, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !net->Write(std::span<const std::byte>(buf, static_cast<size_t>(n))).ok()) break;
      }
      // Both directions are done; a failed close leaves nothing to undo.
      (void)net->Close();
    });
    pipes_.push_back(std::move(pipe));
  }

  sql::DialFunc dial_;
  std::string address_;
  std::string port_;
  std::shared_ptr<RelayListener> listener_ = std::make_shared<RelayListener>();
  bool setting_up_ = true;
  int refused_ = 0;
  // Handed to every dial instead of a call's context: ends with the relay.
  base::Context stop_ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
  mutable std::mutex mu_;
  base::Error dial_error_;  // guarded by mu_
};

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
void Waker::Fire() {
  fired_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
}

namespace {
// One Waker per thread kept for the next watch, so that a statement does not
// open and close an eventfd each time. Only a waker that never fired and that
// nothing else holds comes back here.
thread_local std::shared_ptr<Waker> spare_waker;
}  // namespace

ContextWatch::ContextWatch(const base::Context& ctx)
    : ctx_(ctx), waker_(spare_waker ? std::move(spare_waker) : std::make_shared<Waker>()) {
  std::shared_ptr<Waker> w = waker_;
  registration_ = ctx_.OnDone([w] { w->Fire(); });
}
ContextWatch::~ContextWatch() {
  const bool removed = registration_.Stop();
  if (removed && !waker_->fired() && waker_.use_count() == 1 && waker_->fd() >= 0 && !spare_waker) {
    spare_waker = std::move(waker_);
  }
}

Conn::Conn(PGconn* pg, std::unique_ptr<Relay> relay) : pg_(pg), relay_(std::move(relay)) {}

Conn::~Conn() {
  // A broken connection may sit on a stalled path: the goodbye message is
  // not waited for.
  if (broken_) PQsetnonblocking(pg_, 1);
  PQfinish(pg_);
  relay_.reset();
}

bool Conn::AliveWhenIdle() {
  if (broken_ || PQstatus(pg_) != CONNECTION_OK) return false;
  int fd = PQsocket(pg_);
  if (fd < 0) return false;
  // An idle connection receives nothing in normal operation. Readable means
  // the server closed it (often after a FATAL message, as on shutdown) or
  // sent an asynchronous message; either way a fresh connection is the safe
  // choice.
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, 0);
  if (rc < 0) return false;
  return rc == 0;
}

bool Conn::CancelSettled() {
  // A cancel request that has not reached the server yet could still stop
  // the next user's statement. The statement it was meant for has ended, so
  // the request is normally through; a slow one is not waited for long.
  if (!cancel_task_) return true;
  std::unique_lock<std::mutex> lock(cancel_task_->mu);
  if (!cancel_task_->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return cancel_task_->done; })) {
    return false;
  }
  lock.unlock();
  cancel_task_.reset();
  return true;
}

namespace {

// Cancel requests go out on detached tasks: libpq's PQcancel connects,
// writes and then waits for the server to close the stream, all blocking and
// without a time-out, so behind a stalled network path it would hold its
// thread for as long as the stall lasts. Nobody waits for such a task. At most
// kMaxCancelTasks run at once (each may be stuck until the path recovers);
// beyond that a statement is stopped by closing its connection instead.
constexpr int kMaxCancelTasks = 16;

// Outlives every task (and the process's statics at exit).
std::atomic<int>& CancelTasks() {
  static auto* n = new std::atomic<int>(0);
  return *n;
}

// Runs `send` on a detached task that marks `task` done when it returns;
// false when too many are under way or no thread can be started.
bool StartCancelTask(std::function<void()> send, const std::shared_ptr<CancelTask>& task) {
  std::atomic<int>& n = CancelTasks();
  if (n.fetch_add(1) >= kMaxCancelTasks) {
    n.fetch_sub(1);
    return false;
  }
  try {
    std::thread([send = std::move(send), task, &n] {
      send();
      {
        std::lock_guard<std::mutex> lock(task->mu);
        task->done = true;
      }
      task->cv.notify_all();
      n.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    n.fetch_sub(1);
    return false;
  }
  return true;
}

bool SendCancelDetached(PGcancel* cancel, std::shared_ptr<CancelTask> task) {
  std::shared_ptr<PGcancel> owned(cancel, PQfreeCancel);
  return StartCancelTask(
      [owned] {
        char buf[256];
        (void)PQcancel(owned.get(), buf, sizeof buf);
      },
      std::move(task));
}

// Passes one cancel request from `local` (libpq's stream to the relay) on
// through the dial function: the 16-byte CancelRequest message, then, as
// libpq expects, the wait until the server closes its end, which says it has
// taken the request; closing `local` then tells libpq.
void ForwardCancel(int local, const sql::DialFunc& dial, const std::string& address) {
  std::byte request[16];
  size_t got = 0;
  while (got < sizeof request) {
    ssize_t n = recv(local, request + got, sizeof request - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<size_t>(n);
  }
  base::Result<std::unique_ptr<sql::NetConn>> net = dial(base::Context::Background(), "tcp", address);
  if (!net.ok()) return;
  if ((*net)->Write(request).ok()) {
    std::byte buf[64];
    while ((*net)->Read(buf).ok()) {
    }
  }
  (void)(*net)->Close();
}

// Serves the relay's listener while libpq's PQcancel, on another thread of
// the same task, sends its request there: the first stream whose peer is a
// socket of this process is passed on (ForwardCancel); streams of any other
// local process are closed unread. Returns once `done_fd` is readable.
void ServeCancel(const RelayListener& listener, int done_fd, const sql::DialFunc& dial, const std::string& address) {
  bool served = false;
  for (;;) {
    pollfd fds[2] = {{listener.fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!served && peer_len == sizeof peer && LoopbackPeerIsThisProcess(peer, listener.port)) {
      served = true;
      ForwardCancel(fd, dial, address);
    }
    close(fd);
  }
}

// Sends `cancel` (libpq's copy of the backend's key, addressed to the relay)
// and serves it at the relay on a second thread of the same task.
void SendCancelThroughRelay(std::shared_ptr<PGcancel> cancel, std::shared_ptr<const RelayListener> listener,
                            const sql::DialFunc& dial, const std::string& address) {
  int done = eventfd(0, EFD_CLOEXEC);
  if (done < 0) return;
  try {
    std::thread server([&] { ServeCancel(*listener, done, dial, address); });
    char buf[256];
    (void)PQcancel(cancel.get(), buf, sizeof buf);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(done, &one, sizeof one);
    server.join();
  } catch (const std::system_error&) {
    // No second thread: nothing was sent.
  }
  close(done);
}

// How long a statement may take to stop once its caller has gone; a server
// that has not answered the cancel request by then is not waited for (its
// connection is closed).
constexpr std::chrono::milliseconds kCallerGoneGrace{250};

}  // namespace

int CancelTasksInFlight() { return CancelTasks().load(); }

bool Conn::Cancel(CancelState* st, std::string* reason, bool caller_gone) {
  if (st->sent) return true;
  st->sent = true;
  st->give_up = Clock::now() + (caller_gone ? std::min(st->grace, kCallerGoneGrace) : st->grace);
  // The key and address, copied: the request may still be on its way after
  // this connection is closed.
  PGcancel* cancel = PQgetCancel(pg_);
  cancel_task_ = std::make_shared<CancelTask>();
  if (relay_ != nullptr && cancel != nullptr) {
    // libpq sends the request to the relay, which passes it through the
    // dial function.
    std::shared_ptr<PGcancel> owned(cancel, PQfreeCancel);
    if (!StartCancelTask([owned, listener = relay_->listener(), dial = relay_->dial(),
                          address = relay_->address()] { SendCancelThroughRelay(owned, listener, dial, address); },
                         cancel_task_)) {
      *reason = "too many cancel requests under way";
      broken_ = true;
      return false;
    }
    return true;
  }
  if (cancel == nullptr || !SendCancelDetached(cancel, cancel_task_)) {
    *reason = cancel == nullptr ? "no cancel key" : "too many cancel requests under way";
    broken_ = true;
    return false;
  }
  return true;
}

base::Error Conn::WaitResult(const ContextWatch* watch, CancelState* st) {
  while (PQisBusy(pg_)) {
    if (watch != nullptr && watch->fired() && !st->sent) {
      std::string reason;
      if (!Cancel(st, &reason, true)) {
        // The statement cannot be stopped: drop the connection, which ends
        // the server's backend at its next write or read.
        return base::New("could not send cancel request: " + OneLine(reason));
      }
    }
    int fd = PQsocket(pg_);
    if (fd < 0) {
      broken_ = true;
      return ConnectionError(pg_);
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t n = 1;
    if (watch != nullptr && !st->sent) {
      fds[1].fd = watch->fd();
      n = 2;
    }
    int timeout = -1;
    if (st->sent) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(st->give_up - Clock::now()).count();
      if (left <= 0) {
        broken_ = true;
        return base::New("the server did not stop the cancelled statement in time");
      }
      timeout = static_cast<int>(left);
    }
    int rc = poll(fds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return base::NewSyscallError("poll", base::Errno(errno));
    }
    if (fds[0].revents != 0) {
      if (PQconsumeInput(pg_) == 0) {
        broken_ = true;
        return ConnectionError(pg_);
      }
    }
  }
  return {};
}

// The server never sends the password back, and libpq's own messages about a
// result or a session do not quote the connection string, so these texts are
// passed on as they are: masking the password in them would only corrupt the
// messages (and answer password guesses made through SQL).
base::Error ResultError(const PGresult* res) {
  if (res == nullptr) return base::New("no result from the server");
  auto field = [&](int code) -> std::string {
    const char* v = PQresultErrorField(res, code);
    std::string scratch;
    return v == nullptr ? std::string() : std::string(ValidUTF8(v, scratch));
  };
  std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) {
    // Errors made by libpq itself (a broken connection) carry no fields.
    std::string scratch;
    message = ValidUTF8(OneLine(PQresultErrorMessage(res)), scratch);
    return base::New(message.empty() ? std::string("unknown error") : message);
  }
  return base::Error(std::make_shared<ServerError>(field(PG_DIAG_SEVERITY_NONLOCALIZED), field(PG_DIAG_SQLSTATE),
                                                   std::move(message), field(PG_DIAG_MESSAGE_DETAIL),
                                                   field(PG_DIAG_MESSAGE_HINT)));
}

base::Error ConnectionError(PGconn* pg) {
  std::string scratch;
  std::string msg(ValidUTF8(OneLine(PQerrorMessage(pg)), scratch));
  if (msg.empty()) msg = "connection to the server failed";
  return base::Error(std::make_shared<ConnError>(base::New(std::move(msg))));
}

namespace {

// Lets the server notice a client that has gone (a closed socket) during a
// long statement instead of running it to its end, for example a connection
// dropped because its statement could not be cancelled. Set on every new
// session; servers before 14 do not know the setting, and a server built for
// a platform without the check refuses it, which is ignored. The pool's
// DISCARD ALL on return clears it again; restoring it there would cost the
// next query a round trip.
constexpr const char* kClientCheckSQL = "SET client_connection_check_interval = '10s'";

// A path that cannot exist: a file below a character device.
constexpr const char* kNoFile = "/dev/null/kv-none";

// Values set on every connection that its configuration leaves open. The
// keepalives and the user time-out let a dead network path show as a failed
// connection instead of a wait without end; the password file and the client
// certificate of the process are never offered to a data source's server.
constexpr std::pair<const char*, const char*> kOwnDefaults[] = {
    {"passfile", kNoFile},         {"sslcert", kNoFile},      {"sslkey", kNoFile},
    {"connect_timeout", "0"},      {"keepalives", "1"},       {"keepalives_idle", "30"},
    {"keepalives_interval", "10"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "60000"},
};

// Gives every parameter libpq knows an explicit value, so that nothing of
// the process's environment (PGHOST, PGUSER, PGPASSWORD, PGPASSFILE,
// PGSSLMODE, ...) and nothing of a service file fills in what the
// configuration left open: libpq consults them only for parameters that are
// not given. Open parameters take the values above, else libpq's compiled
// default, else the empty text (which libpq keeps as given when it comes in a
// connection string). `service` stays unset: naming it, even empty, makes
// libpq look the service up.
void CompleteParams(std::vector<std::pair<std::string, std::string>>& params) {
  static const std::vector<std::pair<std::string, std::string>>* const kDefaults = [] {
    auto* out = new std::vector<std::pair<std::string, std::string>>();
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse("", &err);
    if (err != nullptr) PQfreemem(err);
    for (PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
      std::string key = o->keyword;
      if (key == "service") continue;
      std::string value = o->compiled != nullptr ? o->compiled : "";
      for (const auto& [k, v] : kOwnDefaults) {
        if (key == k) value = v;
      }
      out->emplace_back(std::move(key), std::move(value));
    }
    if (opts != nullptr) PQconninfoFree(opts);
    return out;
  }();
  for (const auto& [key, value] : *kDefaults) {
    bool set = false;
    for (const auto& p : params) set = set || p.first == key;
    if (!set) params.emplace_back(key, value);
  }
}

// A keyword/value connection string; every value quoted, so that an empty
// one counts as given.
std::string Conninfo(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) AppendConninfo(out, k, v);
  return out;
}

bool IsSQLStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// The failure of a start-up as libpq reports it in verbose form, one line per
// server message ("FATAL:  28P01: password authentication failed ...",
// "LOCATION:  ..."). The text keeps libpq's wording without the location
// lines and with the SQLSTATE at the end; when the server sent an error, the
// chain holds it as a ServerError. `stopped` when the start-up was given up
// while a further attempt had begun: its unfinished last line is left out.
base::Error StartupError(std::string_view verbose, bool stopped) {
  std::string msg, severity, code, primary;
  size_t pos = 0;
  while (pos < verbose.size()) {
    size_t nl = verbose.find('\n', pos);
    if (stopped && nl == std::string_view::npos) break;
    std::string line(verbose.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? verbose.size() : nl + 1;
    if (line.rfind("LOCATION:  ", 0) == 0) continue;
    for (std::string_view sev : {"FATAL:  ", "ERROR:  ", "PANIC:  "}) {
      size_t at = line.find(sev);
      if (at == std::string::npos) continue;
      size_t c = at + sev.size();
      if (line.size() >= c + 7 && line[c + 5] == ':' && line[c + 6] == ' ' &&
          std::all_of(line.begin() + static_cast<std::ptrdiff_t>(c), line.begin() + static_cast<std::ptrdiff_t>(c + 5),
                      IsSQLStateChar)) {
        severity = std::string(sev.substr(0, sev.size() - 3));
        code = line.substr(c, 5);
        primary = line.substr(c + 7);
        line.erase(c, 7);
      }
      break;
    }
    if (!msg.empty() && !line.empty()) msg += ' ';
    msg += line;
  }
  std::string scratch;
  msg = ValidUTF8(OneLine(msg), scratch);
  if (msg.empty()) msg = "connection to the server failed";
  if (code.empty()) return base::New(std::move(msg));
  msg += " (SQLSTATE " + code + ")";
  return base::Wrap(std::move(msg), base::Error(std::make_shared<ServerError>(severity, code, primary, "", "")));
}

// Runs one setup statement on a fresh connection; the server's refusal is
// returned, a broken connection marks it broken.
base::Error RunSetup(Conn& conn, const ContextWatch& watch, const char* sql) {
  if (PQsendQuery(conn.pg(), sql) == 0) {
    conn.MarkBroken();
    return ConnectionError(conn.pg());
  }
  CancelState cancel(std::chrono::milliseconds(5000));
  base::Error failure;
  for (;;) {
    if (base::Error err = conn.WaitResult(&watch, &cancel)) return err;
    PGresult* res = PQgetResult(conn.pg());
    if (res == nullptr) break;
    if (PQresultStatus(res) != PGRES_COMMAND_OK && !failure) failure = ResultError(res);
    PQclear(res);
  }
  return failure;
}

// Where a connection goes: the connection parameters after name
// resolution, the first address tried (for dial errors), and the relay that
// carries the streams when a dial function replaces libpq's own.
struct Route {
  std::vector<std::pair<std::string, std::string>> params;
  std::string host;        // the configured host, possibly empty
  std::string first_addr;  // host:port, empty for socket directories
  std::unique_ptr<Relay> relay;
};

// Resolve a single TCP host name here, so that an unknown name is a typed
// DNS failure and a replaced lookup function applies. Socket directories,
// lists of hosts and explicit host addresses are left to libpq.
base::Result<Route> RouteConnection(const base::Context& ctx, const ConnConfig& config) {
  Route route;
  route.params = config.params;
  route.host = config.Get("host");
  std::string port = config.Get("port");
  if (port.empty()) port = "5432";
  if (config.dial.dial) {
    // Every stream goes through the dial function; the host name is
    // resolved only by the replaced lookup function, if any.
    std::string dial_host = route.host.empty() ? "localhost" : route.host;
    if (config.dial.lookup) {
      base::Result<std::vector<std::string>> addrs = config.dial.lookup(ctx, dial_host);
      if (!addrs.ok()) return base::NewOpError("dial", "tcp", "", "", addrs.error());
      if (!addrs->empty()) dial_host = addrs->front();
    }
    route.first_addr = JoinHostPort(dial_host, port);
    base::Result<std::unique_ptr<Relay>> r = Relay::Listen(config.dial.dial, route.first_addr);
    if (!r.ok()) return r.error();
    route.relay = std::move(*r);
    SetParam(route.params, "host", route.host.empty() ? dial_host : route.host);
    SetParam(route.params, "hostaddr", "127.0.0.1");
    SetParam(route.params, "port", route.relay->port());
  } else if (!route.host.empty() && route.host[0] != '/' && route.host[0] != '@' &&
             route.host.find(',') == std::string::npos && config.Get("hostaddr").empty()) {
    base::Result<std::vector<std::string>> addrs =
        config.dial.lookup ? config.dial.lookup(ctx, route.host) : SystemLookup(route.host);
    // As a failed dial: "dial tcp: lookup <host>: no such host".
    if (!addrs.ok()) return base::NewOpError("dial", "tcp", "", "", addrs.error());
    std::string hosts, hostaddrs;
    for (const std::string& a : *addrs) {
      if (!hosts.empty()) {
        hosts += ',';
        hostaddrs += ',';
      }
      hosts += route.host;
      hostaddrs += a;
    }
    SetParam(route.params, "host", hosts);
    SetParam(route.params, "hostaddr", hostaddrs);
    route.first_addr = JoinHostPort(addrs->front(), port);
  } else if (!route.host.empty() && route.host[0] != '/' && route.host[0] != '@') {
    route.first_addr = JoinHostPort(route.host.substr(0, route.host.find(',')), port);
  }
  return route;
}

// Drives libpq's non-blocking start-up until the session is up; the
// start-up's failure, the context's end or the own connect time-out
// otherwise.
base::Error PollUntilConnected(PGconn* raw, const ContextWatch& watch, Relay* relay_raw, const Route& route,
                               std::optional<Clock::time_point> own_deadline) {
  const std::string& host = route.host;
  const std::string& first_addr = route.first_addr;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  size_t seen_error = 0;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) {
      if (relay_raw != nullptr) {
        if (base::Error err = relay_raw->dial_error()) return err;
      }
      std::string msg = OneLine(PQerrorMessage(raw));
      if (auto code = ConnectErrno(msg); code && !first_addr.empty()) {
        return base::DialError("tcp", first_addr, *code);
      }
      return StartupError(PQerrorMessage(raw), false);
    }
    // With sslmode allow (or prefer against a server without TLS) libpq
    // answers any refused start-up with a second attempt. After a wrong
    // password that attempt can only fail the same way and counts as one
    // more failed login on the server, so it is not let start.
    if (const char* msg = PQerrorMessage(raw); std::strlen(msg) != seen_error) {
      seen_error = std::strlen(msg);
      if (std::strstr(msg, ":  28P01: ") != nullptr) return StartupError(msg, true);
    }
    if (watch.fired()) return watch.Err();
    int fd = PQsocket(raw);
    if (fd < 0) return ConnectionError(raw);
    pollfd fds[3] = {{fd, static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {watch.fd(), POLLIN, 0},
                     {relay_raw != nullptr ? relay_raw->listen_fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (own_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*own_deadline - Clock::now()).count();
      if (left <= 0) {
        return base::NewOpError("dial", "tcp", "", first_addr.empty() ? host : first_addr,
                                base::ErrOSDeadlineExceeded());
      }
      timeout = static_cast<int>(left);
    }
    int rc = poll(fds, 3, timeout);
    if (rc < 0 && errno != EINTR) return base::NewSyscallError("poll", base::Errno(errno));
    if (rc <= 0) continue;  // the time-out is checked at the top of the loop
    if (fds[1].revents != 0) return watch.Err();
    if (fds[2].revents != 0) relay_raw->AcceptPending(fd);
    if (fds[0].revents != 0) st = PQconnectPoll(raw);
  }
  return {};
}

// Brings a fresh session to what the queries expect.
base::Error SetUpSession(Conn& conn, const ContextWatch& watch) {
  PGconn* raw = conn.pg();
  // Times are decoded from ISO output; a server configured otherwise is
  // switched for this session.
  if (!IsISODateStyle(PQparameterStatus(raw, "DateStyle"))) {
    base::Error failure = RunSetup(conn, watch, "SET DateStyle = 'ISO'");
    if (watch.fired()) return watch.Err();
    if (failure) return base::Errorf("setting the session's DateStyle: {}", failure);
  }
  // A refusal of the dead-client check is not a failure of the connection.
  if (PQserverVersion(raw) >= 140000) {
    (void)RunSetup(conn, watch, kClientCheckSQL);
    if (watch.fired()) return watch.Err();
    if (conn.broken()) return ConnectionError(raw);
  }
  return {};
}

base::Result<std::unique_ptr<Conn>> ConnectOnce(const base::Context& ctx, const ConnConfig& config) {
  if (base::Error err = ctx.Err()) return err;
  if (config.Get("user").empty()) return base::New("no user name is set for the database connection");
  if (config.Get("host").empty() && config.Get("hostaddr").empty()) {
    return base::New("no host is set for the database connection");
  }
  base::Result<Route> routed = RouteConnection(ctx, config);
  if (!routed.ok()) return routed.error();
  Route& route = *routed;
  std::vector<std::pair<std::string, std::string>>& params = route.params;
  if (config.Get("client_encoding").empty()) SetParam(params, "client_encoding", "UTF8");
  CompleteParams(params);
  const std::string conninfo = Conninfo(params);

  std::optional<Clock::time_point> own_deadline;
  if (auto t = ConnectTimeout(config)) own_deadline = Clock::now() + *t;

  ContextWatch watch(ctx);
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) return base::New("out of memory allocating a connection");
  Relay* relay_raw = route.relay.get();
  auto conn = std::make_unique<Conn>(raw, std::move(route.relay));
  // The only failure at this point is libpq's parse of the string, and its
  // messages quote the string: the password must not show.
  if (PQstatus(raw) == CONNECTION_BAD) {
    return base::New(ScrubSecret(OneLine(PQerrorMessage(raw)), config.Get("password")));
  }
  // Messages with the SQLSTATE, so that a failed login can be told apart.
  PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
  if (base::Error err = PollUntilConnected(raw, watch, relay_raw, route, own_deadline)) return err;
  // The session is up: nothing else may connect to the relay.
  if (relay_raw != nullptr) relay_raw->StopListening();
  PQsetErrorVerbosity(raw, PQERRORS_DEFAULT);
  if (base::Error err = SetUpSession(*conn, watch)) return err;
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const ConnConfig& config) {
  base::Result<std::unique_ptr<Conn>> c = ConnectOnce(ctx, config);
  if (c.ok()) return c;
  // The context's own end stays as it is: cancellation and deadline are
  // recognised by identity.
  if (base::Error err = ctx.Err(); err && c.error() == err) return c;
  return base::Error(std::make_shared<ConnError>(c.error()));
}

}  // namespace internal
}  // namespace postgres
