#include "postgres/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/time.h"
#include "base/timer.h"
#include "postgres/conn_internal.h"
#include "postgres/pool_internal.h"
#include "postgres/statement_scan.h"
#include "postgres/text_decode.h"

namespace postgres {

using internal::Conn;
using internal::ContextWatch;

namespace {

// What a query may leave behind on a session (settings, temporary tables,
// prepared statements, an open transaction, advisory locks, LISTEN) must not
// reach the next query, which may be another user's. A connection that goes
// back to the pool is therefore reset: the statements below are sent when
// it is returned and their answers are read when it is taken again, so the
// server runs them while the connection sits idle and the next query
// normally finds them done.
enum class ResetStep { kNone, kRollback, kDiscard, kDateStyle };

// The next statement that brings the session back to its state right after
// connecting, judged from what libpq knows about it.
ResetStep NextResetStep(PGconn* pg, bool discarded) {
  switch (PQtransactionStatus(pg)) {
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      return ResetStep::kRollback;
    case PQTRANS_IDLE:
      break;
    default:
      return ResetStep::kNone;
  }
  if (!discarded) return ResetStep::kDiscard;
  const char* style = PQparameterStatus(pg, "DateStyle");
  if (style == nullptr || std::strncmp(style, "ISO", 3) != 0) return ResetStep::kDateStyle;
  return ResetStep::kNone;
}

const char* ResetStatement(ResetStep step) {
  switch (step) {
    case ResetStep::kRollback:
      return "ROLLBACK";
    case ResetStep::kDiscard:
      // Also what a connection needs after the reset of DISCARD ALL: the
      // session's settings go back to those of the start-up packet, among
      // them client_encoding.
      return "DISCARD ALL";
    case ResetStep::kDateStyle:
      return "SET DateStyle = 'ISO'";
    case ResetStep::kNone:
      break;
  }
  return nullptr;
}

using Clock = std::chrono::steady_clock;

// A connection of the pool that is not in use by a query.
struct IdleConn {
  std::unique_ptr<Conn> conn;
  // The reset statement sent when it was returned, whose answer is still to
  // be read; kNone when the session is clean.
  ResetStep pending = ResetStep::kNone;
  bool discarded = false;
  Clock::time_point since;  // when it was returned
};

// A caller that found max_open connections open. The side that frees one
// hands it over directly: an idle connection, or the right to open one
// (`slot`), in the order the callers came.
struct Waiter {
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<IdleConn> conn;
  bool slot = false;
};

// Closes connections away from the caller's thread: a task of the timer
// thread must not block, and closing may (a relayed connection joins its
// threads). Falls back to closing here when no thread can be started.
void CloseInBackground(std::vector<IdleConn> conns) {
  if (conns.empty()) return;
  auto owned = std::make_shared<std::vector<IdleConn>>(std::move(conns));
  try {
    std::thread([owned] { owned->clear(); }).detach();
  } catch (const std::system_error&) {
    owned->clear();
  }
}

// The statement shapes whose last run gave only columns with a binary
// decoder, so that their next run asks for binary rows; the oldest unused
// shapes go first when it is full. Safe from several threads.
class BinaryShapes {
 public:
  // Shapes longer than this are not kept: they are run in text form.
  static constexpr size_t kMaxShape = 64 * 1024;

  bool Contains(const std::string& shape) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(shape);
    if (it == index_.end()) return false;
    order_.splice(order_.end(), order_, it->second);
    return true;
  }

