// Typed error nodes that the error classification rules inspect: network
// operation failures, operating-system error numbers, DNS failures,
// certificate failures, URL operations, end of file and RPC status carriers.
// Their messages follow the texts the host is used to
// ("dial tcp 127.0.0.1:1: connect: connection refused").
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace base {

// A network error can say whether it is a time-out and whether it is
// temporary. Nodes implement it by also deriving from this interface.
class NetErrorInterface {
 public:
  virtual ~NetErrorInterface() = default;
  virtual bool Timeout() const = 0;
  virtual bool Temporary() const = 0;
};

// An operating-system error number (syscall.Errno). Its message is the
// lower-case system text ("connection refused").
class ErrnoError final : public ErrorNode, public NetErrorInterface {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Timeout() const override;
  bool Temporary() const override;
  // Matches ErrPermission for EACCES/EPERM, ErrExist, ErrNotExist.
  bool IsTarget(const Error& target) const override;
  std::string TypeName() const override { return "syscall.Errno"; }

 private:
  int code_;
};
Error Errno(int code);

// Sentinels of the os/fs layer.
const Error& ErrPermission();     // "permission denied"
const Error& ErrExist();          // "file already exists"
const Error& ErrNotExist();       // "file does not exist"
const Error& ErrEOF();            // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
// The operating system's i/o deadline error ("i/o timeout"); a time-out.
const Error& ErrOSDeadlineExceeded();

// os.SyscallError: "<syscall>: <err>".
// It answers Timeout() but is no network error (it has no Temporary()).
class SyscallError final : public ErrorNode {
 public:
  SyscallError(std::string syscall, Error err) : syscall_(std::move(syscall)), err_(std::move(err)) {}
  const std::string& syscall() const { return syscall_; }
  const Error& err() const { return err_; }
  std::string Message() const override { return syscall_ + ": " + err_.Message(); }
  Error Unwrap() const override { return err_; }
  bool Timeout() const;
  std::string TypeName() const override { return "*os.SyscallError"; }

 private:
  std::string syscall_;
  Error err_;
};
Error NewSyscallError(std::string syscall, Error err);

// os.PathError: "<op> <path>: <err>".
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Error err)
      : op_(std::move(op)), path_(std::move(path)), err_(std::move(err)) {}
  const Error& err() const { return err_; }
  std::string Message() const override { return op_ + " " + path_ + ": " + err_.Message(); }
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*fs.PathError"; }

 private:
  std::string op_, path_;
  Error err_;
};

// os.LinkError: "<op> <old> <new>: <err>".
class LinkError final : public ErrorNode {
 public:
  LinkError(std::string op, std::string old_path, std::string new_path, Error err)
      : op_(std::move(op)), old_(std::move(old_path)), new_(std::move(new_path)), err_(std::move(err)) {}
  const Error& err() const { return err_; }
  std::string Message() const override { return op_ + " " + old_ + " " + new_ + ": " + err_.Message(); }
  Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*os.LinkError"; }

 private:
  std::string op_, old_, new_;
  Error err_;
};

// net.OpError: "<op> <net> [<source>-><addr>|<addr>]: <err>".
class OpError final : public ErrorNode, public NetErrorInterface {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error err)
      : op_(std::move(op)),
        net_(std::move(net)),
        source_(std::move(source)),
        addr_(std::move(addr)),
        err_(std::move(err)) {}
  const std::string& op() const { return op_; }
  const Error& err() const { return err_; }
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const override;
  bool Temporary() const override;
  std::string TypeName() const override { return "*net.OpError"; }

 private:
  std::string op_, net_, source_, addr_;
  Error err_;
};
Error NewOpError(std::string op, std::string net, std::string source, std::string addr, Error err);

// net.DNSError: "lookup <name>[ on <server>]: <err>".
class DNSError final : public ErrorNode, public NetErrorInterface {
 public:
  DNSError(std::string err, std::string name, std::string server, bool is_timeout, bool is_temporary, bool is_not_found)
      : err_(std::move(err)),
        name_(std::move(name)),
        server_(std::move(server)),
        is_timeout_(is_timeout),
        is_temporary_(is_temporary),
        is_not_found_(is_not_found) {}
  bool IsNotFound() const { return is_not_found_; }
  std::string Message() const override;
  bool Timeout() const override { return is_timeout_; }
  bool Temporary() const override { return is_timeout_ || is_temporary_; }
  std::string TypeName() const override { return "*net.DNSError"; }

 private:
  std::string err_, name_, server_;
  bool is_timeout_, is_temporary_, is_not_found_;
};
// A host-not-found DNS error: "lookup <name>: no such host".
Error NewDNSNotFoundError(std::string name);

// url.Error: "<op> \"<url>\": <err>".
class URLError final : public ErrorNode, public NetErrorInterface {
 public:
  URLError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  const Error& err() const { return err_; }
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const override;
  bool Temporary() const override;
  std::string TypeName() const override { return "*url.Error"; }

 private:
  std::string op_, url_;
  Error err_;
};

// Certificate failures. `reason` is the verifier's own text.
enum class CertificateErrorKind {
  kInvalid,             // x509.CertificateInvalidError
  kUnknownAuthority,    // x509.UnknownAuthorityError
  kHostnameMismatch,    // x509.HostnameError
  kVerificationFailed,  // tls.CertificateVerificationError
};
class CertificateError final : public ErrorNode {
 public:
  CertificateError(CertificateErrorKind kind, std::string message, Error inner = Error())
      : kind_(kind), message_(std::move(message)), inner_(std::move(inner)) {}
  CertificateErrorKind kind() const { return kind_; }
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return inner_; }
  std::string TypeName() const override;

 private:
  CertificateErrorKind kind_;
  std::string message_;
  Error inner_;
};

// An RPC status carried as an error (code and message; details optional).
class RPCStatusError final : public ErrorNode {
 public:
  RPCStatusError(int code, std::string message, std::string details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  // Serialized google.rpc.Status details, when any (opaque here).
  const std::string& details() const { return details_; }
  std::string Message() const override;
  std::string TypeName() const override { return "*status.Error"; }

 private:
  int code_;
  std::string message_;
  std::string details_;
};
Error NewRPCStatusError(int code, std::string message, std::string details = {});

// Wraps an errno from a failed dial into the usual chain:
// OpError{op:"dial", net:"tcp", addr} -> SyscallError{"connect"} -> Errno.
Error DialError(const std::string& network, const std::string& addr, int errno_code);

}  // namespace base
