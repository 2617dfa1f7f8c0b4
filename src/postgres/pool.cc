#include "postgres/pool.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "base/time.h"
#include "postgres/conn_internal.h"
#include "postgres/text_decode.h"

namespace postgres {

using internal::Conn;
using internal::ContextWatch;

struct Pool::Core {
  Core(ConnConfig c, PoolOptions o) : config(std::move(c)), options(o), password(config.Get("password")) {}

  const ConnConfig config;
  const PoolOptions options;
  const std::string password;

  mutable std::mutex mu;
  // State below is protected by mu.
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;
  bool closed = false;
  int64_t dialed = 0;
  int64_t discarded = 0;

  // An idle connection that passed its check (`reused` true), or a new one.
  base::Result<std::unique_ptr<Conn>> Acquire(const base::Context& ctx, bool* reused) {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (closed) return sql::ErrDBClosed();
        if (idle.empty()) {
          ++open;
          ++dialed;
          break;
        }
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (c->AliveWhenIdle()) {
        *reused = true;
        return c;
      }
      c.reset();
      std::lock_guard<std::mutex> lock(mu);
      --open;
      ++discarded;
    }
    *reused = false;
    base::Result<std::unique_ptr<Conn>> c = internal::Connect(ctx, config);
    if (!c.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      --open;
    }
    return c;
  }

  // Takes a connection back after use; keeps it idle when it is healthy, the
  // pool is open and fewer than max_idle are idle, else closes it.
  void Release(std::unique_ptr<Conn> c) {
    if (!c) return;
    bool keep = c->Reusable();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (keep && !closed && static_cast<int>(idle.size()) < options.max_idle) {
        idle.push_back(std::move(c));
        return;
      }
      --open;
    }
    c.reset();  // PQfinish outside the lock
  }
};

namespace {

base::Error DecodeError(std::string_view type, std::string_view text) {
  return base::New(fmt::format("cannot decode {} value \"{}\"", type, text));
}

base::Error TimeError(std::string_view type, std::string_view text, TimeParse r) {
  if (r == TimeParse::kInfinite) {
    return base::New(fmt::format("{} value \"{}\" cannot be represented as a time instant", type, text));
  }
  // The server reports a changed DateStyle only once the query is over, so a
  // query that switched it shows here first.
  return base::New(
      fmt::format("cannot decode {} value \"{}\": dates and times are read in ISO DateStyle only", type, text));
}

struct Column {
  std::string name;
  Oid oid = 0;
  DecodeKind kind = DecodeKind::kText;
  std::string type_name;
};

// Parses with `parse` into a T and hands it to `emit`, or fails with the
// decode error.
template <typename T, typename Parse, typename Emit>
base::Error ParseEmit(const Column& col, std::string_view text, Parse parse, Emit& emit) {
  T v;
  if (!parse(text, &v)) return DecodeError(col.type_name, text);
  emit(std::move(v));
  return {};
}

// Decodes one non-null text value of a column into its natural kind and hands
// it to `emit`: text as a string_view into `text`, every other kind as its
// element type. Both decoding paths (into a Value, straight into a sink) go
// through here, so they accept and refuse the same texts.
template <typename Emit>
base::Error DecodeText(const Column& col, std::string_view text, Emit&& emit) {
  switch (col.kind) {
    case DecodeKind::kText:
      emit(text);
      return {};
    case DecodeKind::kBool:
      return ParseEmit<bool>(col, text, ParseBool, emit);
    case DecodeKind::kBytes:
      return ParseEmit<sql::Bytes>(col, text, DecodeBytea, emit);
    case DecodeKind::kInt16:
      return ParseEmit<int16_t>(col, text, ParseInt16, emit);
    case DecodeKind::kInt32:
      return ParseEmit<int32_t>(col, text, ParseInt32, emit);
    case DecodeKind::kInt64:
      return ParseEmit<int64_t>(col, text, ParseInt64, emit);
    case DecodeKind::kFloat32:
      return ParseEmit<float>(col, text, ParseFloat32, emit);
    case DecodeKind::kFloat64:
      return ParseEmit<double>(col, text, ParseFloat64, emit);
    case DecodeKind::kDate:
    case DecodeKind::kTimestamp:
    case DecodeKind::kTimestampTZ: {
      base::Time t;
      TimeParse r = col.kind == DecodeKind::kDate        ? ParseDate(text, &t)
                    : col.kind == DecodeKind::kTimestamp ? ParseTimestamp(text, &t)
                                                         : ParseTimestampTZ(text, &t);
      if (r != TimeParse::kOk) return TimeError(col.type_name, text, r);
      emit(t);
      return {};
    }
  }
  return DecodeError(col.type_name, text);
}

base::Error DecodeValue(const Column& col, std::string_view text, sql::Value* out) {
  return DecodeText(col, text, [out](auto&& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
      *out = std::string(v);
    } else {
      *out = std::forward<decltype(v)>(v);
    }
  });
}

