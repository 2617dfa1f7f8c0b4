/*
 * Joins stamp, text and newline into one string first, so each log line reaches standard error
 * through a single insertion and flush.
 */
#include "plugin/stdlog.h"

#include <ctime>
#include <iostream>
#include <string>

namespace plugin {

void logStd(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  line += '\n';
  std::cerr << line << std::flush;
}

}  // namespace plugin
