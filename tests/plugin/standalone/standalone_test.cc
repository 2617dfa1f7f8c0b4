// Standalone debugging mode: finding the plugin directory and the address,
// reading a standalone server's files in client mode, the executable name
// that may be searched for, and the whole flow with the built plugin: a
// standalone server, a host-started copy that becomes its locator, host
// calls over TCP, and the clean-up on SIGTERM, SIGINT and a failed serve.

#include "plugin/standalone/standalone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"
#include "plugin/entry/entry.h"

// The tests work in two layers. The settings and executable-name tests call the library in this
// process against temporary directories filled with small manifests. The later ones start real
// processes, first copies of /bin/sleep and then the built plugin, and judge them by captured
// output, exit status and the files left behind. Table-driven cases each get a fresh TempDir, so
// one case cannot see another's files. The address override lives in the process environment,
// which is why the table tests for the settings clear it through ScopedEnv before they look at
// addresses.
extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace sa = plugin::standalone;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kID = plugin::kPluginID;

// Parent directories are created on the way, so the tables can name nested paths such as
// a/z/plugin.json. An existing file is truncated, which lets a loop rewrite the same manifest. The
// unnamed stream is destroyed at the end of its statement, so the content is flushed before the
// function returns.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// A missing file reads as an empty string, not as an error. Nothing is trimmed, so an equality
// check on the result also rejects a stray trailing newline.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The values are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string Manifest(std::string_view id, std::string_view executable) {
  return "{\"id\":\"" + std::string(id) + "\",\"executable\":\"" + std::string(executable) + "\"}";
}

// Gives for example "4242-193847". The names built from it are searched for among running
// processes, so two test runs on one machine must not share one.
std::string RandomSuffix() {
  std::random_device rd;
  return std::to_string(getpid()) + "-" + std::to_string(rd() % 1000000);
}

// A fresh directory removed at the end. Created under the build tree, so
// that the plugin executable can be hard-linked into it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // string literal.
    std::string tmpl = std::string(KV_BINARY_DIR) + "/standalone-test-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
    // cannot be removed is left behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to an empty string. The tests need both,
  // because an empty override still counts as an override.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // The old value is copied before the change, since the pointer from getenv may not survive a
    // later setenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable did not exist before, so that the destructor removes it again instead
  // of leaving it set to "".
  std::optional<std::string> old_;
};

// Computed before main runs; kID is a compile-time constant and therefore ready by then.
const std::string kOverride = sa::AddressOverrideVariable(kID);

TEST(StandaloneSettings, OverrideVariableName) {
  // The prefix is followed by the plugin ID in upper case with its hyphens turned into
  // underscores: korvane-islemark-datasource becomes KORVANE_ISLEMARK_DATASOURCE.
  EXPECT_EQ(kOverride, "KV_PLUGIN_GRPC_ADDRESS_KORVANE_ISLEMARK_DATASOURCE");
}

TEST(StandaloneSettings, ServerFindsThePluginDirectory) {
  // An override inherited from the caller's environment would replace the loopback address that
  // the pattern below expects.
  ScopedEnv no_override(kOverride, nullptr);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below the root, content
    std::string cwd;                                         // below the root
    std::string want_dir;                                    // below the root; empty: not found
  };
  const std::string ours = Manifest(kID, "exe");
  // In the lexical case the search enters a before a0 and b, so a/z wins although it lies deeper
  // than the other two. Writing c/plugin.json/x makes plugin.json itself a directory, which must
  // be skipped and not read. The empty pkg/keep only serves to make the pkg directory exist, so
  // that it can be the starting point.
  const Case kCases[] = {
      {"in the directory itself", {{"plugin.json", ours}}, "", "."},
      {"first match in lexical order, depth first",
       {{"b/plugin.json", ours}, {"a/z/plugin.json", ours}, {"a0/plugin.json", ours}},
       "",
       "a/z"},
      {"other ids, broken and misplaced manifests are passed over",
       {{"a/plugin.json", Manifest("other-plugin", "exe")},
        {"b/plugin.json", "{not json"},
        {"c/plugin.json/x", ours},
        {"d/plugin.json", "[1]"},
        {"e/plugin.json", ours}},
       "",
       "e"},
      {"pkg means its parent", {{"plugin.json", ours}, {"pkg/keep", ""}}, "pkg", "."},
      {"dist is preferred", {{"plugin.json", ours}, {"dist/plugin.json", ours}}, "", "dist"},
      {"not found", {{"a/plugin.json", Manifest("other-plugin", "exe")}}, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, content] : c.files) WriteFile(root.path() / path, content);
    auto s = sa::serverSettings(kID, root.path() / c.cwd);
    // An empty want_dir stands for failure, whereas "." means the root itself was found.
    if (c.want_dir.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), "plugin directory not found for plugin ID: korvane-islemark-datasource");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Both sides are made canonical because the same directory can be spelled in several ways;
    // joining the root with "." or "" already changes the text of the path.
    EXPECT_EQ(fs::canonical(s->dir), fs::canonical(root.path() / c.want_dir));
    // A free port on the loopback interface, which can be listened on.
    EXPECT_THAT(s->address, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  }
}

