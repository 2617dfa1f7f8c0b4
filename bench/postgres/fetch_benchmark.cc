// Fetching 1,000,000 rows of (timestamptz, text, int4, float8) into a frame,
// with rows in binary form (argument 1) and in text form (0), against plain
// libpq loops that only read the same result (single-row mode in both forms,
// and a whole text result); and short queries through the pool: one
// caller's `SELECT 1` round trip (what taking and returning a connection,
// its reset included, costs next to the database round trip) in both forms,
// the same statement on a plain connection through the simple protocol, the
// extended one, and the extended one after a describe of the statement, and
// 16 callers on a pool limited to 4 open connections against an unlimited
// one. Needs the server named by KV_TEST_PG_*.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "postgres/pool.h"
#include "sqlutil/converter.h"

namespace {

constexpr const char* kQuery =
    "SELECT timestamptz '2024-01-01 00:00:00.123456+00' + g * interval '1 second' AS ts, 'row-' || g AS name, "
    "g::int4 AS n, g * 0.5::float8 AS v FROM generate_series(1, 1000000) AS g";

std::string ConnInfo() {
  auto env = [](const char* k) {
    const char* v = std::getenv(k);
    return std::string(v == nullptr ? "" : v);
  };
  return "host='" + env("KV_TEST_PG_HOST") + "' port='" + env("KV_TEST_PG_PORT") + "' user='" + env("KV_TEST_PG_USER") +
         "' password='" + env("KV_TEST_PG_PASSWORD") + "' dbname='" + env("KV_TEST_PG_DATABASE") + "'";
}

bool HaveServer(benchmark::State& state) {
  const char* h = std::getenv("KV_TEST_PG_HOST");
  if (h == nullptr || *h == '\0') {
    state.SkipWithError("KV_TEST_PG_HOST not set");
    return false;
  }
  return true;
}

// A plain libpq connection to the server, or null (the benchmark skipped).
PGconn* ConnectPlain(benchmark::State& state) {
  if (!HaveServer(state)) return nullptr;
  PGconn* c = PQconnectdb(ConnInfo().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError("connect failed");
    PQfinish(c);
    return nullptr;
  }
  return c;
}

std::unique_ptr<postgres::Pool> OpenPool(postgres::PoolOptions options) {
  auto cfg = postgres::ParseConnConfig(ConnInfo());
  if (!cfg.ok()) return nullptr;
  return postgres::Open(std::move(*cfg), options);
}

void BM_FrameFromRows(benchmark::State& state) {
  if (!HaveServer(state)) return;
  postgres::PoolOptions options;
  options.binary_results = state.range(0) != 0;
  auto pool = OpenPool(options);
  // The pool learns the statement's column types from its first run.
  if (auto rows = pool->Query(base::Context::Background(), kQuery); rows.ok()) {
    (void)sqlutil::FrameFromRows(**rows, -1, {});
    (void)(*rows)->Close();
  }
  int64_t binary_before = pool->Stats().binary_results;
  for (auto _ : state) {
    auto rows = pool->Query(base::Context::Background(), kQuery);
    if (!rows.ok()) {
      state.SkipWithError(rows.error().Message().c_str());
      return;
    }
    sqlutil::FrameResult r = sqlutil::FrameFromRows(**rows, -1, {});
    (void)(*rows)->Close();
    if (r.error || !r.frame || r.frame->Fields[0]->Len() != 1000000) {
      state.SkipWithError("unexpected result");
      return;
    }
    benchmark::DoNotOptimize(r.frame);
  }
  state.counters["binary_sets"] = static_cast<double>(pool->Stats().binary_results - binary_before);
  state.SetItemsProcessed(state.iterations() * 1000000);
}

// Reads every value's bytes and length; `single_row` streams like the
// access layer, otherwise libpq materialises the whole result. `binary`
// asks for binary rows through the extended protocol.
void PlainLoop(benchmark::State& state, bool single_row, bool binary = false) {
  PGconn* c = ConnectPlain(state);
  if (c == nullptr) return;
  for (auto _ : state) {
    size_t bytes = 0;
    int64_t n = 0;
    if (binary) {
      PQsendQueryParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 1);
    } else {
      PQsendQuery(c, kQuery);
    }
    if (single_row) PQsetSingleRowMode(c);
    while (PGresult* r = PQgetResult(c)) {
      int rows = PQntuples(r), cols = PQnfields(r);
      for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
          bytes += static_cast<size_t>(PQgetlength(r, i, j)) + (PQgetvalue(r, i, j)[0] != 0);
        }
        ++n;
      }
      PQclear(r);
    }
    benchmark::DoNotOptimize(bytes);
    if (n != 1000000) {
      state.SkipWithError("unexpected row count");
      break;
    }
  }
  PQfinish(c);
  state.SetItemsProcessed(state.iterations() * 1000000);
}

// One query read to its end (closing rows early would cancel the
// statement); false (and the benchmark skipped) on failure.
bool RunShort(postgres::Pool& pool, benchmark::State& state, const char* query) {
  auto rows = pool.Query(base::Context::Background(), query);
  if (!rows.ok()) {
    state.SkipWithError(rows.error().Message().c_str());
    return false;
  }
  bool got = false;
  while ((*rows)->Next()) got = true;
  (void)(*rows)->Close();
  if (!got) state.SkipWithError("no row");
  return got;
}