  void Set(const std::string& shape, bool binary) {
    if (shape.size() > kMaxShape) return;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(shape);
    if (it != index_.end()) {
      if (binary) return;
      bytes_ -= shape.size();
      order_.erase(it->second);
      index_.erase(it);
      return;
    }
    if (!binary) return;
    order_.push_back(shape);
    index_.emplace(order_.back(), std::prev(order_.end()));
    bytes_ += shape.size();
    while (index_.size() > kMaxEntries || bytes_ > kMaxBytes) {
      bytes_ -= order_.front().size();
      index_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxBytes = 4 * 1024 * 1024;

  std::mutex mu_;
  // State below is protected by mu_. The index views the strings of the
  // list, which stay in place until their element is erased.
  std::list<std::string> order_;  // least recently used first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace

struct Pool::Core : std::enable_shared_from_this<Pool::Core> {
  Core(ConnConfig c, PoolOptions o) : config(std::move(c)), options(o) {}

  const ConnConfig config;
  const PoolOptions options;
  BinaryShapes binary_shapes;
  std::atomic<int64_t> binary_results{0};
  std::atomic<int64_t> cancels{0};

  mutable std::mutex mu;
  // State below is protected by mu.
  std::vector<IdleConn> idle;  // the most recently returned last
  std::deque<std::shared_ptr<Waiter>> waiters;
  // When each open connection was opened, for the lifetime limit.
  std::unordered_map<const Conn*, Clock::time_point> opened_at;
  int open = 0;  // idle, in use, and being opened
  bool closed = false;
  bool sweep_scheduled = false;
  int64_t dialed = 0;
  int64_t discarded = 0;
  int64_t waits = 0;
  Clock::duration wait_time{0};
  int64_t closed_max_lifetime = 0;
  int64_t closed_max_idle_time = 0;

  int IdleCap() const {
    int cap = std::max(options.max_idle, 0);
    return options.max_open > 0 ? std::min(cap, options.max_open) : cap;
  }

  bool LifetimeOver(const Conn* c, Clock::time_point now) const {
    if (options.max_lifetime <= Clock::duration::zero()) return false;
    auto it = opened_at.find(c);
    return it != opened_at.end() && now - it->second >= options.max_lifetime;
  }

  // Gives up one open connection's place: the first waiter may open one
  // instead, or the count goes down. mu held.
  void FreeSlotLocked() {
    if (!waiters.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters.front());
      waiters.pop_front();
      w->slot = true;
      w->cv.notify_one();
      return;
    }
    --open;
  }

  // Forgets a connection that is about to be closed. mu held.
  void DropLocked(const Conn* c) {
    opened_at.erase(c);
    FreeSlotLocked();
  }

  // Puts a clean-to-be connection where the next caller finds it: with the
  // first waiter, or idle when there is room. False when neither (the
  // caller closes it). mu held.
  bool ParkLocked(IdleConn& c) {
    if (!waiters.empty()) {
      std::shared_ptr<Waiter> w = std::move(waiters.front());
      waiters.pop_front();
      w->conn = std::move(c);
      w->cv.notify_one();
      return true;
    }
    if (static_cast<int>(idle.size()) >= IdleCap()) return false;
    idle.push_back(std::move(c));
    ScheduleSweepLocked();
    return true;
  }

  // Moves idle connections past their lifetime or idle time into `out`.
  // mu held.
  void TakeExpiredLocked(Clock::time_point now, std::vector<IdleConn>& out) {
    if (options.max_lifetime <= Clock::duration::zero() && options.max_idle_time <= Clock::duration::zero()) return;
    std::erase_if(idle, [&](IdleConn& c) {
      bool idle_over = options.max_idle_time > Clock::duration::zero() && now - c.since >= options.max_idle_time;
      bool life_over = LifetimeOver(c.conn.get(), now);
      if (!idle_over && !life_over) return false;
      ++(life_over ? closed_max_lifetime : closed_max_idle_time);
      DropLocked(c.conn.get());
      out.push_back(std::move(c));
      return true;
    });
  }

  // Idle connections are also closed when no caller comes by: a sweep on
  // the timer thread while any are idle and a limit applies. mu held.
  void ScheduleSweepLocked() {
    if (sweep_scheduled || closed || idle.empty()) return;
    Clock::duration period = Clock::duration::max();
    if (options.max_lifetime > Clock::duration::zero()) period = std::min(period, options.max_lifetime);
    if (options.max_idle_time > Clock::duration::zero()) period = std::min(period, options.max_idle_time);
    if (period == Clock::duration::max()) return;
    period = std::clamp<Clock::duration>(period / 2, std::chrono::milliseconds(100), std::chrono::seconds(30));
    sweep_scheduled = true;
    std::weak_ptr<Core> weak = weak_from_this();
    base::TimerQueue::Default().After(period, [weak] {
      if (std::shared_ptr<Core> self = weak.lock()) self->Sweep();
    });
  }

  void Sweep() {
    std::vector<IdleConn> expired;
    {
      std::lock_guard<std::mutex> lock(mu);
      sweep_scheduled = false;
      TakeExpiredLocked(Clock::now(), expired);
      ScheduleSweepLocked();
    }
    CloseInBackground(std::move(expired));
  }

  // Takes an idle connection or the right to open one (`dial`), waiting
  // while max_open connections are open. Fails with the context's error
  // when the call ends first, or ErrDBClosed.
  base::Error Take(const base::Context& ctx, IdleConn* out, bool* dial) {
    std::vector<IdleConn> expired;
    std::shared_ptr<Waiter> w;
    bool queued = false;
    base::DoneRegistration registration;
    Clock::time_point wait_start;
    base::Error err;
    {
      std::unique_lock<std::mutex> lock(mu);
      TakeExpiredLocked(Clock::now(), expired);
      for (;;) {
        if (w && w->conn) {
          *out = std::move(*w->conn);
          break;
        }
        if (w && w->slot) {
          *dial = true;
          ++dialed;
          break;
        }
        if (closed || (w && w->cancelled)) {
          if (queued) std::erase(waiters, w);
          err = closed ? sql::ErrDBClosed() : ctx.Err();
          break;
        }
        if (!queued && waiters.empty()) {
          if (!idle.empty()) {
            *out = std::move(idle.back());
            idle.pop_back();
            break;
          }
          if (options.max_open <= 0 || open < options.max_open) {
            ++open;
            ++dialed;
            *dial = true;
            break;
          }
        }
        if (!w) {
          // Registered without the lock: a context that is already done
          // runs the callback at once, and the callback takes the lock.
          w = std::make_shared<Waiter>();
          lock.unlock();
          registration = ctx.OnDone([self = shared_from_this(), w] {
            std::lock_guard<std::mutex> g(self->mu);
            w->cancelled = true;
            w->cv.notify_one();
          });
          lock.lock();
          continue;
        }
        if (!queued) {
          waiters.push_back(w);
          queued = true;
          ++waits;
          wait_start = Clock::now();
        }
        w->cv.wait(lock);
      }
      if (queued) wait_time += Clock::now() - wait_start;
    }
    registration.Stop();
    CloseInBackground(std::move(expired));
    if (err || !w || !w->cancelled) return err;
    // The call ended just as a connection was handed over: pass it on.
    std::vector<IdleConn> refused;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (*dial) {
        --dialed;
        FreeSlotLocked();
      } else if (closed || !ParkLocked(*out)) {
        DropLocked(out->conn.get());
        refused.push_back(std::move(*out));
      }
    }
    *dial = false;
    return ctx.Err();
  }

  // An idle connection that passed its check (`reused` true), or a new one.
  base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx, bool* reused) {
    for (;;) {
      IdleConn c;
      bool dial = false;
      if (base::Error err = Take(ctx, &c, &dial)) return err;
      if (dial) break;
      base::Error reset = FinishReset(ctx, c);
      if (!reset && c.conn->AliveWhenIdle()) {
        *reused = true;
        return std::move(c.conn);
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        ++discarded;
        DropLocked(c.conn.get());
      }
      c.conn.reset();
      // A call that ended while the reset was read gets its own error, not
      // a fresh connection.
      if (base::Error err = ctx.Err()) return err;
    }
    *reused = false;
    base::Result<std::unique_ptr<Conn>> c = internal::Connect(ctx, config);
    std::lock_guard<std::mutex> lock(mu);
    if (c.ok()) {
      opened_at[c->get()] = Clock::now();
    } else {
      FreeSlotLocked();
    }
    return c;
  }

