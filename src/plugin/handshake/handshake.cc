// Serve(): the plugin side of the host handshake, from the cookie check to
// the end of serving. See handshake.h for the contract.
#include "plugin/handshake/handshake.h"

#include <fcntl.h>
#include <google/protobuf/empty.pb.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/errors_typed.h"
#include "base/format.h"
#include "base/strconv.h"
#include "log/log.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "plugin/handshake/handshake_internal.h"
#include "plugin/handshake/health.h"

namespace plugin::handshake {
namespace {

using internal::Log;

constexpr char kRefusal[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Chunks read from the standard-stream pipes on their way to StreamStdio.
// While a StreamStdio call is open the copiers wait for it (the queue holds
// at most kCapacity bytes); while none is open the queue keeps the newest
// kCapacity bytes and drops older ones, so a process writing to its standard
// streams never blocks on a host that does not read them. Thread-safe.
class StdioHub {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  void Push(::plugin::StdioData::Channel channel, std::string data) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || consumers_ == 0 || bytes_ < kCapacity; });
    if (stopped_) return;
    while (consumers_ == 0 && !queue_.empty() && bytes_ + data.size() > kCapacity) {
      bytes_ -= queue_.front().second.size();
      queue_.pop_front();
    }
    bytes_ += data.size();
    queue_.emplace_back(channel, std::move(data));
    cv_.notify_all();
  }

  // Next chunk for a consumer; nullopt once stopped or the call ended.
  std::optional<std::pair<::plugin::StdioData::Channel, std::string>> Pop(grpc::ServerContext* ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (stopped_ || ctx->IsCancelled()) return std::nullopt;
      if (!queue_.empty()) {
        auto chunk = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= chunk.second.size();
        cv_.notify_all();
        return chunk;
      }
      // The synchronous API has no cancellation callback: look again at
      // the call's state now and then.
      cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  void AddConsumer(int delta) {
    std::lock_guard<std::mutex> lock(mu_);
    consumers_ += delta;
    cv_.notify_all();
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  // State below is protected by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<::plugin::StdioData::Channel, std::string>> queue_;
  size_t bytes_ = 0;
  int consumers_ = 0;
  bool stopped_ = false;
};

class StdioService final : public ::plugin::GRPCStdio::Service {
 public:
  explicit StdioService(std::shared_ptr<StdioHub> hub) : hub_(std::move(hub)) {}
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override {
    hub_->AddConsumer(1);
    while (auto chunk = hub_->Pop(ctx)) {
      ::plugin::StdioData msg;
      msg.set_channel(chunk->first);
      msg.set_data(std::move(chunk->second));
      if (!writer->Write(msg)) break;
    }
    hub_->AddConsumer(-1);
    return grpc::Status::OK;
  }

 private:
  const std::shared_ptr<StdioHub> hub_;
};

// The plugin never offers brokered services and does not dial the ones the
// host announces; it keeps the stream open and, for the multiplexed
// transport, answers every knock at once with an error so the host fails
// fast instead of waiting for a stream that never comes.
class BrokerService final : public ::plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<::plugin::ConnInfo, ::plugin::ConnInfo>* stream) override {
    ::plugin::ConnInfo in;
    while (stream->Read(&in)) {
      if (!in.has_knock() || !in.knock().knock() || in.knock().ack()) continue;
      ::plugin::ConnInfo out;
      out.set_service_id(in.service_id());
      auto* knock = out.mutable_knock();
      knock->set_knock(true);
      knock->set_ack(true);
      knock->set_error(fmt::format("no brokered service with id {}", in.service_id()));
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> stop) : stop_(std::move(stop)) {}
  // Only signals: the server is stopped by Serve's own thread, since a
  // handler cannot wait for the server it runs on to stop.
  grpc::Status Shutdown(grpc::ServerContext*, const ::plugin::Empty*, ::plugin::Empty*) override {
    stop_();
    return grpc::Status::OK;
  }