void BM_SelectOne(benchmark::State& state) {
  if (!HaveServer(state)) return;
  postgres::PoolOptions options;
  options.binary_results = state.range(0) != 0;
  auto pool = OpenPool(options);
  for (auto _ : state) {
    if (!RunShort(*pool, state, "SELECT 1")) return;
  }
}

// Reads the results of the query in flight up to its end; false on failure.
bool DrainResults(PGconn* c) {
  bool ok = true;
  while (PGresult* r = PQgetResult(c)) {
    ExecStatusType st = PQresultStatus(r);
    ok = ok && (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_PIPELINE_SYNC);
    PQclear(r);
  }
  return ok;
}

// `SELECT 1` on a plain connection. Argument 0: the simple protocol; 1: the
// extended protocol with binary rows; 2: the extended protocol after a
// describe of the unnamed statement (Parse, Describe and Flush in pipeline
// mode, then Bind and Execute once the column types are known, all before
// one Sync, so a pooler in transaction mode keeps the session in between).
void BM_PlainSelectOne(benchmark::State& state) {
  PGconn* c = ConnectPlain(state);
  if (c == nullptr) return;
  const int64_t mode = state.range(0);
  for (auto _ : state) {
    bool ok = true;
    if (mode == 0) {
      ok = PQsendQuery(c, "SELECT 1") == 1 && DrainResults(c);
    } else if (mode == 1) {
      ok = PQsendQueryParams(c, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 && DrainResults(c);
    } else {
      ok = PQenterPipelineMode(c) == 1 && PQsendPrepare(c, "", "SELECT 1", 0, nullptr) == 1 &&
           PQsendDescribePrepared(c, "") == 1 && PQsendFlushRequest(c) == 1 && PQflush(c) == 0;
      // The prepare's result, then the description's.
      for (int i = 0; ok && i < 2; ++i) {
        PGresult* r = PQgetResult(c);
        ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK && (i == 0 || PQftype(r, 0) == 23);
        PQclear(r);
        ok = ok && PQgetResult(c) == nullptr;
      }
      ok = ok && PQsendQueryPrepared(c, "", 0, nullptr, nullptr, nullptr, 1) == 1 && PQpipelineSync(c) == 1;
      for (int i = 0; ok && i < 2; ++i) {
        PGresult* r = PQgetResult(c);
        ok = r != nullptr && PQresultStatus(r) == (i == 0 ? PGRES_TUPLES_OK : PGRES_PIPELINE_SYNC);
        PQclear(r);
        if (i == 0) ok = ok && PQgetResult(c) == nullptr;
      }
      ok = ok && PQexitPipelineMode(c) == 1;
    }
    if (!ok) {
      state.SkipWithError(PQerrorMessage(c));
      break;
    }
  }
  PQfinish(c);
}

// 16 callers on one pool; argument 0: max_open (0 = unlimited), argument 1:
// 0 for `SELECT 1`, 1 for a statement of 2 ms.
std::unique_ptr<postgres::Pool> shared_pool;

void BM_SixteenCallers(benchmark::State& state) {
  if (!HaveServer(state)) return;
  if (state.thread_index() == 0) {
    postgres::PoolOptions options;
    options.max_open = static_cast<int>(state.range(0));
    shared_pool = OpenPool(options);
  }
  const char* query = state.range(1) == 0 ? "SELECT 1" : "SELECT pg_sleep(0.002)";
  for (auto _ : state) {
    if (!RunShort(*shared_pool, state, query)) break;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    postgres::PoolStats s = shared_pool->Stats();
    state.counters["open"] = s.open;
    state.counters["waits"] = static_cast<double>(s.waits);
    shared_pool.reset();
  }
}

void BM_PlainLibpqSingleRow(benchmark::State& state) { PlainLoop(state, true, state.range(0) != 0); }
void BM_PlainLibpqWholeResult(benchmark::State& state) { PlainLoop(state, false); }

// Registers `fn` under its own name, timed by the wall clock (the work is
// mostly waiting on the server) in `unit` for at least `min_time` seconds.
benchmark::internal::Benchmark* WallClock(const char* name, void (*fn)(benchmark::State&), benchmark::TimeUnit unit,
                                          double min_time) {
  return benchmark::RegisterBenchmark(name, fn)->Unit(unit)->UseRealTime()->MinTime(min_time);
}

// Argument 1 (rows in binary form) and 0 (text form), in that order.
void BothForms(benchmark::internal::Benchmark* b) { b->ArgName("binary")->Arg(1)->Arg(0); }

[[maybe_unused]] const bool kRegistered = [] {
  WallClock("BM_FrameFromRows", BM_FrameFromRows, benchmark::kMillisecond, 3)->Apply(BothForms);
  WallClock("BM_PlainLibpqSingleRow", BM_PlainLibpqSingleRow, benchmark::kMillisecond, 3)->Apply(BothForms);
  WallClock("BM_PlainLibpqWholeResult", BM_PlainLibpqWholeResult, benchmark::kMillisecond, 3);
  WallClock("BM_SelectOne", BM_SelectOne, benchmark::kMicrosecond, 2)->Apply(BothForms);
  WallClock("BM_PlainSelectOne", BM_PlainSelectOne, benchmark::kMicrosecond, 2)->ArgName("mode")->DenseRange(0, 2);
  WallClock("BM_SixteenCallers", BM_SixteenCallers, benchmark::kMicrosecond, 2)
      ->ArgsProduct({{0, 4}, {0, 1}})
      ->ArgNames({"max_open", "sleep"})
      ->Threads(16);
  return true;
}();

}  // namespace
