// The rows of one query: the result sets read from a pooled connection in
// single-row mode, their values in text or binary form.
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "postgres/binary_decode.h"
#include "postgres/pool_internal.h"

namespace postgres::internal {
namespace {

// Decodes one non-null value of a column of one kind and form into a sink
// that takes its natural element kind. False when the bytes are not a value
// the sink can take: AppendDirect then tells why, with the same error it
// gives for them on the general path.
using FastAppend = bool (*)(std::string_view value, sql::ColumnSink& sink);

template <typename T, bool (*Decode)(std::string_view, T*)>
bool AppendFixed(std::string_view b, sql::ColumnSink& sink) {
  T v;
  if (!Decode(b, &v)) return false;
  sink.Append(v);
  return true;
}

template <TimeParse (*Decode)(std::string_view, base::Time*, std::string_view*)>
bool AppendTime(std::string_view b, sql::ColumnSink& sink) {
  base::Time t;
  std::string_view infinite;
  if (Decode(b, &t, &infinite) != TimeParse::kOk) return false;
  sink.Append(t);
  return true;
}

bool AppendText(std::string_view text, sql::ColumnSink& sink) {
  std::string scratch;
  sink.AppendString(ValidUTF8(text, scratch));
  return true;
}

// The fast decoder of the column's values: text (in either form, but jsonb's
// binary one) and the fixed-width binary forms; null for the rest, which
// take AppendDirect's general path.
FastAppend FastAppendFor(const Column& c) {
  if (c.kind == DecodeKind::kText) {
    return c.binary && BinaryFormFor(c.oid) != BinaryForm::kText ? nullptr : AppendText;
  }
  if (!c.binary) return nullptr;
  switch (c.kind) {
    case DecodeKind::kBool:
      return AppendFixed<bool, DecodeBinaryBool>;
    case DecodeKind::kInt16:
      return AppendFixed<int16_t, DecodeBinaryInt16>;
    case DecodeKind::kInt32:
      return AppendFixed<int32_t, DecodeBinaryInt32>;
    case DecodeKind::kInt64:
      return AppendFixed<int64_t, DecodeBinaryInt64>;
    case DecodeKind::kFloat32:
      return AppendFixed<float, DecodeBinaryFloat32>;
    case DecodeKind::kFloat64:
      return c.oid == kNumericOid ? nullptr : AppendFixed<double, DecodeBinaryFloat64>;
    case DecodeKind::kDate:
      return AppendTime<DecodeBinaryDate>;
    case DecodeKind::kTimestamp:
    case DecodeKind::kTimestampTZ:
      return AppendTime<DecodeBinaryTimestamp>;
    default:
      return nullptr;
  }
}

// How the values of one column reach one sink on the fast path.
struct SinkPlan {
  sql::ColumnSink* sink;
  bool accepts_null;
  // The sink takes the column's natural element kind (or any kind), so the
  // value is parsed straight into it without an intermediate Value.
  bool direct;
  // Set only when direct: the column's fast decoder, if it has one.
  FastAppend fast;
};

class PgRows final : public sql::Rows {
 public:
  PgRows(std::shared_ptr<Pool::Core> core, std::unique_ptr<Conn> conn, const base::Context& ctx, RowsPlan plan)
      : core_(std::move(core)),
        conn_(std::move(conn)),
        watch_(std::make_unique<ContextWatch>(ctx)),
        plan_(std::move(plan)),
        cancel_(CancelGrace(*core_)) {}
  ~PgRows() override { (void)Close(); }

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
        Fail(internal::ResultError(r));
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
    if (state_ != State::kFinished) {
      // The end of a short answer has often arrived already: it is read
      // without waiting, and then no cancel request is needed (a connection
      // to the server of its own, which a busy server may answer late, and
      // the session is not reused before it is through). Only a few results
      // are read so: the statement of a long answer is stopped at once
      // rather than after a socket buffer's worth of rows.
      const bool in_set = state_ == State::kInSet;
      if (!ReadArrived(kArrivedResults) && in_set) {
        std::string reason;
        conn_->Cancel(&cancel_, &reason, false);
      }
      if (state_ != State::kFinished) Drain();
    }
    if (cancel_.sent) CountCancel(*core_);
    ReleaseToPool(*core_, std::move(conn_));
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
      plans_.push_back(SinkPlan{s, sql::AcceptsNull(t), false, nullptr});
    }
    for (size_t i = 0; i < cols_.size(); ++i) {
      sql::ScanType t = plans_[i].sink->Type();
      plans_[i].direct = t == sql::ScanType::kAny || sql::ElementType(t) == NaturalElement(cols_[i].kind);
      if (plans_[i].direct) plans_[i].fast = FastAppendFor(cols_[i]);
    }
    int64_t n = 0;
    while (n < max_rows && Next()) {
      for (size_t i = 0; i < cols_.size(); ++i) {
        const SinkPlan& p = plans_[i];
        int col = static_cast<int>(i);
        // A NULL has length 0: only then is it worth asking.
        const int len = PQgetlength(row_, 0, col);
        if (len == 0 && PQgetisnull(row_, 0, col)) {
          if (!p.accepts_null) {
            return base::Error(
                sql::NewScanError(col, cols_[i].name,
                                  base::New(fmt::format("converting NULL to {} is unsupported",
                                                        sql::ScanTypeName(sql::ElementType(p.sink->Type()))))));
          }
          p.sink->AppendNull();
          continue;
        }
        std::string_view text(PQgetvalue(row_, 0, col), static_cast<size_t>(len));
        if (p.fast != nullptr && p.fast(text, *p.sink)) [[likely]]
          continue;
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

  // How many results Close reads without waiting before it stops the
  // statement instead.
  static constexpr int kArrivedResults = 256;

  // Reads up to `limit` results that have already arrived, without waiting;
  // true when that reached the end of the query. The socket is read (once)
  // only when what libpq holds runs out: a buffered end needs no system call.
  bool ReadArrived(int limit) {
    PGconn* pg = conn_->pg();
    bool consumed = false;
    for (int i = 0; i < limit; ++i) {
      if (PQisBusy(pg)) {
        if (consumed || PQconsumeInput(pg) == 0 || PQisBusy(pg)) return false;
        consumed = true;
      }
      PGresult* r = PQgetResult(pg);
      if (r == nullptr) {
        state_ = State::kFinished;
        return true;
      }
      PQclear(r);
    }
    return false;
  }

  // Stops the statement when it is still running and reads the rest of the
  // query's results, so the connection is clean again.
  void Drain() {
    for (;;) {
      if (!cancel_.sent && PQisBusy(conn_->pg())) {
        std::string reason;
        if (!conn_->Cancel(&cancel_, &reason, watch_ && watch_->fired())) break;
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
          return CheckFormat() && CheckDateStyle();
        case PGRES_TUPLES_OK:
          SetColumns(r);
          PQclear(r);
          state_ = State::kSetEnded;
          return CheckFormat() && CheckDateStyle();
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
          Fail(internal::ResultError(r));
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
      std::string scratch;
      c.name = std::string(ValidUTF8(PQfname(r, i), scratch));
      c.oid = PQftype(r, i);
      c.kind = DecodeKindFor(c.oid);
      c.type_name = TypeName(c.oid);
      c.binary = PQfformat(r, i) == 1;
      cols_.push_back(std::move(c));
    }
  }

  // The first result set tells the pool whether the statement's rows can be
  // read in binary form next time. Rows asked for in binary form whose
  // columns have changed since the statement last ran (a table altered in
  // between) may hold a type without a binary decoder; those values cannot
  // be read, so the query fails rather than guess, and its next run asks
  // for text.
  bool CheckFormat() {
    if (learned_) return true;
    learned_ = true;
    const Column* undecodable = nullptr;
    for (const Column& c : cols_) {
      if (BinaryFormFor(c.oid) == BinaryForm::kNone) {
        undecodable = &c;
        break;
      }
    }
    if (!plan_.shape.empty()) LearnResultFormat(*core_, plan_.shape, undecodable == nullptr);
    if (!plan_.binary) return true;
    if (undecodable == nullptr) {
      CountBinaryResult(*core_);
      return true;
    }
    Abort(base::New(fmt::format(
        "the result columns of the statement changed since it last ran: column \"{}\" of type {} came in binary "
        "form, which is not decoded; run the query again",
        undecodable->name, undecodable->type_name)));
    return false;
  }

  // Dates and times are decoded from ISO output only; a query that switched
  // the session to another DateStyle fails instead of giving wrong instants.
  // Their binary form does not depend on DateStyle.
  bool CheckDateStyle() {
    bool has_time = false;
    for (const Column& c : cols_) {
      has_time = has_time || (!c.binary && (c.kind == DecodeKind::kDate || c.kind == DecodeKind::kTimestamp ||
                                            c.kind == DecodeKind::kTimestampTZ));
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
  const RowsPlan plan_;
  bool learned_ = false;
  PGresult* row_ = nullptr;
  bool pending_row_ = false;
  internal::CancelState cancel_;
  bool closed_ = false;
  State state_ = State::kInSet;
  base::Error err_;
};

}  // namespace

base::Result<std::unique_ptr<sql::Rows>> StartRows(std::shared_ptr<Pool::Core> core, std::unique_ptr<Conn> conn,
                                                   const base::Context& ctx, RowsPlan plan) {
  auto rows = std::make_unique<PgRows>(std::move(core), std::move(conn), ctx, std::move(plan));
  if (!rows->Start()) {
    base::Error err = rows->Err();
    (void)rows->Close();
    return err;
  }
  return std::unique_ptr<sql::Rows>(std::move(rows));
}

}  // namespace postgres::internal
