/*
 * Runs the plugin as a standalone server and lets another copy of it find that server. The server
 * side walks for the plugin's manifest, chooses an address, writes address and pid files beside
 * the manifest and serves until a stop signal or the end of serving. The client side reads the
 * same two files next to its own executable and checks that the recorded process exists. The
 * server's start has a fixed order: signals are caught first, then the files are written, then
 * other copies are killed, so that a restarted copy finds the files. Leaving the serve function
 * removes them again.
 */
#include "plugin/standalone/standalone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors_typed.h"
#include "base/format.h"
#include "log/log.h"
#include "plugin/grpc_plugin.h"
#include "plugin/stdlog.h"

// POSIX leaves this declaration to the program. RunCommand passes the variable on so that the
// child inherits the environment.
extern char** environ;

namespace plugin::standalone {
namespace fs = std::filesystem;

namespace {

std::string_view TrimSpace(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which a plain char above 127 can
  // have.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the error number as an argument because a later call such as close may overwrite errno;
// callers save it first where they still have to clean up.
base::Error PathErr(std::string op, const fs::path& path, int code) {
  return base::Error(std::make_shared<base::PathError>(std::move(op), path.string(), base::Errno(code)));
}

// The whole content of `path`; nullopt when the file does not exist.
base::Result<std::optional<std::string>> ReadFileIfExists(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is told apart from an empty one, which gives an empty string, and from
    // failures such as a denied access, which give an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return PathErr("open", path, errno);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      close(fd);
      return PathErr("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

// Writes `content` to `path`, readable and writable by the owner only (an
// existing file gets that mode too).
base::Error WritePrivateFile(const fs::path& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return PathErr("open", path, errno);
  // The mode passed to open counts just for a file that open creates. Setting it here, before the
  // first write, keeps the new content from sitting in an existing file with wider permissions.
  if (fchmod(fd, 0600) != 0) {
    int code = errno;
    close(fd);
    return PathErr("chmod", path, code);
  }
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      close(fd);
      return PathErr("write", path, code);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Checked because some file systems report a failed write no earlier than at close.
  if (close(fd) != 0) return PathErr("close", path, errno);
  return {};
}

// The manifest in `path` as JSON; nullopt when it cannot be read or parsed.
std::optional<nlohmann::json> ReadManifest(const fs::path& path) {
  auto content = ReadFileIfExists(path);
  // A broken manifest is no error to the caller, so WalkForManifest passes over it and looks
  // further.
  if (!content.ok() || !*content) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(**content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Depth-first walk from `path` (itself first, then its entries in lexical
// order; symbolic links to directories are not followed) for the first
// "plugin.json" that is no directory and names `plugin_id`. Any directory
// that cannot be listed ends the walk with an error.
base::Result<std::optional<fs::path>> WalkForManifest(const fs::path& path, std::string_view plugin_id) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return PathErr("lstat", path, ec.value());
  // A directory that happens to have the manifest's name fails this test and is walked like any
  // other.
  if (path.filename() == kManifestFile && !fs::is_directory(st)) {
    auto manifest = ReadManifest(path);
    if (manifest) {
      auto id = manifest->find("id");
      if (id != manifest->end() && id->is_string() && id->get<std::string>() == plugin_id) {
        return std::optional<fs::path>(path.parent_path());
      }
    }
    // Another plugin's manifest does not end the search; the caller goes on with the next entry.
    return std::optional<fs::path>();
  }
  if (!fs::is_directory(st)) return std::optional<fs::path>();
  std::vector<fs::path> entries;
  // On a failure the iterator becomes the end iterator and `ec` is set, so the loop stops and the
  // check after it tells a failure from a complete listing.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return PathErr("open", path, ec.value());
  // The system lists entries in no fixed order; sorting makes the choice repeatable when several
  // manifests name the same id. A match under "dist" comes before a "plugin.json" beside it, since
  // "d" sorts before "p".
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& entry : entries) {
    auto found = WalkForManifest(entry, plugin_id);
    // Returns on an error as well as on a match, which carries either one up through all levels of
    // the recursion.
    if (!found.ok() || *found) return found;
  }
  return std::optional<fs::path>();
}

// A TCP port that is free on the loopback interface right now.
base::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::NewSyscallError("socket", base::Errno(errno));
  // The port stays 0, which makes the kernel pick a free one; getsockname then reads back which
  // one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int code = errno;
    close(fd);
    return base::Errorf("listen tcp 127.0.0.1:0: {}", base::Errno(code));
  }
  // Closing gives the port back, so the number is not reserved. The server binds it later and
  // reports an error if that fails.
  close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Keeps an unset variable apart from one set to the empty string. An empty address override still
// counts as an override, and is rejected later as an empty address.
std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A plain file name: it cannot be read as an option, a pattern or a path.
bool IsPlainFileName(std::string_view name) {
  // The leading "-" would make an option and the leading "." covers "." and "..". The character
  // set below leaves out slashes, spaces and all pattern characters but ".", which CommandPattern
  // relies on.
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
  });
}

// The "executable" field of the manifest in `dir`.
base::Result<std::string> ManifestExecutable(const fs::path& dir) {
  fs::path path = dir / kManifestFile;
  auto content = ReadFileIfExists(path);
  if (!content.ok()) return content.error();
  if (!*content) return PathErr("open", path, ENOENT);
  nlohmann::json j = nlohmann::json::parse(**content, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Errorf("parse {}: invalid JSON", path.string());
  auto exe = j.is_object() ? j.find("executable") : j.end();
  // The object test is repeated in front so that `exe` is dereferenced only when it points to a
  // member. An empty string counts as missing.
  if (!j.is_object() || exe == j.end() || !exe->is_string() || exe->get<std::string>().empty()) {
    return base::New("plugin.json is missing: executable");
  }
  return exe->get<std::string>();
}

// One shared error value, so that FindAndKillCurrentPlugin can recognise this case with base::Is
// and not by its text.
const base::Error& ErrNotPlainFileName() {
  static const base::Error& err = base::Sentinel(base::New("not a plain file name"));
  return err;
}

// `name` is tested, while `shown` is the text as the manifest has it: for "../my_ds" these are
// "my_ds" and "../my_ds".
base::Error CheckPlain(const std::string& name, const std::string& shown) {
  if (IsPlainFileName(name)) return {};
  return base::Errorf("executable {} in plugin.json is {}", base::Quote(shown), ErrNotPlainFileName());
}

// A pgrep pattern (extended regular expression, matched against the whole
// command line) for processes whose first argument is `name` or a path
// ending in "/<name>". `name` is a plain file name, so "." is its only
// character with a meaning in a pattern.
std::string CommandPattern(std::string_view name) {
  std::string out = "^([^ ]*/)?";
  for (char c : name) {
    if (c == '.') out += '\\';
    out += c;
  }
  out += "( |$)";
  return out;
}

// Runs `argv` (no shell; argv[0] looked up in PATH) and collects its
// standard output. Errors: the spawn failure or "exit status N".
base::Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as descriptor
  // 1 does not carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return base::NewSyscallError("pipe", base::Errno(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // posix_spawnp wants writable strings in a null-terminated pointer array. The pointers refer
  // into `copy`, which must therefore not change before the spawn.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  args.reserve(copy.size() + 1);
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, or the loop would wait forever for the
  // end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return base::Errorf("exec: {}: {}", base::Quote(argv[0]), base::Errno(rc));
  }
  // All output is read before waitpid: a child that fills the pipe blocks until someone reads, and
  // waiting for it first would hang both.
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
  return base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
}

// SIGINT and SIGTERM become bytes on a pipe while a standalone server runs;
// the serving thread's end is the byte 0 on the same pipe.
std::atomic<int> signal_pipe_write{-1};

// Restricted to what a signal handler may do: an atomic load and a write. errno is restored
// because the handler can interrupt code that is about to read it. The signal numbers, 2 and 15 on
// Linux, fit into one byte.
extern "C" void OnStopSignal(int sig) {
  int fd = signal_pipe_write.load();
  if (fd < 0) return;
  int saved = errno;
  char b = static_cast<char>(sig);
  ssize_t ignored = write(fd, &b, 1);
  (void)ignored;
  errno = saved;
}

// Catches SIGINT and SIGTERM into a pipe for as long as it lives; restores
// the previous dispositions afterwards.
class StopSignals {
 public:
  StopSignals() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      // Marks the object as unusable for ok() and the destructor. errno still holds the failure of
      // pipe2, which the caller reports.
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Published before the handlers are installed; a signal caught without a descriptor would be
    // dropped by OnStopSignal.
    signal_pipe_write.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  // Undoes the constructor in the opposite order: handlers first, the pipe last, so that a later
  // signal does not write to a descriptor number that may be in use for something else.
  ~StopSignals() {
    if (fds_[0] < 0) return;
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    signal_pipe_write.store(-1);
    close(fds_[0]);
    close(fds_[1]);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  // Tells the waiter that serving ended by itself.
  void NotifyServingEnded() const {
    // No signal has the number 0, so Wait can tell this byte from a stop request.
    char b = 0;
    ssize_t ignored = write(fds_[1], &b, 1);
    (void)ignored;
  }
  // Blocks until a signal or the end of serving; the signal number, or 0.
  int Wait() const {
    char b = 0;
    for (;;) {
      ssize_t n = read(fds_[0], &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      // A closed or failing pipe counts as the end of serving.
      return 0;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

void RemoveFile(const fs::path& path, std::string_view failure) {
  // A missing file is fine here: Cleanup also runs when the start failed before both files were
  // written.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    logging::DefaultLogger()->Error(failure, "error", PathErr("remove", path, errno));
  }
}

// Removes the address and pid files and ends other copies of the plugin,
// once, when it goes out of scope.
class Cleanup {
 public:
  explicit Cleanup(fs::path dir) : dir_(std::move(dir)) {}
  // The files go before the other copies are killed, so a copy that the host then restarts does
  // not find the address of a server that is ending.
  ~Cleanup() {
    logging::DefaultLogger()->Info("Cleaning up standalone address and pid files");
    RemoveFile(dir_ / kAddressFile, "Error while cleaning up standalone address file");
    RemoveFile(dir_ / kPidFile, "Error while cleaning up standalone pid file");
    FindAndKillCurrentPlugin(dir_);
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  fs::path dir_;
};

// The address gRPC listens on: an empty host means every interface.
std::string ListenAddress(const std::string& address) {
  if (!address.empty() && address.front() == ':') return "[::]" + address;
  return address;
}

struct Capability {
  const char* name;
  std::shared_ptr<GRPCPlugin> plugin;
};

// The protocol services that exist, in registration order, with the
// capability names they are announced by.
std::vector<Capability> Capabilities(const ServeOpts& opts) {
  std::vector<Capability> out;
  out.push_back(
      {"diagnostics", DiagnosticsGRPCPlugin(opts.diagnostics ? opts.diagnostics
                                                             : std::make_shared<pluginv2::Diagnostics::Service>())});
  // Announced as "resources", while BuildPluginSet uses the key "resource" for the same service.
  if (opts.resource) out.push_back({"resources", ResourceGRPCPlugin(opts.resource)});
  if (opts.data) out.push_back({"data", DataGRPCPlugin(opts.data)});
  if (opts.stream) out.push_back({"stream", StreamGRPCPlugin(opts.stream)});
  if (opts.admission) out.push_back({"admission", AdmissionGRPCPlugin(opts.admission)});
  if (opts.conversion) out.push_back({"conversion", ConversionGRPCPlugin(opts.conversion)});
  return out;
}

logging::RawJSON JSONList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const std::string& n : names) {
    // A length above 1 means that a name already follows the bracket, so a comma is due.
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, n);
  }
  return {out + "]"};
}

}  // namespace

std::string AddressOverrideVariable(std::string_view plugin_id) {
  std::string name = "KV_PLUGIN_GRPC_ADDRESS_";
  // "my-ds" gives KV_PLUGIN_GRPC_ADDRESS_MY_DS. Characters that are neither letters nor "-" stay
  // as they are. Server and client both build the name here, so one variable sets the address for
  // both.
  for (char c : plugin_id) name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

base::Result<ServerSettings> serverSettings(std::string_view plugin_id, const fs::path& cwd) {
  fs::path root = cwd;
  if (root.filename().empty()) root = root.parent_path();  // a trailing slash
  // Started in "/src/ds/pkg/", the search begins at "/src/ds/dist" if that directory exists and at
  // "/src/ds" otherwise.
  if (root.filename() == "pkg") root = root.parent_path();
  std::error_code ec;
  if (fs::is_directory(root / "dist", ec)) root /= "dist";

  auto found = WalkForManifest(root, plugin_id);
  // The cause of a failed walk appears in this log line alone; the caller gets the same "not
  // found" error as for a walk without a match.
  if (!found.ok()) logStd(fmt::format("findPluginDir error: {}", found.error().Message()));
  if (!found.ok() || !*found) return base::Errorf("plugin directory not found for plugin ID: {}", plugin_id);

  ServerSettings s;
  s.dir = found->value().string();
  if (auto override_address = Getenv(AddressOverrideVariable(plugin_id))) {
    s.address = *override_address;
    return s;
  }
  auto port = FreePort();
  if (!port.ok()) return base::Errorf("get free port: {}", port.error());
  s.address = "127.0.0.1:" + std::to_string(*port);
  return s;
}

base::Result<ClientSettings> clientSettings(std::string_view plugin_id, const fs::path& exe_dir) {
  ClientSettings s;
  if (auto override_address = Getenv(AddressOverrideVariable(plugin_id))) {
    s.address = *override_address;
  } else {
    auto content = ReadFileIfExists(exe_dir / kAddressFile);
    if (!content.ok()) return base::Errorf("read standalone file: {}", content.error());
    if (*content) s.address = std::string(TrimSpace(**content));
    // A blank file is treated like a missing one. ClientModeEnabled compares this exact text, so
    // the two must change together.
    if (s.address.empty()) return base::New("standalone.txt file not found");
  }
  // Reached with an empty address just when the override variable is set but empty.
  if (s.address.empty()) return base::New("address is empty");

  auto content = ReadFileIfExists(exe_dir / kPidFile);
  if (!content.ok()) return base::Errorf("read pid file: {}", content.error());
  std::string_view text = *content ? TrimSpace(**content) : std::string_view();
  // Without a recorded pid the address is returned as it is, with no check that a server runs.
  if (text.empty()) return s;
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec == std::errc::result_out_of_range) {
    return base::Errorf("could not parse pid: strconv.Atoi: parsing {}: value out of range", base::Quote(text));
  }
  // The whole text must be a number: for "12x" parsing stops at "x" and the file is rejected.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("could not parse pid: strconv.Atoi: parsing {}: invalid syntax", base::Quote(text));
  }
  // Only a positive id names one process: 0 and negative ids would address
  // process groups.
  if (pid <= 0 || pid > INT32_MAX || kill(static_cast<pid_t>(pid), 0) != 0) {
    return base::New("standalone server is not running");
  }
  // At this point kill with signal 0, which delivers nothing, has confirmed that the process
  // exists and may be signalled.
  s.pid = static_cast<pid_t>(pid);
  return s;
}

// Failures are logged and give the same nullopt as a mode that is switched off, so the caller
// cannot tell them apart.
std::optional<ServerSettings> ServerModeEnabled(std::string_view plugin_id, bool standalone) {
  if (!standalone) return std::nullopt;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) {
    logStd(fmt::format("Error: getwd: {}", base::Errno(ec.value()).Message()));
    return std::nullopt;
  }
  auto s = serverSettings(plugin_id, cwd);
  if (!s.ok()) {
    logStd("Error: " + s.error().Message());
    return std::nullopt;
  }
  return *s;
}

std::optional<ClientSettings> ClientModeEnabled(std::string_view plugin_id) {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0] is. The files
  // are looked for beside it.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  base::Result<ClientSettings> s = ec ? base::Result<ClientSettings>(base::New("cannot find executable path"))
                                      : clientSettings(plugin_id, exe.parent_path());
  if (s.ok()) return *s;
  // No standalone server is the ordinary case and is not logged.
  if (s.error().Message() != "standalone.txt file not found") logStd("Error: " + s.error().Message());
  return std::nullopt;
}

