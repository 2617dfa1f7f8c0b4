// The buffer in front of standard error: a reader that stalls or vanishes
// never blocks or ends the process that logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "log/log.h"

namespace logging {
namespace {

std::string Notice(uint64_t dropped) { return "dropped " + std::to_string(dropped) + "\n"; }

TEST(BufferedFdSinkTest, AStalledReaderDropsLinesInsteadOfBlockingAndTheCountFollowsOnceItDrains) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  constexpr int kLines = 5000;
  uint64_t dropped = 0;
  std::string got;
  {
    BufferedFdSink sink(fds[1], 16 * 1024, Notice);
    // Nobody reads yet: every call must still return.
    for (int i = 0; i < kLines; ++i) sink.Write("line " + std::to_string(i) + std::string(80, '.') + "\n");
    dropped = sink.stats().dropped;
    EXPECT_GT(dropped, 0u);
    // The reader comes back; the notice comes after the lines that were kept.
    std::thread reader([&] {
      char buf[4096];
      while (got.find("dropped ") == std::string::npos || got.back() != '\n') {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    reader.join();
    EXPECT_TRUE(sink.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(sink.stats().failed, 0u);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // Whole lines in their order, then the count of the others.
  int kept = 0, last = -1;
  size_t start = 0;
  for (size_t end; (end = got.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = got.substr(start, end - start);
    if (line.rfind("dropped ", 0) == 0) {
      EXPECT_EQ(line, "dropped " + std::to_string(dropped));
      EXPECT_EQ(end + 1, got.size()) << "the notice is the last line";
      continue;
    }
    ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
    int i = std::stoi(line.substr(5));
    EXPECT_GT(i, last);
    EXPECT_EQ(line.size(), 5 + std::to_string(i).size() + 80);
    last = i;
    ++kept;
  }
  EXPECT_EQ(kept + dropped, static_cast<uint64_t>(kLines));
}

TEST(BufferedFdSinkTest, LinesAreWrittenWithoutAFlushWhetherTheWriterIsIdleOrGathering) {
  // Each line is read before the next is written, so the next one finds the
  // writer either still in its gathering window (which no caller wakes) or
  // idle again (which the line must wake): either way it must come out on
  // its own.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    BufferedFdSink sink(fds[1], 1 << 20, Notice);
    for (int i = 0; i < 20; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      sink.Write(line);
      std::string got;
      while (got.size() < line.size()) {
        pollfd pfd{fds[0], POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "line " << i << " was never written";
        char buf[64];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(got, line);
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(BufferedFdSinkTest, AClosedReaderCountsTheLostLines) {
  // As in the plugin, a write to a closed pipe fails with EPIPE.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    BufferedFdSink sink(fds[1], 1 << 20, Notice);
    for (int i = 0; i < 100; ++i) sink.Write("x\n");
    EXPECT_TRUE(sink.Flush(std::chrono::seconds(10)));
    EXPECT_EQ(sink.stats().failed, 100u);
    EXPECT_EQ(sink.stats().dropped, 0u);
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace logging
