/*
 * Pins down how an error is classified: whether it counts as downstream, plugin or cancelled,
 * which HTTP status it maps to, and which source is sent along with an RPC error. The helpers at
 * the top produce real socket and context errors, which the classification table then wraps, joins
 * and marks in many ways. Later tests cover the source slot that contexts derived from one call
 * share, and decode the protobuf bytes that enrichWithErrorSourceInfo attaches. The socket helper
 * needs a working IPv4 loopback interface.
 */
#include "status/status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/errors_typed.h"

namespace status {
namespace {

using base::Error;

// A real refused connect: a loopback port that was bound and released, so
// nothing listens on it.
Error RefusedDial() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still zero, so bind lets the system pick a free one. getsockname then
  // writes the chosen port back into addr, which the connect below uses as its target. The order
  // matters, because the port is not known until bind has succeeded.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "socket set-up failed";
  }
  ::close(fd);
  // A new socket is needed, since the first was closed to release the port.
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is copied before close, which may overwrite it.
  int code = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(code, ECONNREFUSED);
  // sin_port is in network byte order, so ntohs is needed to print the real port number.
  return base::DialError("tcp", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), code);
}

// A real deadline that expired.
Error ExpiredDeadline() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  // Waiting must come before cancel: a context cancelled before its deadline reports cancellation,
  // as in CancelledContext, and not an expired deadline.
  ctx.Wait();
  cancel();
  return ctx.Err();
}

Error CancelledContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  return ctx.Err();
}

