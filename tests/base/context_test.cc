/*
 * Exercises contexts as a tree in which values, cancellation and deadlines pass from parent to
 * child but not back. The first end of a context wins: later cancels neither change its error nor
 * run its callbacks again. Waits with a limit of several seconds use it only as an upper bound and
 * return as soon as the context ends. The later tests put pressure on races, between cancelling
 * and registering callbacks and between cancelling and the timer thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/errors_typed.h"

namespace base {
namespace {

const ContextKey<int> kIntKey;
const ContextKey<std::string> kStrKey;

TEST(ContextTest, ValuesNearestWins) {
  Context bg = Context::Background();
  EXPECT_EQ(bg.Value(kIntKey), nullptr);
  Context a = bg.WithValue(kIntKey, 1);
  // Both calls return new contexts and leave a as it was. From b, the lookup meets 2 before the 1
  // set further up, while a still sees 1 and no string.
  Context b = a.WithValue(kStrKey, std::string("x")).WithValue(kIntKey, 2);
  EXPECT_EQ(*a.Value(kIntKey), 1);
  EXPECT_EQ(*b.Value(kIntKey), 2);
  EXPECT_EQ(*b.Value(kStrKey), "x");
  EXPECT_EQ(a.Value(kStrKey), nullptr);
}

TEST(ContextTest, CancelPropagatesToChildrenAndRunsCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // A value layer sits between the two cancellable contexts, so the cancellation has to pass
  // through a node that cannot be cancelled itself.
  auto [child, child_cancel] = WithCancel(parent.WithValue(kIntKey, 3));
  std::atomic<int> calls{0};
  child.OnDone([&] { calls++; });
  EXPECT_FALSE(child.Err());
  cancel();
  // The second cancel must do nothing, and the callback count of 1 below would expose a repeat.
  cancel();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(parent.Err(), Canceled());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(*child.Value(kIntKey), 3);
  // Registering after the end runs at once.
  child.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  child_cancel();
}

TEST(ContextTest, ChildCancelDoesNotCancelParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
  cancel();
}

TEST(ContextTest, DeadlineFiresWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  ASSERT_TRUE(ctx.Deadline().has_value());
  // True means that the context ended within the limit. The deadline is 20 ms away, so the 5 s are
  // a generous margin for slow machines.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  auto* ne = As<NetErrorInterface>(ctx.Err());
  ASSERT_NE(ne, nullptr);
  EXPECT_TRUE(ne->Timeout());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded()) << "the first end wins";
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(10));
  // A child can only shorten its parent's deadline. The hour asked for here gives way to the
  // parent's 10 ms.
  auto [child, child_cancel] = WithTimeout(parent, std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(child.Err(), DeadlineExceeded());
  cancel();
  child_cancel();
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), std::chrono::steady_clock::now());
  // No wait is needed in between: a deadline that is already reached ends the context while it is
  // being created.
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  cancel();
}

TEST(ContextTest, SleepForStopsOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the sleep, and both must give Canceled. Should it be
  // missed, the test would take the full 30 seconds.
  std::thread t([c = cancel] { c(); });
  Error err = SleepFor(ctx, std::chrono::seconds(30));
  t.join();
  EXPECT_EQ(err, Canceled());
  EXPECT_FALSE(SleepFor(Context::Background(), std::chrono::milliseconds(1)));
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(Context::Background().WithValue(kIntKey, 7));
  Context detached = WithoutCancel(ctx);
  cancel();
  // The detached context was made before the cancel and still must not see it, although it reads
  // values through the same parent.
  EXPECT_FALSE(detached.Err());
  EXPECT_EQ(*detached.Value(kIntKey), 7);
}

TEST(ContextTest, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> ran{0};
    // Each callback must run exactly once, whether it was registered before the cancel, after it
    // or during it. A lost one gives less than 20, a doubled one more.
    std::thread t1([&] {
      for (int i = 0; i < 20; ++i) ctx.OnDone([&] { ran++; });
    });
    std::thread t2([c = cancel] { c(); });
    t1.join();
    t2.join();
    EXPECT_EQ(ran.load(), 20);
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// Deadlines cancelled early erase timer entries while the timer thread waits
// on the earliest one.
TEST(TimerQueueTest, CancelWhileWaitingOnThatEntry) {
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
    // A short pause gives the timer thread a chance to start waiting on this entry. The deadline
    // is still far off at 50 ms, so the expected end is Canceled.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    cancel();
    EXPECT_EQ(ctx.Err(), Canceled());
  }
}

}  // namespace
}  // namespace base
