/*
 * Classifies errors by walking their chains, and turns the result into a source, a status code, a
 * call outcome or an RPC error. The source tests look for marks left by DownstreamError and
 * PluginError, then for time-outs, cancellations and network failures in the base error types.
 * statusFromError applies guessErrorStatus to one node after another until one gives something
 * other than 500. Separately, InitSource puts a locked slot into a context, which WithSource
 * writes and ErrorSourceFromContext reads. enrichWithErrorSourceInfo joins the classification to a
 * hand-written protobuf encoding.
 */
#include "status/status.h"

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/errors_typed.h"

namespace status {
namespace {

using base::Error;

// Markers for chain searches: an ErrorWithSource with no wrapped error.
const Error& DownstreamMarker() {
  // Built once, on first use. The wrapped error is null because IsTarget compares only the
  // sources.
  static const Error& e = base::Sentinel(Error(std::make_shared<ErrorWithSource>(ErrorSource::Downstream(), Error())));
  return e;
}
const Error& PluginMarker() {
  static const Error& e = base::Sentinel(Error(std::make_shared<ErrorWithSource>(ErrorSource::Plugin(), Error())));
  return e;
}

// Whether the node itself answers Timeout() with true. A system-call error
// has Timeout() without being a network error.
bool ReportsTimeout(const Error& e) {
  if (!e) return false;
  // For a network error this answer is final, even when it is false; the system-call test below is
  // for nodes that are not network errors.
  if (auto* n = dynamic_cast<const base::NetErrorInterface*>(e.node())) return n->Timeout();
  if (auto* s = dynamic_cast<const base::SyscallError*>(e.node())) return s->Timeout();
  return false;
}

// The error a path, link or system-call error carries; the error itself for
// anything else.
Error Underlying(const Error& e) {
  // Peels off one layer only. A path error around another path error gives the inner path error,
  // not its cause.
  if (auto* p = dynamic_cast<const base::PathError*>(e.node())) return p->err();
  if (auto* l = dynamic_cast<const base::LinkError*>(e.node())) return l->err();
  if (auto* s = dynamic_cast<const base::SyscallError*>(e.node())) return s->err();
  return e;
}

bool HoldsErrno(const Error& err, int code) { return base::Is(err, base::Errno(code)); }

// Contexts hold a shared pointer to this slot, not a copy of the source, so a write through one
// context is seen through the others that share the slot.
struct SourceSlot {
  mutable std::mutex mu;
  ErrorSource value;  // guarded by mu
};
using SlotPtr = std::shared_ptr<SourceSlot>;
const base::ContextKey<SlotPtr> kSourceSlotKey;

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02: the low seven bits with the top bit give AC, and 300 >> 7 leaves 2.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void AppendBytesField(std::string& out, int field, std::string_view bytes) {
  // The tag is the field number shifted by three plus wire type 2 (length-delimited); field 3
  // gives 1A. The length must come before the bytes.
  AppendVarint(out, static_cast<uint64_t>(field) << 3 | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

// Compares the stored values, not String(): an unset source is written as "plugin" but does not
// match the plugin marker.
bool ErrorWithSource::IsTarget(const base::Error& target) const {
  auto* other = dynamic_cast<const ErrorWithSource*>(target.node());
  return other != nullptr && other->source_ == source_;
}

base::Error DownstreamError(base::Error err) {
  if (!err) return err;
  return Error(std::make_shared<ErrorWithSource>(ErrorSource::Downstream(), std::move(err)));
}

base::Error PluginError(base::Error err) {
  if (!err) return err;
  return Error(std::make_shared<ErrorWithSource>(ErrorSource::Plugin(), std::move(err)));
}

bool IsCancelledError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::Canceled())) return true;
  auto* rpc = base::As<base::RPCStatusError>(err);
  return rpc != nullptr && rpc->code() == 1;
}

// A plugin mark does not win here. A cancellation wrapped by PluginError still counts as
// downstream, because the later tests look through the wrapper.
bool IsDownstreamError(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, DownstreamMarker())) return true;
  if (auto* net = base::As<base::NetErrorInterface>(err); net != nullptr && net->Timeout()) return true;
  if (base::Is(err, base::ErrOSDeadlineExceeded())) return true;
  return IsCancelledError(err);
}

