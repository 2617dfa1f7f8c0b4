/*
 * Runs an HTTP endpoint under /debug/pprof/ that reports on the process it lives in. setupProfiler
 * takes the settings from the environment and, when they switch profiling on, StartProfilingServer
 * parses the port and has a ServerImpl bind it and serve from a thread of its own. The handlers
 * build their answers on request from /proc, mallinfo2, the symbolizer or the gperftools profiler.
 * Requests can overlap, so the CPU profiler and the remembered heap totals each have a mutex. The
 * ServerImpl destructor raises a stop flag before it stops the server, which also cuts short a CPU
 * profile under way.
 */
#include "observability/profiling/profiling.h"

#include <absl/debugging/symbolize.h>
#include <dirent.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors_typed.h"
#include "log/log.h"

namespace observability::profiling {
namespace {

// The trailing slash is needed twice: route names are appended to it directly, and the relative
// links of the index page resolve below it.
constexpr const char* kPrefix = "/debug/pprof/";

// Keeps an unset variable (nullopt) apart from one set to an empty string; ReadProfilerConfig
// treats the two differently.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A rate variable: 0 when unset or empty; a value that is no decimal
// integer is logged and counts as 0.
int64_t ReadRate(const char* name) {
  auto v = Getenv(name);
  if (!v || v->empty()) return 0;
  int64_t out = 0;
  // from_chars takes a minus sign but no plus sign or leading space, so "-3" gives -3 while "+3"
  // counts as 0.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec == std::errc::result_out_of_range) {
    logging::DefaultLogger()->Error("Failed to parse environment variable as integer", "envVar", name, "error",
                                    fmt::format("strconv.Atoi: parsing \"{}\": value out of range", *v));
    return 0;
  }
  // The end check catches trailing text: "12ms" parses as 12 without an error, but stops before
  // the "m" and is refused.
  if (ec != std::errc() || end != v->data() + v->size()) {
    logging::DefaultLogger()->Error("Failed to parse environment variable as integer", "envVar", name, "error",
                                    fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", *v));
    return 0;
  }
  return out;
}

std::string ReadWholeFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers see no error and must cope
  // with empty text.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- the routes ----

struct Route {
  // The last path segment: the relative link on the index page and the key by which the 501
  // handlers find their text.
  const char* name;
  // Plain text, not HTML: IndexPage escapes it, and the 501 routes send it unescaped as their
  // body.
  const char* serves;
};

// In the order the index lists them.
const Route kRoutes[] = {
    {"cmdline", "The command line of this process, arguments separated by NUL bytes."},
    {"profile",
     "CPU profile over ?seconds=N (default 30): the gperftools sampling profiler interrupts the process 100 times per "
     "second of CPU time (SIGPROF, all threads) and records the stack; legacy pprof CPU format for google-pprof or go "
     "tool pprof. One profile at a time."},
    {"symbol",
     "Symbol lookup for program addresses: POST \"0x1234+0x5678\" answers one \"0x<address> <function>\" line per "
     "address (used by pprof for remote symbolisation)."},
    {"heap",
     "The C library allocator's totals now (glibc mallinfo2: bytes in use, free, obtained from the system), as text. "
     "Not a sampled heap profile: no stacks. Column buffers of 1 MiB and more are mapped by the program itself and "
     "are not included."},
    {"delta_heap",
     "How the allocator totals of the heap route changed since the previous request of this route (the first "
     "request: since the process started), as text."},
    {"goroutine",
     "A C++ process has no goroutines; this route lists the process's operating-system threads instead: id, name, "
     "state and CPU time."},
    {"trace", "Not available (501): this run-time has no execution tracer. Use the CPU profile or the OTLP traces."},
    {"delta_block", "Not available (501): this run-time has no blocking-event sampler."},
    {"delta_mutex", "Not available (501): this run-time has no lock-contention sampler."},
};

std::string HTMLEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the ampersands this adds are not escaped again: "0x<address>"
  // becomes "0x&lt;address&gt;".
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string IndexPage() {
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\nRoutes:<br>\n"
      "<table>\n";
  for (const Route& r : kRoutes) {
    page += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td><td>{1}</td></tr>\n", r.name, HTMLEscape(r.serves));
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

// The arguments joined by NUL bytes (the kernel's form ends each argument
// with one; pprof reads the first line as the program's name).
std::string CommandLine() {
  std::string args = ReadWholeFile("/proc/self/cmdline");
  // Drops just the final NUL, so "kv\0-v\0" becomes "kv\0-v". The empty check comes first because
  // back() on an empty string is undefined.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  return args;
}

// Seconds of a profile request: Go's rule, anything not a positive integer
// means 30.
int ProfileSeconds(const httplib::Request& req) {
  std::string v = req.get_param_value("seconds");
  int64_t sec = 0;
  // A missing parameter arrives as an empty string, which fails to parse and so also gives 30, as
  // do "0", "-5" and "10s".
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), sec);
  if (ec != std::errc() || end != v.data() + v.size() || sec <= 0) return 30;
  // Capped at one day, which also keeps the cast to int in range: 100000 becomes 86400.
  return static_cast<int>(std::min<int64_t>(sec, int64_t{24} * 3600));
}

// The process-wide CPU profiler can run once at a time.
std::mutex cpu_profile_mu;

void ServeCPUProfile(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping) {
  // try_to_lock makes a second request fail at once instead of queueing behind a profile that may
  // run for hours. The lock is held until the function returns, so it also covers reading and
  // removing the file.
  std::unique_lock<std::mutex> lock(cpu_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-cpu-profile-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so from here on path holds the real name of a newly
  // created file.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content(fmt::format("Could not enable CPU profiling: {}\n", std::strerror(errno)),
                    "text/plain; charset=utf-8");
    return;
  }
  // Only the unique name is needed, since the profiler opens the file itself by path.
  close(fd);
  if (!ProfilerStart(path.c_str())) {
    unlink(path.c_str());
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
    return;
  }
  // The profile's duration is the request's own; a stopping endpoint ends
  // it early.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(ProfileSeconds(req));
  // Sleeps in steps of 50 ms so that a raised stop flag is noticed quickly; the profile may
  // overrun its time by about one step. The steady clock keeps changes to the system time from
  // altering the length.
  while (!stopping.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Must come before the read: stopping writes out the samples still buffered and closes the file.
  ProfilerStop();
  std::string profile = ReadWholeFile(path);
  unlink(path.c_str());
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(profile, "application/octet-stream");
}

// The largest address list a symbol request may send (about 800,000
// addresses).
constexpr size_t kMaxSymbolRequest = size_t{16} << 20;

// "0x1+0x2" (or separated by white space) -> one line per address that has
// a symbol; an empty input answers the symbol count line.
void ServeSymbols(const std::string& input, httplib::Response& res) {
  std::string out = "num_symbols: 1\n";
  if (input.empty()) {
    // The count is a fixed 1 and not a real total; pprof only looks at whether it is above zero to
    // learn that symbol lookup is available.
    res.set_content(out, "text/plain; charset=utf-8");
    return;
  }
  out.clear();
  size_t i = 0;
  while (i < input.size()) {
    size_t j = input.find_first_of("+ \n\t", i);
    if (j == std::string::npos) j = input.size();
    std::string_view word(input.data() + i, j - i);
    // Steps past the separator. For "0x10+0x20" the first word spans 0 to 4 and the next starts at
    // 5; after the last word i is size + 1 and the loop ends.
    i = j + 1;
    // from_chars in base 16 accepts no "0x" prefix. A bare "0x" is left as it is and then fails
    // the end check below.
    if (word.size() > 2 && (word.substr(0, 2) == "0x" || word.substr(0, 2) == "0X")) word.remove_prefix(2);
    uint64_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // Empty words, which two separators in a row produce, and malformed or oversized addresses are
    // skipped without ending the request.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    char name[1024];
    // Symbolize cuts a longer name to fit the buffer and ends it with a NUL. An address without a
    // symbol gets no line, so the answer may have fewer lines than the request had addresses.
    if (absl::Symbolize(reinterpret_cast<void*>(addr), name, sizeof name)) {
      out += fmt::format("{:#x} {}\n", addr, name);
    }
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

// The allocator totals of the heap routes.
struct HeapTotals {
  // Signed, because HeapDelta stores differences in the same type and these are negative when the
  // heap shrinks.
  int64_t in_use = 0, free = 0, system = 0, mmapped = 0;
};

HeapTotals ReadHeapTotals() {
  struct mallinfo2 mi = mallinfo2();
  HeapTotals t;
  // mallinfo2 counts mapped blocks apart from the arenas, so hblkhd is added both here and to
  // system. With uordblks 3, fordblks 1, arena 4 and hblkhd 2, in_use is 5, free 1, system 6 and
  // mmapped 2.
  t.in_use = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  t.free = static_cast<int64_t>(mi.fordblks);
  t.system = static_cast<int64_t>(mi.arena + mi.hblkhd);
  t.mmapped = static_cast<int64_t>(mi.hblkhd);
  return t;
}

std::string HeapText(const HeapTotals& t, std::string_view what) {
  return fmt::format(
      "# {}\n"
      "# glibc malloc totals (mallinfo2), not a sampled heap profile; excludes buffers the program maps itself\n"
      "in_use_bytes: {}\nfree_bytes: {}\nsystem_bytes: {}\nmmapped_bytes: {}\n",
      what, t.in_use, t.free, t.system, t.mmapped);
}

// The previous totals of the delta_heap route.
std::mutex heap_mu;
// Starts as all zeros, so the first request reports the full totals as its change.
HeapTotals previous_heap;  // guarded by heap_mu

// Shared by all clients of the route: each request moves the baseline, so two pollers each see
// only the change since the other's last request. If in_use goes from 100 to 80, the answer is -20
// and 80 is the new baseline.
std::string HeapDelta() {
  HeapTotals now = ReadHeapTotals();
  std::lock_guard<std::mutex> lock(heap_mu);
  HeapTotals d{now.in_use - previous_heap.in_use, now.free - previous_heap.free, now.system - previous_heap.system,
               now.mmapped - previous_heap.mmapped};
  previous_heap = now;
  return HeapText(d, "change since the previous request of this route");
}

// One line per thread: id, name, state and CPU seconds (user + system).
std::string Threads() {
  std::string out = "# threads of this process (a C++ process has no goroutines): id name state cpu_seconds\n";
  DIR* d = opendir("/proc/self/task");
  // An unreadable directory still gives a valid answer, with the header line alone.
  if (d == nullptr) return out;
  std::vector<long> ids;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..", which readdir also returns.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(std::strtol(e->d_name, nullptr, 10));
  }
  closedir(d);
  std::sort(ids.begin(), ids.end());
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (long id : ids) {
    std::string stat = ReadWholeFile(fmt::format("/proc/self/task/{}/stat", id));
    // "<id> (<name>) <state> ..." - the name may hold spaces and parentheses.
    size_t open = stat.find('('), close = stat.rfind(')');
    // A thread that ended after the listing has no stat file left; its empty text holds no
    // parentheses and it is left out.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f;
    // Words are counted from after the name, so f[0] is the state, field 3 of the stat line.
    // Fields 14 and 15, user and system time, are therefore f[11] and f[12], and 13 words are
    // enough.
    for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
    if (f.size() < 13) continue;
    // Both times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks print
    // as 3.00.
    double cpu = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
    out += fmt::format("{} {} {} {:.2f}\n", id, name, f[0], cpu);
  }
  return out;
}

// Owns the HTTP server and the thread that runs its accept loop. Both the thread and the profile
// handler use this object through its address, so it must stay in place until the destructor has
// joined the thread.
class ServerImpl final : public ProfilingServer {
 public:
  ServerImpl() {
    // The library's default also sets SO_REUSEPORT, which would let a second
    // process share a taken port instead of failing to bind it.
    server_.set_socket_options([](int sock) {
      int yes = 1;
      // SO_REUSEADDR lets a restarted process bind the port while old connections are still in
      // TIME_WAIT.
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.Get(kPrefix, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(IndexPage(), "text/html; charset=utf-8");
    });
    server_.Get(std::string(kPrefix) + "cmdline", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(CommandLine(), "text/plain; charset=utf-8");
    });
    server_.Get(std::string(kPrefix) + "profile",
                [this](const httplib::Request& req, httplib::Response& res) { ServeCPUProfile(req, res, stopping_); });
    server_.Get(std::string(kPrefix) + "symbol", [](const httplib::Request& req, httplib::Response& res) {
      // Uses the raw target because the addresses are the whole query string, not a named
      // parameter: "symbol?0x1+0x2" passes on "0x1+0x2". Without a "?" the input is empty and the
      // count line is answered.
      size_t q = req.target.find('?');
      ServeSymbols(q == std::string::npos ? std::string() : req.target.substr(q + 1), res);
    });
    // pprof posts its addresses as a form body; the library refuses form
    // bodies over 8 KiB when it reads them itself, so the body is read here.
    server_.Post(std::string(kPrefix) + "symbol",
                 [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
                   std::string body;
                   bool complete = read([&](const char* data, size_t len) {
                     body.append(data, len);
                     // Returning false aborts the read. The check follows the append, so a body of
                     // exactly 16 MiB passes and the buffer exceeds the limit by at most one
                     // chunk.
                     return body.size() <= kMaxSymbolRequest;
                   });
                   if (!complete) {
                     res.status = 413;
                     res.set_content("symbol request too large\n", "text/plain; charset=utf-8");
                     return;
                   }
                   ServeSymbols(body, res);
                 });
    server_.Get(std::string(kPrefix) + "heap", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(HeapText(ReadHeapTotals(), "now"), "text/plain; charset=utf-8");
    });
    server_.Get(std::string(kPrefix) + "delta_heap", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(HeapDelta(), "text/plain; charset=utf-8");
    });
    server_.Get(std::string(kPrefix) + "goroutine", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(Threads(), "text/plain; charset=utf-8");
    });
    for (const char* name : {"trace", "delta_block", "delta_mutex"}) {
      // The captured pointer refers to a string literal and so outlives the handler.
      server_.Get(std::string(kPrefix) + name, [name](const httplib::Request&, httplib::Response& res) {
        res.status = 501;
        for (const Route& r : kRoutes) {
          // Wrapping one side in a string_view compares the characters; two const char pointers
          // would compare addresses.
          if (std::string_view(r.name) == name) res.set_content(std::string(r.serves) + "\n", "text/plain");
        }
      });
    }
    // Any other profile name.
    server_.Get(std::string(kPrefix) + "(.+)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
    });
  }

  ~ServerImpl() override {
    // Set before stop() and join(): a running CPU profile would otherwise hold up the join for its
    // full time, and the serving thread would log a deliberate stop as an error.
    stopping_.store(true);
    server_.stop();
    // After a failed Listen no thread was started, and joining it would throw.
    if (thread_.joinable()) thread_.join();
  }

  base::Error Listen(const std::string& host, int port) {
    // Either way bound ends up as the real port, or -1 on failure; for port 0 it is the one the
    // system picked.
    int bound = port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
      // errno is meaningful here only because StartProfilingServer clears it before the call; if
      // it is still 0, the message falls back to "address in use".
      return base::Errorf("listen tcp {}:{}: {}", host, port, base::Errno(errno ? errno : EADDRINUSE).Message());
    }
    port_ = bound;
    thread_ = std::thread([this] {
      if (!server_.listen_after_bind() && !stopping_.load()) {
        logging::DefaultLogger()->Error("Error Running profiler", "error", "the profiling endpoint stopped serving");
      }
    });
    // The library's stop() does nothing before its accept loop has begun,
    // which is the first thing listen_after_bind does: wait for that, so that
    // a destruction right after the start cannot leave the loop running.
    while (!server_.is_running()) std::this_thread::yield();
    return {};
  }

  int port() const override { return port_; }

 private:
  httplib::Server server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

