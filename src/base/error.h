// Error values with Go-like wrapping.
//
// An Error is a cheap copyable handle to an immutable node (null means "no
// error"). A node has a message and may wrap one error (its chain) or several
// (a tree, searched depth first in order). Is() walks the whole chain and asks
// each node's equality hook; As<T>() finds the first node of a C++ type T.
// Sentinels are process-wide Errors compared by node identity.
//
// Errors are safe to share between threads: nodes never change after creation.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error;

// One node of an error chain. Subclass it for typed errors; keep subclasses
// immutable.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The single wrapped error (Go's Unwrap() error); empty when none.
  virtual Error Unwrap() const;
  // The wrapped errors of a node that wraps several (Go's Unwrap() []error);
  // empty for single-wrapping nodes.
  virtual std::vector<Error> UnwrapAll() const;
  // Equality hook consulted by Is(): true when this node counts as `target`.
  virtual bool IsTarget(const Error& target) const;
  // The C++-side type name used for %T-like texts.
  virtual std::string TypeName() const { return "*errors.errorString"; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  // The message; empty for no error.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  // Identity comparison (same node), as Go's == on error values.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// errors.New: a fresh error with the given message. Each call is a distinct
// value; keep the result in a static through Sentinel to make a sentinel.
Error New(std::string message);

// Keeps `e` for the life of the process and returns it. A sentinel kept this
// way (`static const Error& kErr = Sentinel(New("..."));`) is never
// destroyed, so a thread still running while the process exits may still
// return and compare it.
const Error& Sentinel(Error e);

// Wrap: an error with `message` as its whole message that wraps `inner`
// (Go's fmt.Errorf("...: %w", inner) once formatted).
Error Wrap(std::string message, Error inner);

// WrapMany: an error with `message` that wraps several errors (fmt.Errorf with
// several %w).
Error WrapMany(std::string message, std::vector<Error> inner);

// Join (errors.Join): nil errors are dropped; no errors left gives nil. The
// message is the members' messages separated by "\n".
Error Join(std::vector<Error> errs);

// Is walks the chain depth first and reports whether any node is `target` by
// identity or answers true through its equality hook.
bool Is(const Error& err, const Error& target);

// As: the first node in the chain (depth first) whose dynamic type is T (or
// derives from it); nullptr when none. The pointer lives as long as `err`.
template <typename T>
const T* As(const Error& err);

// Errorf formats with fmt's "{}" placeholders. Error arguments print their
// message and are wrapped, as Go's %w: one Error argument gives a single wrap,
// several give a multi-wrap. To print an error without wrapping it (Go's %v),
// pass err.Message().
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args);

// Fault: a programming error (wrong element kind, index out of range, nil
// factory). Thrown, never returned; caught only at the documented boundaries.
class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& what) : std::logic_error(what) {}
};

// ---- implementation details ----

namespace internal {
void CollectErrors(std::vector<Error>& out, const Error& e);
template <typename T>
void CollectErrors(std::vector<Error>&, const T&) {}
template <typename T>
const T* AsImpl(const Error& err, int depth);
}  // namespace internal

template <typename T>
const T* internal::AsImpl(const Error& err, int depth) {
  if (!err || depth > 10000) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.node())) return p;
  auto many = err.node()->UnwrapAll();
  if (!many.empty()) {
    for (const Error& e : many) {
      if (auto* p = AsImpl<T>(e, depth + 1)) return p;
    }
    return nullptr;
  }
  return AsImpl<T>(err.node()->Unwrap(), depth + 1);
}

template <typename T>
const T* As(const Error& err) {
  return internal::AsImpl<T>(err, 0);
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  std::vector<Error> wrapped;
  (internal::CollectErrors(wrapped, args), ...);
  if (wrapped.empty()) return New(std::move(msg));
  if (wrapped.size() == 1) return Wrap(std::move(msg), std::move(wrapped[0]));
  return WrapMany(std::move(msg), std::move(wrapped));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
