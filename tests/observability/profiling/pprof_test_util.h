// Helpers of the profiling tests: running google-pprof on a profile.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pprof_test {

// What `command` (run by the shell) writes to standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// google-pprof's text report of the CPU profile `profile` taken from the
// executable `binary`.
inline std::string PprofText(const std::string& binary, const std::string& profile) {
  char path[] = "/tmp/kv-profile-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  bool written = write(fd, profile.data(), profile.size()) == static_cast<ssize_t>(profile.size());
  close(fd);
  std::string report = written ? CommandOutput("google-pprof --text " + binary + " " + path + " 2>&1") : "write failed";
  unlink(path);
  return report;
}

}  // namespace pprof_test