  // Takes a connection back after use: starts its reset and hands it to a
  // waiter or keeps it idle when it is healthy, the pool is open, its
  // lifetime is not over and there is room; else closes it.
  void Release(std::unique_ptr<Conn> c) {
    if (!c) return;
    IdleConn entry;
    entry.conn = std::move(c);
    bool keep = StartReset(entry);
    {
      std::lock_guard<std::mutex> lock(mu);
      Clock::time_point now = Clock::now();
      entry.since = now;
      bool expired = LifetimeOver(entry.conn.get(), now);
      if (expired) ++closed_max_lifetime;
      if (keep && !closed && !expired && ParkLocked(entry)) return;
      DropLocked(entry.conn.get());
    }
    entry.conn.reset();  // PQfinish outside the lock
  }

  // Sends the first reset statement of a returned connection; false when the
  // connection cannot be made clean and must be closed.
  static bool StartReset(IdleConn& c) {
    Conn& conn = *c.conn;
    if (conn.broken() || PQstatus(conn.pg()) != CONNECTION_OK || PQisBusy(conn.pg()) || !conn.CancelSettled()) {
      return false;
    }
    return SendReset(c);
  }

  static bool SendReset(IdleConn& c) {
    PGconn* pg = c.conn->pg();
    c.pending = NextResetStep(pg, c.discarded);
    if (c.pending == ResetStep::kNone) return PQtransactionStatus(pg) == PQTRANS_IDLE;
    if (PQsendQuery(pg, ResetStatement(c.pending)) == 0) {
      c.conn->MarkBroken();
      return false;
    }
    return true;
  }

