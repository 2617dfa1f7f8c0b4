/*
 * Covers error values as trees: a nil error, plain messages, wrappers with one or several causes,
 * and typed nodes for network, file and RPC failures. Is searches such a tree for a given error
 * and As for a node of a given type, while Message yields only the text. The death test checks
 * that shared sentinel errors stay usable by threads that are still running during process exit.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/errors_typed.h"

namespace base {
namespace {

TEST(ErrorTest, NilAndMessage) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "");
  Error e = New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message(), "boom");
  // Equality follows the identity of the value, not its text. This is why sentinels must be kept
  // and compared as objects.
  EXPECT_FALSE(e == New("boom")) << "each New is a distinct value";
}

TEST(ErrorTest, ErrorfWrapsErrorArguments) {
  static const Error kSentinel = New("sentinel");
  Error one = Errorf("setup tracer: {}", kSentinel);
  EXPECT_EQ(one.Message(), "setup tracer: sentinel");
  EXPECT_TRUE(Is(one, kSentinel));
  // With a single error argument the wrapper exposes it directly. With two, as below, Unwrap
  // yields nil and both are reachable only through Is.
  EXPECT_EQ(one.node()->Unwrap(), kSentinel);

  Error other = New("other");
  Error two = Errorf("{} and {}", kSentinel, other);
  EXPECT_EQ(two.Message(), "sentinel and other");
  EXPECT_TRUE(Is(two, kSentinel));
  EXPECT_TRUE(Is(two, other));
  EXPECT_FALSE(two.node()->Unwrap()) << "a multi-wrap has no single wrapped error";

  // Passing the message instead of the error gives the same kind of text but keeps no link to the
  // sentinel.
  Error text_only = Errorf("value {}", kSentinel.Message());
  EXPECT_FALSE(Is(text_only, kSentinel));
}

TEST(ErrorTest, JoinDropsNilAndSeparatesByNewline) {
  // Joining nothing but nil errors gives nil, so a caller can join optional results and test the
  // outcome once.
  EXPECT_FALSE(Join({Error(), Error()}));
  Error a = New("a"), b = New("b");
  Error j = Join({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(Is(j, b));
  // Wrap takes the complete text and keeps the cause beside it, so the search still reaches a
  // through the join.
  EXPECT_TRUE(Is(Wrap("outer: a\nb", j), a));
}

TEST(ErrorTest, AsFindsFirstNodeDepthFirst) {
  Error first = NewOpError("dial", "tcp", "", "127.0.0.1:1", NewSyscallError("connect", Errno(ECONNREFUSED)));
  Error second = NewOpError("read", "tcp", "", "127.0.0.1:2", ErrEOF());
  // The dial error sits one level deeper than the read error but in the first branch. Finding
  // "dial" below shows that the search finishes a branch before it moves to the next one.
  Error tree = Join({Errorf("x: {}", first), second});
  const OpError* op = As<OpError>(tree);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op(), "dial");
  EXPECT_EQ(As<DNSError>(tree), nullptr);
  const NetErrorInterface* ne = As<NetErrorInterface>(tree);
  ASSERT_NE(ne, nullptr);
  EXPECT_FALSE(ne->Timeout());
}

TEST(ErrorTest, TypedMessages) {
  struct Case {
    Error err;
    std::string message;
  };
  // Each message is built from the outside in, as operation, target and cause. The numeric RPC
  // code 1 is written by its name, Canceled.
  const Case kCases[] = {
      {DialError("tcp", "127.0.0.1:1", ECONNREFUSED), "dial tcp 127.0.0.1:1: connect: connection refused"},
      {NewDNSNotFoundError("db.invalid"), "lookup db.invalid: no such host"},
      {Error(std::make_shared<URLError>("Get", "http://x/", ErrEOF())), "Get \"http://x/\": EOF"},
      {NewRPCStatusError(1, "gone"), "rpc error: code = Canceled desc = gone"},
      {Errno(ETIMEDOUT), "connection timed out"},
      {Error(std::make_shared<PathError>("open", "/x", Errno(ENOENT))), "open /x: no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.Message(), c.message);
  }
}

TEST(ErrorTest, ErrnoTimeoutsAndPermission) {
  Error op = NewOpError("read", "tcp", "", "x", NewSyscallError("read", Errno(ETIMEDOUT)));
  // The time-out is known only to the innermost errno, and the answer has to travel up through the
  // syscall error and the network error.
  EXPECT_TRUE(As<OpError>(op)->Timeout());
  // Two different errno values match the same general permission error, so the match goes by
  // category and not by identity.
  EXPECT_TRUE(Is(Errno(EACCES), ErrPermission()));
  EXPECT_TRUE(Is(Errno(EPERM), ErrPermission()));
  EXPECT_FALSE(Is(Errno(ENOENT), ErrPermission()));
  EXPECT_TRUE(Is(Errorf("w: {}", Errno(ENOENT)), ErrNotExist()));
}

// Threads still running while the process exits (connection pumps, the
// timer thread) may still return and compare sentinels, so the exit must not
// destroy them. The sanitizer builds catch a sentinel destroyed under them.
TEST(ErrorDeathTest, SentinelsOutliveTheExit) {
  // This style runs the test binary afresh for the child process instead of continuing after a
  // bare fork, which matters because threads may already be running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          // The detached thread is never joined and keeps using sentinels while exit runs the
          // static destructors. A failed comparison aborts, which the expected exit code 0 would
          // not accept.
          for (;;) {
            Error e = ErrEOF();
            if (!Is(e, ErrEOF()) || !Is(Errorf("w: {}", DeadlineExceeded()), DeadlineExceeded())) std::abort();
          }
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
