// WorkerPool: a bounded set of threads that run submitted tasks in the order
// they were submitted. Threads are started on demand, up to a budget, and
// leave again after they have been idle for a while, so a burst does not pin
// its threads for the life of the process. Tasks beyond the budget wait in
// the queue until a worker is free.
//
// Meant for tasks that mostly wait (on a database, on the network): the
// budget is a thread budget, not a core count.
//
// A task never waits for another task of the same pool: a task that submits
// more work runs that work at once on its own thread instead of queueing it
// behind itself. Tasks must not throw.
//
// Thread-safe. The destructor waits until every queued and running task has
// finished and every worker has left.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace base {

class WorkerPool {
 public:
  // Starts a thread running `body`; the reason when no thread could be
  // started (a thread or memory cap). Must not throw.
  using ThreadStarter = std::function<Error(std::function<void()> body)>;

  struct Options {
    // At most this many worker threads at once (at least 1).
    size_t max_threads = 256;
    // A worker without work for this long ends.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // Empty: a detached std::thread.
    ThreadStarter start_thread;
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A submitted task; `err` is null when it runs on a worker.
  using Task = std::function<void(const Error& err)>;

  // Queues `task`; it runs exactly once. Normally on a worker with a null
  // error (at once on the calling thread when that is a worker of this pool).
  // When no worker runs and none can be started, it runs on the calling
  // thread with an error wrapping ErrNoWorkerThread and the starter's reason,
  // and so does every task still queued at that moment.
  void Submit(Task task);

  size_t max_threads() const;
  // The worker threads alive now (idle or busy).
  size_t threads() const;

 private:
  struct State;
  static void WorkerLoop(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// "no worker thread could be started"
const Error& ErrNoWorkerThread();

}  // namespace base