ProfilerConfig ReadProfilerConfig(std::string_view plugin_id) {
  ProfilerConfig c;
  // Once set, the old variable decides alone, even when empty: if it names another plugin,
  // profiling stays off whatever KV_PLUGIN_PROFILING_ENABLED says.
  if (auto legacy = Getenv("KV_PLUGINS_PROFILER")) {
    c.enabled = *legacy == plugin_id;
    logging::DefaultLogger()->Warn(
        "Use of KV_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please "
        "use KV_PLUGIN_PROFILING_ENABLED instead.");
  } else {
    // Only the exact text "true" switches profiling on; "1" and "TRUE" do not.
    c.enabled = Getenv("KV_PLUGIN_PROFILING_ENABLED") == std::optional<std::string>("true");
  }
  if (!c.enabled) return c;

  if (auto legacy_port = Getenv("KV_PLUGINS_PROFILER_PORT")) {
    c.port = *legacy_port;
    logging::DefaultLogger()->Warn(
        "Use of KV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. "
        "Please use KV_PLUGIN_PROFILING_PORT instead.");
  } else {
    // The default applies only to an unset variable. One set to an empty string stays empty, and
    // StartProfilingServer then lets the system pick the port.
    c.port = Getenv("KV_PLUGIN_PROFILING_PORT").value_or("6060");
  }
  c.block_rate = ReadRate("KV_PLUGIN_PROFILING_BLOCK_RATE");
  c.mutex_rate = ReadRate("KV_PLUGIN_PROFILING_MUTEX_RATE");
  return c;
}