sql::ScanType NaturalElement(DecodeKind k) {
  switch (k) {
    case DecodeKind::kText:
      return sql::ScanType::kString;
    case DecodeKind::kBool:
      return sql::ScanType::kBool;
    case DecodeKind::kBytes:
      return sql::ScanType::kBytes;
    case DecodeKind::kInt16:
      return sql::ScanType::kInt16;
    case DecodeKind::kInt32:
      return sql::ScanType::kInt32;
    case DecodeKind::kInt64:
      return sql::ScanType::kInt64;
    case DecodeKind::kFloat32:
      return sql::ScanType::kFloat32;
    case DecodeKind::kFloat64:
      return sql::ScanType::kFloat64;
    default:
      return sql::ScanType::kTime;
  }
}

// How the values of one column reach one sink on the fast path.
struct SinkPlan {
  sql::ColumnSink* sink;
  bool accepts_null;
  // The sink takes the column's natural element kind (or any kind), so the
  // value is parsed straight into it without an intermediate Value.
  bool direct;
};

base::Error AppendDirect(const Column& col, std::string_view text, sql::ColumnSink& sink) {
  return DecodeText(col, text, [&sink](auto&& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::string_view>) {
      sink.AppendString(v);
    } else if constexpr (std::is_same_v<T, sql::Bytes>) {
      sink.AppendBytes(v);
    } else {
      sink.Append(v);
    }
  });
}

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

class PgRows final : public sql::Rows {
 public:
  PgRows(std::shared_ptr<Pool::Core> core, std::unique_ptr<Conn> conn, const base::Context& ctx)
      : core_(std::move(core)),
        conn_(std::move(conn)),
        watch_(std::make_unique<ContextWatch>(ctx)),
        cancel_(core_->options.cancel_grace) {}
  ~PgRows() override { Close(); }

  // Reads up to the first result set (or the end). False when the query
  // failed; Err() then holds the failure.
  bool Start() {
    AdvanceToSet();
    return !err_;
  }

  base::Result<std::vector<std::string>> Columns() override {
    if (closed_) return sql::ErrRowsClosed();
    std::vector<std::string> out;
    out.reserve(cols_.size());
    for (const Column& c : cols_) out.push_back(c.name);
    return out;
  }

  base::Result<std::vector<sql::ColumnType>> ColumnTypes() override {
    if (closed_) return sql::ErrRowsClosed();
    std::vector<sql::ColumnType> out;
    out.reserve(cols_.size());
    for (const Column& c : cols_) {
      sql::ColumnType t;
      t.name = c.name;
      t.database_type_name = c.type_name;
      t.scan_type = ScanTypeFor(c.oid);
      out.push_back(std::move(t));
    }
    return out;
  }

  bool Next() override {
    if (closed_ || state_ != State::kInSet) return false;
    if (watch_->fired()) {
      Abort(watch_->Err());
      return false;
    }
    if (pending_row_) {
      pending_row_ = false;
      return true;
    }
    ClearRow();
    PGresult* r = Fetch();
    if (r == nullptr) {
      state_ = State::kFinished;
      return false;
    }
    switch (PQresultStatus(r)) {
      case PGRES_SINGLE_TUPLE:
        row_ = r;
        return true;
      case PGRES_TUPLES_OK:
        PQclear(r);
        state_ = State::kSetEnded;
        return false;
      default:
        Fail(internal::ResultError(r, core_->password));
        PQclear(r);
        Drain();
        return false;
    }
  }

