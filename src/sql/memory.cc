/*
 * Serves prepared query results from memory through the Rows and DB interfaces. A MemoryRows first
 * packs the rows of each result set into one array, then walks them with a cursor made of a set
 * index and a row index, which Next, NextResultSet, Scan and AppendRows share. MemoryDB counts
 * each query, notes its text while the handle is open, asks the handler for a result and wraps
 * that in a MemoryRows. The rows report their first Close through a counter inside the handle.
 */
#include "sql/memory.h"

#include <fmt/format.h>

#include <algorithm>

namespace sql {
namespace {

class MemoryRows final : public Rows {
 public:
  MemoryRows(MemoryResult result, std::atomic<int>* closed) : r_(std::move(result)), closed_counter_(closed) {
    // The rows of each set are laid out in one array, read front to back.
    flat_.resize(r_.sets.size());
    for (size_t i = 0; i < r_.sets.size(); ++i) {
      Flat& f = flat_[i];
      std::vector<std::vector<Value>>& rows = r_.sets[i].rows;
      size_t total = 0;
      for (const auto& row : rows) total += row.size();
      f.values.reserve(total);
      f.offsets.reserve(rows.size() + 1);
      for (auto& row : rows) {
        f.offsets.push_back(f.values.size());
        for (Value& v : row) f.values.push_back(std::move(v));
      }
      // The extra last offset marks the end of the final row. Two rows of two values give offsets
      // 0, 2, 4, so Row can always read offsets[r + 1].
      f.offsets.push_back(f.values.size());
      f.count = static_cast<int64_t>(rows.size());
      // The values have been moved out and the count taken, so the emptied rows can go. The column
      // records stay in r_.
      rows = {};
    }
  }
  ~MemoryRows() override { (void)Close(); }

  base::Result<std::vector<std::string>> Columns() override {
    if (closed_) return ErrRowsClosed();
    if (r_.columns_error) return r_.columns_error;
    std::vector<std::string> names;
    if (const MemoryResultSet* s = current()) {
      for (const ColumnType& c : s->columns) names.push_back(c.name);
    }
    return names;
  }

  base::Result<std::vector<ColumnType>> ColumnTypes() override {
    if (closed_) return ErrRowsClosed();
    if (r_.columns_error) return r_.columns_error;
    if (const MemoryResultSet* s = current()) return s->columns;
    return std::vector<ColumnType>{};
  }

  bool Next() override {
    const MemoryResultSet* s = current();
    if (closed_ || s == nullptr || err_) return false;
    // Applies to the first set only. With error_after_rows at 2, rows 0 and 1 are served, and the
    // third call stops here with the cursor still on row 1.
    if (set_ == 0 && r_.error_after_rows >= 0 && row_ + 1 >= r_.error_after_rows) {
      err_ = r_.iteration_error;
      return false;
    }
    if (row_ + 1 < flat_[set_].count) {
      ++row_;
      return true;
    }
    // Parks the cursor past the last row, so that a later Scan is refused.
    row_ = flat_[set_].count;
    if (set_ + 1 >= r_.sets.size() && r_.error_after_rows < 0) err_ = r_.iteration_error;
    return false;
  }

  base::Error Scan(std::span<ScanValue> dest) override {
    if (closed_) return ErrRowsClosed();
    const MemoryResultSet* s = current();
    // Covers a cursor before the first row, after the last one, or beyond the last set.
    if (s == nullptr || row_ < 0 || row_ >= flat_[set_].count) {
      return base::New("Scan called without calling Next");
    }
    std::vector<std::string> names;
    names.reserve(s->columns.size());
    for (const ColumnType& c : s->columns) names.push_back(c.name);
    return ScanRow(Row(row_), dest, names);
  }

  // Moves on even if the current set still has unread rows. A stored error blocks the move.
  bool NextResultSet() override {
    if (closed_ || err_) return false;
    if (set_ + 1 < r_.sets.size()) {
      ++set_;
      row_ = -1;
      return true;
    }
    // Past the end current() returns null, so Next stops and Columns returns an empty list.
    set_ = r_.sets.size();
    if (r_.error_after_rows < 0) err_ = r_.iteration_error;
    return false;
  }

  base::Error Err() override { return err_; }

  base::Error Close() override {
    // Only the first call counts, so an explicit Close followed by the destructor adds one, not
    // two.
    if (!closed_) {
      closed_ = true;
      if (closed_counter_) closed_counter_->fetch_add(1);
    }
    return {};
  }