TEST(StandaloneSettings, ServerAddressOverride) {
  TempDir root;
  WriteFile(root.path() / "plugin.json", Manifest(kID, "exe"));
  // The empty value is passed through as it is, with no fallback to a free port. It is refused
  // only later, when GracefulStandaloneServe asks for an address.
  for (const char* value : {"127.0.0.1:7777", ""}) {
    ScopedEnv env(kOverride, value);
    auto s = sa::serverSettings(kID, root.path());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->address, value);
  }
}

pid_t DeadPid() {
  pid_t pid = fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (pid == 0) _exit(0);
  // Reaping matters: until then the child is a zombie whose pid still exists, and a signal probe
  // on it would succeed.
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StandaloneSettings, ClientReadsTheServerFiles) {
  ScopedEnv no_override(kOverride, nullptr);
  // The test's own pid is certain to belong to a running process, which makes it a handy stand-by
  // for a live server.
  const std::string self = std::to_string(getpid());
  const std::string dead = std::to_string(DeadPid());
  struct Case {
    const char* name;
    // nullopt means the file is not created at all, while "" creates an empty one.
    std::optional<std::string> address_file, pid_file;
    std::string want_error;  // empty: enabled
    std::string want_address;
    pid_t want_pid = 0;
  };
  // A want_pid of 0 on success means that no liveness check was made, because there was no pid to
  // check. As a file's content, however, "0" is refused: to kill, 0 addresses the caller's own
  // process group and not one process. The rows that expect an error never reach the address and
  // pid comparisons.
  const Case kCases[] = {
      {"no address file", std::nullopt, self, "standalone.txt file not found", "", 0},
      {"empty address file", " \n", self, "standalone.txt file not found", "", 0},
      {"trimmed contents", " 127.0.0.1:5000\n", "\t" + self + "\n", "", "127.0.0.1:5000", getpid()},
      {"no pid file: no check", "127.0.0.1:5000", std::nullopt, "", "127.0.0.1:5000", 0},
      {"empty pid file: no check", "127.0.0.1:5000", "", "", "127.0.0.1:5000", 0},
      {"dead server", "127.0.0.1:5000", dead, "standalone server is not running", "", 0},
      {"pid 0", "127.0.0.1:5000", "0", "standalone server is not running", "", 0},
      // -1 would address every process the caller may signal.
      {"negative pid", "127.0.0.1:5000", "-1", "standalone server is not running", "", 0},
      {"not a number", "127.0.0.1:5000", "12ab", "could not parse pid: strconv.Atoi: parsing \"12ab\": invalid syntax",
       "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.address_file) WriteFile(dir.path() / "standalone.txt", *c.address_file);
    if (c.pid_file) WriteFile(dir.path() / "pid.txt", *c.pid_file);
    auto s = sa::clientSettings(kID, dir.path());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->address, c.want_address);
    EXPECT_EQ(s->pid, c.want_pid);
  }
}

TEST(StandaloneSettings, ClientAddressOverride) {
  TempDir dir;
  WriteFile(dir.path() / "standalone.txt", "127.0.0.1:5000");
  {
    // The override wins over the file: port 6000 is returned although standalone.txt says 5000.
    // The enclosing block restores the variable before the second override is set.
    ScopedEnv env(kOverride, "127.0.0.1:6000");
    auto s = sa::clientSettings(kID, dir.path());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->address, "127.0.0.1:6000");
  }
  // An empty override does not fall back to the valid address in the file. The client rejects it
  // at once, unlike serverSettings, which hands it on.
  ScopedEnv env(kOverride, "");
  auto s = sa::clientSettings(kID, dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "address is empty");
}