  base::Error Scan(std::span<sql::ScanValue> dest) override {
    if (closed_) return sql::ErrRowsClosed();
    if (row_ == nullptr || pending_row_) return base::New("Scan called without calling Next");
    if (dest.size() != cols_.size()) {
      return base::New(fmt::format("expected {} destination arguments in Scan, not {}", cols_.size(), dest.size()));
    }
    for (size_t i = 0; i < cols_.size(); ++i) {
      sql::Value v;
      int col = static_cast<int>(i);
      if (!PQgetisnull(row_, 0, col)) {
        std::string_view text(PQgetvalue(row_, 0, col), static_cast<size_t>(PQgetlength(row_, 0, col)));
        if (base::Error err = DecodeValue(cols_[i], text, &v)) return sql::NewScanError(col, cols_[i].name, err);
      }
      if (base::Error err = sql::ConvertAssign(dest[i], v)) return sql::NewScanError(col, cols_[i].name, err);
    }
    return {};
  }

  bool NextResultSet() override {
    if (closed_ || state_ == State::kFinished) return false;
    while (state_ == State::kInSet) Next();
    if (state_ != State::kSetEnded) return false;
    return AdvanceToSet();
  }

  base::Error Err() override { return err_; }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    ClearRow();
    if (state_ == State::kInSet) {
      // The statement is still producing rows: stop it first, or the drain
      // would read everything it has yet to send.
      std::string reason;
      conn_->Cancel(&cancel_, &reason);
    }
    if (state_ != State::kFinished) Drain();
    core_->Release(std::move(conn_));
    watch_.reset();
    return {};
  }

  base::Result<int64_t> AppendRows(std::span<sql::ColumnSink* const> sinks, int64_t max_rows) override {
    if (closed_) return sql::ErrRowsClosed();
    if (sinks.size() != cols_.size()) {
      return base::New(fmt::format("expected {} column sinks, not {}", cols_.size(), sinks.size()));
    }
    plans_.clear();
    for (sql::ColumnSink* s : sinks) {
      sql::ScanType t = s->Type();
      plans_.push_back(SinkPlan{s, sql::AcceptsNull(t), false});
    }
    for (size_t i = 0; i < cols_.size(); ++i) {
      sql::ScanType t = plans_[i].sink->Type();
      plans_[i].direct = t == sql::ScanType::kAny || sql::ElementType(t) == NaturalElement(cols_[i].kind);
    }
    int64_t n = 0;
    while (n < max_rows && Next()) {
      for (size_t i = 0; i < cols_.size(); ++i) {
        const SinkPlan& p = plans_[i];
        int col = static_cast<int>(i);
        if (PQgetisnull(row_, 0, col)) {
          if (!p.accepts_null) {
            return base::Error(
                sql::NewScanError(col, cols_[i].name,
                                  base::New(fmt::format("converting NULL to {} is unsupported",
                                                        sql::ScanTypeName(sql::ElementType(p.sink->Type()))))));
          }
          p.sink->AppendNull();
          continue;
        }
        std::string_view text(PQgetvalue(row_, 0, col), static_cast<size_t>(PQgetlength(row_, 0, col)));
        base::Error err;
        if (p.direct) {
          err = AppendDirect(cols_[i], text, *p.sink);
        } else {
          sql::Value v;
          err = DecodeValue(cols_[i], text, &v);
          if (!err) err = sql::AppendValue(*p.sink, v);
        }
        if (err) return base::Error(sql::NewScanError(col, cols_[i].name, err));
      }
      ++n;
    }
    return n;
  }

 private:
  enum class State { kInSet, kSetEnded, kFinished };

  void ClearRow() {
    if (row_ != nullptr) PQclear(row_);
    row_ = nullptr;
    pending_row_ = false;
  }

  // Keeps the first failure; a cancelled context wins over what the server
  // answered to the cancel request.
  void Fail(base::Error err) {
    if (watch_ && watch_->fired()) err = watch_->Err();
    if (!err_) err_ = std::move(err);
    state_ = State::kFinished;
  }

  // The next result of the query, or null at its end or on failure (then
  // Fail was called).
  PGresult* Fetch() {
    if (base::Error err = conn_->WaitResult(watch_.get(), &cancel_)) {
      Fail(err);
      return nullptr;
    }
    return PQgetResult(conn_->pg());
  }

  // Stops the statement when it is still running and reads the rest of the
  // query's results, so the connection is clean again.
  void Drain() {
    for (;;) {
      if (!cancel_.sent && PQisBusy(conn_->pg())) {
        std::string reason;
        if (!conn_->Cancel(&cancel_, &reason)) break;
      }
      if (conn_->broken()) break;
      PGresult* r = Fetch();
      if (r == nullptr) break;
      PQclear(r);
    }
    state_ = State::kFinished;
  }

  void Abort(base::Error err) {
    ClearRow();
    Fail(std::move(err));
    Drain();
  }

  // Moves to the next statement that returns rows: true when one starts (its
  // columns are set), false at the end of the query or on failure.
  bool AdvanceToSet() {
    for (;;) {
      PGresult* r = Fetch();
      if (r == nullptr) {
        state_ = State::kFinished;
        return false;
      }
      switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
          SetColumns(r);
          row_ = r;
          pending_row_ = true;
          state_ = State::kInSet;
          return CheckDateStyle();
        case PGRES_TUPLES_OK:
          SetColumns(r);
          PQclear(r);
          state_ = State::kSetEnded;
          return CheckDateStyle();
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          PQclear(r);
          continue;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          PQclear(r);
          conn_->MarkBroken();
          Fail(base::New("COPY statements are not supported"));
          return false;
        default:
          Fail(internal::ResultError(r, core_->password));
          PQclear(r);
          Drain();
          return false;
      }
    }
  }

  void SetColumns(const PGresult* r) {
    int n = PQnfields(r);
    cols_.clear();
    cols_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Column c;
      c.name = PQfname(r, i);
      c.oid = PQftype(r, i);
      c.kind = DecodeKindFor(c.oid);
      c.type_name = TypeName(c.oid);
      cols_.push_back(std::move(c));
    }
  }

  // Dates and times are decoded from ISO output only; a query that switched
  // the session to another DateStyle fails instead of giving wrong instants.
  bool CheckDateStyle() {
    bool has_time = false;
    for (const Column& c : cols_) {
      has_time = has_time || c.kind == DecodeKind::kDate || c.kind == DecodeKind::kTimestamp ||
                 c.kind == DecodeKind::kTimestampTZ;
    }
    if (!has_time) return true;
    const char* style = PQparameterStatus(conn_->pg(), "DateStyle");
    if (style != nullptr && std::strncmp(style, "ISO", 3) == 0) return true;
    Abort(base::New(fmt::format("the query changed DateStyle to \"{}\"; dates and times can only be read in ISO style",
                                style == nullptr ? "" : style)));
    return false;
  }

  std::shared_ptr<Pool::Core> core_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<ContextWatch> watch_;
  std::vector<Column> cols_;
  std::vector<SinkPlan> plans_;
  PGresult* row_ = nullptr;
  bool pending_row_ = false;
  internal::CancelState cancel_;
  bool closed_ = false;
  State state_ = State::kInSet;
  base::Error err_;
};

}  // namespace

