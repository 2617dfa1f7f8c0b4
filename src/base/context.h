// Call context: an immutable chain of typed values with cancellation and a
// deadline, as every operation of the system takes first.
//
// Contexts are cheap copyable handles and safe to use from several threads.
// Deriving a context never changes its parent. Cancelling a context cancels
// every context derived from it and runs the callbacks registered with
// OnDone() exactly once, on the cancelling thread (the timer thread for a
// deadline); callbacks must be short and must not block.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// The error of a cancelled context: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
// It is a network-style error that reports a time-out (and temporary).
const Error& DeadlineExceeded();

// A typed key for context values; compared by address. Define keys as
// function-local or namespace-scope statics.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

namespace internal {
struct ContextNode;
struct CancelState;
}  // namespace internal

class Context;
using CancelFunc = std::function<void()>;

// Handle of a callback registered with Context::OnDone(). Stop() removes the
// callback when it has not run yet and reports whether it removed it.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  bool Stop();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<internal::CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::weak_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The empty root context: never cancelled, no deadline, no values.
  static Context Background();

  // Null when not done, else Canceled(), DeadlineExceeded() or the error the
  // context was cancelled with.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;

  // The value stored under `key` by this context or an ancestor (nearest
  // wins); nullptr when absent. The pointer lives as long as the context.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* a = FindValue(&key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAnyValue(&key, std::any(std::move(value)));
  }

  // Runs `fn` once when the context is done; at once on this thread when it
  // already is. A context that can never be cancelled never runs it.
  DoneRegistration OnDone(std::function<void()> fn) const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context is done (forever for Background()).
  void Wait() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithoutCancel(const Context& parent);

  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const std::any* FindValue(const void* key) const;
  Context WithAnyValue(const void* key, std::any value) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// A child that is cancelled by calling the returned function (with Canceled())
// or when the parent is done (with the parent's error).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled with DeadlineExceeded() at `deadline`
// (or the parent's earlier deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child that keeps the parent's values but is never cancelled.
Context WithoutCancel(const Context& parent);

// Sleeps for `d` unless the context ends first; returns the context's error
// in that case and null after a full sleep.
Error SleepFor(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace base
