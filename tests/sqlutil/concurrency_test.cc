// The toolkit's shared state (built-in tables, compiled patterns, the
// in-memory handle) under concurrent use, as the engine's query tasks use it.
#include <gtest/gtest.h>

#include <thread>

#include "sql/memory.h"
#include "sqlutil/converter.h"
#include "sqlutil/macros.h"

namespace sqlutil {
namespace {

TEST(ConcurrencyTest, QueryTasksShareTablesAndHandle) {
  sql::MemoryDB db(
      [](const base::Context&, std::string_view q, std::span<const sql::Value>) -> base::Result<sql::MemoryResult> {
        // Answers with the SQL text and a null row, using only locals because many threads run it
        // at once.
        sql::ColumnType c;
        c.name = "sql";
        c.database_type_name = "TEXT";
        c.scan_type = sql::ScanType::kString;
        sql::MemoryResult r;
        r.sets.push_back({{c}, {{std::string(q)}, {std::monostate{}}}});
        return r;
      });
  constexpr int kTasks = 16;
  std::vector<std::string> results(kTasks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kTasks; ++t) {
    // t is copied because the loop variable changes. Each thread writes only its own element of
    // results, so no lock is needed.
    threads.emplace_back([&, t] {
      Query q;
      q.Interval = std::chrono::seconds(t + 1);
      q.RawSQL = "select $__interval_ms, $__timeFilter(ts) from $__table";
      q.Table = "t" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        auto [sql, err] = Interpolate(q);
        // Threads stop quietly on failure; an empty result or a low query count then reveals it
        // after the joins.
        if (err) return;
        auto rows = db.Query(base::Context::Background(), sql);
        if (!rows.ok()) return;
        FrameResult f = FrameFromRows(**rows, -1, {});
        (void)(*rows)->Close();
        if (f.error || f.frame->Rows() != 2) return;
        // Every fourth task writes the ping error while others read it through Ping.
        if (t % 4 == 0) db.SetPingError(base::Error());
        (void)db.Ping();
        results[t] = sql;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kTasks; ++t) {
    SCOPED_TRACE(t);
    // Task 3 has a 4-second interval, so it expects 4000. The unset time range renders as the
    // epoch at both ends.
    EXPECT_EQ(results[t], "select " + std::to_string((t + 1) * 1000) +
                              ", ts >= '1970-01-01T00:00:00Z' AND ts <= '1970-01-01T00:00:00Z' from t" +
                              std::to_string(t));
  }
  // 16 tasks with 50 rounds make 800 queries, each with its rows closed.
  EXPECT_EQ(db.queries(), kTasks * 50);
  EXPECT_EQ(db.rows_closed(), kTasks * 50);
}

}  // namespace
}  // namespace sqlutil
