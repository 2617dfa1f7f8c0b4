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

// google-pprof's text report of a CPU profile it takes itself from the
// endpoint at `base_url` ("http://host:port") over `seconds`, symbolised
// through the endpoint's symbol route (fetched with curl; proxies are left
// out for the loopback address).
inline std::string PprofRemoteText(const std::string& base_url, int seconds) {
  char dir[] = "/tmp/kv-pprof-test-XXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  std::string report = CommandOutput(
      std::string("env -u http_proxy -u HTTP_PROXY -u all_proxy -u ALL_PROXY ") + "PPROF_TMPDIR=" + dir +
      " google-pprof --text --seconds=" + std::to_string(seconds) + " " + base_url + "/debug/pprof/profile 2>&1");
  CommandOutput(std::string("rm -rf ") + dir);
  return report;
}

}  // namespace pprof_test
