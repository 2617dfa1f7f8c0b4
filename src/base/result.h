// Result<T>: a value or an error, returned by operations that produce a value.
#pragma once

#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {   // NOLINT: implicit by design
    if (!std::get<Error>(v_)) throw Fault("Result built from a nil error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The error; nil when ok().
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  // The value; a Fault when this holds an error.
  T& value() & {
    check();
    return std::get<T>(v_);
  }
  const T& value() const& {
    check();
    return std::get<T>(v_);
  }
  T&& value() && {
    check();
    return std::get<T>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void check() const {
    if (!ok()) throw Fault("Result value read while it holds an error: " + std::get<Error>(v_).Message());
  }
  std::variant<T, Error> v_;
};

}  // namespace base