  // Reads the answers of the reset statements and sends the remaining ones,
  // until the session is clean. An error means the connection is unusable.
  base::Error FinishReset(const base::Context& ctx, IdleConn& c) {
    // Usually the answers arrived while the connection was idle; only when
    // they have not is the call context watched while waiting.
    std::optional<ContextWatch> watch;
    PGconn* pg = c.conn->pg();
    while (c.pending != ResetStep::kNone) {
      if (PQconsumeInput(pg) == 0) {
        c.conn->MarkBroken();
        return internal::ConnectionError(pg);
      }
      internal::CancelState cancel(options.cancel_grace);
      base::Error failure;
      for (;;) {
        if (PQisBusy(pg)) {
          if (!watch) watch.emplace(ctx);
          if (base::Error err = c.conn->WaitResult(&*watch, &cancel)) return err;
        }
        PGresult* r = PQgetResult(pg);
        if (r == nullptr) break;
        if (PQresultStatus(r) != PGRES_COMMAND_OK && !failure) failure = internal::ResultError(r);
        PQclear(r);
      }
      if (watch && watch->fired()) return watch->Err();
      if (failure) return failure;
      if (c.pending == ResetStep::kDiscard) c.discarded = true;
      if (!SendReset(c)) return base::New("the session could not be reset");
    }
    return {};
  }
};

namespace internal {

std::chrono::milliseconds CancelGrace(const Pool::Core& core) { return core.options.cancel_grace; }

void ReleaseToPool(Pool::Core& core, std::unique_ptr<Conn> conn) { core.Release(std::move(conn)); }

void LearnResultFormat(Pool::Core& core, const std::string& shape, bool binary) {
  core.binary_shapes.Set(shape, binary);
}

void CountBinaryResult(Pool::Core& core) { core.binary_results.fetch_add(1, std::memory_order_relaxed); }

void CountCancel(Pool::Core& core) { core.cancels.fetch_add(1, std::memory_order_relaxed); }

}  // namespace internal

namespace {

std::string ArgText(const sql::Value& v, bool* binary) {
  *binary = false;
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "t" : "f";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (std::isnan(x)) return "NaN";
          if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
          return fmt::format("{}", x);
        } else if constexpr (std::is_integral_v<T>) {
          return fmt::format("{}", +x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, sql::Bytes>) {
          *binary = true;
          return std::string(x.begin(), x.end());
        } else {
          return base::FormatRFC3339Nano(x);
        }
      },
      v);
}

}  // namespace

Pool::~Pool() { (void)Close(); }

base::Error Pool::Close() {
  std::vector<IdleConn> idle;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->closed) return {};
    core_->closed = true;
    idle.swap(core_->idle);
    for (const IdleConn& c : idle) core_->DropLocked(c.conn.get());
    // Waiters see the pool closed.
    for (const auto& w : core_->waiters) w->cv.notify_one();
  }
  return {};
}

const PoolOptions& Pool::Options() const { return core_->options; }

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  PoolStats s;
  s.open = core_->open;
  s.idle = static_cast<int>(core_->idle.size());
  s.in_use = s.open - s.idle;
  s.waiting = static_cast<int>(core_->waiters.size());
  s.dialed = core_->dialed;
  s.discarded = core_->discarded;
  s.waits = core_->waits;
  s.wait_time = std::chrono::duration_cast<std::chrono::nanoseconds>(core_->wait_time);
  s.closed_max_lifetime = core_->closed_max_lifetime;
  s.closed_max_idle_time = core_->closed_max_idle_time;
  s.binary_results = core_->binary_results.load(std::memory_order_relaxed);
  s.cancels = core_->cancels.load(std::memory_order_relaxed);
  return s;
}

const base::Error& ErrNULInQuery() {
  static const base::Error& kErr = base::Sentinel(base::New("PostgreSQL does not accept NUL bytes in a query"));
  return kErr;
}

