// Costs of the handshake server's transports: bytes through a multiplexed
// stream and through the TLS relay against a bare socket pair, and one
// unary gRPC call over a connection handed to the server directly or as a
// multiplexed stream.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {
namespace {

// The bytes written per iteration, and also the largest payload the bridge puts in one data frame.
constexpr size_t kChunk = 64 * 1024;

std::shared_ptr<const Log> NoLog() { return std::make_shared<Log>(LogFunc()); }

// A stream socket may return less than was asked for, hence the loop. End of stream or an error
// partway gives false with `out` partly filled; n == 0 succeeds without reading.
bool ReadFull(int fd, void* out, size_t n) {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Builds the 12-byte header: a zero byte, the type, then flags at 2, stream id at 4 and length at
// 8, all in network byte order. Only a data frame is followed by a payload; in a window update
// `len` is the credit granted.
void WriteFrame(int fd, std::mutex& mu, uint8_t type, uint16_t flags, uint32_t id, uint32_t len,
                const char* payload = nullptr) {
  unsigned char h[12] = {0, type};
  uint16_t f = htons(flags);
  uint32_t i = htonl(id), l = htonl(len);
  std::memcpy(h + 2, &f, 2);
  std::memcpy(h + 4, &i, 4);
  std::memcpy(h + 8, &l, 4);
  // Held across header and payload, because the Up and Down threads both write to this connection
  // and a frame slipped in between would break the framing.
  std::lock_guard<std::mutex> lock(mu);
  WriteAll(fd, h, sizeof(h));
  if (type == kMuxData && len > 0) WriteAll(fd, payload, len);
}

// The host's side of one multiplexed stream: relays `local` (an ordinary
// socket the benchmark reads and writes) through stream 1 of `conn`.
class HostBridge {
 public:
  HostBridge(int conn, int local) : conn_(conn), local_(local) {
    // Opens stream 1 before either thread runs, so that no data frame can go out ahead of the SYN.
    WriteFrame(conn_, mu_, kMuxWindowUpdate, kMuxSYN, 1, 0);
    up_ = std::thread([this] { Up(); });
    down_ = std::thread([this] { Down(); });
  }
  ~HostBridge() {
    // The shutdowns wake threads blocked on the sockets, and stop_ wakes Up() when it waits for
    // credit. The descriptors are closed only after both joins, so neither thread can touch a
    // number that has been reused.
    shutdown(conn_, SHUT_RDWR);
    shutdown(local_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(wmu_);
      stop_ = true;
    }
    wcv_.notify_all();
    up_.join();
    down_.join();
    close(conn_);
    close(local_);
  }

 private:
  // Carries local_ to conn_ and reads no more than the peer has granted: with 10000 bytes of
  // credit left it asks for at most 10000, though the buffer holds 65536. With no credit it sleeps
  // until Down() adds some.
  void Up() {
    std::string buf(kChunk, '\0');
    while (true) {
      size_t want;
      {
        std::unique_lock<std::mutex> lock(wmu_);
        wcv_.wait(lock, [&] { return window_ > 0 || stop_; });
        if (stop_) return;
        want = std::min<size_t>(window_, buf.size());
      }
      ssize_t n = read(local_, buf.data(), want);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(wmu_);
        // Only this thread lowers window_, and Down() only raises it, so the credit seen before
        // the read still covers n although the lock was released in between.
        window_ -= static_cast<uint32_t>(n);
      }
      WriteFrame(conn_, mu_, kMuxData, 0, 1, static_cast<uint32_t>(n), buf.data());
    }
  }
  // Carries conn_ to local_ and feeds Up() with the credit that arrives. A frame of another type
  // is passed over after its header.
  void Down() {
    unsigned char h[12];
    std::string payload;
    uint32_t consumed = 0;
    while (ReadFull(conn_, h, sizeof(h))) {
      uint32_t len;
      std::memcpy(&len, h + 8, 4);
      len = ntohl(len);
      if (h[1] == kMuxWindowUpdate) {
        {
          std::lock_guard<std::mutex> lock(wmu_);
          window_ += len;
        }
        wcv_.notify_all();
      } else if (h[1] == kMuxData) {
        payload.resize(len);
        if (!ReadFull(conn_, payload.data(), len)) return;
        if (!WriteAll(local_, payload.data(), len)) return;
        consumed += len;
        // Credit is returned in batches of at least half the initial window: the peer gets more
        // before it runs out, without an update for each data frame.
        if (consumed >= kMuxInitialWindow / 2) {
          WriteFrame(conn_, mu_, kMuxWindowUpdate, 0, 1, consumed);
          consumed = 0;
        }
      }
    }
  }

  const int conn_, local_;
  std::mutex mu_;  // serialises frames on conn_
  std::thread up_, down_;
  std::mutex wmu_;
  std::condition_variable wcv_;
  uint32_t window_ = kMuxInitialWindow;  // guarded by wmu_
  bool stop_ = false;                    // guarded by wmu_
};

// Session + bridge: returns {benchmark end, plugin end} of one stream.
struct MuxPair {
  // Members are destroyed in reverse order, so the bridge joins its threads and closes its sockets
  // before this reference to the session goes.
  std::shared_ptr<MuxSession> session;
  std::unique_ptr<HostBridge> bridge;
  int app = -1;     // the benchmark's end (host side)
  int plugin = -1;  // what the server would get
};

// Joins a session and a bridge over one socket pair; the bridge's SYN makes the session report a
// stream descriptor through the callback. With `on_stream` that descriptor goes to the caller's
// function, `plugin` stays -1, and the return does not wait for the stream to arrive.
MuxPair MakeMuxPair(std::function<void(int)> on_stream = nullptr) {
  MuxPair p;
  int conn[2], app[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn);
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, app);
  std::mutex mu;
  std::condition_variable cv;
  // Shared with the callback, which the session may keep after this function has returned.
  auto got = std::make_shared<std::atomic<int>>(-1);
  p.session = StartMuxSession(
      conn[1],
      [got, on_stream](int fd) {
        if (on_stream) {
          on_stream(fd);
        } else {
          got->store(fd);
        }
      },
      NoLog());
  p.bridge = std::make_unique<HostBridge>(conn[0], app[1]);
  p.app = app[0];
  if (!on_stream) {
    while (got->load() < 0) std::this_thread::yield();
    p.plugin = got->load();
  }
  return p;
}

