/*
 * Runs delayed callbacks on one detached thread. At files a task in a map ordered by due time and
 * in an index by id; Run sleeps until the earliest is due, removes it from both and calls it
 * without the mutex. Cancel removes a task from both while it is still filed.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base {

struct TimerQueue::Impl {
  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::pair<TaskId, std::function<void()>>> tasks;
  std::unordered_map<TaskId, decltype(tasks)::iterator> by_id;
  TaskId next_id = 1;

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (tasks.empty()) {
        cv.wait(lock);
        continue;
      }
      auto it = tasks.begin();
      if (it->first > Clock::now()) {
        // Copy the instant: a concurrent Cancel may erase the node while we
        // wait.
        Clock::time_point when = it->first;
        cv.wait_until(lock, when);
        continue;
      }
      // The entry leaves both maps before the unlock, so a Cancel from here on returns false.
      auto fn = std::move(it->second.second);
      by_id.erase(it->second.first);
      tasks.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
};

TimerQueue::TimerQueue() : impl_(new Impl) {
  std::thread([impl = impl_] { impl->Run(); }).detach();
}

TimerQueue& TimerQueue::Default() {
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

TimerQueue::TaskId TimerQueue::At(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  TaskId id = impl_->next_id++;
  auto it = impl_->tasks.emplace(when, std::make_pair(id, std::move(fn)));
  impl_->by_id.emplace(id, it);
  // Only a new earliest task shortens the current wait; for a later one the thread already wakes
  // in time.
  if (it == impl_->tasks.begin()) impl_->cv.notify_one();
  return id;
}

bool TimerQueue::Cancel(TaskId id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->by_id.find(id);
  if (it == impl_->by_id.end()) return false;
  impl_->tasks.erase(it->second);
  impl_->by_id.erase(it);
  return true;
}

}  // namespace base
