// Server side of the stream multiplexer the host runs over its one socket
// connection when multiplexing is on. Frames: a 12-byte big-endian header
// (version 0, type, flags, stream id, length) followed, for Data, by
// `length` payload bytes. Streams have a 256 KiB receive window in each
// direction that Window Update frames extend.
//
// Each accepted stream is bridged to a socket pair: one end goes to the
// gRPC server (or the TLS relay), the other is served by two threads, one
// copying frames' payload into it and granting credit once half the window
// is consumed, one turning what gRPC writes into Data frames within the
// host's window. The session reader never blocks on a stream, so one slow
// stream cannot stall pings or the others.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {
namespace {

constexpr uint8_t kVersion = 0;
constexpr uint32_t kGoAwayProtocolError = 1;
constexpr size_t kMaxDataFrame = 64 * 1024;

bool ReadFull(int fd, void* out, size_t size) {
  char* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class Session;

struct Stream {
  explicit Stream(uint32_t stream_id, int local) : id(stream_id), fd(local) {}
  ~Stream() {
    if (fd >= 0) close(fd);
  }
  const uint32_t id;
  const int fd;  // our end of the socket pair

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;
  uint32_t send_window = kMuxInitialWindow;  // what the host still accepts
  uint32_t recv_window = kMuxInitialWindow;  // what the host may still send
  std::deque<std::string> inbound;
  bool remote_fin = false;  // host sent FIN: no more data from it
  bool local_fin = false;   // we sent FIN
  bool reset = false;       // aborted (RST either way, or session gone)
};

class Session final : public MuxSession, public std::enable_shared_from_this<Session> {
 public:
  Session(int fd, std::function<void(int)> on_stream, std::shared_ptr<const Log> log)
      : fd_(fd), on_stream_(std::move(on_stream)), log_(std::move(log)) {}
  ~Session() override { close(fd_); }

  void Start() {
    auto self = shared_from_this();
    StartDetached([self] { self->ReadLoop(); });
  }

  void Stop() override {
    shutdown(fd_, SHUT_RDWR);
    CloseAll();
  }

 private:
  bool WriteFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, const char* payload = nullptr,
                  size_t payload_size = 0) {
    unsigned char h[12];
    h[0] = kVersion;
    h[1] = type;
    uint16_t f = htons(flags);
    uint32_t i = htonl(id), l = htonl(length);
    std::memcpy(h + 2, &f, 2);
    std::memcpy(h + 4, &i, 4);
    std::memcpy(h + 8, &l, 4);
    std::lock_guard<std::mutex> lock(write_mu_);
    if (!WriteAll(fd_, h, sizeof(h))) return false;
    return payload_size == 0 || WriteAll(fd_, payload, payload_size);
  }

  std::shared_ptr<Stream> Find(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void Forget(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    streams_.erase(id);
  }

  void Reset(const std::shared_ptr<Stream>& s) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->reset = true;
    }
    s->cv.notify_all();
    shutdown(s->fd, SHUT_RDWR);
    Forget(s->id);
  }

