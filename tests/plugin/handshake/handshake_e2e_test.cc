// Starts the test plugin the way the host does and checks it with an
// independent gRPC client (Node, @grpc/grpc-js) that also speaks the stream
// multiplexer: tests/interop/handshake_e2e.js runs one scenario per call.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct Result {
  int status = -1;
  std::string output;
};

Result RunScenario(const std::string& scenario) {
  std::string source = std::getenv("KV_SOURCE_DIR") ? std::getenv("KV_SOURCE_DIR") : ".";
  std::string cmd =
      "node '" + source + "/tests/interop/handshake_e2e.js' '" KV_HANDSHAKE_TEST_PLUGIN "' '" + scenario + "' 2>&1";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class HandshakeEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string source = std::getenv("KV_SOURCE_DIR") ? std::getenv("KV_SOURCE_DIR") : ".";
    if (!std::filesystem::exists(source + "/tests/interop/node_modules/@grpc/grpc-js")) {
      GTEST_SKIP() << "tests/interop/node_modules missing (run npm ci there)";
    }
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
  }
};

TEST_P(HandshakeEndToEnd, Scenario) {
  Result r = RunScenario(GetParam());
  EXPECT_EQ(r.status, 0) << r.output;
}

// Each scenario is described at its definition in handshake_e2e.js.
INSTANTIATE_TEST_SUITE_P(Scenarios, HandshakeEndToEnd,
                         ::testing::Values("plain", "stdio_unread", "no_cookie", "wrong_cookie", "versions", "group_id",
                                           "group_name", "bad_group", "register_fails", "mtls", "bad_client_cert",
                                           "mux_false", "mux", "mux_mtls"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           return std::string(param_info.param);
                         });

}  // namespace
