// Helpers of the PostgreSQL integration tests: the server named by the
// KV_TEST_PG_* variables, private throwaway clusters, and a column sink that
// records what the fast decoding path delivers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors_typed.h"
#include "postgres/pool.h"
#include "sql/sql.h"

namespace postgres::testing {

struct ServerAddress {
  std::string host, port, user, password, database;
};

inline std::optional<ServerAddress> SharedServer() {
  const char* host = std::getenv("KV_TEST_PG_HOST");
  if (host == nullptr || *host == '\0') return std::nullopt;
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v == nullptr ? "" : v);
  };
  return ServerAddress{host, env("KV_TEST_PG_PORT"), env("KV_TEST_PG_USER"), env("KV_TEST_PG_PASSWORD"),
                       env("KV_TEST_PG_DATABASE")};
}

inline std::string Quoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

inline std::string ConnString(const ServerAddress& a) {
  return "host=" + Quoted(a.host) + " port=" + Quoted(a.port) + " user=" + Quoted(a.user) +
         " password=" + Quoted(a.password) + " dbname=" + Quoted(a.database);
}

inline std::unique_ptr<Pool> OpenPool(const ServerAddress& a, PoolOptions options = {}) {
  base::Result<ConnConfig> cfg = ParseConnConfig(ConnString(a));
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return Open(std::move(*cfg), options);
}

inline int RunShell(const std::string& cmd) { return std::system(cmd.c_str()); }

// A text as one single-quoted shell word.
inline std::string ShellQuoted(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The variables of a shell file of "export NAME=value" lines (values
// optionally in single quotes), as the throwaway server scripts write them.
inline std::map<std::string, std::string> ReadExportedVars(const std::string& path) {
  std::ifstream env(path);
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(env, line)) {
    auto eq = line.find('=');
    if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    vars[line.substr(7, eq - 7)] = value;
  }
  return vars;
}

// What a private cluster is started with beyond the defaults (see
// scripts/pg-throwaway.sh): extra postgresql.conf lines, a pg_hba.conf of the
// test's own, and PEM files that switch TLS on.
struct ClusterOptions {
  std::string extra_conf;
  std::string hba_file;
  std::string ssl_cert, ssl_key, ssl_ca;
};

// A private cluster for tests that stop or restart the server; destroyed
// with the object.
class ThrowawayCluster {
 public:
  ThrowawayCluster() : ThrowawayCluster(ClusterOptions{}) {}
  explicit ThrowawayCluster(const ClusterOptions& options) {
    const char* script = std::getenv("KV_TEST_PG_SCRIPT");
    if (script == nullptr) return;
    script_ = script;
    char tmpl[] = "/tmp/kv-pg-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::string settings;
    auto set = [&settings](const char* name, const std::string& value) {
      if (!value.empty()) settings += std::string(name) + "=" + ShellQuoted(value) + " ";
    };
    set("KV_PG_EXTRA_CONF", options.extra_conf);
    set("KV_PG_HBA_FILE", options.hba_file);
    set("KV_PG_SSL_CERT", options.ssl_cert);
    set("KV_PG_SSL_KEY", options.ssl_key);
    set("KV_PG_SSL_CA", options.ssl_ca);
    if (RunShell(settings + "bash '" + script_ + "' start '" + dir_ + "' >/dev/null 2>&1") != 0) return;
    std::map<std::string, std::string> vars = ReadExportedVars(dir_ + "/env");
    address_ = ServerAddress{vars["KV_TEST_PG_HOST"], vars["KV_TEST_PG_PORT"], vars["KV_TEST_PG_USER"],
                             vars["KV_TEST_PG_PASSWORD"], vars["KV_TEST_PG_DATABASE"]};
    ok_ = !address_.port.empty();
  }
  ~ThrowawayCluster() {
    if (!dir_.empty()) RunShell("bash '" + script_ + "' destroy '" + dir_ + "' >/dev/null 2>&1");
  }
  bool ok() const { return ok_; }
  const ServerAddress& address() const { return address_; }
  bool Run(const std::string& command) {
    return RunShell("bash '" + script_ + "' " + command + " '" + dir_ + "' >/dev/null 2>&1") == 0;
  }

 private:
  std::string script_, dir_;
  ServerAddress address_;
  bool ok_ = false;
};

// A plain TCP stream for the dial seam.
class TcpConn final : public sql::NetConn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override { close(fd_); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Errno(errno);
    if (n == 0) return base::ErrEOF();
    return static_cast<size_t>(n);
  }
  base::Result<size_t> Write(std::span<const std::byte> buf) override {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::send(fd_, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return base::Errno(errno);
      off += static_cast<size_t>(n);
    }
    return off;
  }
  base::Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  int fd_;
};

