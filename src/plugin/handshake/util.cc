// Logging, handshake texts and descriptor helpers of the handshake server.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "plugin/handshake/handshake_internal.h"

namespace plugin::handshake::internal {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "debug";
}

// Local time as 2006-01-02T15:04:05.000000Z07:00.
std::string Timestamp() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

LogFunc NewJSONLineLog(int fd) {
  auto mu = std::make_shared<std::mutex>();
  return [fd, mu](LogLevel level, std::string_view message, const LogFields& fields) {
    nlohmann::ordered_json line;
    line["@level"] = LevelName(level);
    line["@message"] = std::string(message);
    line["@timestamp"] = Timestamp();
    for (const auto& [k, v] : fields) line[k] = v;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // JSON syntax has no <, > or & outside strings, so this only touches
    // string contents: the host-safe escapes.
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        out += c;
      }
    }
    out += '\n';
    std::lock_guard<std::mutex> lock(*mu);
    WriteAll(fd, out.data(), out.size());
  };
}

std::optional<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {
// strconv.Atoi on a 64-bit platform: optional sign, decimal digits only.
std::optional<long long> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (v > static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}
}  // namespace

int NegotiateVersion(std::string_view host_versions, int offered, std::vector<std::string>* invalid) {
  bool listed = false;
  if (!host_versions.empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = host_versions.find(',', start);
      std::string_view entry = host_versions.substr(start, comma == std::string_view::npos ? comma : comma - start);
      auto v = Atoi(entry);
      if (!v) {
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
  if (l.multiplex_field) out += "|true";
  out += '\n';
  return out;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  struct stat st {};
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

void StartDetached(std::function<void()> fn) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread(std::move(fn)).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace plugin::handshake::internal
