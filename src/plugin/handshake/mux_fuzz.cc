// Fuzz target for the multiplexer's frame reader: the input is what the host
// sends on the connection; the session must neither crash nor hang, whatever
// the bytes. Build with clang, for instance (one command):
//   clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc -DFMT_SHARED
//     src/plugin/handshake/mux_fuzz.cc src/plugin/handshake/mux.cc src/plugin/handshake/util.cc
//     src/base/*.cc src/log/log.cc -lfmt -lpthread -o mux_fuzz
// The checked-in corpus is replayed by tests/plugin/handshake (mux_fuzz_replay).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/handshake/handshake_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plugin::handshake::internal;
  static const bool kIgnorePipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)kIgnorePipe;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  struct Streams {
    std::mutex mu;
    std::vector<int> fds;  // guarded by mu
  };
  auto streams = std::make_shared<Streams>();
  auto session = StartMuxSession(
      sv[1],
      [streams](int fd) {
        std::lock_guard<std::mutex> lock(streams->mu);
        streams->fds.push_back(fd);
      },
      std::make_shared<Log>(plugin::handshake::LogFunc()));

  std::thread feed([&] {
    WriteAll(sv[0], data, size);
    shutdown(sv[0], SHUT_WR);
  });
  // Whatever the session answers, until it closes the connection (the end
  // of the input or a protocol error). A session that never closes is a hang.
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    pollfd p{sv[0], POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      if (std::chrono::steady_clock::now() > deadline) __builtin_trap();
      continue;
    }
    if (read(sv[0], buf, sizeof(buf)) <= 0) break;
  }
  feed.join();
  session->Stop();
  close(sv[0]);
  std::lock_guard<std::mutex> lock(streams->mu);
  for (int fd : streams->fds) close(fd);
  return 0;
}
