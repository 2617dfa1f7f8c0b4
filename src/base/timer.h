// The process-wide timer thread that serves delayed work (context deadlines,
// delayed instance disposal, the data adapters' cancellation polls, the
// connection pool's lifetime sweep).
//
// Thread-safe. Tasks run one at a time on the timer thread and must be short;
// a task that needs to block hands its work to another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using TaskId = uint64_t;

  // The process-wide queue; its thread starts on first use and lives until
  // the process ends.
  static TimerQueue& Default();

  // Schedules `fn` at `when`; returns an id for Cancel().
  TaskId At(Clock::time_point when, std::function<void()> fn);
  TaskId After(std::chrono::nanoseconds delay, std::function<void()> fn) {
    return At(Clock::now() + delay, std::move(fn));
  }
  // Removes a task that has not started; false when it ran or is running.
  bool Cancel(TaskId id);

 private:
  struct Impl;
  TimerQueue();
  Impl* impl_;  // never freed: the queue lives as long as the process
};

}  // namespace base
