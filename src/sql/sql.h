// The generic SQL access layer: a pooled database handle (DB) and the rows
// of one query (Rows). A database client implements both; the SQL engine and
// the row converter use only these interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "sql/types.h"

namespace sql {

// Receiver of one column's values on the fast decoding path (Rows::AppendRows).
// The sink fixes the scan type its values are decoded as; the rows deliver
// each value with the same conversion and NULL rules as Scan into a
// destination of that type, then call exactly one Append* per row:
//   - plain kX: Append(element) ; NULL is a scan error, never AppendNull;
//   - kPtrX, kNullX: Append(element) or AppendNull();
//   - kAny: Append of the value's own kind, or AppendNull().
// The element overload is the one of ElementType(Type()): text arrives as
// AppendString, bytes as AppendBytes. The default bodies throw base::Fault
// (a sink got a kind it never asked for); a sink overrides what its type
// needs. Not thread-safe; owned by the caller of AppendRows.
class ColumnSink {
 public:
  virtual ~ColumnSink() = default;
  virtual ScanType Type() const = 0;

  // Hint from the rows: about `additional` more values follow (room may be
  // reserved for them). No effect by default.
  virtual void Reserve(int64_t additional) { (void)additional; }

  virtual void AppendNull();
  virtual void Append(bool v);
  virtual void Append(int8_t v);
  virtual void Append(int16_t v);
  virtual void Append(int32_t v);
  virtual void Append(int64_t v);
  virtual void Append(uint8_t v);
  virtual void Append(uint16_t v);
  virtual void Append(uint32_t v);
  virtual void Append(uint64_t v);
  virtual void Append(float v);
  virtual void Append(double v);
  virtual void AppendString(std::string_view v);
  virtual void AppendBytes(std::span<const uint8_t> v);
  virtual void Append(const base::Time& v);

 protected:
  [[noreturn]] void WrongKind(std::string_view got) const;
};

// Delivers one value to a sink by the rules above; the generic fallback of
// AppendRows and a helper for implementations. Returns the scan error (no
// column details) when the value does not fit the sink's type.
base::Error AppendValue(ColumnSink& sink, const Value& v);

// What AppendValue works out about a sink, computed once per column for
// loops that deliver many values.
struct SinkPlan {
  ScanType type = ScanType::kAny;
  ScanType element = ScanType::kAny;
  bool accepts_null = true;
};
SinkPlan PlanFor(const ColumnSink& sink);
base::Error AppendValue(ColumnSink& sink, const SinkPlan& plan, const Value& v);

// Hands a value whose kind is already the sink's element kind (or NULL, for
// a sink that accepts it) to the matching Append overload.
inline void DeliverValue(ColumnSink& sink, const Value& v) {
  switch (v.index()) {
    case 0:
      return sink.AppendNull();
    case 1:
      return sink.Append(*std::get_if<1>(&v));
    case 2:
      return sink.Append(*std::get_if<2>(&v));
    case 3:
      return sink.Append(*std::get_if<3>(&v));
    case 4:
      return sink.Append(*std::get_if<4>(&v));
    case 5:
      return sink.Append(*std::get_if<5>(&v));
    case 6:
      return sink.Append(*std::get_if<6>(&v));
    case 7:
      return sink.Append(*std::get_if<7>(&v));
    case 8:
      return sink.Append(*std::get_if<8>(&v));
    case 9:
      return sink.Append(*std::get_if<9>(&v));
    case 10:
      return sink.Append(*std::get_if<10>(&v));
    case 11:
      return sink.Append(*std::get_if<11>(&v));
    case 12:
      return sink.AppendString(*std::get_if<12>(&v));
    case 13:
      return sink.AppendBytes(*std::get_if<13>(&v));
    case 14:
      return sink.Append(*std::get_if<14>(&v));
    default:
      return;
  }
}

// AppendValue for the common cases (NULL into a sink that takes it, a value
// already of the sink's kind) without a call; the rest goes to AppendValue.
inline base::Error AppendValueFast(ColumnSink& sink, const SinkPlan& plan, const Value& v) {
  size_t k = v.index();
  if ((k == 0 && plan.accepts_null) ||
      (k != 0 && (k == static_cast<size_t>(plan.element) || plan.type == ScanType::kAny))) {
    DeliverValue(sink, v);
    return {};
  }
  return AppendValue(sink, plan, v);
}

// The rows of one query: one or more result sets, read forward only.
//
// Protocol: Columns/ColumnTypes describe the current result set; Next
// advances to its next row (false at its end or on failure, then see Err);
// Scan fills destinations from the current row; NextResultSet moves to the
// next result set (false when there is none or on failure); Err reports the
// iteration error once reading stopped; Close releases the rows (idempotent;
// stops a running statement). An instance is used by one thread at a time.
class Rows {
 public:
  virtual ~Rows() = default;

  virtual base::Result<std::vector<std::string>> Columns() = 0;
  virtual base::Result<std::vector<ColumnType>> ColumnTypes() = 0;
  virtual bool Next() = 0;
  // Fills one destination per column (the counts must match) from the
  // current row; a failure names the column: "scan error on column index
  // %d, name %q: ...".
  virtual base::Error Scan(std::span<ScanValue> dest) = 0;
  virtual bool NextResultSet() = 0;
  virtual base::Error Err() = 0;
  virtual base::Error Close() = 0;

  // Fast path: decodes up to `max_rows` further rows of the current result
  // set straight into `sinks` (one per column, in column order) and returns
  // how many rows it appended; fewer than `max_rows` means the current
  // result set has ended or reading stopped (see Err). A scan failure is
  // returned as an error naming the column; sinks may then hold a partial
  // row and are to be discarded. A current result set whose column count
  // differs from the number of sinks is such a failure. The result is the
  // same as Next + Scan into destinations of the sinks' types +
  // AppendValue, which is what this default body does; implementations
  // override it to skip the intermediate destinations, and may call
  // ColumnSink::Reserve when they know how many rows follow.
  virtual base::Result<int64_t> AppendRows(std::span<ColumnSink* const> sinks, int64_t max_rows);
};

// A pooled database handle: it opens connections on demand and reuses them,
// so one handle serves any number of concurrent queries. Opening a handle
// makes no connection. Safe to use from several threads.
class DB {
 public:
  virtual ~DB() = default;

  // Checks that a connection can be made (or an idle one is alive).
  virtual base::Error Ping(const base::Context& ctx) = 0;
  base::Error Ping() { return Ping(base::Context::Background()); }

  // Runs `query` with positional arguments ($1, $2, ... for PostgreSQL);
  // with no arguments the text may hold several statements, one result set
  // each. Cancelling `ctx` stops the statement; the error chain then holds
  // base::Canceled() or base::DeadlineExceeded(). The rows must be closed;
  // they stay valid until closed even if the handle is closed meanwhile.
  virtual base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view query,
                                                    std::span<const Value> args) = 0;
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view query) {
    return Query(ctx, query, {});
  }

  // Closes every connection of the handle, also those in use when they are
  // returned. Later calls fail with ErrDBClosed().
  virtual base::Error Close() = 0;
};

}  // namespace sql