base::Error GracefulStandaloneServe(const ServerSettings& settings, const ServeOpts& opts) {
  if (settings.address.empty()) return base::New("standalone address must be specified");
  if (settings.dir.empty()) return base::New("directory must be specified");
  const fs::path dir = settings.dir;

  // Caught from before the files exist, so that a signal at any point from
  // here on still removes them.
  StopSignals signals;
  if (!signals.ok()) return base::NewSyscallError("pipe", base::Errno(errno));

  logging::DefaultLogger()->Info("Creating standalone address and pid files", "dir", settings.dir);
  // Made before the first write, so that a failure at the second file still removes the first.
  // Being declared after `signals`, it is destroyed earlier, and stop signals are still caught
  // while it works. From here on every return runs it.
  Cleanup cleanup(dir);
  if (base::Error err = WritePrivateFile(dir / kAddressFile, settings.address)) {
    return base::Errorf("create standalone address file: {}", err);
  }
  if (base::Error err = WritePrivateFile(dir / kPidFile, std::to_string(getpid()))) {
    return base::Errorf("create standalone pid file: {}", err);
  }

  // The host's copy ends now; the host restarts it and it finds the files.
  FindAndKillCurrentPlugin(dir);

  grpc::ServerBuilder builder;
  for (const ServerOption& option : defaultGRPCMiddlewares(opts)) option(builder);
  // Declared before `server`, hence destroyed after it: the plugins outlive the server that uses
  // their services.
  std::vector<Capability> capabilities = Capabilities(opts);
  std::vector<std::string> names;
  for (const Capability& c : capabilities) {
    if (base::Error err = c.plugin->GRPCServer(builder)) return err;
    names.push_back(c.name);
  }
  auto extra = registerExtraPlugins(builder, opts.extra_plugins);
  if (!extra.ok()) return extra.error();
  names.insert(names.end(), extra->begin(), extra->end());
  logging::DefaultLogger()->Debug("Standalone plugin server", "capabilities", JSONList(names));

  int port = 0;
  builder.AddListeningPort(ListenAddress(settings.address), grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A port left at 0 means that the address could not be bound, even if a server object was
  // returned.
  if (!server || port == 0) return base::Errorf("listen tcp {}: cannot listen on this address", settings.address);

  // Server::Wait cannot watch for signals, so it gets its own thread, and this thread waits on the
  // pipe for whichever comes first.
  std::thread serving([&] {
    server->Wait();
    signals.NotifyServingEnded();
  });
  // The deadline is now, so calls still running are cancelled rather than waited for. After a 0
  // the server has already ended and needs no shutdown.
  if (signals.Wait() != 0) server->Shutdown(std::chrono::system_clock::now());
  // The thread uses `server` and `signals` by reference and must end before either is destroyed.
  serving.join();
  logging::DefaultLogger()->Debug("Plugin server exited");
  return {};
}

// Prints the address in the form of a handshake line and flushes it, since output to a pipe is
// buffered. It does not return: a time-stamped line every ten seconds follows until the process is
// ended from outside.
void RunDummyPluginLocator(std::string_view address) {
  std::cout << "1|2|tcp|" << address << "|grpc\n" << std::flush;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::cout << '[' << stamp << "] using address: " << address << '\n' << std::flush;
  }
}