bool IsDownstreamHTTPError(const base::Error& err) {
  if (!err) return false;
  if (IsDownstreamError(err)) return true;
  const base::OpError* op = base::As<base::OpError>(err);
  if (op != nullptr) {
    // The search starts below the operation error, so a system-call error found only outside it
    // does not count.
    if (auto* sc = base::As<base::SyscallError>(op->err())) {
      for (int code : {ECONNRESET, ECONNREFUSED, EHOSTUNREACH, ENETUNREACH}) {
        if (HoldsErrno(sc->err(), code)) return true;
      }
    }
  }
  if (auto* dns = base::As<base::DNSError>(err); dns != nullptr && dns->IsNotFound()) return true;
  if (base::As<base::CertificateError>(err) != nullptr) return true;
  // Once there is an operation error, its cause alone decides. The URL test below is reached only
  // when the chain has none.
  if (op != nullptr) return base::Is(op->err(), base::ErrEOF());
  if (auto* url = base::As<base::URLError>(err)) return base::Is(url->err(), base::ErrEOF());
  return false;
}

bool IsPluginError(const base::Error& err) { return err && base::Is(err, PluginMarker()); }

base::Context InitSource(const base::Context& ctx) {
  // Calling this on a context that already has a slot makes a new one; writes through the returned
  // context then leave the outer slot unchanged.
  auto slot = std::make_shared<SourceSlot>();
  slot->value = ErrorSource::Plugin();
  return ctx.WithValue(kSourceSlotKey, std::move(slot));
}

ErrorSource ErrorSourceFromContext(const base::Context& ctx) {
  const SlotPtr* slot = ctx.Value(kSourceSlotKey);
  if (slot == nullptr || *slot == nullptr) return ErrorSource::Plugin();
  std::lock_guard<std::mutex> lock((*slot)->mu);
  // The copy is made while the lock is still held, so a concurrent WithSource cannot change the
  // string during the read.
  return (*slot)->value;
}

// The context is const, yet the call changes state shared through the slot. The source is stored
// unchecked; an invalid one reads as "plugin" only through String(). The last write wins.
base::Error WithSource(const base::Context& ctx, ErrorSource source) {
  const SlotPtr* slot = ctx.Value(kSourceSlotKey);
  if (slot == nullptr || *slot == nullptr) {
    static const Error& kNoSlot = base::Sentinel(base::New("the provided context does not have a status source"));
    return kNoSlot;
  }
  std::lock_guard<std::mutex> lock((*slot)->mu);
  (*slot)->value = std::move(source);
  return Error();
}

base::Error WithDownstreamErrorSource(const base::Context& ctx) { return WithSource(ctx, ErrorSource::Downstream()); }

std::string_view Status::String() const {
  switch (code_) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Also reached by 0, the unset code, and by codes not listed above, such as 306.
    default:
      return "Internal Server Error";
  }
}

Status guessErrorStatus(const base::Error& err) {
  if (!err) return kStatusInternal;
  // Time-outs are tested first, so a network operation error that reports one gives 504 and not
  // the 502 below. Underlying adds the cause of a path, link or system-call error to the test.
  if (ReportsTimeout(err) || ReportsTimeout(Underlying(err))) return kStatusTimeout;
  Error under = Underlying(err);
  if (under == base::ErrPermission()) return kStatusUnauthorized;
  // An errno error is a different object from the permission sentinel, so the equality test above
  // misses it; its own IsTarget decides whether the code means a permission failure.
  if (auto* en = dynamic_cast<const base::ErrnoError*>(under.node());
      en != nullptr && en->IsTarget(base::ErrPermission())) {
    return kStatusUnauthorized;
  }
  // The two casts look at this node alone, while HoldsErrno searches the chain below it. A wrapper
  // around a refused connection therefore gives 502 at once.
  if (dynamic_cast<const base::URLError*>(err.node()) != nullptr ||
      dynamic_cast<const base::OpError*>(err.node()) != nullptr || HoldsErrno(err, ECONNREFUSED)) {
    return kStatusBadGateway;
  }
  return kStatusInternal;
}