  void CloseAll() {
    std::map<uint32_t, std::shared_ptr<Stream>> streams;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      streams.swap(streams_);
    }
    for (auto& [id, s] : streams) {
      {
        std::lock_guard<std::mutex> lock(s->mu);
        s->reset = true;
      }
      s->cv.notify_all();
      shutdown(s->fd, SHUT_RDWR);
    }
  }

  void ProtocolError(std::string_view why) {
    log_->Error("multiplexer protocol error", {{"error", std::string(why)}});
    WriteFrame(kMuxGoAway, 0, 0, kGoAwayProtocolError);
  }

  void Open(uint32_t id) {
    int sv[2];
    if (go_away_ || id % 2 == 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      WriteFrame(kMuxWindowUpdate, kMuxRST, id, 0);
      return;
    }
    auto s = std::make_shared<Stream>(id, sv[1]);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        close(sv[0]);
        return;
      }
      streams_[id] = s;
    }
    WriteFrame(kMuxWindowUpdate, kMuxACK, id, 0);
    auto self = shared_from_this();
    StartDetached([self, s] { self->PumpIn(s); });
    StartDetached([self, s] { self->PumpOut(s); });
    on_stream_(sv[0]);
  }

  // Flags common to Data and Window Update frames. False when the frame's
  // stream is gone (its payload is then dropped).
  std::shared_ptr<Stream> HandleFlags(uint32_t id, uint16_t flags, bool* fatal) {
    if (flags & kMuxSYN) {
      if (Find(id) != nullptr) {
        ProtocolError(fmt::format("duplicate stream id {}", id));
        *fatal = true;
        return nullptr;
      }
      Open(id);
    }
    auto s = Find(id);
    if (s == nullptr) return nullptr;
    if (flags & kMuxRST) {
      Reset(s);
      return nullptr;
    }
    return s;
  }

  void ReadLoop() {
    unsigned char h[12];
    std::string payload;
    while (ReadFull(fd_, h, sizeof(h))) {
      uint8_t type = h[1];
      uint16_t flags;
      uint32_t id, length;
      std::memcpy(&flags, h + 2, 2);
      std::memcpy(&id, h + 4, 4);
      std::memcpy(&length, h + 8, 4);
      flags = ntohs(flags);
      id = ntohl(id);
      length = ntohl(length);
      if (h[0] != kVersion) {
        ProtocolError(fmt::format("unsupported frame version {}", h[0]));
        break;
      }
      bool fatal = false;
      if (type == kMuxData) {
        auto s = HandleFlags(id, flags, &fatal);
        if (fatal) break;
        // The window is checked before the payload is read, so a bogus
        // length never makes us allocate it. Data for a stream that is gone
        // is read and dropped; it cannot exceed a full window either.
        uint32_t limit = kMuxInitialWindow;
        if (s != nullptr) {
          std::lock_guard<std::mutex> lock(s->mu);
          limit = s->recv_window;
        }
        if (length > limit) {
          ProtocolError(fmt::format("stream {} sent past its receive window", id));
          break;
        }
        if (length > 0) {
          payload.resize(length);
          if (!ReadFull(fd_, payload.data(), length)) break;
        }
        if (s == nullptr) continue;
        {
          // The window only grows meanwhile (credit granted by PumpIn).
          std::lock_guard<std::mutex> lock(s->mu);
          if (length > 0) {
            s->recv_window -= length;
            s->inbound.push_back(payload);
          }
          if (flags & kMuxFIN) s->remote_fin = true;
        }
        s->cv.notify_all();
      } else if (type == kMuxWindowUpdate) {
        auto s = HandleFlags(id, flags, &fatal);
        if (fatal) break;
        if (s == nullptr) continue;
        {
          std::lock_guard<std::mutex> lock(s->mu);
          s->send_window += length;
          if (flags & kMuxFIN) s->remote_fin = true;
        }
        s->cv.notify_all();
      } else if (type == kMuxPing) {
        if (flags & kMuxSYN) WriteFrame(kMuxPing, kMuxACK, 0, length);
      } else if (type == kMuxGoAway) {
        // The host stops opening streams; the ones open keep running until
        // it closes the connection.
        go_away_ = true;
      } else {
        ProtocolError(fmt::format("unknown frame type {}", type));
        break;
      }
    }
    shutdown(fd_, SHUT_RDWR);
    CloseAll();
  }

  // Host -> gRPC: payload into the socket pair, credit back once half the
  // window has been delivered.
  void PumpIn(std::shared_ptr<Stream> s) {
    uint32_t delivered = 0;
    bool broken = false;
    while (true) {
      std::string chunk;
      {
        std::unique_lock<std::mutex> lock(s->mu);
        s->cv.wait(lock, [&] { return !s->inbound.empty() || s->remote_fin || s->reset; });
        if (s->reset) return;
        if (s->inbound.empty()) break;  // remote FIN and everything delivered
        chunk = std::move(s->inbound.front());
        s->inbound.pop_front();
      }
      if (!broken && !WriteAll(s->fd, chunk.data(), chunk.size())) broken = true;
      delivered += static_cast<uint32_t>(chunk.size());
      if (delivered >= kMuxInitialWindow / 2) {
        {
          std::lock_guard<std::mutex> lock(s->mu);
          s->recv_window += delivered;
        }
        WriteFrame(kMuxWindowUpdate, 0, s->id, delivered);
        delivered = 0;
      }
    }
    shutdown(s->fd, SHUT_WR);
    bool done;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      done = s->local_fin;
    }
    if (done) Forget(s->id);
  }

  // gRPC -> host: Data frames within the host's window; FIN at end of file.
  void PumpOut(std::shared_ptr<Stream> s) {
    std::string buf(kMaxDataFrame, '\0');
    while (true) {
      size_t want;
      {
        std::unique_lock<std::mutex> lock(s->mu);
        s->cv.wait(lock, [&] { return s->send_window > 0 || s->reset; });
        if (s->reset) return;
        want = std::min<size_t>(s->send_window, buf.size());
      }
      ssize_t n = recv(s->fd, buf.data(), want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        WriteFrame(kMuxWindowUpdate, kMuxRST, s->id, 0);
        Reset(s);
        return;
      }
      if (n == 0) break;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->reset) return;
        s->send_window -= static_cast<uint32_t>(n);
      }
      if (!WriteFrame(kMuxData, 0, s->id, static_cast<uint32_t>(n), buf.data(), static_cast<size_t>(n))) return;
    }
    bool done;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->reset) return;
      s->local_fin = true;
      done = s->remote_fin && s->inbound.empty();
    }
    WriteFrame(kMuxWindowUpdate, kMuxFIN, s->id, 0);
    if (done) Forget(s->id);
  }

  const int fd_;
  const std::function<void(int)> on_stream_;
  const std::shared_ptr<const Log> log_;
  std::mutex write_mu_;  // serialises frames on fd_
  std::atomic<bool> go_away_{false};
  // State below is protected by mu_.
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<MuxSession> StartMuxSession(int conn_fd, std::function<void(int)> on_stream,
                                            std::shared_ptr<const Log> log) {
  auto s = std::make_shared<Session>(conn_fd, std::move(on_stream), log);
  s->Start();
  return s;
}

}  // namespace plugin::handshake::internal
