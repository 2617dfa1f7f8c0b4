// Fault recovery for RPC handlers: an exception escaping a handler becomes a
// failed call (status Unknown, "panic triggered: <value>") and an error log
// line with the value and the call stack; the server keeps serving.
//
// The RPC library would catch such an exception itself and answer with its
// own text, so recovery wraps the handler body: every protocol service
// registered by this module runs its methods through Recover().
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <utility>

namespace plugin {

// The text of a caught fault value: the what() of a standard exception, the
// text of a thrown string, else "unknown exception of type <type>".
std::string DescribeFault(std::exception_ptr fault);

// The current call stack as text, one frame per line.
std::string CurrentStack();

// The recovery handler: logs "panic triggered" at error level with the fields
// `error` (the fault's text) and `stack`, and returns status Unknown with the
// message "panic triggered: <fault text>".
grpc::Status handlePanic(std::exception_ptr fault);

// Runs `fn` (returning grpc::Status); an exception it throws is answered by
// handlePanic.
template <typename Fn>
grpc::Status Recover(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return handlePanic(std::current_exception());
  }
}

}  // namespace plugin
