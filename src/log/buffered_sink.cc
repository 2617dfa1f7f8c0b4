// BufferedFdSink: the bounded buffer between logging calls and a descriptor
// whose reader may stall or vanish.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "log/log.h"

namespace logging {
namespace {

// Once lines are waiting, the writer lets more gather for this long before
// it writes them, so that a busy process pays one wake-up and one write per
// batch rather than per line. A flush, a stop or a buffer filling up ends
// the wait at once. After a batch the writer keeps gathering in windows of
// this length on its own, and only a window without lines makes it idle
// again: while lines keep coming, no caller has to wake it.
constexpr std::chrono::milliseconds kGatherTime{5};

}  // namespace

// Shared by the sink and its writer thread.
struct BufferedFdSink::State {
  int fd;
  size_t capacity;
  std::function<std::string(uint64_t)> notice;

  // State below is protected by mu.
  mutable std::mutex mu;
  std::condition_variable work_cv;     // pending not empty, or stopping
  std::condition_variable written_cv;  // written advanced
  std::string pending;                 // whole lines waiting for the writer
  uint64_t queued = 0;                 // bytes ever accepted into pending
  uint64_t written = 0;                // of those, bytes written or lost
  uint64_t dropped_unreported = 0;
  int flushers = 0;  // Flush calls waiting
  Stats stats;
  bool threaded = false;
  bool stopping = false;
  bool idle = false;  // the writer waits for a first line and must be woken
  std::thread writer;

  // The writer stops gathering once this much is waiting.
  size_t HighWater() const { return capacity / 4; }

  // Writes `data` in full; on a failure, gives up on the rest and returns
  // the number of lines not written (the line it stopped in included).
  // Called by one thread at a time.
  uint64_t WriteOut(std::string_view data) const {
    const char* p = data.data();
    size_t n = data.size();
    while (n > 0) {
      ssize_t r = ::write(fd, p, n);
      if (r >= 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor inherited in non-blocking mode.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return static_cast<uint64_t>(std::count(p, p + n, '\n'));
    }
    return 0;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      idle = true;
      work_cv.wait(lock, [&] { return stopping || !pending.empty(); });
      idle = false;
      if (pending.empty()) return;  // stopping, and everything written
      // Gathering windows until one passes without lines.
      while (Gather(lock)) {
      }
    }
  }

  // Waits out one gathering window (or less: a flush, a stop or the high
  // water ends it) and writes what came; false when nothing did.
  bool Gather(std::unique_lock<std::mutex>& lock) {
    work_cv.wait_for(lock, kGatherTime, [&] { return stopping || flushers > 0 || pending.size() >= HighWater(); });
    if (pending.empty()) return false;
    std::string batch;
    batch.swap(pending);
    std::string note;
    lock.unlock();
    uint64_t lost = WriteOut(batch);
    lock.lock();
    stats.failed += lost;
    written += batch.size();
    if (pending.empty() && dropped_unreported > 0) {
      // Drained: the reader is back (or gone for good, which the failure
      // count shows).
      note = notice(dropped_unreported);
      dropped_unreported = 0;
      lock.unlock();
      lost = WriteOut(note);
      lock.lock();
      stats.failed += lost;
    }
    written_cv.notify_all();
    return true;
  }
};

BufferedFdSink::BufferedFdSink(int fd, size_t capacity_bytes, std::function<std::string(uint64_t dropped)> notice)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->capacity = capacity_bytes;
  state_->notice = std::move(notice);
  try {
    state_->writer = std::thread([s = state_.get()] { s->Run(); });
    state_->threaded = true;
  } catch (const std::system_error&) {
    // No thread to spare: callers write themselves, as an unbuffered sink.
  }
}

BufferedFdSink::~BufferedFdSink() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->work_cv.notify_all();
  if (state_->writer.joinable()) state_->writer.join();
}

void BufferedFdSink::Write(std::string_view line) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (!s.threaded) {
    // Serialised by the lock, as the writer thread would be.
    s.queued += line.size();
    s.stats.failed += s.WriteOut(line);
    s.written += line.size();
    return;
  }
  if (s.pending.size() + line.size() > s.capacity) {
    ++s.stats.dropped;
    ++s.dropped_unreported;
    return;
  }
  const bool was_empty = s.pending.empty();
  const bool was_low = s.pending.size() < s.HighWater();
  s.pending.append(line);
  s.queued += line.size();
  // An idle writer waits for the first line; a gathering one for the end of
  // its window or the high-water mark: only the first line and the high
  // water need waking it.
  const bool wake = (s.idle && was_empty) || (was_low && s.pending.size() >= s.HighWater());
  lock.unlock();
  if (wake) s.work_cv.notify_one();
}

bool BufferedFdSink::Flush(std::chrono::milliseconds timeout) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mu);
  const uint64_t target = s.queued;
  if (s.written >= target) return true;
  ++s.flushers;
  s.work_cv.notify_one();
  bool done = s.written_cv.wait_for(lock, timeout, [&] { return s.written >= target; });
  --s.flushers;
  return done;
}

BufferedFdSink::Stats BufferedFdSink::stats() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stats;
}

}  // namespace logging
