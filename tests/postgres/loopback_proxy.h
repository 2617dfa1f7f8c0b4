// A secure-proxy client for tests whose dialer opens loopback streams to a
// fixed port and records what it was asked to dial.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pg_test_util.h"
#include "postgres/driver.h"

namespace postgres::testing {

class LoopbackDialer final : public ProxyDialer {
 public:
  explicit LoopbackDialer(int port) : port_(port) {}
  base::Result<std::unique_ptr<sql::NetConn>> Dial(std::string_view network, std::string_view address) override {
    std::lock_guard<std::mutex> lock(mu);
    dialed.push_back(std::string(network) + " " + std::string(address));
    return DialLoopback(port_, std::string(address));
  }
  std::mutex mu;
  std::vector<std::string> dialed;

 private:
  int port_;
};

class LoopbackProxyClient final : public ProxyClient {
 public:
  explicit LoopbackProxyClient(std::shared_ptr<LoopbackDialer> d) : dialer_(std::move(d)) {}
  bool SecureSocksProxyEnabled() const override { return true; }
  base::Result<std::shared_ptr<ProxyDialer>> NewSecureSocksProxyContextDialer() override {
    return std::shared_ptr<ProxyDialer>(dialer_);
  }

 private:
  std::shared_ptr<LoopbackDialer> dialer_;
};

}  // namespace postgres::testing