base::Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(const std::string& host, const std::string& port) {
  int n = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // Checked before any socket is opened: "65536", "-1", "6060x" and service names such as "http"
    // all end here, while "0" passes and means the same as an empty port.
    if (ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
      return base::Errorf("listen tcp {}:{}: unknown port", host, port);
    }
  }
  auto server = std::make_unique<ServerImpl>();
  errno = 0;
  if (base::Error err = server->Listen(host, n)) return err;
  return std::unique_ptr<ProfilingServer>(std::move(server));
}

// Returns only once the accept loop has begun or the start has failed, because Listen waits for
// the loop.
void setupProfiler(std::string_view plugin_id) {
  ProfilerConfig c = ReadProfilerConfig(plugin_id);
  if (!c.enabled) return;
  logging::DefaultLogger()->Info("Profiling enabled", "port", c.port, "blockProfileRate", c.block_rate,
                                 "mutexProfileRate", c.mutex_rate);
  // The rates have nothing to configure here: a C++ run-time has no
  // blocking or lock-contention sampler (those routes answer 501).
  auto server = StartProfilingServer("0.0.0.0", c.port);
  if (!server.ok()) {
    logging::DefaultLogger()->Error("Error Running profiler", "error", server.error());
    return;
  }
  // Serves until the process exits; never destroyed, so no exit-time
  // destructor races a request in flight.
  ProfilingServer* kept = server->release();
  (void)kept;
}

}  // namespace observability::profiling
