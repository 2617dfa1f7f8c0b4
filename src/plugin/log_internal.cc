/*
 * Formats a message and its fields as one JSON object per line and writes it to a duplicate of
 * standard error, which later changes to descriptor 2 do not affect. One mutex is held over the
 * whole write loop, so lines of different threads do not mix.
 */
#include "plugin/log_internal.h"

#include <unistd.h>

#include <mutex>

#include "base/format.h"
#include "base/time.h"

namespace plugin::internal {

namespace {

// The original standard error, taken before the handshake replaces fd 2.
int StderrFd() {
  static const int fd = [] {
    int d = ::dup(2);
    return d >= 0 ? d : 2;
  }();
  return fd;
}

// Forces the duplication during static initialization; otherwise the first Log call would decide
// when descriptor 2 is copied.
[[maybe_unused]] const int kTakeStderrEarly = StderrFd();

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "error";
}

}  // namespace

void Log(Level level, std::string_view message, const Fields& fields) {
  std::string line = "{\"@level\":";
  base::AppendJSONString(line, LevelText(level));
  line += ",\"@message\":";
  base::AppendJSONString(line, message);
  line += ",\"@timestamp\":";
  base::AppendJSONString(line, base::FormatRFC3339Micro(base::Time::Now()));
  for (const auto& [key, value] : fields) {
    line += ',';
    base::AppendJSONString(line, key);
    line += ':';
    base::AppendJSONString(line, value);
  }
  line += "}\n";
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(StderrFd(), p, left);
    // A failed write drops the rest of the line.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace plugin::internal