// Opens a loopback TCP stream to `port`.
inline base::Result<std::unique_ptr<sql::NetConn>> DialLoopback(int port, const std::string& address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    return base::DialError("tcp", address, e);
  }
  return std::unique_ptr<sql::NetConn>(std::make_unique<TcpConn>(fd));
}

// Records every value a row decoder appends, as untyped values.
class RecordingSink final : public sql::ColumnSink {
 public:
  explicit RecordingSink(sql::ScanType t) : type_(t) {}
  sql::ScanType Type() const override { return type_; }
  void AppendNull() override { values.emplace_back(); }
  void Append(bool v) override { values.emplace_back(v); }
  void Append(int8_t v) override { values.emplace_back(v); }
  void Append(int16_t v) override { values.emplace_back(v); }
  void Append(int32_t v) override { values.emplace_back(v); }
  void Append(int64_t v) override { values.emplace_back(v); }
  void Append(uint8_t v) override { values.emplace_back(v); }
  void Append(uint16_t v) override { values.emplace_back(v); }
  void Append(uint32_t v) override { values.emplace_back(v); }
  void Append(uint64_t v) override { values.emplace_back(v); }
  void Append(float v) override { values.emplace_back(v); }
  void Append(double v) override { values.emplace_back(v); }
  void AppendString(std::string_view v) override { values.emplace_back(std::string(v)); }
  void AppendBytes(std::span<const uint8_t> v) override { values.emplace_back(sql::Bytes(v.begin(), v.end())); }
  void Append(const base::Time& v) override { values.emplace_back(v); }

  std::vector<sql::Value> values;

 private:
  sql::ScanType type_;
};

// A loopback port nothing listens on.
inline std::string ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// A TCP relay on a loopback port of its own in front of another loopback
// port, for faults of the network path: Stall() makes it stop forwarding in
// both directions while every connection stays open and new ones are still
// accepted (as a middlebox that lost its path does). Counts the connections
// and those on which the client sent anything.
class FaultRelay {
 public:
  explicit FaultRelay(int target_port) : target_(target_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    wake_ = eventfd(0, EFD_CLOEXEC);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~FaultRelay() { Close(); }

  int port() const { return port_; }
  void Stall() { stalled_ = true; }
  int accepted() const { return accepted_.load(); }
  int spoke() const { return spoke_.load(); }

  // Ends every connection (their peers see the end of the stream).
  void Close() {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    accepter_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) close(fd);
    close(listen_fd_);
    close(wake_);
  }

 private:
  bool Wait(int a, int b, int* ready) {
    pollfd p[3] = {{wake_, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, stalled_ ? 1 : 3, stalled_ ? 100 : -1) < 0) return errno == EINTR;
    if (p[0].revents != 0) return false;
    *ready = stalled_ ? -1 : p[1].revents != 0 ? a : p[2].revents != 0 ? b : -1;
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{wake_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      int rc = poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0 || p[0].revents != 0) return;
      int client = accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(client);
      if (stalled_) continue;  // accepted, never answered
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fds_.push_back(server);
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        shutdown(client, SHUT_RDWR);
        continue;
      }
      threads_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }

  void Pump(int client, int server) {
    bool spoke = false;
    char buf[16384];
    for (;;) {
      int from = -1;
      if (!Wait(client, server, &from)) break;
      if (from < 0) continue;
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (from == client && !spoke) {
        spoke = true;
        spoke_.fetch_add(1);
      }
      if (send(from == client ? server : client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
  }

  int target_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> spoke_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_
};

}  // namespace postgres::testing