  base::Result<int64_t> AppendRows(std::span<ColumnSink* const> sinks, int64_t max_rows) override {
    if (!r_.direct_append) return Rows::AppendRows(sinks, max_rows);
    int64_t n = 0;
    const MemoryResultSet* s = current();
    if (s != nullptr && sinks.size() != s->columns.size()) {
      return base::New(fmt::format("expected {} column sinks, not {}", s->columns.size(), sinks.size()));
    }
    if (s == nullptr || closed_ || err_) return n;
    std::vector<SinkPlan> plans;
    plans.reserve(sinks.size());
    for (ColumnSink* sink : sinks) plans.push_back(PlanFor(*sink));
    // row_ + 1 rows are already used up. With 10 rows, row_ at 3 and error_after_rows at 8, the
    // limits are 6 and 4, so 4 rows remain. After the end of the set the result is -1, hence the
    // check before Reserve.
    int64_t left = flat_[set_].count - (row_ + 1);
    if (set_ == 0 && r_.error_after_rows >= 0) left = std::min(left, r_.error_after_rows - (row_ + 1));
    left = std::min(left, max_rows);
    if (left > 0) {
      for (ColumnSink* sink : sinks) sink->Reserve(left);
    }
    // The count is tested before Next, because Next would otherwise move onto a row that this call
    // does not deliver.
    while (n < max_rows && Next()) {
      std::span<const Value> row = Row(row_);
      // Rows are not checked when the result is built, so one of the wrong width is caught here,
      // before any of its values is appended.
      if (row.size() != sinks.size()) {
        return base::New(fmt::format("row {} has {} values for {} columns", row_, row.size(), sinks.size()));
      }
      for (size_t i = 0; i < sinks.size(); ++i) {
        if (base::Error err = AppendValueFast(*sinks[i], plans[i], row[i])) {
          return NewScanError(static_cast<int>(i), s->columns[i].name, err);
        }
      }
      ++n;
    }
    return n;
  }

 private:
  const MemoryResultSet* current() const { return set_ < r_.sets.size() ? &r_.sets[set_] : nullptr; }
  // Needs a valid set_ and a row index within that set; callers check both first.
  std::span<const Value> Row(int64_t r) const {
    const Flat& f = flat_[set_];
    return std::span<const Value>(f.values).subspan(f.offsets[r], f.offsets[r + 1] - f.offsets[r]);
  }

  // The values of one set, row after row; offsets[r] is where row r starts.
  struct Flat {
    std::vector<Value> values;
    std::vector<size_t> offsets;
    int64_t count = 0;
  };
  std::vector<Flat> flat_;

  MemoryResult r_;
  std::atomic<int>* closed_counter_;
  // set_ equal to the number of sets means past the last one. row_ is -1 before the first row of a
  // set.
  size_t set_ = 0;
  int64_t row_ = -1;
  bool closed_ = false;
  base::Error err_;
};

}  // namespace

std::unique_ptr<Rows> NewMemoryRows(MemoryResult result, std::atomic<int>* closed) {
  return std::make_unique<MemoryRows>(std::move(result), closed);
}

base::Error MemoryDB::Ping(const base::Context& ctx) {
  // Calls are counted before the closed check, so pings on a closed handle count too.
  pings_.fetch_add(1);
  if (closed_.load()) return ErrDBClosed();
  if (base::Error err = ctx.Err()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  return ping_error_;
}

base::Result<std::unique_ptr<Rows>> MemoryDB::Query(const base::Context& ctx, std::string_view query,
                                                    std::span<const Value> args) {
  queries_.fetch_add(1);
  if (closed_.load()) return ErrDBClosed();
  {
    // The lock is released before the handler runs, so a handler may call received() and queries
    // may overlap.
    std::lock_guard<std::mutex> lock(mu_);
    received_.emplace_back(query);
  }
  if (base::Error err = ctx.Err()) return err;
  // Without a handler the query succeeds with no result sets at all.
  base::Result<MemoryResult> r = handler_ ? handler_(ctx, query, args) : base::Result<MemoryResult>(MemoryResult{});
  if (!r.ok()) return r.error();
  return NewMemoryRows(std::move(r).value(), &rows_closed_);
}

base::Error MemoryDB::Close() {
  // Sets only the flag. Rows already handed out own their data and go on working.
  closed_.store(true);
  return {};
}

void MemoryDB::SetPingError(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  ping_error_ = std::move(err);
}

std::vector<std::string> MemoryDB::received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

}  // namespace sql
