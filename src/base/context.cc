/*
 * Implements contexts as a chain of immutable nodes that point to their parents, with the mutable
 * part kept apart in a CancelState. A value node shares its parent's state, while a cancellable
 * child gets its own and registers a callback with the parent's state. Cancellation therefore
 * travels down from state to state through these callbacks, started by a cancel function, a timer
 * or the parent. Callbacks and timers hold states weakly, so neither keeps a dropped context
 * alive.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/errors_typed.h"
#include "base/timer.h"

namespace base {
namespace {

class CanceledError final : public ErrorNode {
 public:
  std::string Message() const override { return "context canceled"; }
  std::string TypeName() const override { return "*errors.errorString"; }
};

class DeadlineExceededError final : public ErrorNode, public NetErrorInterface {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
  std::string TypeName() const override { return "context.deadlineExceededError"; }
};

}  // namespace

const Error& Canceled() {
  // The static reference is set once and the error is never destroyed, so identity comparison with
  // it works even during process exit.
  static const Error& e = Sentinel(Error(std::make_shared<CanceledError>()));
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e = Sentinel(Error(std::make_shared<DeadlineExceededError>()));
  return e;
}

namespace internal {

// Shared by a cancellable node and the value nodes derived from it. `deadline` is set before the
// state is shared and needs no lock. Once set, `err` never changes.
struct CancelState {
  std::optional<SteadyTime> deadline;

  // State below is protected by mu.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback registered with the parent's state; kept so that cancelling this child removes it
  // there.
  DoneRegistration parent_reg;
  TimerQueue::TaskId timer_id = 0;

  // Lets Err() answer for a live context without taking the lock. It is set after `err`, under mu.
  std::atomic<bool> done{false};

  Error Err() {
    if (!done.load(std::memory_order_acquire)) return Error();
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  // The first call wins and later ones return without effect. Everything to be undone is moved out
  // under the lock, and the work is done after releasing it: a child's callback calls Err() on
  // this state, which locks mu again and would deadlock.
  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    DoneRegistration reg;
    TimerQueue::TaskId timer = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = e;
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
      reg = std::move(parent_reg);
      timer = timer_id;
      timer_id = 0;
    }
    cv.notify_all();
    // When the parent is the one cancelling, its callback map is already emptied, so this finds
    // nothing to remove.
    reg.Stop();
    if (timer) TimerQueue::Default().Cancel(timer);
    for (auto& [id, fn] : cbs) fn();
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  const void* key = nullptr;
  std::any value;
  // The nearest cancellable state (this node's own or inherited); null for
  // contexts that can never be cancelled.
  std::shared_ptr<CancelState> cancel;
};

}  // namespace internal

// Returns false when the callback has already been taken by Cancel, which may still be running it;
// Stop() doesn't wait for that. A second Stop() also returns false.
bool DoneRegistration::Stop() {
  auto state = state_.lock();
  state_.reset();
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->mu);
  return state->callbacks.erase(id_) > 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<const internal::ContextNode>();
  return Context(root);
}

Error Context::Err() const { return node_->cancel ? node_->cancel->Err() : Error(); }

std::optional<SteadyTime> Context::Deadline() const { return node_->cancel ? node_->cancel->deadline : std::nullopt; }

// Nodes made for cancellation have a null key, so a lookup by a key's address passes over them.
// The result points into an ancestor, which the parent links keep alive.
const std::any* Context::FindValue(const void* key) const {
  for (const internal::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithAnyValue(const void* key, std::any value) const {
  auto n = std::make_shared<internal::ContextNode>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  auto& state = node_->cancel;
  if (!state) return DoneRegistration();
  {
    std::unique_lock<std::mutex> lock(state->mu);
    // Checking `err` and adding the callback under one lock ensures that Cancel either sees the
    // callback or has already set the error, so it is neither lost nor run twice.
    if (!state->err) {
      uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state, id);
    }
  }
  // Runs outside the lock, since `fn` may use this context.
  fn();
  return DoneRegistration();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto& state = node_->cancel;
  if (!state) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock<std::mutex> lock(state->mu);
  // The predicate covers spurious wake-ups and a context that is already done, which returns at
  // once.
  return state->cv.wait_for(lock, timeout, [&] { return static_cast<bool>(state->err); });
}

void Context::Wait() const {
  auto& state = node_->cancel;
  if (!state) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait(lock, [&] { return static_cast<bool>(state->err); });
}

namespace {

// Makes a cancellable child of `parent`, linked so that the parent's end
// cancels it with the parent's error.
std::shared_ptr<internal::ContextNode> NewCancelNode(const Context& parent,
                                                     const std::shared_ptr<const internal::ContextNode>& pnode,
                                                     std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<internal::CancelState>();
  state->deadline = deadline;
  auto n = std::make_shared<internal::ContextNode>();
  n->parent = pnode;
  n->cancel = state;
  if (pnode->cancel) {
    internal::CancelState* pstate = pnode->cancel.get();
    std::weak_ptr<internal::CancelState> weak = state;
    // The callback runs inside the parent's Cancel, so pstate is alive then.
    DoneRegistration reg = parent.OnDone([weak, pstate] {
      if (auto s = weak.lock()) s->Cancel(pstate->Err());
    });
    std::lock_guard<std::mutex> lock(state->mu);
    // The parent may have ended since OnDone; the registration is then spent and not worth
    // keeping.
    if (!state->err) state->parent_reg = std::move(reg);
  }
  return n;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewCancelNode(parent, parent.node_, parent.Deadline());
  auto state = n->cancel;
  // Holds the state strongly, so the function stays valid after the contexts are gone. Calling it
  // early also releases the parent's callback.
  return {Context(std::move(n)), [state] { state->Cancel(Canceled()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto pd = parent.Deadline();
  // With a parent deadline in 5 s and a requested one in 10 s, the child needs no timer: it
  // reports the 5 s deadline and ends with the parent.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto n = NewCancelNode(parent, parent.node_, deadline);
  auto state = n->cancel;
  Context ctx(std::move(n));
  if (deadline <= std::chrono::steady_clock::now()) {
    state->Cancel(DeadlineExceeded());
  } else {
    std::weak_ptr<internal::CancelState> weak = state;
    auto id = TimerQueue::Default().At(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(DeadlineExceeded());
    });
    std::lock_guard<std::mutex> lock(state->mu);
    // The state may have ended before the timer id was stored. Cancel then saw timer_id 0 and left
    // the timer alone, so it is cancelled here.
    if (!state->err) {
      state->timer_id = id;
    } else {
      TimerQueue::Default().Cancel(id);
    }
  }
  return {ctx, [state] { state->Cancel(Canceled()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  // `cancel` stays null, so the parent's deadline is dropped too, and contexts derived from this
  // one start without either.
  auto n = std::make_shared<internal::ContextNode>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

Error SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace base
