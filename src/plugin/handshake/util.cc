// Logging, handshake texts and descriptor helpers of the handshake server.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/strconv.h"
#include "log/log.h"
#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {
namespace {

logging::Level ToLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return logging::Level::kTrace;
    case LogLevel::kDebug:
      return logging::Level::kDebug;
    case LogLevel::kInfo:
      return logging::Level::kInfo;
    case LogLevel::kWarn:
      return logging::Level::kWarn;
    case LogLevel::kError:
      return logging::Level::kError;
  }
  // Reached for a value that is none of the enumerators; such a message is logged at debug level.
  return logging::Level::kDebug;
}

}  // namespace

LogFunc NewLoggerLog(logging::LoggerPtr logger) {
  return [logger = std::move(logger)](LogLevel level, std::string_view message, const LogFields& fields) {
    // Checked before the fields are converted, so a message at a disabled level costs no copying
    // or JSON dump.
    if (!logger->Enabled(ToLevel(level))) return;
    logging::Values kv;
    kv.reserve(fields.size() * 2);
    for (const auto& [key, value] : fields) {
      kv.emplace_back(key);
      if (value.is_string()) {
        kv.emplace_back(value.get<std::string>());
      } else if (value.is_number_integer()) {
        kv.emplace_back(value.get<int64_t>());
      } else {
        kv.emplace_back(logging::RawJSON{value.dump()});
      }
    }
    logger->Log(ToLevel(level), message, kv);
  };
}

// Returns `offered` whatever the list holds; the walk serves to report entries that do not parse.
// With "5,x,6" and 6 offered, `invalid` receives "x" and the result is 6.
int NegotiateVersion(std::string_view host_versions, int offered, std::vector<std::string>* invalid) {
  bool listed = false;
  if (!host_versions.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = host_versions.find(',', start);
      // Without a further comma the count is npos, which takes the rest of the text; "5,"
      // therefore ends with one empty entry.
      std::string_view entry = host_versions.substr(start, comma == std::string_view::npos ? comma : comma - start);
      base::Result<int64_t> v = base::ParseInt(entry);
      if (!v.ok()) {
        if (invalid) invalid->emplace_back(entry);
      } else if (*v == offered) {
        listed = true;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // With a single offered version the fallback (our lowest) is that version
  // too; the host rejects it if it cannot speak it.
  (void)listed;
  return offered;
}

std::string FormatHandshakeLine(const HandshakeLine& l) {
  std::string out =
      fmt::format("{}|{}|{}|{}|{}|{}", l.core_version, l.app_version, l.network, l.address, l.protocol, l.server_cert);
  // The seventh field is present just when multiplex_field is set. With protocol "grpc" and an
  // empty certificate the line ends in "grpc|" without it and in "grpc||true" with it.
  if (l.multiplex_field) out += "|true";
  out += '\n';
  return out;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  struct stat st {};
  // MSG_NOSIGNAL makes a closed peer show up as EPIPE without raising SIGPIPE, but send works on
  // sockets alone, so other descriptors go through write.
  bool is_socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  while (size > 0) {
    ssize_t n = is_socket ? send(fd, p, size, MSG_NOSIGNAL) : write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A new thread inherits its creator's signal mask, so blocking SIGPIPE around the creation makes
// `fn` run with it blocked; the caller's own mask is put back afterwards.
void StartDetached(std::function<void()> fn) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread(std::move(fn)).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace plugin::handshake::internal
