/*
 * Reads Linux /proc files and glibc's allocator statistics and turns them into Prometheus metric
 * families. Small parsers return an empty optional when a file, row or number is missing, and the
 * collectors then usually leave that family out instead of reporting a made-up value.
 * ProcessCollector works on the paths it was given, while RuntimeCollector reads the current
 * process. Both gather afresh on each Collect and keep no results between calls.
 */
#include "observability/process_collector.h"

#include <dirent.h>
#include <malloc.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"

namespace observability {
namespace {

// A non-negative decimal number from /proc, blanks around it allowed.
std::optional<double> ProcNumber(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // Cuts the blanks at both ends. For " 512\n" first is 1 and the last kept character is at 3, so
  // the length is 3 + 1 - 1 = 3, giving "512".
  text = text.substr(first, text.find_last_not_of(" \t\n") + 1 - first);
  base::Result<uint64_t> v = base::ParseUint(text);
  if (!v.ok()) return std::nullopt;
  // A double holds integers exactly up to 2^53; larger values are rounded.
  return static_cast<double>(*v);
}

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Clock ticks per second in the stat file's time fields: 250 ticks are 2.5 seconds.
constexpr double kUserHZ = 100;

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Copies until end of file rather than asking for a size first, since /proc files commonly
  // report a size of 0. A file that opens but is empty gives an empty string, not nullopt.
  ss << in.rdbuf();
  return ss.str();
}

// Appends a family holding one series without labels. Any type other than Counter has its value
// stored as a gauge, so pass just Counter or Gauge.
void Add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type, double value) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  out.push_back(std::move(f));
}

// The fields after "(comm)" of a stat line: element 0 is field 3 (state).
std::vector<std::string> StatFields(const std::string& stat) {
  std::vector<std::string> fields;
  // The command name may itself contain blanks and parentheses, so the last ')' marks its end: "7
  // (a) b) S 1" gives {"S", "1"}.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  std::string f;
  while (in >> f) fields.push_back(f);
  return fields;
}

// Takes the field number as the proc manual counts it, from 1, so 14 reads fields[11]. The test
// for numbers below 3 comes first because the unsigned subtraction would wrap around.
std::optional<double> Field(const std::vector<std::string>& fields, size_t number) {
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return ProcNumber(fields[number - 3]);
}

// The soft limit of the /proc/<pid>/limits row `row`; "unlimited" is the
// largest 64-bit value.
std::optional<double> SoftLimit(const std::string& limits, const std::string& row) {
  std::istringstream in(limits);
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test: it looks at the start of the line and nowhere else.
    if (line.rfind(row, 0) != 0) continue;
    // The row name contains blanks, so it is cut off by length before splitting. "Max open files
    // 1024 4096 files" then yields 1024, the soft limit.
    std::istringstream rest(line.substr(row.size()));
    std::string soft;
    if (!(rest >> soft)) return std::nullopt;
    // As a double the largest 64-bit value rounds up to 2^64.
    if (soft == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    return ProcNumber(soft);
  }
  return std::nullopt;
}

std::optional<double> CountDirEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened gives nullopt, which Collect can tell apart from a count of
  // 0.
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

