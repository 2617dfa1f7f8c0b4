// Helpers of the proxy tests: the dial histogram's counts, a loopback
// listener, and the throwaway secure SOCKS servers of
// scripts/socks-throwaway.sh.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/registry.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "postgres/pg_test_util.h"
#include "proxy/proxy.h"

namespace proxy::testing {

// The registry the tests' dials are observed in; registered before any test
// runs.
inline prometheus::Registry& TestRegistry() {
  static prometheus::Registry registry;
  return registry;
}
inline const bool kTestRegistryInstalled = (RegisterMetrics(TestRegistry()), true);

// Observations of korvane_secure_socks_requests_duration with these labels.
inline uint64_t DialCount(const std::string& datasource, const std::string& code) {
  for (const prometheus::MetricFamily& f : TestRegistry().Collect()) {
    if (f.name != "korvane_secure_socks_requests_duration") continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["datasource"] == datasource && labels["code"] == code) return m.histogram.sample_count;
    }
  }
  return 0;
}

// Every observation of the data source, whatever its code.
inline uint64_t DialCountAnyCode(const std::string& datasource) {
  uint64_t n = 0;
  for (const prometheus::MetricFamily& f : TestRegistry().Collect()) {
    if (f.name != "korvane_secure_socks_requests_duration") continue;
    for (const prometheus::ClientMetric& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == "datasource" && l.value == datasource) n += m.histogram.sample_count;
      }
    }
  }
  return n;
}

// A loopback TCP socket on a free port: listening (connections are
// accepted by the kernel and never answered) or only bound (connections
// are refused, and nobody else can take the port meanwhile).
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(listen(fd_, 64), 0);
    }
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int port_ = 0;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string SourceDir() {
  if (const char* d = std::getenv("KV_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return std::string(KV_BINARY_DIR) + "/..";
}

// microsocks (without and with user/password) behind stunnel (TLS 1.3,
// client certificates of the test CA), a database name only the SOCKS
// servers resolve, and the PKI files. Destroyed with the object.
class SocksServers {
 public:
  static constexpr const char* kDBName = "db.kv-proxied.test";

  SocksServers() : silent_(true), closed_(false) {
    char tmpl[] = "/tmp/kv-socks-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    script_ = SourceDir() + "/scripts/socks-throwaway.sh";
    std::string cmd =
        "KV_SOCKS_DB_NAME=" + std::string(kDBName) + " KV_SOCKS_SILENT_PORT=" + std::to_string(silent_.port()) +
        " KV_SOCKS_CLOSED_PORT=" + std::to_string(closed_.port()) + " KV_SOCKS_OWNER_PID=" + std::to_string(getpid()) +
        " bash '" + script_ + "' start '" + dir_ + "/s' >'" + dir_ + "/start.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << ReadFileText(dir_ + "/start.log");
      return;
    }
    vars_ = postgres::testing::ReadExportedVars(dir_ + "/s/env");
    ok_ = !vars_["KV_SOCKS_TLS_PORT"].empty();
  }
  ~SocksServers() {
    if (dir_.empty()) return;
    std::system(("bash '" + script_ + "' destroy '" + dir_ + "/s' >/dev/null 2>&1; rm -rf '" + dir_ + "'").c_str());
  }

  bool ok() const { return ok_; }
  std::string Var(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? "" : it->second;
  }
  std::string File(const std::string& name) const { return Var("KV_SOCKS_DIR") + "/" + name; }
  std::string Pem(const std::string& name) const { return ReadFileText(File(name)); }
  std::string Address(const std::string& port_var) const { return "127.0.0.1:" + Var(port_var); }
  int closed_port() const { return closed_.port(); }

  // A client configuration for the TLS service on `port_var`.
  config::ClientCfg ClientCfg(const std::string& port_var) const {
    config::ClientCfg cfg;
    cfg.ClientCertVal = Pem("client.pem");
    cfg.ClientKeyVal = Pem("client.key");
    cfg.RootCAsVals = {Pem("ca.pem")};
    cfg.ProxyAddress = Address(port_var);
    cfg.ServerName = Var("KV_SOCKS_SERVER_NAME");
    return cfg;
  }

  // The host configuration keys that switch the proxy on for a call.
  config::ConfigMap HostConfig(const std::string& port_var) const {
    return {{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
            {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", Address(port_var)},
            {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", Pem("client.pem")},
            {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", Pem("client.key")},
            {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", Pem("ca.pem")},
            {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", Var("KV_SOCKS_SERVER_NAME")}};
  }

 private:
  LoopbackSocket silent_, closed_;
  std::string dir_, script_;
  std::map<std::string, std::string> vars_;
  bool ok_ = false;
};

}  // namespace proxy::testing