TEST(StandaloneExecutable, OnlyPlainFileNames) {
  struct Case {
    const char* name;
    std::optional<std::string> root, datasource;  // manifest contents
    // Which of the two it holds depends on ok: the name when true, the error text when false.
    std::string want;                             // name, or the error text
    bool ok;
  };
  // The datasource manifest lies one directory lower and names the executable relative to itself.
  // That is why "../gpx_plugin" yields gpx_plugin, while a bare "gpx_plugin" would lie inside
  // datasource and is not accepted. Dots, underscores and inner hyphens are allowed, as the first
  // row shows, but a leading hyphen is not, since a command would read it as an option.
  const Case kCases[] = {
      {"root manifest", Manifest(kID, "gpx_plugin_linux-amd64.bin"), std::nullopt, "gpx_plugin_linux-amd64.bin", true},
      {"datasource manifest names the root", std::nullopt, Manifest(kID, "../gpx_plugin"), "gpx_plugin", true},
      // A failing datasource manifest only ever counts as the second failure.
      {"datasource manifest outside the root", "{}", Manifest(kID, "gpx_plugin"), "plugin.json is missing: executable",
       false},
      {"no field", "{\"id\":\"x\"}", std::nullopt, "plugin.json is missing: executable", false},
      {"not a string", "{\"executable\":5}", std::nullopt, "plugin.json is missing: executable", false},
      {"an option", Manifest(kID, "-x"), std::nullopt, "executable \"-x\" in plugin.json is not a plain file name",
       false},
      {"shell characters", Manifest(kID, "a;b"), std::nullopt,
       "executable \"a;b\" in plugin.json is not a plain file name", false},
      {"a path", Manifest(kID, "../bin"), std::nullopt, "executable \"../bin\" in plugin.json is not a plain file name",
       false},
      {"a pattern", Manifest(kID, "gpx.*"), std::nullopt,
       "executable \"gpx.*\" in plugin.json is not a plain file name", false},
      {"datasource manifest with a path", "{}", Manifest(kID, "../../bin/x"), "plugin.json is missing: executable",
       false},
      // The root manifest's failure is the one reported.
      {"both fail", Manifest(kID, "a b"), Manifest(kID, "x"),
       "executable \"a b\" in plugin.json is not a plain file name", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.root) WriteFile(dir.path() / "plugin.json", *c.root);
    if (c.datasource) WriteFile(dir.path() / "datasource" / "plugin.json", *c.datasource);
    auto name = sa::executableName(dir.path());
    if (c.ok) {
      ASSERT_TRUE(name.ok()) << name.error().Message();
      EXPECT_EQ(*name, c.want);
    } else {
      ASSERT_FALSE(name.ok());
      EXPECT_EQ(name.error().Message(), c.want);
    }
  }
}

// A child process running `argv` (argv[0] is the path), its standard output
// and error sent to /dev/null or to a pipe.
struct Child {
  // Above zero while this object has a process to end. Wait resets it to -1 after reaping, so that
  // the destructor does not signal a number the system may have given to another process. Each pid
  // needs exactly one owner.
  pid_t pid = -1;
  int err_fd = -1;