// Only the exact lower-case words are valid; a capital or a trailing space is enough to fail. An
// invalid source keeps its raw value but prints as plugin, so value() and String() can differ.
TEST(ErrorSourceTest, ValidityAndText) {
  struct Case {
    const char* value;
    bool valid;
    const char* text;
  };
  const Case kCases[] = {
      {"plugin", true, "plugin"},      {"downstream", true, "downstream"}, {"", false, "plugin"},
      {"Downstream", false, "plugin"}, {"PLUGIN", false, "plugin"},        {"downstream ", false, "plugin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    ErrorSource s(c.value);
    EXPECT_EQ(s.IsValid(), c.valid);
    EXPECT_EQ(s.String(), c.text);
    EXPECT_EQ(s.value(), c.value);
  }
  EXPECT_EQ(ErrorSource().String(), "plugin");
}

// A marker adds a source and leaves the text and the chain below it as they were, so the inner
// error can still be found through the wrapper.
TEST(ErrorWithSourceTest, WrapsWithoutChangingTheMessage) {
  Error inner = base::New("boom");
  Error d = DownstreamError(inner);
  Error p = PluginError(inner);
  EXPECT_EQ(d.Message(), "boom");
  EXPECT_TRUE(base::Is(d, inner));
  EXPECT_EQ(base::As<ErrorWithSource>(d)->Source(), ErrorSource::Downstream());
  EXPECT_EQ(base::As<ErrorWithSource>(p)->ErrorSource(), ErrorSource::Plugin());
  // The equality hook compares sources only, never the wrapped errors.
  Error other_downstream = DownstreamError(base::New("other"));
  EXPECT_TRUE(base::Is(d, other_downstream));
  EXPECT_FALSE(base::Is(d, p));
  // Is(d, inner) was shown to hold above, so this line rests on Is(p, d) being false: the source
  // comparison fails in this direction too.
  EXPECT_FALSE(base::Is(d, inner) && base::Is(p, d));
  // Wrapping nothing gives nothing.
  EXPECT_FALSE(DownstreamError(Error()));
  EXPECT_FALSE(PluginError(Error()));
}

// One error with the answer expected from each of seven functions. The answers are kept apart
// because they do not follow from one another: a refused connect is downstream for HTTP and maps
// to 502, yet is not downstream in general and carries no RPC source.
struct ClassCase {
  const char* name;
  Error err;
  bool downstream;
  bool http;
  bool plugin;
  bool cancelled;
  int status;
  RequestStatus request;
  const char* rpc_source;  // nullptr: plain error to the host
};

// Time-outs and cancellations count as downstream without a marker, wherever they sit in the chain
// or join. In these rows, whatever is downstream is also downstream for HTTP, but not the reverse:
// refused connects, DNS, certificate and some EOF errors are HTTP only. A plugin marker decides
// the RPC source only if the error is not downstream, so a marked time-out is still sent as
// downstream. A downstream marker alone does not change the status, which stays 500.
TEST(ClassificationTest, Rules) {
  // Built once and shared by the rows, since these helpers open sockets or wait for a timer.
  const Error refused = RefusedDial();
  const Error deadline = ExpiredDeadline();
  const Error cancelled = CancelledContext();
  // Made from an errno value, so no connection is attempted and the test does not have to wait for
  // a network time-out.
  const Error timed_out_dial = base::DialError("tcp", "10.0.0.1:5432", ETIMEDOUT);
  const Error plain = base::New("something broke");
  using base::Errorf;
  const ClassCase kCases[] = {
      {"nil", Error(), false, false, false, false, 500, RequestStatus::kOK, nullptr},
      {"plain", plain, false, false, false, false, 500, RequestStatus::kError, nullptr},
      {"plugin marked", PluginError(plain), false, false, true, false, 500, RequestStatus::kError, "plugin"},
      {"downstream marked", DownstreamError(plain), true, true, false, false, 500, RequestStatus::kError, "downstream"},
      {"downstream deep in a chain", Errorf("query: {}", Errorf("exec: {}", DownstreamError(plain))), true, true, false,
       false, 500, RequestStatus::kError, "downstream"},
      {"downstream inside a join", base::Join({plain, DownstreamError(base::New("db"))}), true, true, false, false, 500,
       RequestStatus::kError, "downstream"},
      {"refused connect", refused, false, true, false, false, 502, RequestStatus::kError, nullptr},
      {"refused connect wrapped", Errorf("connect: {}", refused), false, true, false, false, 502, RequestStatus::kError,
       nullptr},
      {"reset below a syscall",
       base::NewOpError("read", "tcp", "", "1.2.3.4:5", base::NewSyscallError("read", base::Errno(ECONNRESET))), false,
       true, false, false, 502, RequestStatus::kError, nullptr},
      {"unreachable without syscall layer", base::NewOpError("dial", "tcp", "", "x", base::Errno(EHOSTUNREACH)), false,
       false, false, false, 502, RequestStatus::kError, nullptr},
      {"dial timed out", timed_out_dial, true, true, false, false, 504, RequestStatus::kError, "downstream"},
      {"dial timed out, wrapped", Errorf("ping: {}", timed_out_dial), true, true, false, false, 504,
       RequestStatus::kError, "downstream"},
      {"plugin marker never vetoes a time-out", PluginError(timed_out_dial), true, true, true, false, 504,
       RequestStatus::kError, "downstream"},
      {"context deadline", deadline, true, true, false, false, 504, RequestStatus::kError, "downstream"},
      {"context deadline wrapped", Errorf("query: {}", deadline), true, true, false, false, 504, RequestStatus::kError,
       "downstream"},
      {"os i/o deadline", Errorf("read: {}", base::ErrOSDeadlineExceeded()), true, true, false, false, 504,
       RequestStatus::kError, "downstream"},
      {"cancelled", cancelled, true, true, false, true, 500, RequestStatus::kCancelled, "downstream"},
      {"cancelled wrapped", Errorf("query: {}", cancelled), true, true, false, true, 500, RequestStatus::kCancelled,
       "downstream"},
      {"rpc canceled", base::NewRPCStatusError(1, "canceled by peer"), true, true, false, true, 500,
       RequestStatus::kCancelled, "downstream"},
      {"rpc unavailable", base::NewRPCStatusError(14, "down"), false, false, false, false, 500, RequestStatus::kError,
       nullptr},
      {"dns not found", Errorf("dial: {}", base::NewDNSNotFoundError("db.invalid")), false, true, false, false, 500,
       RequestStatus::kError, nullptr},
      {"certificate unknown authority",
       Errorf("tls: {}", Error(std::make_shared<base::CertificateError>(base::CertificateErrorKind::kUnknownAuthority,
                                                                        "x509: certificate signed by unknown "
                                                                        "authority"))),
       false, true, false, false, 500, RequestStatus::kError, nullptr},
      {"eof below a network error", base::NewOpError("read", "tcp", "", "a:1", base::ErrEOF()), false, true, false,
       false, 502, RequestStatus::kError, nullptr},
      {"eof below a url error", Error(std::make_shared<base::URLError>("Get", "http://x", base::ErrEOF())), false, true,
       false, false, 502, RequestStatus::kError, nullptr},
      // With a network error present, only its own chain is consulted for EOF.
      {"eof next to a network error",
       base::WrapMany("both", {base::NewOpError("read", "tcp", "", "a:1", plain),
                               Error(std::make_shared<base::URLError>("Get", "http://x", base::ErrEOF()))}),
       false, false, false, false, 502, RequestStatus::kError, nullptr},
      // A query that ran out of time: "%w: %w" of the query failure and the
      // deadline. The status walk goes into every member of such a node.
      {"deadline as the second member of a multi-wrap", base::Errorf("{}: {}", plain, deadline), true, true, false,
       false, 504, RequestStatus::kError, "downstream"},
      {"time-out inside a join, wrapped", Errorf("query: {}", base::Join({plain, timed_out_dial})), true, true, false,
       false, 504, RequestStatus::kError, "downstream"},
      {"refused connection inside a join", base::Join({plain, RefusedDial()}), false, true, false, false, 502,
       RequestStatus::kError, nullptr},
      {"bare eof", base::ErrEOF(), false, false, false, false, 500, RequestStatus::kError, nullptr},
      {"permission sentinel", Errorf("open: {}", base::ErrPermission()), false, false, false, false, 401,
       RequestStatus::kError, nullptr},
      {"EACCES in a path error", Error(std::make_shared<base::PathError>("open", "/etc/secret", base::Errno(EACCES))),
       false, false, false, false, 401, RequestStatus::kError, nullptr},
      {"EPERM in a syscall error", base::NewSyscallError("bind", base::Errno(EPERM)), false, false, false, false, 401,
       RequestStatus::kError, nullptr},
      {"ETIMEDOUT in a syscall error", base::NewSyscallError("read", base::Errno(ETIMEDOUT)), true, true, false, false,
       504, RequestStatus::kError, "downstream"},
      {"refused errno without a network error", Errorf("x: {}", base::Errno(ECONNREFUSED)), false, false, false, false,
       502, RequestStatus::kError, nullptr},
  };
  for (const ClassCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDownstreamError(c.err), c.downstream);
    EXPECT_EQ(IsDownstreamHTTPError(c.err), c.http);
    EXPECT_EQ(IsPluginError(c.err), c.plugin);
    EXPECT_EQ(IsCancelledError(c.err), c.cancelled);
    EXPECT_EQ(statusFromError(c.err), Status(c.status));
    EXPECT_EQ(RequestStatusFromError(c.err), c.request);
    // An empty optional means the host gets the error without a source, which is what a null
    // rpc_source stands for in the table.
    std::optional<ErrorSource> src = errorSourceForRPC(c.err);
    if (c.rpc_source == nullptr) {
      EXPECT_FALSE(src.has_value());
    } else {
      ASSERT_TRUE(src.has_value());
      EXPECT_EQ(src->String(), c.rpc_source);
    }
  }
}