Pool::~Pool() { Close(); }

base::Error Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (core_->closed) return {};
    core_->closed = true;
    idle.swap(core_->idle);
    core_->open -= static_cast<int>(idle.size());
  }
  return {};
}

PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return PoolStats{core_->open, static_cast<int>(core_->idle.size()), core_->dialed, core_->discarded};
}

base::Result<std::unique_ptr<sql::Rows>> Pool::Query(const base::Context& ctx, std::string_view query,
                                                     std::span<const sql::Value> args) {
  if (base::Error err = ctx.Err()) return err;
  std::string sql_text(query);
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const sql::Value& a : args) {
    bool binary = false;
    texts.push_back(ArgText(a, &binary));
    formats.push_back(binary ? 1 : 0);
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
    int sent = args.empty() ? PQsendQuery(pg, sql_text.c_str())
                            : PQsendQueryParams(pg, sql_text.c_str(), static_cast<int>(args.size()), nullptr,
                                                values.data(), lengths.data(), formats.data(), 0);
    if (sent == 0) {
      base::Error err = internal::ConnectionError(pg, core_->password);
      (*c)->MarkBroken();
      core_->Release(std::move(*c));
      if (reused && attempt == 0) continue;
      return err;
    }
    PQsetSingleRowMode(pg);
    auto rows = std::make_unique<PgRows>(core_, std::move(*c), ctx);
    if (!rows->Start()) {
      base::Error err = rows->Err();
      rows->Close();
      return err;
    }
    return std::unique_ptr<sql::Rows>(std::move(rows));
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
      base::Error err = internal::ConnectionError(conn.pg(), core_->password);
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
      if (PQresultStatus(r) != PGRES_EMPTY_QUERY && !failure) failure = internal::ResultError(r, core_->password);
      PQclear(r);
    }
    if (watch.fired()) failure = watch.Err();
    core_->Release(std::move(*c));
    return failure;
  }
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