 private:
  std::function<void()> stop_;
};

// Interrupts are counted and logged by a thread fed from the handler
// through a pipe (the handler itself may only write()).
int g_interrupt_pipe = -1;

void OnInterrupt(int) {
  int saved = errno;
  char b = 1;
  if (g_interrupt_pipe >= 0) (void)!write(g_interrupt_pipe, &b, 1);
  errno = saved;
}

void IgnoreInterrupts(std::shared_ptr<const Log> log) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    signal(SIGINT, SIG_IGN);
    return;
  }
  g_interrupt_pipe = p[1];
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  internal::StartDetached([fd = p[0], log] {
    long long count = 0;
    char b;
    while (true) {
      ssize_t n = read(fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      ++count;
      log->Trace("plugin received interrupt signal, ignoring", {{"count", count}});
    }
  });
}

void CopyPipe(int fd, ::plugin::StdioData::Channel channel, StdioHub& hub) {
  char buf[1024];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    hub.Push(channel, std::string(buf, static_cast<size_t>(n)));
  }
}

// What the controller, the acceptor and the connection threads share with
// Serve; threads that outlive Serve keep it alive.
struct ServingState {
  void RequestStop() {
    std::lock_guard<std::mutex> lock(mu);
    stop_requested = true;
    cv.notify_all();
  }

  // Gives one accepted connection (or multiplexed stream) to the gRPC
  // server, through the TLS relay when automatic mTLS is on.
  void HandOver(int fd) {
    if (tls != nullptr) fd = internal::StartTLSRelay(tls.get(), fd, log);
    if (fd < 0) return;
    internal::SetNonBlocking(fd);
    std::lock_guard<std::mutex> lock(mu);
    if (server == nullptr) {
      close(fd);
      return;
    }
    grpc::AddInsecureChannelFromFd(server, fd);
  }

  std::shared_ptr<const Log> log;
  internal::TLSContextPtr tls;  // set before any thread starts; relays hold references of their own

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool stop_requested = false;
  bool serving_done = false;
  grpc::Server* server = nullptr;  // null before start and once stopping
};

// The variable should hold a certificate, which is public; should a private
// key have been put there by mistake, it must not reach the log.
std::string RedactKeys(const std::string& pem) {
  if (pem.find("PRIVATE KEY") == std::string::npos) return pem;
  return "[redacted: the value holds a private key]";
}

// Writes straight to descriptor 2, after what was logged before (bounded, as
// before the handshake line), so the two keep their order: once Serve has
// returned, the process's normal exit writes out what is still buffered.
void WriteStderr(std::string_view text) {
  logging::FlushOriginalStderr(std::chrono::seconds(1));
  internal::WriteAll(2, text.data(), text.size());
}

bool CookieMatches(const HandshakeConfig& hs) {
  const char* cookie = std::getenv(hs.cookie_key.c_str());
  return cookie != nullptr && hs.cookie_value == cookie;
}

// The application protocol version to announce; entries of the host's list
// that are not numbers are reported on standard error and skipped.
int AnnouncedVersion(const HandshakeConfig& hs) {
  std::vector<std::string> invalid;
  int version = internal::NegotiateVersion(Env("PLUGIN_PROTOCOL_VERSIONS"), hs.protocol_version, &invalid);
  for (const std::string& entry : invalid) {
    WriteStderr(fmt::format("server sent invalid plugin version {}", base::Quote(entry)));
  }
  return version;
}

// The handshake's own log. Its lines keep going to the initial standard
// error after fd 2 is replaced by a pipe. Shared with detached connection
// threads that may outlive Serve.
std::shared_ptr<const Log> NewHandshakeLog(const ServeConfig& config) {
  LogFunc log_func = config.log;
  if (!log_func) {
    log_func = internal::NewLoggerLog(logging::NewWithSink(logging::Level::kTrace, logging::OriginalStderrSink()));
  }
  return std::make_shared<const Log>(std::move(log_func));
}

// Automatic mutual TLS, set up when the host sent its client certificate.
struct AutoTLS {
  internal::TLSContextPtr ctx;  // null: plaintext
  std::string cert_field;       // the handshake line's certificate field
};