// guessErrorStatus judges the node it is given, while statusFromError walks down the tree and asks
// again below. The time-out in a join shows the difference: the guess on the join gives the
// internal status, the walk finds the time-out.
TEST(StatusTest, GuessLooksAtTheNodeOnly) {
  const Error timed_out = base::DialError("tcp", "a:1", ETIMEDOUT);
  // The wrapper yields 500; the walk reaches the network error below it.
  EXPECT_EQ(guessErrorStatus(base::Errorf("ping: {}", timed_out)), kStatusInternal);
  EXPECT_EQ(guessErrorStatus(timed_out), kStatusTimeout);
  // The walk goes on into the members of a join.
  EXPECT_EQ(guessErrorStatus(base::Join({timed_out})), kStatusInternal);
  EXPECT_EQ(statusFromError(base::Join({timed_out})), kStatusTimeout);
  // The refused errno rule reads the whole chain of the node.
  EXPECT_EQ(guessErrorStatus(base::Errorf("ping: {}", RefusedDial())), kStatusBadGateway);
}

// Valid codes run from 100 to 599, both ends included. Validity and phrase are separate matters:
// 499 and 599 are valid but have no phrase of their own, so they print the text of 500, as the
// codes out of range do.
TEST(StatusTest, ReasonPhrases) {
  struct Case {
    int code;
    bool valid;
    const char* phrase;
  };
  const Case kCases[] = {
      {0, false, "Internal Server Error"},
      {99, false, "Internal Server Error"},
      {100, true, "Continue"},
      {200, true, "OK"},
      {401, true, "Unauthorized"},
      {418, true, "I'm a teapot"},
      {499, true, "Internal Server Error"},
      {500, true, "Internal Server Error"},
      {502, true, "Bad Gateway"},
      {504, true, "Gateway Timeout"},
      {599, true, "Internal Server Error"},
      {600, false, "Internal Server Error"},
      {999, false, "Internal Server Error"},
      {-1, false, "Internal Server Error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Status(c.code).IsValid(), c.valid);
    EXPECT_EQ(Status(c.code).String(), c.phrase);
  }
  EXPECT_EQ(String(RequestStatus::kOK), "ok");
  EXPECT_EQ(String(RequestStatus::kCancelled), "cancelled");
  EXPECT_EQ(String(RequestStatus::kError), "error");
}

// InitSource puts a slot into the context, and contexts derived from it refer to that same slot.
// Without a slot, reading falls back to plugin, while writing returns an error instead of dropping
// the value silently.
TEST(StatusSourceSlotTest, SharedByDerivedContexts) {
  base::Context root = base::Context::Background();
  EXPECT_EQ(ErrorSourceFromContext(root), ErrorSource::Plugin());
  Error err = WithDownstreamErrorSource(root);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the provided context does not have a status source");

  base::Context call = InitSource(root);
  EXPECT_EQ(ErrorSourceFromContext(call), ErrorSource::Plugin());
  // An inner layer writes through a derived context; the outer one sees it.
  static const base::ContextKey<int> kInner;
  // Two layers are stacked on the call context, a value and a cancellation, to show that the slot
  // is reached through both.
  auto [inner, cancel] = base::WithCancel(call.WithValue(kInner, 1));
  EXPECT_FALSE(WithDownstreamErrorSource(inner));
  cancel();
  // The read comes after cancel(), so it also shows that cancelling the inner context does not
  // undo its write.
  EXPECT_EQ(ErrorSourceFromContext(call), ErrorSource::Downstream());
  // Another call's slot is independent.
  EXPECT_EQ(ErrorSourceFromContext(InitSource(root)), ErrorSource::Plugin());
  // The slot is not sticky: the last write wins, even from downstream back to plugin.
  EXPECT_FALSE(WithSource(call, ErrorSource::Plugin()));
  EXPECT_EQ(ErrorSourceFromContext(call).String(), "plugin");
}

// One thread flips the slot between the two sources while another reads it. A read may see either
// source, so the test checks only that the value is a valid one, not which.
TEST(StatusSourceSlotTest, ConcurrentReadersAndWriter) {
  base::Context call = InitSource(base::Context::Background());
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) (void)WithSource(call, i % 2 ? ErrorSource::Downstream() : ErrorSource::Plugin());
  });
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(ErrorSourceFromContext(call).IsValid());
  // The join must come before the end of the test: the writer uses call by reference, and
  // destroying a std::thread that is still joinable ends the program.
  writer.join();
}