base::Result<std::string> executableName(const fs::path& dir) {
  auto root = ManifestExecutable(dir);
  if (root.ok()) {
    base::Error err = CheckPlain(*root, *root);
    if (!err) return *root;
    // A name that is not plain does not end the search; the manifest under "datasource" still gets
    // its turn.
    root = err;
  }
  auto sub = ManifestExecutable(dir / "datasource");
  if (sub.ok()) {
    constexpr std::string_view kUp = "../";
    if (sub->compare(0, kUp.size(), kUp) != 0) {
      sub = base::New("datasource should reference executable in root folder");
    } else {
      // The check applies to what follows the prefix: "../my_ds" gives "my_ds", while
      // "../../my_ds" leaves "../my_ds" and is refused for its leading dot.
      std::string name = sub->substr(kUp.size());
      if (base::Error err = CheckPlain(name, *sub)) {
        sub = err;
      } else {
        return name;
      }
    }
  }
  // When both manifests fail, the root one's error is reported and the other is dropped.
  return root.error();
}

void FindAndKillCurrentPlugin(const fs::path& dir) {
  // Nothing may escape from here, because the destructor of Cleanup calls this function and an
  // exception leaving a destructor ends the process.
  try {
    auto name = executableName(dir);
    if (!name.ok()) {
      // A name that is not plain would be an option or a pattern to pgrep:
      // nothing is searched or signalled.
      if (base::Is(name.error(), ErrNotPlainFileName())) {
        std::cout << "invalid executable in plugin.json (standalone): " << name.error().Message() << '\n' << std::flush;
      } else {
        std::cout << "missing executable in plugin.json (standalone)" << std::flush;
      }
      return;
    }
    auto output = RunCommand({"pgrep", "-f", "--", CommandPattern(*name)});
    // pgrep exits with status 1 when nothing matches, so that case takes this branch too.
    if (!output.ok()) {
      std::cout << fmt::format("error running pgrep: {} ({})", output.error().Message(), *name) << std::flush;
      return;
    }
    std::istringstream words(*output);
    std::string word;
    const pid_t self = getpid();
    while (words >> word) {
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
      // This process can match the pattern itself and is skipped. Ids of 0 or less are skipped
      // because kill would take them as process groups.
      if (ec != std::errc() || end != word.data() + word.size() || pid <= 0 || pid == self) continue;
      logStd(fmt::format("Killing process: {}", pid));
      // SIGKILL runs no handler or destructor in the target, so a killed standalone server cannot
      // delete the files that this one has just written. A failed kill is logged and the loop goes
      // on.
      if (kill(pid, SIGKILL) != 0) logStd("Error: " + base::NewSyscallError("kill", base::Errno(errno)).Message());
    }
  } catch (const std::exception& e) {
    std::cout << "Error finding processes\n" << e.what() << '\n' << std::flush;
  } catch (...) {
    std::cout << "Error finding processes\n" << std::flush;
  }
}

}  // namespace plugin::standalone
