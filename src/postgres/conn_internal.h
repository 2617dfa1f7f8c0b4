// One libpq connection and the waiting primitives around it. Internal to
// the access layer.
#pragma once

#include <libpq-fe.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "postgres/pool.h"

namespace postgres::internal {

// Wakes a thread that waits on a connection when a call context ends. The
// context's callback only sets a flag and writes an eventfd, so it never
// blocks the cancelling thread; the waiting thread sends the cancel request
// itself. Shared between the callback and the waiter.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  std::atomic<bool> fired_{false};
  int fd_ = -1;
};

// Registers a Waker on a context for the lifetime of this object.
class ContextWatch {
 public:
  explicit ContextWatch(const base::Context& ctx);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  bool fired() const { return waker_->fired(); }
  int fd() const { return waker_->fd(); }
  // The context's error; set once fired().
  base::Error Err() const { return ctx_.Err(); }

 private:
  base::Context ctx_;
  std::shared_ptr<Waker> waker_;
  base::DoneRegistration registration_;
};

// Progress of stopping one statement: whether a cancel request went out and
// until when the server may take to stop it.
struct CancelState {
  explicit CancelState(std::chrono::milliseconds g) : grace(g) {}
  std::chrono::milliseconds grace;
  bool sent = false;
  std::chrono::steady_clock::time_point give_up;
};

class Relay;

// A relay's loopback listening socket; closed with the last owner.
struct RelayListener {
  RelayListener() = default;
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;
  ~RelayListener();
  int fd = -1;
  uint16_t port = 0;  // host byte order
};

// True when `peer`, the address of a stream accepted on the loopback port
// `local_port`, is a socket of this process (its inode is one of this
// process's descriptors, as /proc tells); false for any other process or
// when /proc cannot tell.
bool LoopbackPeerIsThisProcess(const sockaddr_in& peer, uint16_t local_port);

// A cancel request on its way; `done` once the server has taken it.
struct CancelTask {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
};

// An open connection. Owned by the pool while idle and by one query while
// in use; never used by two threads at once.
class Conn {
 public:
  explicit Conn(PGconn* pg, std::unique_ptr<Relay> relay = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  PGconn* pg() const { return pg_; }

  // Checks an idle connection: false when the server closed it, sent
  // something unexpected, or the socket failed.
  bool AliveWhenIdle();
  // True when no cancel request of this connection is still on its way to
  // the server (waited for briefly): only then may it run another statement.
  bool CancelSettled();
  // Starts a cancel request for the statement running on this connection
  // (once per CancelState) without waiting for it; from then on the
  // statement has the state's grace to stop, or only a short while when
  // `caller_gone` (its caller's context ended). Returns false (and marks the
  // connection broken) when the request could not be started.
  bool Cancel(CancelState* st, std::string* reason, bool caller_gone);

  // Waits until libpq holds a complete result (PQisBusy false). When
  // `watch` fires, sends a cancel request once and from then on waits at
  // most until the state's give-up time. Returns an error when the
  // connection broke or the server did not stop in time; the connection is
  // then not reusable.
  base::Error WaitResult(const ContextWatch* watch, CancelState* st);

  void MarkBroken() { broken_ = true; }
  bool broken() const { return broken_; }

 private:
  PGconn* pg_;
  bool broken_ = false;
  std::shared_ptr<CancelTask> cancel_task_;  // the last cancel request sent
  // Set when the connection runs through a replaced dial function; lives
  // as long as the connection so that cancel requests can use it too.
  std::unique_ptr<Relay> relay_;
};

// Cancel requests still under way (for tests).
int CancelTasksInFlight();

// Opens a connection honouring the context (deadline, cancellation) and the
// configuration's connect_timeout. Resolves the host name first (through
// the configured lookup function or the system resolver) so that name
// failures are typed. Forces ISO date style for the session.
base::Result<std::unique_ptr<Conn>> Connect(const base::Context& ctx, const ConnConfig& config);

// The error of a failed result (PGRES_FATAL_ERROR and the like).
base::Error ResultError(const PGresult* res);
// The connection's current error message as an error.
base::Error ConnectionError(PGconn* pg);

}  // namespace postgres::internal
