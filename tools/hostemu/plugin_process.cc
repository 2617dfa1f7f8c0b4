/*
 * Runs a plugin executable as a child process and manages its life from launch to exit.
 * PluginProcess::Start spawns the child with a filtered environment, reads one handshake line from
 * its stdout and keeps the parsed result, from which Channel and Shutdown work out where and how
 * to reach the plugin. The pid can be reaped only once, so `exited_` and `exit_status_` remember
 * the outcome for Wait, Signal and the destructor. RunToExit is a separate path for processes that
 * should end by themselves: it collects both output streams and needs no handshake.
 */
#include "hostemu/plugin_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "plugin/grpc_controller.grpc.pb.h"

extern char** environ;

namespace hostemu {
namespace {

using Clock = std::chrono::steady_clock;

bool StartsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The child's environment: ours without the emulator's own settings and
// without anything of the handshake, then `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The cookie is matched with its "=" so that a variable whose name merely begins the same way
    // is kept; the other two tests drop whole name prefixes.
    if (StartsWith(entry, "KV_HOSTEMU_") || StartsWith(entry, std::string(kCookieKey) + "=") ||
        StartsWith(entry, "PLUGIN_")) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  // Appended after the filter, so the PLUGIN_ variables and the cookie that callers pass in
  // `extra` do reach the child.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Forks and executes (in `working_dir` unless empty); the child's
// descriptors 1 and 2 become `out_fd` and `err_fd` (-1: /dev/null for out,
// inherited for err).
base::Result<pid_t> Spawn(const std::string& executable, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, int out_fd, int err_fd,
                          const std::string& working_dir = "") {
  // The argument and environment arrays are built before fork, so the child need not allocate
  // memory, which could deadlock if another thread held the allocator's lock at the fork. The
  // string vectors own the text and must outlive the pointers into them.
  std::vector<std::string> argv_s{executable};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return base::Errorf("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // A plugin must not outlive an emulator that crashed or was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    // dup2 clears close-on-exec on the new descriptor, so pipes opened with O_CLOEXEC still
    // survive execve as 1 and 2.
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // Everything else of ours stays out of the child.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // A relative `executable` is resolved after this change of directory. The parent sees a failed
    // chdir as exit status 126 and a failed execve as 127; _exit keeps the child from flushing
    // stdio buffers copied from the parent.
    if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
    execve(executable.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Folds both ways of ending into one number, as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 137.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for `pid` until `deadline`; the decoded status or nullopt.
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int raw = 0;
    // WNOHANG returns 0 while the child runs. Because the deadline is tested after this call, a
    // deadline already past still gets one check. Success reaps the child, and a second wait for
    // the same pid would end in the -1 below, so callers must keep the status.
    pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return DecodeStatus(raw);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

long ReadStatusNumber(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon test keeps a key from matching a longer one that starts with it. For "VmRSS:
    // 5120 kB", strtol skips the blanks and stops at the unit, giving 5120. A missing file or key
    // gives -1.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Meant for a flat directory: entries are unlinked one level deep, and rmdir succeeds only if
// nothing is left.
void RemoveTree(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

}  // namespace

base::Result<HandshakeLine> ParseHandshakeLine(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = line.find('|', start);
    // The text after the last bar is kept even when empty, so "1|2|unix|/tmp/p.sock|grpc|" yields
    // six fields, the last one an empty certificate.
    parts.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // A TCP line from a standalone server's locator has no certificate field.
  bool tcp = parts.size() >= 3 && parts[2] == "tcp";
  // "1|2|tcp|:4000|grpc" has five fields; the empty one added here lets the count check and the
  // indexing below treat both kinds of line alike.
  if (tcp && parts.size() == 5) parts.emplace_back();
  if (parts.size() != 6 && parts.size() != 7) {
    return base::Errorf("handshake line {} has {} fields, want 6 or 7", base::Quote(line), parts.size());
  }
  HandshakeLine h;
  try {
    h.core_version = std::stoi(parts[0]);
    h.app_version = std::stoi(parts[1]);
  } catch (const std::exception&) {
    return base::Errorf("handshake line {}: versions are not numbers", base::Quote(line));
  }
  h.network = parts[2];
  h.address = parts[3];
  h.protocol = parts[4];
  h.server_cert = parts[5];
  if (parts.size() == 7) {
    if (parts[6] != "true") return base::Errorf("handshake line {}: seventh field is not true", base::Quote(line));
    h.multiplexed = true;
  }
  if (h.core_version != 1) return base::Errorf("unsupported core protocol version {}", h.core_version);
  if (h.app_version != 2) return base::Errorf("unsupported application protocol version {}", h.app_version);
  if (h.network != "unix" && h.network != "tcp") return base::Errorf("unsupported network {}", base::Quote(h.network));
  if (h.protocol != "grpc") return base::Errorf("unsupported protocol {}", base::Quote(h.protocol));
  // Channel calls front() on the address and relies on it not being empty.
  if (h.address.empty()) return base::New("handshake line has no address");
  return h;
}

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const StartOptions& options) {
  // From here on an early return leaves the cleanup to the destructor, which kills a child already
  // started, closes its stdout pipe and removes the private directory.
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  std::string socket_dir = options.socket_dir;
  if (socket_dir.empty()) {
    char tmpl[] = "/tmp/kvhostemu-XXXXXX";
    if (!mkdtemp(tmpl)) return base::Errorf("mkdtemp: {}", std::strerror(errno));
    socket_dir = tmpl;
    // Set only for a directory made here, so the destructor does not delete one the caller
    // supplied.
    p->private_dir_ = socket_dir;
  }
  std::vector<std::string> extra = options.env;
  if (options.cookie) extra.push_back(std::string(kCookieKey) + "=" + *options.cookie);
  extra.push_back("PLUGIN_PROTOCOL_VERSIONS=" + options.protocol_versions);
  extra.push_back("PLUGIN_UNIX_SOCKET_DIR=" + socket_dir);

  int out_pipe[2];
  // O_CLOEXEC keeps the pipe out of children forked elsewhere in this process; a stray copy of the
  // write end would hold back end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  // Left at -1 for the path "-", which makes Spawn let the child inherit our stderr. A descriptor
  // passed in `stderr_fd` stays the caller's to close; `close_err` marks those opened here.
  int err_fd = -1;
  bool close_err = false;
  if (options.stderr_fd >= 0) {
    err_fd = options.stderr_fd;
  } else if (options.stderr_path.empty()) {
    err_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    close_err = true;
  } else if (options.stderr_path != "-") {
    err_fd = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err_fd < 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      return base::Errorf("open {}: {}", options.stderr_path, std::strerror(errno));
    }
    close_err = true;
  }
  auto pid = Spawn(options.executable, options.args, ChildEnvironment(extra), out_pipe[1], err_fd, options.working_dir);
  // Our copy of the write end must go, or read() below would not see end of file when the child
  // dies.
  close(out_pipe[1]);
  if (close_err) close(err_fd);
  if (!pid.ok()) {
    close(out_pipe[0]);
    return pid.error();
  }
  p->pid_ = *pid;
  p->stdout_fd_ = out_pipe[0];

  // The handshake line is the first thing the child writes.
  std::string line;
  // One deadline covers the whole line, however many reads it takes. A poll that times out just
  // loops, and the check of `left` ends the wait.
  auto deadline = Clock::now() + options.handshake_timeout;
  for (;;) {
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Errorf("no handshake line within {} ms", options.handshake_timeout.count());
    pollfd pfd{p->stdout_fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = read(p->stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file normally means the child is exiting, so it gets up to 5 seconds to be reaped.
      // Recording the status stops the destructor from signalling a pid that may already belong to
      // another process.
      auto st = WaitUntil(p->pid_, Clock::now() + std::chrono::seconds(5));
      if (st) {
        p->exited_ = true;
        p->exit_status_ = *st;
      }
      return base::Errorf("plugin exited before the handshake (status {})", st ? *st : -1);
    }
    line.append(buf, static_cast<size_t>(n));
  }
  auto parsed = ParseHandshakeLine(line);
  if (!parsed.ok()) return parsed.error();
  p->line_ = std::move(*parsed);
  return p;
}

PluginProcess::~PluginProcess() {
  channel_.reset();
  // The child is killed and reaped before its socket directory is removed, so it cannot add files
  // there during the cleanup and no zombie stays behind.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    WaitUntil(pid_, Clock::now() + std::chrono::seconds(10));
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (!private_dir_.empty()) RemoveTree(private_dir_);
}

std::shared_ptr<grpc::Channel> PluginProcess::Channel() {
  if (!channel_) {
    grpc::ChannelArguments args;
    // Large results come back in one message.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    std::string target = "unix:" + line_.address;
    // An address without a host gets one: ":4000" becomes "localhost:4000", while "db:4000" is
    // used as it is.
    if (line_.network == "tcp") target = (line_.address.front() == ':' ? "localhost" : "") + line_.address;
    channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  return channel_;
}

base::Error PluginProcess::Shutdown(std::chrono::milliseconds timeout) {
  if (line_.network == "tcp") {
    // A locator copy in front of a standalone server: the server offers no
    // controller and keeps running; the copy is ended as the host ends a
    // plugin that does not stop.
    Signal(SIGKILL);
    return {};
  }
  auto stub = plugin::GRPCController::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  plugin::Empty req, resp;
  grpc::Status st = stub->Shutdown(&ctx, req, &resp);
  // The server may close the connection before its answer is read.
  if (!st.ok() && st.error_code() != grpc::StatusCode::UNAVAILABLE) {
    return base::Errorf("shutdown: {}", st.error_message());
  }
  return {};
}

std::optional<int> PluginProcess::Wait(std::chrono::milliseconds timeout) {
  // A timeout is not remembered, so Wait may be called again; an exit is, and later calls return
  // the same status at once.
  if (exited_) return exit_status_;
  auto st = WaitUntil(pid_, Clock::now() + timeout);
  if (st) {
    exited_ = true;
    exit_status_ = *st;
  }
  return st;
}

void PluginProcess::Signal(int sig) const {
  // An exited child that was not yet reaped still holds its pid, so until `exited_` is set the
  // signal cannot hit an unrelated process.
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

long PluginProcess::PeakRSSKiB() const { return ReadStatusNumber(pid_, "VmHWM"); }
long PluginProcess::RSSKiB() const { return ReadStatusNumber(pid_, "VmRSS"); }
long PluginProcess::Threads() const { return ReadStatusNumber(pid_, "Threads"); }

// The sampling thread starts inside the initializer and uses `done_` and `peak_` at once, so both
// must be initialized before `sampler_`, and `process` must live until Stop. Only this thread
// writes `peak_`, so the separate load and store lose nothing. Peaks shorter than the 2 ms pause
// can be missed.
ThreadPeak::ThreadPeak(const PluginProcess& process)
    : sampler_([this, &process] {
        while (!done_) {
          peak_ = std::max(peak_.load(), process.Threads());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

ThreadPeak::~ThreadPeak() { Stop(); }

long ThreadPeak::Stop() {
  done_ = true;
  // Joining before the read makes the returned peak final. The joinable test lets the destructor
  // call Stop again after an explicit call.
  if (sampler_.joinable()) sampler_.join();
  return peak_;
}

base::Result<RunResult> RunToExit(const std::string& executable, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, bool with_cookie,
                                  std::chrono::milliseconds timeout, const std::string& working_dir) {
  std::vector<std::string> extra = env;
  if (with_cookie) extra.push_back(std::string(kCookieKey) + "=" + kCookieValue);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  auto pid = Spawn(executable, args, ChildEnvironment(extra), out_pipe[1], err_pipe[1], working_dir);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!pid.ok()) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return pid.error();
  }
  RunResult result;
  auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Both pipes are drained together, since a child blocked on one full pipe would never finish the
  // other. The 50 ms poll limit lets the deadline be checked while the child is silent.
  while (open_count > 0 && Clock::now() < deadline) {
    int r = poll(fds, 2, 50);
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Closed outputs do not prove an exit, so the child still has the rest of the same deadline.
  // After that it is killed and reaped, and the output collected so far is dropped with the error.
  auto st = WaitUntil(*pid, deadline);
  if (!st) {
    kill(*pid, SIGKILL);
    WaitUntil(*pid, Clock::now() + std::chrono::seconds(5));
    return base::New("process did not exit in time");
  }
  result.status = *st;
  return result;
}

}  // namespace hostemu
