#include "sql/memory.h"

#include <fmt/format.h>

#include <algorithm>

namespace sql {
namespace {

class MemoryRows final : public Rows {
 public:
  MemoryRows(MemoryResult result, std::atomic<int>* closed) : r_(std::move(result)), closed_counter_(closed) {}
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
    if (set_ == 0 && r_.error_after_rows >= 0 && row_ + 1 >= r_.error_after_rows) {
      err_ = r_.iteration_error;
      return false;
    }
    if (row_ + 1 < static_cast<int64_t>(s->rows.size())) {
      ++row_;
      return true;
    }
    row_ = static_cast<int64_t>(s->rows.size());
    if (set_ + 1 >= r_.sets.size() && r_.error_after_rows < 0) err_ = r_.iteration_error;
    return false;
  }

  base::Error Scan(std::span<ScanValue> dest) override {
    if (closed_) return ErrRowsClosed();
    const MemoryResultSet* s = current();
    if (s == nullptr || row_ < 0 || row_ >= static_cast<int64_t>(s->rows.size())) {
      return base::New("Scan called without calling Next");
    }
    std::vector<std::string> names;
    names.reserve(s->columns.size());
    for (const ColumnType& c : s->columns) names.push_back(c.name);
    return ScanRow(s->rows[row_], dest, names);
  }

  bool NextResultSet() override {
    if (closed_ || err_) return false;
    if (set_ + 1 < r_.sets.size()) {
      ++set_;
      row_ = -1;
      return true;
    }
    set_ = r_.sets.size();
    if (r_.error_after_rows < 0) err_ = r_.iteration_error;
    return false;
  }

  base::Error Err() override { return err_; }

  base::Error Close() override {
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
    if (s == nullptr) return n;
    std::vector<SinkPlan> plans;
    plans.reserve(sinks.size());
    for (ColumnSink* sink : sinks) plans.push_back(PlanFor(*sink));
    int64_t left = static_cast<int64_t>(s->rows.size()) - (row_ + 1);
    if (set_ == 0 && r_.error_after_rows >= 0) left = std::min(left, r_.error_after_rows - (row_ + 1));
    left = std::min(left, max_rows);
    if (left > 0) {
      for (ColumnSink* sink : sinks) sink->Reserve(left);
    }
    while (n < max_rows && Next()) {
      const std::vector<Value>& row = s->rows[row_];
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

  MemoryResult r_;
  std::atomic<int>* closed_counter_;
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
    std::lock_guard<std::mutex> lock(mu_);
    received_.emplace_back(query);
  }
  if (base::Error err = ctx.Err()) return err;
  base::Result<MemoryResult> r = handler_ ? handler_(ctx, query, args) : base::Result<MemoryResult>(MemoryResult{});
  if (!r.ok()) return r.error();
  return NewMemoryRows(std::move(r).value(), &rows_closed_);
}

base::Error MemoryDB::Close() {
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