// Times the writer while a second thread empties the other end. Once the buffers on the way are
// full, each write waits for the path, so the rate settles at the path's throughput.
void Pump(benchmark::State& state, int writer, int reader) {
  std::string buf(kChunk, 'b');
  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::string in(kChunk, '\0');
    while (read(reader, in.data(), in.size()) > 0) {
    }
  });
  for (auto _ : state) {
    WriteAll(writer, buf.data(), buf.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
  shutdown(writer, SHUT_WR);
  // HostBridge sends no frame when its local side ends, so the reader may never see an end of
  // stream; shutting it down as well lets drain return and be joined.
  shutdown(reader, SHUT_RDWR);
  drain.join();
  done = true;
}

void BM_SocketPairBaseline(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Pump(state, sv[0], sv[1]);
  close(sv[0]);
  close(sv[1]);
}
// Real time, because much of the work happens in other threads, which the CPU time of the
// measuring thread leaves out.
BENCHMARK(BM_SocketPairBaseline)->UseRealTime();

void BM_MuxHostToPlugin(benchmark::State& state) {
  MuxPair p = MakeMuxPair();
  Pump(state, p.app, p.plugin);
  p.session->Stop();
  close(p.plugin);
}
BENCHMARK(BM_MuxHostToPlugin)->UseRealTime();

void BM_MuxPluginToHost(benchmark::State& state) {
  MuxPair p = MakeMuxPair();
  // The data now passes through HostBridge::Down(), so the window updates it sends back are part
  // of the measured cost.
  Pump(state, p.plugin, p.app);
  p.session->Stop();
  close(p.plugin);
}
BENCHMARK(BM_MuxPluginToHost)->UseRealTime();

void BM_TLSRelayHostToPlugin(benchmark::State& state) {
  auto server = GenerateCertificate();
  auto ctx = NewServerTLSContext(*server, server->cert_pem, nullptr);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  int plain = StartTLSRelay(ctx->get(), sv[1], NoLog());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  BIO* cb = BIO_new_mem_buf(server->cert_pem.data(), static_cast<int>(server->cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(server->key_pem.data(), static_cast<int>(server->key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The client presents the same certificate that was passed to NewServerTLSContext, together with
  // its key.
  SSL_CTX_use_certificate(cctx, x);
  SSL_CTX_use_PrivateKey(cctx, k);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, sv[0]);
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("TLS handshake failed");
    return;
  }
  std::thread drain([&] {
    std::string in(kChunk, '\0');
    while (read(plain, in.data(), in.size()) > 0) {
    }
  });
  std::string buf(kChunk, 't');
  for (auto _ : state) {
    SSL_write(ssl, buf.data(), static_cast<int>(buf.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  close(sv[0]);
  // drain ends when the relay closes its side of `plain` after the client has gone, so the join
  // has to come before plain is closed.
  drain.join();
  close(plain);
  SSL_CTX_free(cctx);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
}
BENCHMARK(BM_TLSRelayHostToPlugin)->UseRealTime();

// ---- one unary call ----

class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Handles one message: the first read leads to a write of the same buffer and the final status.
  // msg_ is a member because it must outlive the asynchronous write, and OnDone, the last
  // callback, frees the reactor.
  EchoReactor() { StartRead(&msg_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartWriteAndFinish(&msg_, grpc::WriteOptions(), grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer msg_;
};

// The generic service takes calls under any method name, so the path the client uses needs no
// generated code.
class EchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

// The server listens on no port; its only connection is a descriptor handed to it, either one end
// of a socket pair or the stream that the session reports. gRPC needs both descriptors to be
// non-blocking.
void UnaryCalls(benchmark::State& state, bool multiplexed) {
  EchoService echo;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&echo);
  auto server = builder.BuildAndStart();
  int client_fd;
  MuxPair mux;
  if (multiplexed) {
    mux = MakeMuxPair([&](int fd) {
      SetNonBlocking(fd);
      grpc::AddInsecureChannelFromFd(server.get(), fd);
    });
    client_fd = mux.app;
  } else {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    SetNonBlocking(sv[1]);
    grpc::AddInsecureChannelFromFd(server.get(), sv[1]);
    client_fd = sv[0];
  }
  SetNonBlocking(client_fd);
  auto channel = grpc::CreateInsecureChannelFromFd("bench", client_fd);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  grpc::Slice slice(payload);
  grpc::ByteBuffer request(&slice, 1);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer response;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&ctx, "/bench.Echo/Call", request, &cq);
    call->StartCall();
    // One call is outstanding at a time, so the tag is never compared; Next() simply waits for
    // this call to finish.
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
      break;
    }
  }
  // The payload travels both ways, so a 64-byte argument counts 128 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
  server->Shutdown(std::chrono::system_clock::now());
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  if (mux.session) mux.session->Stop();
}

void BM_UnaryDirect(benchmark::State& state) { UnaryCalls(state, false); }
void BM_UnaryMultiplexed(benchmark::State& state) { UnaryCalls(state, true); }
BENCHMARK(BM_UnaryDirect)->Arg(64)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_UnaryMultiplexed)->Arg(64)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace plugin::handshake::internal
