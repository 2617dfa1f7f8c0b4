#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors_typed.h"

namespace base {
namespace {

// A starter that starts real threads for the first `allowed` calls and then
// fails the way pthread_create does under a thread cap.
WorkerPool::ThreadStarter CappedStarter(int allowed, std::atomic<int>& started) {
  return [allowed, &started](std::function<void()> body) -> Error {
    if (started.fetch_add(1) >= allowed) {
      started.fetch_sub(1);
      return NewSyscallError("pthread_create", Errno(EAGAIN));
    }
    std::thread(std::move(body)).detach();
    return Error();
  };
}

TEST(WorkerPoolTest, TasksBeyondTheBudgetWaitAndRunInOrder) {
  std::atomic<int> started{0};
  std::vector<int> order;
  std::mutex mu;
  {
    WorkerPool pool({.max_threads = 1, .start_thread = CappedStarter(100, started)});
    // The first task holds the only worker until every other one is queued.
    std::latch queued(1);
    pool.Submit([&](const Error& err) {
      EXPECT_FALSE(err);
      queued.wait();
    });
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&, i](const Error& err) {
        EXPECT_FALSE(err);
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      });
    }
    EXPECT_EQ(pool.threads(), 1u);
    queued.count_down();
  }  // the destructor waits for the queue to drain
  EXPECT_EQ(started.load(), 1);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, ManyWaitingTasksUseTheWholeBudgetAndNoMore) {
  std::atomic<int> started{0};
  constexpr int kBudget = 8;
  std::atomic<int> running{0}, peak{0};
  std::latch all_in(kBudget);
  {
    WorkerPool pool({.max_threads = kBudget, .start_thread = CappedStarter(1000, started)});
    for (int i = 0; i < 200; ++i) {
      pool.Submit([&, i](const Error&) {
        int now = running.fetch_add(1) + 1;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // The first kBudget tasks meet, so all workers ran at once.
        if (i < kBudget) all_in.arrive_and_wait();
        running.fetch_sub(1);
      });
    }
  }
  EXPECT_EQ(started.load(), kBudget);
  EXPECT_EQ(peak.load(), kBudget);
}

TEST(WorkerPoolTest, ATaskThatSubmitsRunsTheNewTaskItselfInsteadOfWaiting) {
  std::atomic<int> started{0};
  WorkerPool pool({.max_threads = 1, .start_thread = CappedStarter(100, started)});
  std::latch done(1);
  std::thread::id outer, inner;
  pool.Submit([&](const Error&) {
    outer = std::this_thread::get_id();
    // With one worker, queueing this behind ourselves and waiting would hang.
    std::latch nested(1);
    pool.Submit([&](const Error& err) {
      EXPECT_FALSE(err);
      inner = std::this_thread::get_id();
      nested.count_down();
    });
    nested.wait();
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(outer, inner);
}

TEST(WorkerPoolTest, WhenNoThreadCanStartEveryQueuedTaskGetsTheError) {
  std::atomic<int> started{0};
  WorkerPool pool({.max_threads = 4, .start_thread = CappedStarter(0, started)});
  std::vector<Error> errs;
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&](const Error& err) { errs.push_back(err); });
  }
  ASSERT_EQ(errs.size(), 3u);
  for (const Error& err : errs) {
    EXPECT_TRUE(Is(err, ErrNoWorkerThread()));
    EXPECT_EQ(err.Message(), "no worker thread could be started: pthread_create: resource temporarily unavailable");
  }
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(WorkerPoolTest, AFailedStartWhileWorkersRunLeavesTheTaskQueuedForThem) {
  std::atomic<int> started{0};
  std::atomic<int> ok{0}, failed{0};
  {
    WorkerPool pool({.max_threads = 4, .start_thread = CappedStarter(1, started)});
    std::latch hold(1);
    pool.Submit([&](const Error&) { hold.wait(); });
    for (int i = 0; i < 10; ++i) {
      pool.Submit([&](const Error& err) { (err ? failed : ok).fetch_add(1); });
    }
    hold.count_down();
  }
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ok.load(), 10);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace base