// The TLS context and the handshake line's certificate field; nullopt (the
// reason logged) when the certificate cannot be generated or loaded.
std::optional<AutoTLS> SetUpAutoTLS(const Log& log) {
  AutoTLS out;
  std::string client_cert = Env("PLUGIN_CLIENT_CERT");
  if (client_cert.empty()) return out;
  log.Debug("configuring server automatic mTLS");
  auto cert = internal::GenerateCertificate();
  if (!cert.ok()) {
    log.Error("failed to generate server certificate", {{"error", cert.error().Message()}});
    return std::nullopt;
  }
  bool pool_failed = false;
  auto ctx = internal::NewServerTLSContext(*cert, client_cert, &pool_failed);
  if (pool_failed) log.Error("client cert provided but failed to parse", {{"cert", RedactKeys(client_cert)}});
  if (!ctx.ok()) {
    log.Error("failed to parse server certificate", {{"error", ctx.error().Message()}});
    return std::nullopt;
  }
  out.ctx = std::move(*ctx);
  out.cert_field = base::Base64Encode(cert->der, /*pad=*/false);
  return out;
}

// The pipes that replace descriptors 1 and 2 while serving.
struct StdioPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

// Builds and starts the gRPC server with the caller's services and ours;
// null (the reason logged as "protocol init") when that fails.
std::unique_ptr<grpc::Server> StartServer(const ServeConfig& config, const Log& log,
                                          std::span<grpc::Service* const> services) {
  // One reference to the gRPC library that is never given back: the last
  // release runs gRPC's full shutdown, which joins its executor threads and
  // has been seen to take several seconds, past the 2 s the host grants
  // between Shutdown and SIGKILL. The process exits soon after serving
  // anyway.
  grpc_init();

  // The health service is ours (HealthService): the library's own one would
  // add polling threads that every synchronous call then passes through.
  grpc::EnableDefaultHealthCheckService(false);
  grpc::ServerBuilder builder;
  if (config.register_services) {
    if (base::Error err = config.register_services(builder)) {
      log.Error("protocol init", {{"error", err.Message()}});
      return nullptr;
    }
  }
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    log.Error("protocol init", {{"error", "the gRPC server could not be built"}});
    return nullptr;
  }
  return server;
}

// Accepts connections until the listener is interrupted and hands each to
// the server (with multiplexing: the first one to a mux session, which hands
// over its streams). Runs on the acceptor thread; `*session` is written
// here only and may be read once the thread has been joined.
void AcceptConnections(const internal::UnixListener& listener, bool multiplex,
                       const std::shared_ptr<ServingState>& state, std::shared_ptr<internal::MuxSession>* session) {
  while (true) {
    int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINVAL: the listener was shut down (Interrupt). Anything else
      // (out of descriptors or memory, an aborted connection) passes.
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!multiplex) {
      state->HandOver(fd);
    } else if (*session != nullptr) {
      // The host opens exactly one connection and multiplexes it.
      close(fd);
    } else {
      *session = internal::StartMuxSession(
          fd, [state](int stream_fd) { state->HandOver(stream_fd); }, state->log);
    }
  }
}

// Writes the handshake line as the first bytes on standard output.
void WriteHandshakeLine(const HandshakeConfig& hs, int version, const internal::UnixListener& listener,
                        const std::string& cert_field, bool multiplex_field, const Log& log) {
  log.Debug("plugin address", {{"network", "unix"}, {"address", listener.path()}});
  internal::HandshakeLine line;
  line.core_version = hs.core_protocol_version;
  line.app_version = version;
  line.address = listener.path();
  line.server_cert = cert_field;
  line.multiplex_field = multiplex_field;
  std::string text = internal::FormatHandshakeLine(line);
  // What start-up logged is on standard error before the host sees the
  // line, as a host reading both expects; bounded, should it not read.
  logging::FlushOriginalStderr(std::chrono::seconds(1));
  internal::WriteAll(1, text.data(), text.size());
}

