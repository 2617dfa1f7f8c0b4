// The built plugin under hostile conditions, started through the host
// handshake: a thread budget smaller than a request's queries, a standard
// error the host closed or stopped reading, a umask that grants everything.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

using ::testing::HasSubstr;

using e2e::Env;
using e2e::PluginPath;

// A pipe whose ends the test closes as it goes.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("KV_TEST_PG_HOST").empty()) GTEST_SKIP() << "KV_TEST_PG_HOST is not set";
    ds_.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
    ds_.user = Env("KV_TEST_PG_USER");
    ds_.password = Env("KV_TEST_PG_PASSWORD");
    ds_.database = Env("KV_TEST_PG_DATABASE");
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Shutdown();
      proc_->Wait(std::chrono::seconds(10));
    }
  }

  hostemu::PluginProcess& Start(hostemu::StartOptions o, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    o.executable = PluginPath();
    auto p = hostemu::PluginProcess::Start(o);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) throw std::runtime_error("plugin did not start");
    proc_ = std::move(*p);
    client_ = std::make_unique<hostemu::Client>(proc_->Channel(), timeout);
    return *proc_;
  }

  pluginv2::QueryDataRequest Request(const std::vector<std::string>& sqls) {
    std::vector<hostemu::QuerySpec> qs;
    for (size_t i = 0; i < sqls.size(); ++i) {
      hostemu::QuerySpec q;
      q.ref_id = "Q" + std::to_string(i);
      q.sql = sqls[i];
      qs.push_back(q);
    }
    return hostemu::MakeQueryDataRequest(ds_, qs, pluginv2::ARROW);
  }

  hostemu::DataSourceSettings ds_;
  std::unique_ptr<hostemu::PluginProcess> proc_;
  std::unique_ptr<hostemu::Client> client_;
};

TEST_F(Faults, TheQueriesOfARequestStayWithinTheThreadBudget) {
  constexpr int kBudget = 8, kQueries = 64;
  hostemu::StartOptions o;
  o.env = {"KV_SQL_QUERY_THREADS=" + std::to_string(kBudget)};
  hostemu::PluginProcess& p = Start(o);
  // Warm up: the gRPC threads of a call, the first connection.
  ASSERT_TRUE(client_->QueryData(Request({"SELECT 1", "SELECT 2"})).ok());
  const long baseline = p.Threads();
  ASSERT_GT(baseline, 0);

  hostemu::ThreadPeak sampler(p);
  auto resp = client_->QueryData(Request(std::vector<std::string>(kQueries, "SELECT pg_sleep(0.05)")));
  const long peak = sampler.Stop();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(resp->responses().size(), static_cast<size_t>(kQueries));
  for (const auto& [ref, r] : resp->responses()) EXPECT_EQ(r.error(), "") << ref;
  // The workers, a little room for the RPC library; far from one thread
  // per query.
  EXPECT_LE(peak - baseline, kBudget + 4) << "baseline " << baseline << ", peak " << peak;
}

TEST_F(Faults, AClosedStandardErrorDoesNotEndThePlugin) {
  Pipe err;
  err.CloseRead();
  hostemu::StartOptions o;
  o.stderr_fd = err.fds[1];
  hostemu::PluginProcess& p = Start(o);
  err.CloseWrite();
  // Every call logs; a failing query logs an error line too.
  for (int i = 0; i < 20; ++i) {
    auto resp = client_->QueryData(Request({"SELECT * FROM no_such_table_faults", "SELECT 1"}));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_THAT(resp->responses().at("Q0").error(), HasSubstr("no_such_table_faults"));
  }
  EXPECT_TRUE(client_->CollectMetrics().ok());
  EXPECT_FALSE(p.Wait(std::chrono::milliseconds(0)).has_value()) << "the plugin ended";
  ASSERT_FALSE(p.Shutdown());
  auto status = p.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  proc_.reset();
}

TEST_F(Faults, AHostThatStopsReadingStandardErrorNeverBlocksACall) {
  Pipe err;
  hostemu::StartOptions o;
  o.stderr_fd = err.fds[1];
  // Each call must finish well within this; a blocked log write would hold
  // it to the deadline.
  Start(o, std::chrono::seconds(5));
  err.CloseWrite();
  // Far more than the pipe and the plugin's buffer hold: every failing
  // query logs its error (which quotes the 8 KB token), every call the
  // errors joined and the call itself.
  const auto req = Request(std::vector<std::string>(20, "SELECT 1 '" + std::string(8000, 'x') + "'"));
  for (int i = 0; i < 20; ++i) {
    auto resp = client_->QueryData(req);
    ASSERT_TRUE(resp.ok()) << "call " << i << ": " << resp.error().Message();
  }
  // The host reads again: what was kept arrives, then the count of the rest.
  std::string got;
  size_t total = 0;
  nlohmann::json notice;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  fcntl(err.fds[0], F_SETFL, O_NONBLOCK);
  while (notice.is_null() && std::chrono::steady_clock::now() < deadline) {
    char buf[65536];
    ssize_t n = read(err.fds[0], buf, sizeof buf);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    got.append(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
    for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
      auto j = nlohmann::json::parse(got.substr(0, nl), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "a torn line: " << got.substr(0, nl);
      if (j.value("@message", "") == "log lines dropped: standard error was not read") notice = j;
    }
  }
  ASSERT_FALSE(notice.is_null()) << "no notice of dropped lines in " << total << " bytes";
  EXPECT_EQ(notice["@level"], "warn");
  EXPECT_GT(notice["dropped"].get<int64_t>(), 0);
}

// No peer but the owner (or the configured group) may connect, even when the
// umask would let everyone.
TEST(FaultsSocket, OwnerOnlyOrGroupWhateverTheUmask) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    mode_t mode;
  };
  const Case kCases[] = {
      {"owner only", {}, 0600},
      {"configured group", {"PLUGIN_UNIX_SOCKET_GROUP=" + std::to_string(getgid())}, 0660},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    hostemu::StartOptions o;
    o.executable = PluginPath();
    o.env = c.env;
    mode_t old = umask(0);
    auto p = hostemu::PluginProcess::Start(o);
    umask(old);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    struct stat st {};
    ASSERT_EQ(stat((*p)->handshake().address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(st.st_gid, getgid());
    hostemu::Client client((*p)->Channel(), std::chrono::seconds(10));
    EXPECT_TRUE(client.CollectMetrics().ok());
    EXPECT_FALSE((*p)->Shutdown());
    (*p)->Wait(std::chrono::seconds(10));
  }
}

}  // namespace
