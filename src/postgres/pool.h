// The PostgreSQL access layer: a pooled handle over libpq that implements the
// generic sql::DB and sql::Rows interfaces.
//
// Opening a handle makes no connection. Connections are opened on demand,
// reused, and bounded as PoolOptions says (by default no limit on open ones,
// 16 idle, no lifetime). An idle connection is checked before reuse and a
// dead one (closed by the server, broken socket) is dropped for a fresh one,
// so a database restart costs no failed query once the server is back.
//
// A connection returned by a query is reset before the next query sees it
// (an open transaction rolled back, then DISCARD ALL), so no setting,
// temporary table, prepared statement, lock or transaction of one query
// reaches another. The reset statements are sent when the connection is
// returned and their answers read when it is taken again, so they run while
// it is idle; a session that cannot be reset is closed.
//
// A text of several statements goes through the simple protocol; every
// statement that returns rows is one result set (commands such as SET give
// none). A single statement, and every query with arguments, goes through
// the extended protocol (unnamed statements only, so poolers in transaction
// mode pass it on). Rows stream from the server one at a time and are
// decoded straight into the caller's destinations or column sinks. Rows of
// the extended protocol come in binary form when the pool has seen the
// statement's shape (its text without the values of its literals) give
// only columns with a binary decoder; the first run of a shape, and every
// result with another column type, comes as text. Both forms give the same
// values, with one difference: a timestamptz read in binary form is a UTC
// instant (offset 0), where its text form keeps the session zone's offset.
//
// Cancelling the call context of Query, Ping or a running Rows sends a
// cancel request to the server at once; the error chain then holds the
// context's error (base::Canceled() or base::DeadlineExceeded()).
//
// Connection failures are typed: a refused or unreachable address gives a
// base::OpError over a SyscallError and the errno, an unknown host name a
// base::DNSError (not found), a connect time-out a time-out error.
//
// The password of the configuration never appears in an error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sql/dial.h"
#include "sql/sql.h"

namespace postgres {

// An error reported by the server: "<severity>: <message> (SQLSTATE <code>)".
class ServerError final : public base::ErrorNode {
 public:
  ServerError(std::string severity, std::string code, std::string message, std::string detail, std::string hint)
      : severity_(std::move(severity)),
        code_(std::move(code)),
        message_(std::move(message)),
        detail_(std::move(detail)),
        hint_(std::move(hint)) {}
  const std::string& severity() const { return severity_; }
  // The five-character SQLSTATE, e.g. "42P01".
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& detail() const { return detail_; }
  const std::string& hint() const { return hint_; }
  std::string Message() const override;
  std::string TypeName() const override { return "*postgres.ServerError"; }

 private:
  std::string severity_, code_, message_, detail_, hint_;
};

// A failure of the connection to the server: it could not be opened (the
// server could not be reached, refused the login or the start-up) or it
// broke during a statement. The message is the wrapped error's, and the chain
// goes on into it (an OpError, a DNSError, a ServerError with the SQLSTATE of
// a refused login, or the text libpq gave).
class ConnError final : public base::ErrorNode {
 public:
  explicit ConnError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  base::Error Unwrap() const override { return err_; }
  std::string TypeName() const override { return "*postgres.ConnError"; }

 private:
  base::Error err_;
};

// The SQL text holds a NUL byte, which the protocol cannot carry (the text
// would end there).
const base::Error& ErrNULInQuery();

// A parsed connection configuration: the keyword/value pairs the string set,
// plus the replaceable network functions. Parameters it does not set get
// libpq's built-in defaults when a connection is opened, never values from
// the process's environment, password file or service file; a user name and
// a host (or host address) must be set.
struct ConnConfig {
  std::vector<std::pair<std::string, std::string>> params;
  sql::DialConfig dial;
  // What the parameters refer to and must outlive every connection made
  // with them (the private files of TLS material); released with the last
  // copy of the configuration.
  std::shared_ptr<const void> resources;

  // The value of a keyword; empty when not set.
  std::string Get(std::string_view keyword) const;
  // Replaces the value of a keyword, or adds it.
  void Set(std::string_view keyword, std::string value);
};

// Appends "key='value'" to a keyword/value connection string, after a blank
// when `out` is not empty; every backslash and single quote of the value is
// preceded by a backslash.
void AppendConninfo(std::string& out, std::string_view key, std::string_view value);

// Parses a keyword/value connection string or a postgres:// URI with
// libpq's own parser. The error is libpq's message with every text of
// `secrets` (the password, as given and as written in the string) removed.
base::Result<ConnConfig> ParseConnConfig(std::string_view conninfo, const std::vector<std::string>& secrets = {});

struct PoolOptions {
  // Connections open at most (idle and in use); 0 or less: no limit. A
  // query that finds all of them in use waits for one, in the order the
  // queries came, until its call context ends.
  int max_open = 0;
  // Idle connections kept for reuse (0 or less: none; never more than
  // max_open). A dashboard refresh sends one query per panel at the same
  // time; with fewer idle connections than that, most of those queries
  // would open (and authenticate) a new connection on every refresh and
  // close it again afterwards.
  int max_idle = 16;
  // A connection is closed once it is this old, when it is returned or
  // found idle; zero: no limit. Never while a query uses it.
  std::chrono::nanoseconds max_lifetime{0};
  // An idle connection is closed after this long unused; zero: kept.
  std::chrono::nanoseconds max_idle_time{0};
  // How long a cancelled statement may take to stop on the server before
  // its connection is dropped instead of drained.
  std::chrono::milliseconds cancel_grace{5000};
  // Whether rows may come in binary form; false reads every result as text
  // (the protocols stay as they are).
  bool binary_results = true;
};

// Counters of a pool, for tests, diagnostics and metrics.
struct PoolStats {
  int open = 0;  // connections open (idle, in use or being opened)
  int idle = 0;
  int in_use = 0;                         // open - idle
  int waiting = 0;                        // callers waiting for a connection now
  int64_t dialed = 0;                     // connections ever opened
  int64_t discarded = 0;                  // idle connections found dead or not resettable and dropped
  int64_t waits = 0;                      // callers that had to wait for a connection
  std::chrono::nanoseconds wait_time{0};  // their total time waiting
  int64_t closed_max_lifetime = 0;        // connections closed for their age
  int64_t closed_max_idle_time = 0;       // idle connections closed for their idle time
  int64_t binary_results = 0;             // result sets read in binary form
  int64_t cancels = 0;                    // queries whose statement was cancelled
};

// Safe to use from several threads.
class Pool : public sql::DB {
 public:
  ~Pool() override;

  base::Error Ping(const base::Context& ctx) override;
  using sql::DB::Ping;
  base::Result<std::unique_ptr<sql::Rows>> Query(const base::Context& ctx, std::string_view query,
                                                 std::span<const sql::Value> args) override;
  using sql::DB::Query;
  base::Error Close() override;

  PoolStats Stats() const;
  const PoolOptions& Options() const;

  struct Core;

 private:
  friend std::unique_ptr<Pool> Open(ConnConfig config, PoolOptions options);
  explicit Pool(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// Opens a handle; makes no connection.
std::unique_ptr<Pool> Open(ConnConfig config, PoolOptions options = {});

// Replaces every occurrence of `secret` (when not empty) in `text`.
std::string ScrubSecret(std::string text, std::string_view secret);

}  // namespace postgres