// From here on descriptors 1 and 2 feed StreamStdio.
void RedirectStdio(const StdioPipes& pipes, const std::shared_ptr<StdioHub>& hub) {
  dup2(pipes.out[1], 1);
  dup2(pipes.err[1], 2);
  close(pipes.out[1]);
  close(pipes.err[1]);
  internal::StartDetached([fd = pipes.out[0], hub] { CopyPipe(fd, ::plugin::StdioData::STDOUT, *hub); });
  internal::StartDetached([fd = pipes.err[0], hub] { CopyPipe(fd, ::plugin::StdioData::STDERR, *hub); });
}

// Serves until the host's Shutdown call or until serving ends by itself,
// then stops the server.
void ServeUntilStopped(grpc::Server& server, ServingState& state, StdioHub& hub, HealthService& health) {
  std::thread serving([&] {
    server.Wait();
    std::lock_guard<std::mutex> lock(state.mu);
    state.serving_done = true;
    state.cv.notify_all();
  });

  {
    std::unique_lock<std::mutex> lock(state.mu);
    state.cv.wait(lock, [&] { return state.stop_requested || state.serving_done; });
    state.server = nullptr;  // no more connections are handed over
  }
  hub.Stop();
  health.Shutdown();
  // A deadline of now cancels every open call and closes the connections.
  server.Shutdown(std::chrono::system_clock::now());
  serving.join();
}

}  // namespace

const base::Error& ErrStartupFailed() {
  static const base::Error& kErr = base::Sentinel(base::New("plugin start-up failed"));
  return kErr;
}

base::Error Serve(const ServeConfig& config) {
  const HandshakeConfig& hs = config.handshake;

  // The cookie first: nothing else may happen for a process started by hand.
  if (!CookieMatches(hs)) {
    WriteStderr(kRefusal);
    return ErrStartupFailed();
  }
  int version = AnnouncedVersion(hs);
  std::shared_ptr<const Log> log = NewHandshakeLog(config);

  auto listened = internal::ListenUnix(Env("PLUGIN_UNIX_SOCKET_DIR"), Env("PLUGIN_UNIX_SOCKET_GROUP"));
  if (!listened.ok()) {
    log->Error("plugin init error", {{"error", listened.error().Message()}});
    return {};
  }
  std::unique_ptr<internal::UnixListener> listener = std::move(*listened);

  std::optional<AutoTLS> tls = SetUpAutoTLS(*log);
  if (!tls) {
    listener->Close();
    return ErrStartupFailed();
  }

  StdioPipes pipes;
  if (pipe2(pipes.out, O_CLOEXEC) != 0 || pipe2(pipes.err, O_CLOEXEC) != 0) {
    WriteStderr(fmt::format("Error preparing plugin: {}\n", base::Errno(errno).Message()));
    listener->Close();
    return ErrStartupFailed();
  }

  std::string mux_env = Env("PLUGIN_MULTIPLEX_GRPC");
  base::Result<bool> mux_on = base::ParseBool(mux_env);
  bool multiplex = !mux_env.empty() && mux_on.ok() && *mux_on;

  auto state = std::make_shared<ServingState>();
  state->log = log;
  state->tls = std::move(tls->ctx);
  auto hub = std::make_shared<StdioHub>();
  StdioService stdio(hub);
  BrokerService broker;
  ControllerService controller([state] { state->RequestStop(); });
  HealthService health;
  health.SetServingStatus("plugin", true);

  grpc::Service* const own_services[] = {&health, &broker, &controller, &stdio};
  std::unique_ptr<grpc::Server> server = StartServer(config, *log, own_services);
  if (!server) return {};
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->server = server.get();
  }

  std::shared_ptr<internal::MuxSession> session;  // written by the acceptor only, read after joining it
  std::thread acceptor([&] { AcceptConnections(*listener, multiplex, state, &session); });

  if (config.on_started) config.on_started(*server);
  WriteHandshakeLine(hs, version, *listener, tls->cert_field, !mux_env.empty(), *log);
  IgnoreInterrupts(log);
  RedirectStdio(pipes, hub);
  ServeUntilStopped(*server, *state, *hub, health);

  listener->Interrupt();
  acceptor.join();
  if (session) session->Stop();
  listener->Close();
  return {};
}

}  // namespace plugin::handshake