// A value of a "Prefix: names..." / "Prefix: values..." pair of lines.
std::optional<double> NetstatValue(const std::string& netstat, const std::string& prefix, const std::string& key) {
  std::istringstream in(netstat);
  std::string names;
  std::string values;
  while (std::getline(in, names)) {
    // Rows come in pairs with the same prefix. Both lines of another pair fail this test, so the
    // first match is the line of names and the next line holds its values.
    if (names.rfind(prefix, 0) != 0) continue;
    if (!std::getline(in, values)) return std::nullopt;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    // Both lines advance one word at a time, starting with the prefix itself. With "IpExt:
    // InOctets OutOctets" above "IpExt: 900 400", the key OutOctets is the third word and gives
    // 400.
    while (n >> name && v >> value) {
      if (name == key) {
        return ProcNumber(value);
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Each source is handled on its own, so an unreadable file or missing field costs only the
// families that depend on it. The members are set at construction and only read afterwards.
class ProcessCollector final : public prometheus::Collectable {
 public:
  ProcessCollector(std::string proc_dir, std::string stat_file)
      : proc_dir_(std::move(proc_dir)), stat_file_(std::move(stat_file)) {}

  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    // The CPU, memory and start-time fields come from a single read of the file, so they belong to
    // the same moment.
    if (auto stat = ReadFile(proc_dir_ + "/stat")) {
      auto fields = StatFields(*stat);
      auto utime = Field(fields, 14);
      auto stime = Field(fields, 15);
      // Both parts are required; a total built from one of them would understate the CPU time.
      if (utime && stime) {
        Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
            (*utime + *stime) / kUserHZ);
      }
      if (auto vsize = Field(fields, 23)) {
        Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, *vsize);
      }
      if (auto rss = Field(fields, 24)) {
        // The kernel gives this field in pages: 1000 pages of 4096 bytes are 4096000 bytes.
        Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
            *rss * static_cast<double>(sysconf(_SC_PAGESIZE)));
      }
      if (auto start = Field(fields, 22)) {
        if (auto boot = BootTime()) {
          // The field counts ticks since boot, so the boot time is added: 1700000000 + 5000 / 100
          // = 1700000050.
          Add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
              MetricType::Gauge, *boot + *start / kUserHZ);
        }
      }
    }
    if (auto fds = CountDirEntries(proc_dir_ + "/fd")) {
      Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds);
    }
    if (auto limits = ReadFile(proc_dir_ + "/limits")) {
      if (auto max_fds = SoftLimit(*limits, "Max open files")) {
        Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, *max_fds);
      }
      if (auto max_vm = SoftLimit(*limits, "Max address space")) {
        Add(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
            MetricType::Gauge, *max_vm);
      }
    }
    // A readable netstat file gives both families; a counter its IpExt row
    // lacks is reported as 0, as the usual collectors do.
    if (auto netstat = ReadFile(proc_dir_ + "/net/netstat")) {
      Add(out, "process_network_receive_bytes_total", "Number of bytes received by the process over the network.",
          MetricType::Counter, NetstatValue(*netstat, "IpExt:", "InOctets").value_or(0));
      Add(out, "process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.",
          MetricType::Counter, NetstatValue(*netstat, "IpExt:", "OutOctets").value_or(0));
    }
    return out;
  }

 private:
  // Finds the system's boot time, in seconds since the Unix epoch, on the "btime" line of
  // stat_file_. The prefix includes its blank, six characters in all, so the number starts at
  // offset 6.
  std::optional<double> BootTime() const {
    auto stat = ReadFile(stat_file_);
    if (!stat) return std::nullopt;
    std::istringstream in(*stat);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("btime ", 0) == 0) {
        return ProcNumber(std::string_view(line).substr(6));
      }
    }
    return std::nullopt;
  }

  std::string proc_dir_;
  std::string stat_file_;
};

class RuntimeCollector final : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> out;
    if (auto status = ReadFile("/proc/self/status")) {
      std::istringstream in(*status);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) {
          if (auto threads = ProcNumber(std::string_view(line).substr(8))) {
            Add(out, "process_threads", "Number of OS threads in the process.", MetricType::Gauge, *threads);
          }
          break;
        }
      }
    }
    // All zero when another allocator replaced glibc's (a sanitizer,
    // tcmalloc): then there is nothing true to report.
    struct mallinfo2 mi = mallinfo2();
    // Returns what has been gathered so far, so the thread count is still reported.
    if (mi.arena == 0 && mi.hblkhd == 0) return out;
    // arena covers memory the allocator manages in its heaps, hblkhd the blocks it mapped
    // separately, so the total is their sum.
    Add(out, "process_heap_bytes", "Bytes of heap memory obtained from the system by the allocator.", MetricType::Gauge,
        static_cast<double>(mi.arena + mi.hblkhd));
    // Separately mapped blocks count as wholly in use. With arena 1000, uordblks 600 and hblkhd
    // 400, the heap is 1400 bytes and 1000 are in use.
    Add(out, "process_heap_inuse_bytes", "Bytes of heap memory in allocated blocks.", MetricType::Gauge,
        static_cast<double>(mi.uordblks + mi.hblkhd));
    return out;
  }
};

}  // namespace

// proc_dir is expected to hold stat, fd, limits and net/netstat, and is given without a trailing
// slash; stat_file is the system-wide file with the boot time. Neither is opened until Collect, so
// a wrong path shows up as absent families.
std::shared_ptr<prometheus::Collectable> NewProcessCollector(std::string proc_dir, std::string stat_file) {
  return std::make_shared<ProcessCollector>(std::move(proc_dir), std::move(stat_file));
}

std::shared_ptr<prometheus::Collectable> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace observability
