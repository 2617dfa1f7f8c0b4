// A driver for engine tests: every DriverSettings field and every hook is
// settable, and its handles are in-memory databases whose answers depend on
// the SQL text:
//   "select"         one row (time, metric, value) in long layout
//   "table"          two rows of (id INT4, name TEXT)
//   "empty"          the columns (time, value) and no rows
//   "sleep N"        sleeps N ms (or until the call context ends), then one row
//   "fail TEXT"      fails with TEXT
//   "flaky K TEXT"   fails with TEXT the first K times on this driver, then one row
//   "panic"          raises a fault
// and whatever `canned` holds for the text, which is tried first.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "sql/memory.h"
#include "sqlengine/datasource.h"
#include "sqlengine/driver.h"
#include "status/status.h"

namespace sqlengine::testing {

// Sets just the three members the test results need and leaves the rest of the ColumnType at its
// defaults.
inline sql::ColumnType Col(std::string name, std::string db_type, sql::ScanType t) {
  sql::ColumnType c;
  c.name = std::move(name);
  c.database_type_name = std::move(db_type);
  c.scan_type = t;
  return c;
}

// The second time is 60 seconds after the first and has a row for a only, so a wide conversion
// meets a gap for b. Both times lie within the range that Q() sets.
inline sql::MemoryResult LongResult() {
  sql::MemoryResult r;
  r.sets.push_back({{Col("time", "TIMESTAMPTZ", sql::ScanType::kTime), Col("metric", "TEXT", sql::ScanType::kString),
                     Col("value", "FLOAT8", sql::ScanType::kFloat64)},
                    {{base::Time{1700000000, 0, 0}, std::string("a"), 1.0},
                     {base::Time{1700000000, 0, 0}, std::string("b"), 2.0},
                     {base::Time{1700000060, 0, 0}, std::string("a"), 3.0}}});
  return r;
}

// Hooks count their calls and pass their input through unless a member tells them otherwise. The
// counters are atomic and the recorded lists are guarded by mu, but the plain flags and settings
// are not synchronised, so set them before queries run concurrently.
class TestDriver : public Driver,
                   public QueryDataMutator,
                   public QueryMutator,
                   public ResponseMutator,
                   public QueryArgSetter,
                   public QueryErrorMutator,
                   public CheckHealthMutator {
 public:
  TestDriver() {
    settings.FillMode = data::FillMissing{data::FillModeNull, 0};
    // Retries starts at 0, so a test of retrying has to raise it and can then use an error text
    // containing "deadlock".
    settings.RetryOn = {"deadlock"};
    settings.Timeout = std::chrono::seconds(5);
    settings.Retries = 0;
    settings.Pause = 0;
    settings.ForwardHeaders = false;
    settings.Errors = false;
    settings.RowLimit = 0;
    settings.RowCapacityHint = 4;
    settings.ResponseThresholds = Thresholds{0, 0};
  }

  // ---- Driver ----
  base::Result<ConnectionPtr> Connect(const base::Context&, const backend::DataSourceInstanceSettings&,
                                      std::string_view args) override {
    // Counted, and the arguments recorded, before the failure check, so refused attempts show up
    // in both.
    connects++;
    {
      // The lock covers the append alone. Holding it through the delay below would make concurrent
      // connects wait for each other.
      std::lock_guard lock(mu);
      connect_args.emplace_back(args);
    }
    if (connect_delay.count() > 0) std::this_thread::sleep_for(connect_delay);
    if (fail_connect.load()) return base::New("dial tcp 127.0.0.1:1: connect: connection refused");
    // The callback captures a raw `this`, so the driver must outlive every handle that can still
    // run a query.
    auto db = std::make_shared<sql::MemoryDB>(
        [this](const base::Context& ctx, std::string_view q, std::span<const sql::Value> query_args) {
          {
            // This lock has to be released before Answer is called: Answer locks mu itself, and
            // std::mutex is not recursive.
            std::lock_guard lock(mu);
            args_seen.emplace_back(query_args.begin(), query_args.end());
          }
          return Answer(ctx, q);
        });
    // Read once per connect. Setting ping_error later does not affect handles that already exist;
    // change those through dbs.
    if (ping_error) db->SetPingError(ping_error);
    std::lock_guard lock(mu);
    dbs.push_back(db);
    return ConnectionPtr(db);
  }
  DriverSettings Settings(const base::Context&, const backend::DataSourceInstanceSettings&) override {
    return settings;
  }
  sqlutil::Macros Macros() override {
    sqlutil::Macros m;
    // Fails whatever its arguments, which gives tests a macro error that comes from the driver.
    m["driverFail"] = [](const sqlutil::Query&, const std::vector<std::string>&) -> base::Result<std::string> {
      return base::New("driver macro failed");
    };
    return m;
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }

  // ---- hooks ----
  std::pair<base::Context, backend::QueryDataRequest> MutateQueryData(const base::Context& ctx,
                                                                      backend::QueryDataRequest req) override {
    query_data_calls++;
    // Keeps the first N queries and cuts the tail: with a limit of 1, queries A, B, C become A.
    // Zero turns this off, so the hook can't drop every query.
    if (drop_queries_after > 0 && req.Queries.size() > static_cast<size_t>(drop_queries_after)) {
      req.Queries.resize(drop_queries_after);
    }
    return {ctx, std::move(req)};
  }
  std::pair<base::Context, backend::DataQuery> MutateQuery(const base::Context& ctx, backend::DataQuery q) override {
    query_calls++;
    return {ctx, std::move(q)};
  }
  base::Result<data::Frames> MutateResponse(const base::Context&, data::Frames frames) override {
    response_calls++;
    if (fail_response) return base::New("response mutation failed");
    return frames;
  }
  std::vector<sql::Value> SetQueryArgs(const base::Context&, const backend::HTTPHeader& headers) override {
    std::lock_guard lock(mu);
    // Recorded before the empty check, so calls without headers are visible too. Otherwise the
    // name of the first header, not its value, becomes the single query argument.
    arg_headers.push_back(headers);
    if (headers.empty()) return {};
    return {sql::Value(std::string(headers.begin()->first))};
  }
  base::Error MutateQueryError(const base::Error& err) override {
    query_error_calls++;
    // Both branches wrap the incoming error, so the flag changes only its classification.
    if (query_error_downstream) return status::DownstreamError(err);
    return status::PluginError(err);
  }
  std::pair<base::Context, backend::CheckHealthRequest> MutateCheckHealth(const base::Context& ctx,
                                                                          backend::CheckHealthRequest req) override {
    check_health_calls++;
    return {ctx, std::move(req)};
  }

  // Turns SQL text into a result. Apart from the canned lookup it holds no lock, so a sleeping
  // query does not block others. A canned entry must match the whole text and can override the
  // built-in words.
  base::Result<sql::MemoryResult> Answer(const base::Context& ctx, std::string_view q) {
    std::string s(q);
    {
      std::lock_guard lock(mu);
      // The result is copied out while the lock is still held, so a later change to canned can't
      // affect it.
      if (auto it = canned.find(s); it != canned.end()) return it->second;
    }
    if (s == "select") return LongResult();
    if (s == "table") {
      sql::MemoryResult r;
      r.sets.push_back({{Col("id", "INT4", sql::ScanType::kInt32), Col("name", "TEXT", sql::ScanType::kString)},
                        {{int32_t{1}, std::string("x")}, {int32_t{2}, std::string("y")}}});
      return r;
    }
    if (s == "empty") {
      sql::MemoryResult r;
      r.sets.push_back(
          {{Col("time", "TIMESTAMPTZ", sql::ScanType::kTime), Col("value", "FLOAT8", sql::ScanType::kFloat64)}, {}});
      return r;
    }
    if (s.rfind("sleep ", 0) == 0) {
      // The text after "sleep " must start with a number, as std::stoi throws otherwise.
      int ms = std::stoi(s.substr(6));
      // A true result means the context ended before the wait was over, and the query then fails
      // with the context's error.
      if (ctx.WaitFor(std::chrono::milliseconds(ms))) {
        return base::Errorf("canceling statement: {}", ctx.Err());
      }
      return LongResult();
    }
    if (s.rfind("fail ", 0) == 0) return base::New(s.substr(5));
    if (s.rfind("flaky ", 0) == 0) {
      // "flaky <k> <error text>[|<query answered after the failures>]"
      auto sp = s.find(' ', 6);
      // For "flaky 2 deadlock|table", the space is found at index 7, k is 2, the error text is
      // "deadlock" and the follow-up query is "table". Calls one and two fail, and the third
      // returns the table rows.
      int k = std::stoi(s.substr(6, sp - 6));
      std::string text = s.substr(sp + 1), then;
      if (auto bar = text.find('|'); bar != std::string::npos) {
        then = text.substr(bar + 1);
        text.resize(bar);
      }
      // fetch_add returns the old count, so exactly the calls numbered 0 to k-1 fail. The counter
      // belongs to the driver, not to the text: after one "flaky 1 x" call, "flaky 2 y" fails only
      // once.
      if (flaky_failures.fetch_add(1) < k) return base::New(text);
      // The recursive call may lock mu for its canned lookup, which works because no lock is held
      // here.
      return then.empty() ? LongResult() : Answer(ctx, then);
    }
    // Leaves as an exception, unlike the "fail" query, which returns its error.
    if (s == "panic") throw base::Fault("boom");
    // Unrecognised text is an error and has no default answer, so a typo in a test query surfaces
    // at once.
    return base::New("unknown test query: " + s);
  }

  DriverSettings settings;
  std::atomic<bool> fail_connect{false};
  base::Error ping_error;
  // Zero skips the sleep; a longer delay widens the window in which concurrent connects overlap.
  std::chrono::milliseconds connect_delay{0};
  std::atomic<int> connects{0}, query_data_calls{0}, query_calls{0}, response_calls{0}, query_error_calls{0},
      check_health_calls{0}, flaky_failures{0};
  bool fail_response = false;
  bool query_error_downstream = false;
  int drop_queries_after = 0;

  std::mutex mu;
  std::vector<std::string> connect_args;            // guarded by mu
  std::vector<backend::HTTPHeader> arg_headers;     // guarded by mu
  std::vector<std::vector<sql::Value>> args_seen;   // guarded by mu: the arguments of every query
  std::vector<std::shared_ptr<sql::MemoryDB>> dbs;  // guarded by mu
  std::map<std::string, sql::MemoryResult> canned;  // guarded by mu: answers by SQL text, tried first
};

// A driver that implements no hook.
class PlainDriver : public Driver {
 public:
  base::Result<ConnectionPtr> Connect(const base::Context&, const backend::DataSourceInstanceSettings&,
                                      std::string_view) override {
    return ConnectionPtr(std::make_shared<sql::MemoryDB>(
        [](const base::Context&, std::string_view, std::span<const sql::Value>) -> base::Result<sql::MemoryResult> {
          return LongResult();
        }));
  }
  // Default-constructed settings, so none of the values chosen by TestDriver's constructor apply
  // here.
  DriverSettings Settings(const base::Context&, const backend::DataSourceInstanceSettings&) override { return {}; }
  sqlutil::Macros Macros() override { return {}; }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
};

inline backend::DataSourceInstanceSettings TestSettings() {
  backend::DataSourceInstanceSettings s;
  s.UID = "abc";
  s.Name = "My DS-1";
  s.Type = "test-type";
  return s;
}

// The range spans 3600 seconds, starting exactly at the first row time of LongResult().
inline backend::DataQuery Q(std::string ref, std::string json) {
  backend::DataQuery q;
  q.RefID = std::move(ref);
  q.JSON = std::move(json);
  q.MaxDataPoints = 100;
  q.Interval = std::chrono::seconds(1);
  q.TimeRange.From = base::Time{1700000000, 0, 0};
  q.TimeRange.To = base::Time{1700003600, 0, 0};
  return q;
}

// dump() quotes and escapes the SQL, but `extra` is pasted in raw before the closing brace. It
// must be empty or start with a comma: `,"x":1` gives {"rawSql":"select","format":0,"x":1}.
inline backend::DataQuery SQLQuery(std::string ref, std::string sql, int format = 0, std::string extra = "") {
  std::string json =
      "{\"rawSql\":" + nlohmann::json(sql).dump() + ",\"format\":" + std::to_string(format) + extra + "}";
  return Q(std::move(ref), json);
}

// Captures the default logger's lines for one test.
class LogCapture {
 public:
  // Replaces the process-wide default output and keeps the previous one for the destructor, so
  // nested captures must end in reverse order.
  LogCapture() : sink_(std::make_shared<logging::MemorySink>()) { prev_ = logging::SetDefaultOutputForTesting(sink_); }
  ~LogCapture() { logging::SetDefaultOutputForTesting(prev_); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // Lines whose "@message" is exactly `msg`.
  std::vector<std::string> WithMessage(const std::string& msg) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      // Exceptions are turned off, so a line that is not JSON parses to a discarded value, fails
      // is_object() and is skipped.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("@message", "") == msg) out.push_back(l);
    }
    return out;
  }
  // Lines whose "@message" starts with `prefix`.
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : Lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("@message", "").rfind(prefix, 0) == 0) n++;
    }
    return n;
  }
  int Count(const std::string& msg) const { return static_cast<int>(WithMessage(msg).size()); }

 private:
  std::shared_ptr<logging::MemorySink> sink_;
  std::shared_ptr<logging::Sink> prev_;
};

// Members are destroyed in reverse order, so ds releases its reference before driver does, which
// matters because the handles point back to the driver.
struct Built {
  std::shared_ptr<TestDriver> driver;
  std::shared_ptr<SQLDatasource> ds;
};

// A built instance over a TestDriver; `configure` runs before construction
// completes.
inline Built Build(const std::function<void(TestDriver&)>& tune = nullptr,
                   const std::function<void(SQLDatasource&)>& configure = nullptr,
                   const base::Context& ctx = base::Context::Background()) {
  Built b;
  b.driver = std::make_shared<TestDriver>();
  // Runs before the datasource is given the driver, so settings and failure flags are already in
  // place.
  if (tune) tune(*b.driver);
  b.ds = SQLDatasource::NewDatasource(b.driver);
  if (configure) configure(*b.ds);
  auto inst = b.ds->NewDatasource(ctx, TestSettings());
  // A non-fatal check: the caller still receives both objects when construction fails.
  EXPECT_TRUE(inst.ok()) << inst.error().Message();
  return b;
}

}  // namespace sqlengine::testing