// Minimal protobuf reader for checking the encoded RPC status.
struct Field {
  int number;
  uint64_t varint;
  std::string bytes;
};
// Reads one level of a message. A nested message comes back as raw bytes, and the caller passes
// these to ParseMessage again to go deeper. An unexpected wire type records a test failure and
// returns the fields read so far.
std::vector<Field> ParseMessage(std::string_view in) {
  std::vector<Field> out;
  size_t i = 0;
  // The lambda moves the shared position i forward, so keys, lengths and values must be read in
  // the order they have in the input.
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; i < in.size(); shift += 7) {
      uint8_t b = static_cast<uint8_t>(in[i++]);
      // Each byte adds seven bits, lowest group first. For AC 02 the first byte gives 44 and the
      // second 2 << 7 = 256, together 300.
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  while (i < in.size()) {
    uint64_t key = varint();
    // The low three bits of the key are the wire type and the rest is the field number: key 0x1A
    // is 26, so number 3 with type 2.
    Field f{static_cast<int>(key >> 3), 0, {}};
    if ((key & 7) == 0) {
      f.varint = varint();
    } else if ((key & 7) == 2) {
      size_t n = varint();
      f.bytes = std::string(in.substr(i, n));
      i += n;
    } else {
      ADD_FAILURE() << "unexpected wire type";
      return out;
    }
    out.push_back(f);
  }
  return out;
}

