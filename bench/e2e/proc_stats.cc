/*
 * Turns the text that Linux publishes under /proc into numbers, sets CPU affinity, and drives a
 * `perf stat` child over two pipes. The readers share small parsers for the stat line and for
 * "key: value" text, and one thread listing serves both the context-switch reader and the pinning
 * calls. Apart from a cached tick length the readers keep nothing between calls, so an interval is
 * measured by reading twice and subtracting. PerfCounter does hold state: construct it, call
 * Start(), then Stop() once; its destructor ends a perf that is still running and removes the
 * temporary files.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_util.h"

namespace e2e_bench {
namespace {

// The fields of /proc/<pid>/stat after the command name (which may hold
// spaces and parentheses): index 0 is the state, the 3rd field of the file.
std::vector<std::string> StatFields(pid_t pid) {
  std::string s = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name even when the name holds one itself: "7 (a) b) S 1" leaves
  // "S 1", so S lands at index 0 and the parent pid at index 1.
  size_t close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// The newline before the key keeps "voluntary_ctxt_switches" from matching inside
// "nonvoluntary_ctxt_switches". Callers put a "\n" in front of the text so that its first line can
// match too. The 2 skips that newline and the colon; strtol passes over the blanks and stops at a
// unit.
long StatusValue(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}

std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> out;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      // Without this test "." and ".." would become thread id 0, which sched_setaffinity takes as
      // the calling thread.
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    }
    closedir(d);
  }
  return out;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

ProcCounters ReadProcCounters(pid_t pid) {
  ProcCounters c;
  std::vector<std::string> f = StatFields(pid);
  // minflt is field 10, utime 14, stime 15 (1-based in the file).
  if (f.size() > 12) {
    static const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // An index is the file's field number minus 3, so fields 10, 14 and 15 are 7, 11 and 12. At
    // 100 ticks a second, utime 250 and stime 50 give 3000 ms of CPU time, 500 of them system
    // time.
    c.minflt = std::atol(f[7].c_str());
    c.cpu_ms = static_cast<double>(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) * tick_ms;
    c.sys_ms = static_cast<double>(std::atol(f[12].c_str())) * tick_ms;
  }
  return c;
}

ContextSwitches ReadContextSwitches(pid_t pid) {
  ContextSwitches out;
  for (pid_t t : Tasks(pid)) {
    std::string s = "\n" + ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/status");
    long v = StatusValue(s, "voluntary_ctxt_switches"), n = StatusValue(s, "nonvoluntary_ctxt_switches");
    // A thread whose status lacks either count, for instance because it has just exited, is left
    // out, so no -1 enters a sum.
    if (v >= 0 && n >= 0) out.by_thread[t] = {v, n};
  }
  return out;
}

// `this` is the later snapshot. If thread 7 went from {10, 2} to {15, 3} and thread 8 is new with
// {4, 0}, the result is {9, 1}; a thread found only in `earlier` adds nothing.
std::pair<long, long> ContextSwitches::Since(const ContextSwitches& earlier) const {
  std::pair<long, long> d{0, 0};
  for (const auto& [tid, counts] : by_thread) {
    auto it = earlier.by_thread.find(tid);
    d.first += counts.first - (it == earlier.by_thread.end() ? 0 : it->second.first);
    d.second += counts.second - (it == earlier.by_thread.end() ? 0 : it->second.second);
  }
  return d;
}

double SelfCPUMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long ResidentKiB(pid_t pid) {
  return StatusValue("\n" + ReadWholeFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
}

long PeakResidentKiB(pid_t pid) {
  return StatusValue("\n" + ReadWholeFile("/proc/" + std::to_string(pid) + "/status"), "VmHWM");
}

bool ResetPeakResident(pid_t pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

pid_t ParentPid(pid_t pid) {
  std::vector<std::string> f = StatFields(pid);
  return f.size() > 1 ? static_cast<pid_t>(std::atol(f[1].c_str())) : -1;
}

VmCounters ReadVmCounters() {
  std::string s = "\n" + ReadWholeFile("/proc/vmstat");
  // Here a space ends the key, not a colon, and it keeps a longer key with the same beginning from
  // matching. A counter the kernel does not list reads as 0, so its difference is 0 as well.
  auto get = [&](const char* key) {
    size_t at = s.find(std::string("\n") + key + " ");
    return at == std::string::npos ? 0L : std::strtol(s.c_str() + at + std::strlen(key) + 2, nullptr, 10);
  };
  return {get("compact_stall"), get("compact_fail"), get("thp_fault_alloc"), get("thp_fault_fallback")};
}

VmCounters operator-(const VmCounters& a, const VmCounters& b) {
  return {a.compact_stall - b.compact_stall, a.compact_fail - b.compact_fail, a.thp_fault_alloc - b.thp_fault_alloc,
          a.thp_fault_fallback - b.thp_fault_fallback};
}

MachineCPU ReadMachineCPU() {
  std::istringstream in(FirstLine("/proc/stat"));
  std::string cpu;
  long v[8] = {0};
  in >> cpu;
  for (long& x : v) in >> x;
  // user nice system idle iowait irq softirq steal
  MachineCPU m;
  m.steal = v[7];
  m.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  // Indexes 3 and 4 are idle and iowait. For 50 0 10 30 5 0 0 5 the total is 100, busy 65 and
  // steal 5. The guest columns further on are not read, because the kernel already counts them in
  // user and nice.
  m.busy = m.total - v[3] - v[4];
  return m;
}

std::string FirstLine(const std::string& path) {
  std::string s = ReadWholeFile(path);
  size_t nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(0, nl);
}

std::vector<int> ParseCPUList(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  std::string part;
  while (std::getline(in, part, ',')) {
    int a = -1, b = -1;
    char tail = 0;
    // The %c catches trailing text: "2-5x" converts three items and fails the test. "5-2" fails
    // here because b < a, and below because '-' fills the tail, so the whole list is rejected.
    if (std::sscanf(part.c_str(), "%d-%d%c", &a, &b, &tail) == 2 && a >= 0 && b >= a) {
      for (int c = a; c <= b; ++c) out.push_back(c);
    } else if (std::sscanf(part.c_str(), "%d%c", &a, &tail) == 1 && a >= 0) {
      out.push_back(a);
    } else {
      return {};
    }
  }
  return out;
}

bool PinThread(pid_t tid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

bool PinProcess(pid_t pid, const std::vector<int>& cpus) {
  bool ok = true;
  // PinThread stands before `ok` so that one failure does not keep the remaining threads from
  // being pinned.
  for (pid_t t : Tasks(pid)) ok = PinThread(t, cpus) && ok;
  return ok;
}

int PinProcessAndChildren(pid_t pid, const std::vector<int>& cpus) {
  int n = PinProcess(pid, cpus) ? 1 : 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t p = static_cast<pid_t>(std::atol(e->d_name));
      // Names that are not numbers turn into 0 and are skipped. Only direct children match, and n
      // counts processes, not threads.
      if (p > 0 && ParentPid(p) == pid && PinProcess(p, cpus)) ++n;
    }
    closedir(d);
  }
  return n;
}

PerfCounter::PerfCounter(pid_t pid) {
  char tmpl[] = "/tmp/kv-e2e-perf-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  int ctl[2], ack[2];
  if (pipe(ctl) != 0) return;
  if (pipe(ack) != 0) {
    close(ctl[0]);
    close(ctl[1]);
    return;
  }
  // perf inherits these two descriptors under the same numbers through fork and exec, so the
  // argument can be built beforehand. Commands travel over ctl, answers over ack.
  std::string control = "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]);
  std::string out = dir_ + "/out";
  std::string target = std::to_string(pid);
  perf_pid_ = fork();
  if (perf_pid_ == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(ctl[1]);
    close(ack[0]);
    execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter,context-switches", "-D", "-1", "--control",
           control.c_str(), "-o", out.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With perf's ends closed here, a read from ack_ sees end of file once perf is gone.
  close(ctl[0]);
  close(ack[1]);
  ctl_ = ctl[1];
  ack_ = ack[0];
  ok_ = perf_pid_ > 0;
}

// Returns only after perf has answered, or fails after 10 seconds. A failure clears ok_ for good,
// so later commands return false at once.
bool PerfCounter::Command(const char* cmd) {
  if (!ok_) return false;
  size_t n = std::strlen(cmd);
  if (write(ctl_, cmd, n) != static_cast<ssize_t>(n)) return ok_ = false;
  // perf answers "ack\n" once the command took effect.
  char buf[16];
  if (!WaitReadable(ack_, 10000) || read(ack_, buf, sizeof buf) <= 0) return ok_ = false;
  return true;
}

bool PerfCounter::Start() { return Command("enable\n"); }

std::map<std::string, long> PerfCounter::Stop() {
  std::map<std::string, long> out;
  if (!Command("disable\n")) return out;
  // Counting has already ended with the acknowledged "disable". The interrupt makes perf write its
  // totals, and the wait ensures that the file is complete before it is read.
  kill(perf_pid_, SIGINT);
  int st = 0;
  waitpid(perf_pid_, &st, 0);
  // Keeps the destructor from signalling a process id that has already been reaped.
  perf_pid_ = -1;
  std::ifstream in(dir_ + "/out");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // value,unit,event,...
    std::vector<std::string> f;
    std::istringstream ls(line);
    std::string part;
    while (std::getline(ls, part, ',')) f.push_back(part);
    // perf prints text such as "<not supported>" in place of a count it does not have; the digit
    // test drops those events.
    if (f.size() >= 3 && !f[0].empty() && std::isdigit(static_cast<unsigned char>(f[0][0]))) {
      out[f[2]] = std::atol(f[0].c_str());
    }
  }
  return out;
}

PerfCounter::~PerfCounter() {
  if (perf_pid_ > 0) {
    kill(perf_pid_, SIGINT);
    int st = 0;
    waitpid(perf_pid_, &st, 0);
  }
  if (ctl_ >= 0) close(ctl_);
  if (ack_ >= 0) close(ack_);
  if (!dir_.empty()) {
    // The directory must be empty before rmdir can remove it, and perf must have ended before its
    // output goes.
    unlink((dir_ + "/out").c_str());
    rmdir(dir_.c_str());
  }
}

}  // namespace e2e_bench
