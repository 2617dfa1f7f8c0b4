// An in-memory implementation of the access layer for tests and benchmarks:
// rows served from prepared result sets, and a handle whose queries are
// answered by a function.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql.h"

namespace sql {

// One prepared result set: its column records (names included) and rows of
// driver values (one Value per column).
struct MemoryResultSet {
  std::vector<ColumnType> columns;
  std::vector<std::vector<Value>> rows;
};

// A prepared query result.
struct MemoryResult {
  std::vector<MemoryResultSet> sets;
  // Reported by Err() once the rows of the last result set are read (or
  // after `error_after_rows` rows of the first set when that is >= 0).
  base::Error iteration_error;
  int64_t error_after_rows = -1;
  // Returned by Columns() and ColumnTypes() when set.
  base::Error columns_error;
  // When false, AppendRows uses the generic Next + Scan body instead of the
  // direct one (to compare both).
  bool direct_append = true;
};

// Rows over a prepared result. Close is counted in *closed when given.
std::unique_ptr<Rows> NewMemoryRows(MemoryResult result, std::atomic<int>* closed = nullptr);

// A handle whose queries are answered by `handler`. Thread-safe. Rows it
// returns count their Close in rows_closed(), so the handle must outlive them.
class MemoryDB final : public DB {
 public:
  using Handler =
      std::function<base::Result<MemoryResult>(const base::Context&, std::string_view, std::span<const Value>)>;
  explicit MemoryDB(Handler handler) : handler_(std::move(handler)) {}

  base::Error Ping(const base::Context& ctx) override;
  using DB::Ping;
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view query,
                                            std::span<const Value> args) override;
  using DB::Query;
  base::Error Close() override;

  // The error every later Ping returns (none by default).
  void SetPingError(base::Error err);

  int pings() const { return pings_.load(); }
  int queries() const { return queries_.load(); }
  int rows_closed() const { return rows_closed_.load(); }
  bool closed() const { return closed_.load(); }
  // The SQL texts received, in order.
  std::vector<std::string> received() const;

 private:
  Handler handler_;
  std::atomic<int> pings_{0}, queries_{0}, rows_closed_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  // State below is protected by mu_.
  base::Error ping_error_;
  std::vector<std::string> received_;
};

}  // namespace sql