  static Child Spawn(const std::vector<std::string>& argv, const std::string& cwd = "", bool pipe_stderr = false,
                     const std::vector<std::string>& extra_env = {}) {
    Child c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the child, in the order added, before the program starts. Descriptor 2
    // is redirected only with pipe_stderr; otherwise the child shares the test's standard error.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int p[2] = {-1, -1};
    if (pipe_stderr) {
      // O_CLOEXEC closes both original pipe ends when the program starts. The duplicate on
      // descriptor 2 does not carry the flag, so it is the one end the child keeps.
      EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    }
    // The directory changes before the program is executed, so a relative argv[0] would be looked
    // up from cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // posix_spawn wants pointers to mutable characters, hence the copy. The pointers are collected
    // only once the vector is complete, because growing it could move the strings; the environment
    // below follows the same order.
    std::vector<std::string> args = argv;
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&c.pid, av[0], &fa, nullptr, av.data(), ev.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_stderr) {
      // The parent has to give up its write end, or its reads would never see the end of the
      // stream after the child exits.
      close(p[1]);
      c.err_fd = p[0];
    }
    return c;
  }

  // Reads standard error until a line holds `part` (or it ends); everything
  // read so far.
  std::string ReadUntil(const std::string& part) {
    // The search covers everything gathered so far, so text split across two reads is still found,
    // and text that arrived earlier returns without reading. The loop also stops when the stream
    // ends, so callers must check the result to know whether the text came.
    while (err_.find(part) == std::string::npos) {
      char buf[4096];
      ssize_t n = read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      err_.append(buf, static_cast<size_t>(n));
    }
    return err_;
  }
  // Reads standard error to its end.
  std::string ReadAll() {
    for (;;) {
      char buf[4096];
      ssize_t n = read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The end is reported only when no process holds the write end any more, so this blocks
      // while the child is running. Output from earlier ReadUntil calls is included.
      if (n <= 0) return err_;
      err_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the exit; the status (128+N for a signal).
  int Wait() {
    int raw = 0;
    // A signal delivered to the test can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    // A child killed by SIGKILL, signal 9, gives 137, following the shell's convention.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  bool Alive() const {
    int raw = 0;
    // With WNOHANG, 0 means that the child exists and has not ended. Probing with kill would not
    // do, because it also succeeds on a zombie.
    return waitpid(pid, &raw, WNOHANG) == 0;
  }
  ~Child() {
    // Covers tests that leave early through a failed ASSERT: the process is ended and reaped
    // instead of outliving the test.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) close(err_fd);
  }

  std::string err_;
};

// Captures what FindAndKillCurrentPlugin prints.
std::string FindAndKill(const fs::path& dir) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  sa::FindAndKillCurrentPlugin(dir);
  // Both streams come back as one string, standard output first. A test comparing the whole result
  // therefore also checks that nothing else was printed on either stream.
  std::string err = ::testing::internal::GetCapturedStderr();
  return ::testing::internal::GetCapturedStdout() + err;
}

