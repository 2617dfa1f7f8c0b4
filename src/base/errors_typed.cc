/*
 * Builds the messages, type names and time-out or temporary verdicts of the error nodes, along
 * with the sentinels and factories that hand them out as Error values. OpError and URLError put
 * their own context in front of the wrapped error's Message(), so a chain reads from the outermost
 * operation to the innermost cause. They get their verdicts by casting the wrapped node to
 * NetErrorInterface and asking it, looking through at most one SyscallError on the way. An
 * ErrnoError at the bottom decides from its number alone, and also says whether that number
 * matches a sentinel.
 */
#include "base/errors_typed.h"

#include <cerrno>
#include <cstring>

namespace base {
namespace {

// A node whose message is fixed and whose identity is the sentinel.
class SentinelError final : public ErrorNode {
 public:
  SentinelError(std::string msg, std::string type) : msg_(std::move(msg)), type_(std::move(type)) {}
  std::string Message() const override { return msg_; }
  std::string TypeName() const override { return type_; }

 private:
  std::string msg_, type_;
};

// Implements NetErrorInterface so that DirectNet finds it, which makes an OpError or URLError
// directly around it count as timed out.
class OSDeadlineError final : public ErrorNode, public NetErrorInterface {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool Timeout() const override { return true; }
  bool Temporary() const override { return true; }
  std::string TypeName() const override { return "*os.DeadlineExceededError"; }
};

// Cross-casts the outermost node to the interface without following Unwrap(). A null node pointer,
// or a node that does not implement the interface, gives null, so callers test the result before
// using it.
const NetErrorInterface* DirectNet(const Error& e) { return dynamic_cast<const NetErrorInterface*>(e.node()); }

bool DirectTimeout(const Error& e) {
  if (auto* n = DirectNet(e)) return n->Timeout();
  // SyscallError has a Timeout() of its own but does not derive from NetErrorInterface, so the
  // cast above misses it.
  if (auto* s = dynamic_cast<const SyscallError*>(e.node())) return s->Timeout();
  return false;
}

std::string SimpleQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ErrnoError::Message() const {
  char buf[256];
  // GNU strerror_r returns the text (which may not be buf).
  const char* text = strerror_r(code_, buf, sizeof buf);
  std::string s = text ? text : "";
  // The first letter is lowered unless the second is a capital too, as in an acronym: "Connection
  // refused" becomes "connection refused", while a text starting with "RPC" stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool ErrnoError::Timeout() const { return code_ == EAGAIN || code_ == EWOULDBLOCK || code_ == ETIMEDOUT; }

bool ErrnoError::Temporary() const {
  return code_ == EINTR || code_ == EMFILE || code_ == ENFILE || code_ == ECONNRESET || code_ == ECONNABORTED ||
         Timeout();
}

bool ErrnoError::IsTarget(const Error& target) const {
  // A sentinel target is answered at once from the number. Any other target matches only when its
  // own node is an ErrnoError with the same number.
  if (target == ErrPermission()) return code_ == EACCES || code_ == EPERM;
  if (target == ErrExist()) return code_ == EEXIST || code_ == ENOTEMPTY;
  if (target == ErrNotExist()) return code_ == ENOENT;
  if (auto* other = dynamic_cast<const ErrnoError*>(target.node())) return other->code_ == code_;
  return false;
}

Error Errno(int code) { return Error(std::make_shared<ErrnoError>(code)); }

const Error& ErrPermission() {
  // The function-local static is initialised once, even when first calls race, and later calls
  // return the same reference, which is what IsTarget compares against.
  static const Error& e = Sentinel(Error(std::make_shared<SentinelError>("permission denied", "*errors.errorString")));
  return e;
}
const Error& ErrExist() {
  static const Error& e =
      Sentinel(Error(std::make_shared<SentinelError>("file already exists", "*errors.errorString")));
  return e;
}
const Error& ErrNotExist() {
  static const Error& e =
      Sentinel(Error(std::make_shared<SentinelError>("file does not exist", "*errors.errorString")));
  return e;
}
const Error& ErrEOF() {
  static const Error& e = Sentinel(Error(std::make_shared<SentinelError>("EOF", "*errors.errorString")));
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error& e = Sentinel(Error(std::make_shared<SentinelError>("unexpected EOF", "*errors.errorString")));
  return e;
}
const Error& ErrOSDeadlineExceeded() {
  static const Error& e = Sentinel(Error(std::make_shared<OSDeadlineError>()));
  return e;
}

bool SyscallError::Timeout() const {
  auto* n = DirectNet(err_);
  return n && n->Timeout();
}

Error NewSyscallError(std::string syscall, Error err) {
  return Error(std::make_shared<SyscallError>(std::move(syscall), std::move(err)));
}

std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!source_.empty()) s += " " + source_;
  if (!addr_.empty()) {
    // The arrow needs both ends: "read", "tcp", "a", "b" starts as "read tcp a->b", and with an
    // empty source as "read tcp b".
    s += source_.empty() ? " " : "->";
    s += addr_;
  }
  return s + ": " + err_.Message();
}

bool OpError::Timeout() const {
  // One SyscallError is looked through, so OpError over SyscallError over an ErrnoError of
  // ETIMEDOUT reports a time-out.
  if (auto* sc = dynamic_cast<const SyscallError*>(err_.node())) {
    auto* n = DirectNet(sc->err());
    return n && n->Timeout();
  }
  auto* n = DirectNet(err_);
  return n && n->Timeout();
}

bool OpError::Temporary() const {
  if (op_ == "accept") {
    const Error* e = &err_;
    Error inner;
    if (auto* sc = dynamic_cast<const SyscallError*>(err_.node())) {
      inner = sc->err();
      e = &inner;
    }
    if (auto* en = dynamic_cast<const ErrnoError*>(e->node())) {
      int c = en->code();
      if (c == ECONNRESET || c == ECONNABORTED) return true;
    }
  }
  if (auto* sc = dynamic_cast<const SyscallError*>(err_.node())) {
    auto* n = DirectNet(sc->err());
    return n && n->Temporary();
  }
  auto* n = DirectNet(err_);
  return n && n->Temporary();
}

Error NewOpError(std::string op, std::string net, std::string source, std::string addr, Error err) {
  return Error(
      std::make_shared<OpError>(std::move(op), std::move(net), std::move(source), std::move(addr), std::move(err)));
}

std::string DNSError::Message() const {
  std::string s = "lookup " + name_;
  if (!server_.empty()) s += " on " + server_;
  return s + ": " + err_;
}

Error NewDNSNotFoundError(std::string name) {
  // The empty server leaves " on ..." out of the message. With the first two flags false, the
  // error is neither a time-out nor temporary.
  return Error(std::make_shared<DNSError>("no such host", std::move(name), "", false, false, true));
}

std::string URLError::Message() const { return op_ + " " + SimpleQuote(url_) + ": " + err_.Message(); }

bool URLError::Timeout() const { return DirectTimeout(err_); }

bool URLError::Temporary() const {
  // Unlike in Timeout(), a SyscallError directly below gives false here, because it has no
  // Temporary() to ask.
  auto* n = DirectNet(err_);
  return n && n->Temporary();
}

std::string CertificateError::TypeName() const {
  switch (kind_) {
    case CertificateErrorKind::kInvalid:
      return "x509.CertificateInvalidError";
    case CertificateErrorKind::kUnknownAuthority:
      return "x509.UnknownAuthorityError";
    case CertificateErrorKind::kHostnameMismatch:
      return "x509.HostnameError";
    case CertificateErrorKind::kVerificationFailed:
      return "*tls.CertificateVerificationError";
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return "error";
}

namespace {
const char* RPCCodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The bound must equal the number of names in the table. Code 4 gives "DeadlineExceeded"; code
  // 17 gives null, and Message() then prints "Code(17)".
  if (code >= 0 && code < 17) return kNames[code];
  return nullptr;
}
}  // namespace

std::string RPCStatusError::Message() const {
  const char* name = RPCCodeName(code_);
  std::string c = name ? name : "Code(" + std::to_string(code_) + ")";
  return "rpc error: code = " + c + " desc = " + message_;
}

Error NewRPCStatusError(int code, std::string message, std::string details) {
  return Error(std::make_shared<RPCStatusError>(code, std::move(message), std::move(details)));
}

Error DialError(const std::string& network, const std::string& addr, int errno_code) {
  // The SyscallError layer is the one OpError::Timeout() looks through to reach the number.
  return NewOpError("dial", network, "", addr, NewSyscallError("connect", Errno(errno_code)));
}

}  // namespace base
