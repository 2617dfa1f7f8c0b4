// What the end-to-end bench reads about processes and the machine from
// /proc and /sys: CPU time, page faults and context switches of a process,
// its resident size and the reset of its peak, the kernel's compaction and
// huge-page counters, CPU affinity, and system-call counts through perf.
// Linux only. Every reader returns -1 (or an empty value) where the file
// cannot be read, so a bench on a machine without one of them still runs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace e2e_bench {

struct ProcCounters {
  double cpu_ms = -1;  // user + system time of every thread, exited ones too
  double sys_ms = -1;  // the system part of it
  long minflt = -1;
};
ProcCounters ReadProcCounters(pid_t pid);

// Voluntary and involuntary context switches of each thread of a process.
// The kernel keeps them per thread only: a thread that exits takes its
// counts with it, so a difference undercounts where threads came and went.
struct ContextSwitches {
  std::map<pid_t, std::pair<long, long>> by_thread;
  // What the threads alive in `later` did since `this` (threads new in
  // `later` count from zero).
  std::pair<long, long> Since(const ContextSwitches& earlier) const;
};
ContextSwitches ReadContextSwitches(pid_t pid);

// CPU time of this process (all its threads) in milliseconds.
double SelfCPUMs();

// VmRSS / VmHWM of `pid` in KiB, or -1.
long ResidentKiB(pid_t pid);
long PeakResidentKiB(pid_t pid);
// Sets VmHWM back to the current resident size, so that the next peak read
// is the peak since now. False where the kernel refuses it.
bool ResetPeakResident(pid_t pid);

// The parent of `pid`, or -1.
pid_t ParentPid(pid_t pid);

// The counters of /proc/vmstat that show the cost of huge pages: direct
// compaction stalls and huge pages handed out or refused at fault time.
struct VmCounters {
  long compact_stall = 0;
  long compact_fail = 0;
  long thp_fault_alloc = 0;
  long thp_fault_fallback = 0;
};
VmCounters ReadVmCounters();
VmCounters operator-(const VmCounters& a, const VmCounters& b);

// The machine's CPU time from the first line of /proc/stat, in ticks:
// busy (everything but idle and I/O wait), all, and stolen by the
// hypervisor (included in busy).
struct MachineCPU {
  long busy = 0, total = 0, steal = 0;
};
MachineCPU ReadMachineCPU();

// The first line of a file without its line end ("" when unreadable).
std::string FirstLine(const std::string& path);

// A CPU list such as "2-5,9" into CPU numbers; empty on a malformed list.
std::vector<int> ParseCPUList(const std::string& list);
// Pins one thread (0: the calling one) to `cpus`; false on failure.
bool PinThread(pid_t tid, const std::vector<int>& cpus);
// Pins every thread of `pid` that exists now; false when one failed.
bool PinProcess(pid_t pid, const std::vector<int>& cpus);
// Pins `pid` and its children (and their threads); the number pinned.
int PinProcessAndChildren(pid_t pid, const std::vector<int>& cpus);

// Counts system calls and context switches of a running process with
// `perf stat`, attached at construction with its counters off, so that
// only what happens between Start() and Stop() is counted. ok() is false
// where perf is missing or may not attach.
class PerfCounter {
 public:
  explicit PerfCounter(pid_t pid);
  ~PerfCounter();
  PerfCounter(const PerfCounter&) = delete;
  PerfCounter& operator=(const PerfCounter&) = delete;
  bool ok() const { return ok_; }
  bool Start();
  // Stops counting, ends perf and returns the counts by event name.
  std::map<std::string, long> Stop();

 private:
  bool Command(const char* cmd);
  bool ok_ = false;
  pid_t perf_pid_ = -1;
  int ctl_ = -1, ack_ = -1;
  std::string dir_;
};

}  // namespace e2e_bench
