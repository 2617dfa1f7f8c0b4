#include "base/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors_typed.h"

namespace base {

// Shared by the pool object and its workers: a worker that is still on its
// way out when the pool is destroyed keeps the state alive.
struct WorkerPool::State {
  size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  ThreadStarter start_thread;

  // State below is protected by mu.
  mutable std::mutex mu;
  std::condition_variable work_cv;  // queue not empty, or stopping
  std::condition_variable done_cv;  // a worker left
  std::deque<Task> queue;
  size_t threads = 0;  // alive, including those being started
  size_t idle = 0;     // waiting on work_cv
  bool stopping = false;
};

namespace {

// The pool state the current thread works for, if any.
thread_local const void* tls_pool = nullptr;

Error StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return Error();
  } catch (const std::system_error& e) {
    return NewSyscallError("pthread_create", Errno(e.code().value()));
  }
}

}  // namespace

void WorkerPool::WorkerLoop(const std::shared_ptr<State>& s) {
  tls_pool = s.get();
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    while (s->queue.empty() && !s->stopping) {
      ++s->idle;
      bool timed_out = s->work_cv.wait_for(lock, s->idle_timeout) == std::cv_status::timeout;
      --s->idle;
      if (timed_out && s->queue.empty()) break;
    }
    if (s->queue.empty()) break;
    Task task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    task(Error());
    task = nullptr;  // the task's captures go before the next wait
    lock.lock();
  }
  --s->threads;
  s->done_cv.notify_all();
}

const Error& ErrNoWorkerThread() {
  static const Error& kErr = Sentinel(New("no worker thread could be started"));
  return kErr;
}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  state_->max_threads = std::max<size_t>(1, options.max_threads);
  state_->idle_timeout = options.idle_timeout;
  state_->start_thread = options.start_thread ? std::move(options.start_thread) : StartDetachedThread;
}

WorkerPool::~WorkerPool() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::Submit(Task task) {
  State& s = *state_;
  if (tls_pool == &s) {
    // Queueing behind ourselves could wait forever once every worker does
    // the same.
    task(Error());
    return;
  }
  std::unique_lock<std::mutex> lock(s.mu);
  s.queue.push_back(std::move(task));
  if (s.idle >= s.queue.size()) {
    s.work_cv.notify_one();
    return;
  }
  if (s.threads >= s.max_threads) return;  // a busy worker takes it later
  ++s.threads;
  lock.unlock();
  Error err = s.start_thread([state = state_] { WorkerLoop(state); });
  if (!err) return;
  lock.lock();
  --s.threads;
  s.done_cv.notify_all();
  if (s.threads > 0) return;  // the workers there drain the queue
  // Nobody is left to run what is queued, including tasks other callers
  // queued while they counted on the thread that just failed to start.
  std::deque<Task> orphans = std::move(s.queue);
  s.queue.clear();
  lock.unlock();
  const Error failed = Errorf("{}: {}", ErrNoWorkerThread(), err);
  for (Task& t : orphans) t(failed);
}

size_t WorkerPool::max_threads() const { return state_->max_threads; }

size_t WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

}  // namespace base