namespace {

// Bounded like the chain searches, against a node that wraps itself.
Status StatusOfTree(const base::Error& err, int depth) {
  Error e = err;
  // The depth counts both steps along a chain and descents into members, so a chain that loops
  // ends with 500 after about 10000 steps.
  for (; e && depth <= 10000; ++depth) {
    Status s = guessErrorStatus(e);
    // 500 means that this node decides nothing, so the walk goes on.
    if (s != kStatusInternal) return s;
    std::vector<Error> many = e.node()->UnwrapAll();
    if (!many.empty()) {
      for (const Error& member : many) {
        Status ms = StatusOfTree(member, depth + 1);
        if (ms != kStatusInternal) return ms;
      }
      // A node with several members is judged by those members alone; its Unwrap() is not
      // followed.
      return kStatusInternal;
    }
    e = e.node()->Unwrap();
  }
  return kStatusInternal;
}

}  // namespace

// For DownstreamError around a network operation error that neither timed out nor was refused, the
// wrapper gives 500, the walk unwraps once, and the operation error gives 502.
Status statusFromError(const base::Error& err) { return StatusOfTree(err, 0); }

std::string_view String(RequestStatus s) {
  switch (s) {
    case RequestStatus::kOK:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "error";
}

RequestStatus RequestStatusFromError(const base::Error& err) {
  if (!err) return RequestStatus::kOK;
  // Must come before the general case. A time-out without a cancellation is kError, although
  // IsDownstreamError accepts it.
  if (IsCancelledError(err)) return RequestStatus::kCancelled;
  return RequestStatus::kError;
}

std::optional<ErrorSource> errorSourceForRPC(const base::Error& err) {
  if (!err) return std::nullopt;
  // Tested first, so an error that carries both marks is reported as downstream.
  if (IsDownstreamError(err)) return ErrorSource::Downstream();
  if (IsPluginError(err)) return ErrorSource::Plugin();
  return std::nullopt;
}

std::string encodeStatusWithErrorInfo(int32_t code, std::string_view message,
                                      const std::map<std::string, std::string>& metadata) {
  std::string info;  // google.rpc.ErrorInfo; empty reason and domain are omitted
  // A protobuf map is written as repeated field 3, one entry message per pair with key 1 and value
  // 2. For "errorSource" and "downstream" the entry is 2 + 11 + 2 + 10 = 25 bytes, and its tag and
  // length make info 27 bytes. The sorted std::map keeps the byte order stable.
  for (const auto& [key, value] : metadata) {
    std::string entry;
    AppendBytesField(entry, 1, key);
    AppendBytesField(entry, 2, value);
    AppendBytesField(info, 3, entry);
  }
  // An Any holds the type URL in field 1 and the serialized message in field 2; the receiver picks
  // the decoder by that URL.
  std::string any;
  AppendBytesField(any, 1, "type.googleapis.com/google.rpc.ErrorInfo");
  AppendBytesField(any, 2, info);
  std::string out;
  // Proto3 leaves out fields at their default, so a zero code and an empty message are not
  // written. 0x08 is field 1 with wire type 0 (varint).
  if (code != 0) {
    out.push_back(0x08);
    // Negative int32 values are sign-extended to ten bytes, as protobuf does.
    AppendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(code)));
  }
  if (!message.empty()) AppendBytesField(out, 2, message);
  AppendBytesField(out, 3, any);
  return out;
}

base::Error enrichWithErrorSourceInfo(const base::Error& err) {
  std::optional<ErrorSource> source = errorSourceForRPC(err);
  if (!source) return err;
  constexpr int32_t kCodeUnknown = 2;
  std::string message = err.Message();
  // Must run before the next statement, which moves the message away.
  std::string details = encodeStatusWithErrorInfo(kCodeUnknown, message, {{"errorSource", source->String()}});
  // Only the code, text and details are passed on, not the chain of err, so tests that need the
  // original marks or causes must run before this call.
  return base::NewRPCStatusError(kCodeUnknown, std::move(message), std::move(details));
}

}  // namespace status
