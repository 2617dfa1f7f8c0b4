// Attribution of failures to the plugin or to something downstream of it, the
// HTTP-like status of a failed query, the outcome of a whole call, and the
// per-call status-source slot.
//
// Everything here is a plain value or a pure function and safe to use from
// several threads; the slot itself is guarded by its own lock.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace status {

// Where a failure lies: "plugin" (the default) or "downstream" (the database,
// the network, a certificate, or the caller who cancelled or ran out of
// time). Any other value, the empty one included, is invalid and reads as
// "plugin".
class ErrorSource {
 public:
  static constexpr std::string_view kPlugin = "plugin";
  static constexpr std::string_view kDownstream = "downstream";

  ErrorSource() = default;  // unset: invalid, written as "plugin"
  explicit ErrorSource(std::string_view value) : value_(value) {}
  static ErrorSource Plugin() { return ErrorSource(kPlugin); }
  static ErrorSource Downstream() { return ErrorSource(kDownstream); }

  // True only for the exact byte strings "plugin" and "downstream".
  bool IsValid() const { return value_ == kPlugin || value_ == kDownstream; }
  // The value when valid, else "plugin". Every output reads sources this way.
  std::string String() const { return IsValid() ? value_ : std::string(kPlugin); }
  // The stored value, unchecked (what was received or set).
  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const ErrorSource& a, const ErrorSource& b) = default;

 private:
  std::string value_;
};

// An error attributed to a source. Its message is the wrapped error's
// message; it unwraps to that error. Is() against another ErrorWithSource
// compares the sources only, so a marker with no wrapped error finds any
// error of that source in a chain.
class ErrorWithSource final : public base::ErrorNode {
 public:
  ErrorWithSource(status::ErrorSource source, base::Error err) : source_(std::move(source)), err_(std::move(err)) {}

  status::ErrorSource ErrorSource() const { return source_; }
  status::ErrorSource Source() const { return source_; }
  const base::Error& err() const { return err_; }

  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  bool IsTarget(const base::Error& target) const override;
  std::string TypeName() const override { return "status.ErrorWithSource"; }

 private:
  status::ErrorSource source_;
  base::Error err_;
};

// Wrap `err` with source "downstream" / "plugin". A null `err` gives null:
// there is nothing to attribute, and an attributed empty error would turn a
// success into a failure with no message.
base::Error DownstreamError(base::Error err);
base::Error PluginError(base::Error err);

// The chain holds an ErrorWithSource "downstream", or reports a time-out
// (the first network-style error in the chain says so, or the chain holds the
// OS i/o deadline error), or is a cancellation (IsCancelledError).
bool IsDownstreamError(const base::Error& err);
// IsDownstreamError, or a refused/reset connection or unreachable host or
// network below the first network operation error, a DNS "not found", a
// certificate verification failure, or an end of stream below the first
// network operation error (or, with none, below the first URL error).
bool IsDownstreamHTTPError(const base::Error& err);
// The chain holds an ErrorWithSource "plugin".
bool IsPluginError(const base::Error& err);
// The chain holds the context's cancellation error, or its first RPC status
// error has code Canceled (1).
bool IsCancelledError(const base::Error& err);

// A slot of the call context holding the status source of the call. Shared by
// reference by every context derived from the one InitSource returned.
// InitSource: a child of `ctx` with a fresh slot holding "plugin".
base::Context InitSource(const base::Context& ctx);
// The slot's value; "plugin" when the context has no slot.
ErrorSource ErrorSourceFromContext(const base::Context& ctx);
// Stores `source` in the slot; the error "the provided context does not have
// a status source" when the context has none.
base::Error WithSource(const base::Context& ctx, ErrorSource source);
base::Error WithDownstreamErrorSource(const base::Context& ctx);

// An HTTP status code; valid from 100 to 599. 0 means "not set".
class Status {
 public:
  constexpr Status() = default;
  constexpr Status(int32_t code) : code_(code) {}  // NOLINT: a status is a number

  constexpr int32_t code() const { return code_; }
  constexpr bool IsValid() const { return code_ >= 100 && code_ <= 599; }
  // The standard reason phrase; "Internal Server Error" for codes without one.
  std::string_view String() const;

  friend constexpr bool operator==(Status a, Status b) = default;
  friend constexpr auto operator<=>(Status a, Status b) = default;

 private:
  int32_t code_ = 0;
};

inline constexpr Status kStatusOK{200};
inline constexpr Status kStatusBadRequest{400};
inline constexpr Status kStatusUnauthorized{401};
inline constexpr Status kStatusForbidden{403};
inline constexpr Status kStatusNotFound{404};
inline constexpr Status kStatusTooManyRequests{429};
inline constexpr Status kStatusInternal{500};
inline constexpr Status kStatusNotImplemented{501};
inline constexpr Status kStatusBadGateway{502};
inline constexpr Status kStatusTimeout{504};

// The status of an error: guessErrorStatus of the error and then of each
// wrapped error, outside in and depth first through nodes that wrap several
// (joins, "%w: %w"), until one gives something other than 500; 500 when none
// does. A query that failed on its deadline is a join of the query failure
// and the deadline error, and must still read as a time-out.
Status statusFromError(const base::Error& err);
// The status of the error node itself (not its chain): 504 for a time-out,
// 401 for a permission failure, 502 for a URL or network operation failure or
// a refused connection anywhere in its chain, else 500.
Status guessErrorStatus(const base::Error& err);

// The outcome of one call.
enum class RequestStatus : int32_t { kOK = 0, kCancelled = 1, kError = 2 };
// "ok", "cancelled", "error".
std::string_view String(RequestStatus s);
// Null gives kOK, a cancellation kCancelled, anything else kError.
RequestStatus RequestStatusFromError(const base::Error& err);

// The source to report with a call-level error to the host: "downstream"
// when IsDownstreamError, else "plugin" when IsPluginError, else none (the
// error goes to the host as a plain error).
std::optional<ErrorSource> errorSourceForRPC(const base::Error& err);

// The RPC error the host receives for a call-level error: when
// errorSourceForRPC gives a source, an RPC status error with code Unknown (2),
// the error's message and one google.rpc.ErrorInfo detail (empty reason and
// domain, metadata {"errorSource": source}); otherwise `err` unchanged.
// The status details are carried serialized in base::RPCStatusError::details()
// (a google.rpc.Status message), ready for the RPC layer.
base::Error enrichWithErrorSourceInfo(const base::Error& err);

// The serialized google.rpc.Status {code, message, details: [Any(ErrorInfo)]}
// used above; exposed for the RPC layer and tests.
std::string encodeStatusWithErrorInfo(int32_t code, std::string_view message,
                                      const std::map<std::string, std::string>& metadata);

}  // namespace status