base::Result<std::unique_ptr<sql::Rows>> Pool::Query(const base::Context& ctx, std::string_view query,
                                                     std::span<const sql::Value> args) {
  if (base::Error err = ctx.Err()) return err;
  // libpq takes C strings: the text would silently end at the NUL byte.
  if (size_t at = query.find('\0'); at != std::string_view::npos) {
    return base::Errorf("the SQL text holds a NUL byte at offset {}: {}", at, ErrNULInQuery());
  }
  std::string sql_text(query);
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const sql::Value& a : args) {
    bool binary = false;
    texts.push_back(ArgText(a, &binary));
    formats.push_back(binary ? 1 : 0);
    if (!binary && texts.back().find('\0') != std::string::npos) {
      return base::Errorf("query argument ${} holds a NUL byte: {}", texts.size(), ErrNULInQuery());
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    values.push_back(args[i].index() == 0 ? nullptr : texts[i].c_str());
    lengths.push_back(static_cast<int>(texts[i].size()));
  }

  // A connection that broke while idle shows it only when the query cannot
  // be sent; then one fresh connection is tried, since nothing ran.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    base::Result<std::unique_ptr<Conn>> c = core_->Acquire(ctx, &reused);
    if (!c.ok()) return c.error();
    PGconn* pg = (*c)->pg();
    // One statement goes through the extended protocol, which lets the rows
    // come in binary form; a text of several statements (or one the scan is
    // not sure about) keeps the simple protocol and text. libpq asks for one
    // form for all columns, and the column types are known only once the
    // rows come, so binary rows are asked for when the statement's shape
    // last gave only columns with a binary decoder; its first run is text.
    // How the session reads backslashes in literals decides how the text
    // splits into statements.
    const char* scs = PQparameterStatus(pg, "standard_conforming_strings");
    internal::RowsPlan plan;
    StatementScan scan = ScanStatements(query, &plan.shape, scs != nullptr && std::strcmp(scs, "on") == 0);
    bool extended = !args.empty() || scan.Single();
    if (!extended || !core_->options.binary_results || plan.shape.size() > BinaryShapes::kMaxShape) {
      plan.shape.clear();
    } else {
      plan.binary = core_->binary_shapes.Contains(plan.shape);
    }
    int sent = !extended ? PQsendQuery(pg, sql_text.c_str())
                         : PQsendQueryParams(pg, sql_text.c_str(), static_cast<int>(args.size()), nullptr,
                                             values.data(), lengths.data(), formats.data(), plan.binary ? 1 : 0);
    if (sent == 0) {
      base::Error err = internal::ConnectionError(pg);
      (*c)->MarkBroken();
      core_->Release(std::move(*c));
      if (reused && attempt == 0) continue;
      return err;
    }
    PQsetSingleRowMode(pg);
    return internal::StartRows(core_, std::move(*c), ctx, std::move(plan));
  }
}

base::Error Pool::Ping(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    base::Result<std::unique_ptr<Conn>> c = core_->Acquire(ctx, &reused);
    if (!c.ok()) return c.error();
    Conn& conn = **c;
    if (PQsendQuery(conn.pg(), "") == 0) {
      base::Error err = internal::ConnectionError(conn.pg());
      conn.MarkBroken();
      core_->Release(std::move(*c));
      if (reused && attempt == 0) continue;
      return err;
    }
    ContextWatch watch(ctx);
    internal::CancelState cancel(core_->options.cancel_grace);
    base::Error failure;
    for (;;) {
      if (base::Error err = conn.WaitResult(&watch, &cancel)) {
        failure = err;
        break;
      }
      PGresult* r = PQgetResult(conn.pg());
      if (r == nullptr) break;
      if (PQresultStatus(r) != PGRES_EMPTY_QUERY && !failure) failure = internal::ResultError(r);
      PQclear(r);
    }
    if (watch.fired()) failure = watch.Err();
    core_->Release(std::move(*c));
    return failure;
  }
}

void ConnConfig::Set(std::string_view keyword, std::string value) {
  for (auto& [k, v] : params) {
    if (k == keyword) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(std::string(keyword), std::move(value));
}

std::unique_ptr<Pool> Open(ConnConfig config, PoolOptions options) {
  return std::unique_ptr<Pool>(new Pool(std::make_shared<Pool::Core>(std::move(config), options)));
}

base::Result<ConnConfig> ParseConnConfig(std::string_view conninfo, const std::vector<std::string>& secrets) {
  std::string text(conninfo);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string msg = errmsg != nullptr ? errmsg : "out of memory";
    if (errmsg != nullptr) PQfreemem(errmsg);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // The parser echoes pieces of the string in its messages.
    for (const std::string& secret : secrets) msg = ScrubSecret(msg, secret);
    return base::New(std::move(msg));
  }
  ConnConfig cfg;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) cfg.params.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return cfg;
}

}  // namespace postgres