TEST(StandaloneKill, EndsCopiesOfTheExecutableOnly) {
  TempDir dir;
  const std::string name = "kvvictim-" + RandomSuffix();
  fs::copy_file("/bin/sleep", dir.path() / name);
  // The file must exist for tail -f to keep running. Its path puts the executable's name on the
  // bystander's command line.
  WriteFile(dir.path() / (name + ".log"), "");
  WriteFile(dir.path() / "plugin.json", Manifest(kID, name));
  Child victim = Child::Spawn({(dir.path() / name).string(), "30"});
  // Mentions the executable, but runs another program.
  Child bystander = Child::Spawn({"/usr/bin/tail", "-f", (dir.path() / (name + ".log")).string()});

  std::string out = FindAndKill(dir.path());
  EXPECT_THAT(out, HasSubstr("Killing process: " + std::to_string(victim.pid)));
  // Reaping the victim here also prepares the second search below, since pgrep can still list a
  // zombie. The bystander keeps running during that search, so a mere mention of the name must not
  // count as a match.
  EXPECT_EQ(victim.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(bystander.Alive());
  EXPECT_THAT(out, Not(HasSubstr("Killing process: " + std::to_string(bystander.pid))));

  // Nothing left to find: pgrep's "no match" is reported and ignored.
  EXPECT_EQ(FindAndKill(dir.path()), "error running pgrep: exit status 1 (" + name + ")");
}

TEST(StandaloneKill, NamesThatAreNotPlainSignalNothing) {
  TempDir dir;
  const std::string name = "kvvictim-" + RandomSuffix();
  fs::copy_file("/bin/sleep", dir.path() / name);
  // One victim lives through the whole loop, so a signal sent for any of the names would show up
  // in the Alive checks.
  Child victim = Child::Spawn({(dir.path() / name).string(), "30"});
  // Each of these, handed to pgrep or a shell, would have matched the victim
  // (or every process).
  for (const std::string& bad : std::vector<std::string>{"-x", "a;b", "../" + name, name + "|x", ".*", "kvvictim*"}) {
    SCOPED_TRACE(bad);
    WriteFile(dir.path() / "plugin.json", Manifest(kID, bad));
    std::string out = FindAndKill(dir.path());
    EXPECT_THAT(out, HasSubstr("invalid executable in plugin.json (standalone): executable "));
    EXPECT_THAT(out, HasSubstr("is not a plain file name"));
    EXPECT_THAT(out, Not(HasSubstr("Killing process")));
    EXPECT_TRUE(victim.Alive());
  }
  // An absent field has a message of its own, separate from the one for a name that is present but
  // not acceptable.
  WriteFile(dir.path() / "plugin.json", "{\"id\":\"x\"}");
  EXPECT_EQ(FindAndKill(dir.path()), "missing executable in plugin.json (standalone)");
  EXPECT_TRUE(victim.Alive());
}

TEST(StandaloneServe, RequiresAddressAndDirectory) {
  // Each call leaves one setting empty and must return its error straight away; a call that went
  // on to serve would block the test.
  EXPECT_EQ(sa::GracefulStandaloneServe({"", "/tmp"}, {}).Message(), "standalone address must be specified");
  EXPECT_EQ(sa::GracefulStandaloneServe({"127.0.0.1:1", ""}, {}).Message(), "directory must be specified");
}

// ---- the built plugin ----

// A plugin directory with a hard link to the built executable under a name
// of its own, so that ending "other copies" touches only this test's.
struct PluginDir {
  // Declare a PluginDir before the Child that runs from it. Destruction goes in reverse, so the
  // process is ended before its directory is removed.
  TempDir root;
  fs::path dir;
  fs::path exe;
  // Set by its initialiser before the constructor body runs, which needs it for both the link and
  // the manifest.
  std::string name = "kvstandalone-" + RandomSuffix();

  PluginDir() {
    // One level below the root, so that a server can be started from the parent directory and has
    // to search for its manifest.
    dir = root.path() / "plug";
    fs::create_directories(dir);
    exe = dir / name;
    std::error_code ec;
    fs::create_hard_link(KV_E2E_PLUGIN_PATH, exe, ec);
    // A hard link cannot cross file systems, so a copy takes over when linking fails.
    if (ec) fs::copy_file(KV_E2E_PLUGIN_PATH, exe);
    WriteFile(dir / "plugin.json", Manifest(kID, name));
  }
  std::string Address() const { return ReadFile(dir / "standalone.txt"); }
};

mode_t Mode(const fs::path& p) {
  // Zeroed first, so that a missing file yields mode 0 and fails the comparison instead of giving
  // a random value.
  struct stat st {};
  stat(p.c_str(), &st);
  // Keeps the nine permission bits and drops the file type.
  return st.st_mode & 0777;
}

TEST(StandaloneE2E, HostTalksToTheServerThroughALocatorCopy) {
  PluginDir p;
  // Started from the parent directory, so the server has to find plug/plugin.json by searching
  // below it.
  Child server = Child::Spawn({p.exe.string(), "-standalone"}, p.root.path().string(), /*pipe_stderr=*/true);
  // Waiting for this log line comes before any look at the files, which may not exist earlier. If
  // the server dies first, the stream ends and the ASSERT below prints what it logged.
  std::string log = server.ReadUntil("\"Standalone plugin server\"");
  ASSERT_THAT(log, HasSubstr("\"capabilities\":[\"diagnostics\",\"resources\",\"data\",\"stream\"]"));
  EXPECT_THAT(p.Address(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(ReadFile(p.dir / "pid.txt"), std::to_string(server.pid));
  EXPECT_EQ(Mode(p.dir / "standalone.txt"), 0600u);
  EXPECT_EQ(Mode(p.dir / "pid.txt"), 0600u);

  // The copy the host starts finds the files and points the host at the server.
  hostemu::StartOptions o;
  o.executable = p.exe.string();
  auto copy = hostemu::PluginProcess::Start(o);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  EXPECT_EQ((*copy)->handshake().network, "tcp");
  // The handshake carries the server's own TCP address, so the calls made through this channel go
  // to the standalone server and not to the copy.
  EXPECT_EQ((*copy)->handshake().address, p.Address());

  hostemu::Client client((*copy)->Channel(), std::chrono::seconds(20));
  auto metrics = client.CollectMetrics();
  ASSERT_TRUE(metrics.ok()) << metrics.error().Message();
  EXPECT_THAT(*metrics, HasSubstr("grpc_server_started_total{grpc_method=\"CollectMetrics\""));
  // A health check reaches the instance, which reports the unreachable database.
  hostemu::DataSourceSettings ds;
  // Nothing is expected to listen on this port, so the database connection fails.
  ds.url = "127.0.0.1:1";
  ds.user = "nobody";
  ds.database = "none";
  auto health = client.CheckHealth(ds);
  ASSERT_TRUE(health.ok()) << health.error().Message();
  // The call itself succeeds; the database failure travels inside the response as its status.
  EXPECT_EQ(health->status(), pluginv2::CheckHealthResponse::ERROR);

  // The host ends its copy; the standalone server serves on, and the next
  // copy the host starts finds it again.
  ASSERT_FALSE((*copy)->Shutdown());
  EXPECT_EQ((*copy)->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_TRUE(server.Alive());
  copy = hostemu::PluginProcess::Start(o);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  EXPECT_EQ((*copy)->handshake().address, p.Address());

  // The second copy is still running at this point, as the last check needs: it must be ended by
  // the server's clean-up and not by the host.
  kill(server.pid, SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  // Output written before the exit stays in the pipe, so it can still be read after Wait.
  log = server.ReadAll();
  EXPECT_THAT(log, HasSubstr("\"Plugin server exited\""));
  EXPECT_THAT(log, HasSubstr("\"Cleaning up standalone address and pid files\""));
  EXPECT_FALSE(fs::exists(p.dir / "standalone.txt"));
  EXPECT_FALSE(fs::exists(p.dir / "pid.txt"));
  // The clean-up ended the locator copy, so that the host restarts it.
  EXPECT_EQ((*copy)->Wait(std::chrono::seconds(10)), 128 + SIGKILL);
}

TEST(StandaloneE2E, InterruptRemovesTheFiles) {
  PluginDir p;
  // This time the server starts in the plugin directory itself, where the manifest lies.
  Child server = Child::Spawn({p.exe.string(), "-standalone"}, p.dir.string(), /*pipe_stderr=*/true);
  server.ReadUntil("\"Standalone plugin server\"");
  // Without this check, the absence of the files at the end would prove nothing.
  ASSERT_TRUE(fs::exists(p.dir / "standalone.txt"));
  kill(server.pid, SIGINT);
  // Status 0 shows that the signal was handled; the default action of SIGINT would give 130.
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_FALSE(fs::exists(p.dir / "standalone.txt"));
  EXPECT_FALSE(fs::exists(p.dir / "pid.txt"));
}

TEST(StandaloneE2E, FailedServeRemovesTheFiles) {
  PluginDir p;
  // An address someone else listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back
  // afterwards.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The override makes the server try exactly the occupied port. The listening socket is closed
  // only after the run, so the port remains taken throughout.
  auto r = hostemu::RunToExit(p.exe.string(), {"-standalone"}, {kOverride + "=" + taken}, false,
                              std::chrono::seconds(20), p.dir.string());
  close(fd);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 1);
  EXPECT_THAT(r->err, HasSubstr("listen tcp " + taken));
  EXPECT_THAT(r->err, HasSubstr("\"Cleaning up standalone address and pid files\""));
  // Both files must be gone although the server never got to serve.
  EXPECT_FALSE(fs::exists(p.dir / "standalone.txt"));
  EXPECT_FALSE(fs::exists(p.dir / "pid.txt"));
}

TEST(StandaloneE2E, WithoutManifestTheNormalStartFollows) {
  TempDir empty;
  // The working directory is empty, so the search for a manifest finds nothing to use.
  auto r = hostemu::RunToExit(KV_E2E_PLUGIN_PATH, {"-standalone"}, {}, false, std::chrono::seconds(20),
                              empty.path().string());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The pattern accepts any date and time in front of the message, so the test does not depend on
  // the clock.
  EXPECT_THAT(r->err, ::testing::ContainsRegex("[0-9/]+ [0-9:]+ Error: plugin directory not found for plugin ID: "
                                               "korvane-islemark-datasource\n"));
  // Then the normal start, which refuses to run without the host's cookie.
  EXPECT_THAT(r->err, HasSubstr("This binary is a plugin."));
  // The missing directory alone does not end the program; this status comes after the normal start
  // has refused as well.
  EXPECT_EQ(r->status, 1);
}

}  // namespace