// The source sits several messages deep, and the test unpacks them one by one: the status holds an
// Any in field 3, the Any holds an ErrorInfo, and the ErrorInfo holds a metadata map with a single
// entry, errorSource.
TEST(EnrichTest, RPCErrorCarriesTheSource) {
  struct Case {
    const char* name;
    Error err;
    const char* source;  // nullptr: returned unchanged
  };
  const Case kCases[] = {
      {"plain", base::New("no source"), nullptr},
      {"plugin", PluginError(base::New("bad config")), "plugin"},
      {"downstream", DownstreamError(base::New("db down")), "downstream"},
      {"deadline", base::Errorf("query: {}", ExpiredDeadline()), "downstream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Error out = enrichWithErrorSourceInfo(c.err);
    if (c.source == nullptr) {
      EXPECT_EQ(out, c.err);
      continue;
    }
    auto* rpc = base::As<base::RPCStatusError>(out);
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->code(), 2);
    EXPECT_EQ(rpc->message(), c.err.Message());
    // details() yields the whole encoded status, not just its detail list, so the code and message
    // appear again inside it and must agree with those of the error.
    std::vector<Field> st = ParseMessage(rpc->details());
    // The size checks are ASSERTs because the lines below index into the vector.
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0].number, 1);
    EXPECT_EQ(st[0].varint, 2u);
    EXPECT_EQ(st[1].number, 2);
    EXPECT_EQ(st[1].bytes, c.err.Message());
    EXPECT_EQ(st[2].number, 3);
    std::vector<Field> any = ParseMessage(st[2].bytes);
    ASSERT_EQ(any.size(), 2u);
    EXPECT_EQ(any[0].bytes, "type.googleapis.com/google.rpc.ErrorInfo");
    std::vector<Field> info = ParseMessage(any[1].bytes);
    // Empty strings are not written in proto3, which leaves the metadata map as the one field.
    ASSERT_EQ(info.size(), 1u);  // reason and domain are empty
    EXPECT_EQ(info[0].number, 3);
    // Protobuf encodes a map entry as a small message, with the key in field 1 and the value in
    // field 2.
    std::vector<Field> entry = ParseMessage(info[0].bytes);
    ASSERT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry[0].bytes, "errorSource");
    EXPECT_EQ(entry[1].bytes, c.source);
  }
  // An empty error stays empty, so success does not turn into an RPC failure.
  EXPECT_FALSE(enrichWithErrorSourceInfo(Error()));
}

}  // namespace
}  // namespace status
