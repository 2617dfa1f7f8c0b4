// End-to-end benchmark: the built plugin, started through the handshake and
// called over its socket, against the physical floor - the same statements
// run through a plain libpq loop on the same server and data.
//
//   e2e_bench [--rows N] [--reps R] [--calls N] [--plugin PATH] [--small-only]
//             [--proxy]
//
// Needs KV_TEST_PG_HOST/PORT/USER/PASSWORD/DATABASE. Creates (once) the table
// bench_e2e.t(time timestamptz, host text, value_i int4, value_f float8) with
// N rows over 10 hosts, then measures:
//   1. table format, Arrow answer, vs libpq reading and discarding the rows;
//      peak resident memory of the plugin vs the Arrow payload;
//   2. the same rows in time-series format (long to wide, 10 series);
//   3. the table answer as JSON;
//   4. SELECT 1 round trips at 1 and 16 callers vs libpq on kept-open
//      connections (p50, p99, calls/s).
// With --proxy (and the env file of scripts/socks-throwaway.sh sourced),
// the table query also runs through the secure SOCKS proxy (stunnel with
// TLS 1.3 and client certificates, then microsocks), by the database name
// only the proxy resolves, against the same query run directly.
// Times are medians of R runs after one warm-up run.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

using e2e_bench::Clock;
using e2e_bench::Env;
using e2e_bench::Median;
using e2e_bench::Ms;
using e2e_bench::Percentile;

PGconn* Connect() {
  std::string host = Env("KV_TEST_PG_HOST"), port = Env("KV_TEST_PG_PORT"), user = Env("KV_TEST_PG_USER"),
              pass = Env("KV_TEST_PG_PASSWORD"), db = Env("KV_TEST_PG_DATABASE");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(), user.c_str(), pass.c_str(), db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

void Exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  PQclear(r);
}

// The floor: the rows read through libpq, every value touched, discarded.
double LibpqLoop(PGconn* c, const std::string& sql, int64_t* rows_out) {
  auto t0 = Clock::now();
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
    std::exit(1);
  }
  int rows = PQntuples(r), cols = PQnfields(r);
  size_t sum = 0;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (!PQgetisnull(r, i, j)) sum += static_cast<size_t>(PQgetlength(r, i, j)) + PQgetvalue(r, i, j)[0];
    }
  }
  PQclear(r);
  double ms = Ms(Clock::now() - t0);
  if (sum == 42) std::fprintf(stderr, " ");  // keep the loop
  *rows_out = rows;
  return ms;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The data source `ds` reached through the proxies that
// scripts/socks-throwaway.sh started (its env file sourced: KV_SOCKS_*):
// the no-authentication TLS service, the database by the name only the
// proxy resolves.
hostemu::DataSourceSettings Proxied(hostemu::DataSourceSettings ds) {
  const std::string dir = Env("KV_SOCKS_DIR");
  if (dir.empty() || Env("KV_SOCKS_TLS_PORT").empty()) {
    std::fprintf(stderr, "--proxy needs the KV_SOCKS_* variables of scripts/socks-throwaway.sh\n");
    std::exit(1);
  }
  ds.uid = ds.name = "hostemu-proxied";
  ds.url = Env("KV_SOCKS_DB_NAME") + ":" + Env("KV_TEST_PG_PORT");
  ds.extra_json_data = R"({"enableSecureSocksProxy":true})";
  ds.korvane_config = {{"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:" + Env("KV_SOCKS_TLS_PORT")},
                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", FileText(dir + "/client.pem")},
                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", FileText(dir + "/client.key")},
                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", FileText(dir + "/ca.pem")},
                       {"KV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", Env("KV_SOCKS_SERVER_NAME")}};
  return ds;
}

struct PluginRun {
  double ms = 0;
  size_t payload = 0;
  int frames = 0;
};

PluginRun PluginQuery(hostemu::Client& client, const hostemu::DataSourceSettings& ds, const std::string& sql,
                      const std::string& format, pluginv2::DataFrameFormat encoding) {
  hostemu::QuerySpec q;
  q.sql = sql;
  q.format = format;
  q.from_ms = 1767225600000;
  q.to_ms = q.from_ms + 86'400'000;
  auto req = hostemu::MakeQueryDataRequest(ds, {q}, encoding);
  auto t0 = Clock::now();
  auto resp = client.QueryData(req);
  PluginRun run;
  run.ms = Ms(Clock::now() - t0);
  if (!resp.ok()) {
    std::fprintf(stderr, "query: %s\n", resp.error().Message().c_str());
    std::exit(1);
  }
  const auto& r = resp->responses().at("A");
  if (!r.error().empty()) {
    std::fprintf(stderr, "query error: %s\n", r.error().c_str());
    std::exit(1);
  }
  for (const auto& f : r.frames()) run.payload += f.size();
  run.frames = r.frames_size();
  return run;
}

// Sessions the server has seen start in the current database.
int64_t Sessions(PGconn* c) {
  PGresult* r =
      PQexec(c, "SELECT pg_stat_clear_snapshot(), sessions FROM pg_stat_database WHERE datname = current_database()");
  int64_t n = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atoll(PQgetvalue(r, 0, 1)) : -1;
  PQclear(r);
  return n;
}

struct Latency {
  double p50 = 0, p99 = 0, per_sec = 0;
};

// `callers` threads each making `calls` calls of `fn(thread)`.
template <typename Fn>
Latency Measure(int callers, int calls, Fn fn) {
  std::vector<std::vector<double>> lat(callers);
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        auto s = Clock::now();
        fn(t);
        lat[t].push_back(Ms(Clock::now() - s));
      }
    });
  }
  for (auto& th : threads) th.join();
  double total_s = Ms(Clock::now() - t0) / 1000;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return {Percentile(all, 0.5), Percentile(all, 0.99), static_cast<double>(all.size()) / total_s};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1'000'000;
  int reps = 5;
  int calls = 2000;
  bool small_only = false;
  bool proxy = false;
  std::string plugin = Env("KV_BINARY_DIR").empty() ? "build/src/plugin/korvane-islemark-datasource"
                                                    : Env("KV_BINARY_DIR") + "/src/plugin/korvane-islemark-datasource";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--small-only") small_only = true;
    if (std::string(argv[i]) == "--proxy") proxy = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::atoll(argv[i + 1]);
    if (a == "--reps") reps = std::atoi(argv[i + 1]);
    if (a == "--calls") calls = std::atoi(argv[i + 1]);
    if (a == "--plugin") plugin = argv[i + 1];
  }
  if (Env("KV_TEST_PG_HOST").empty() || (argc > 1 && std::string(argv[1]) == "--help")) {
    std::fprintf(stderr, "KV_TEST_PG_* must name a PostgreSQL server\n");
    return 1;
  }

  PGconn* pg = Connect();
  Exec(pg, "SET client_min_messages = warning");
  if (!small_only) {
    Exec(pg, "CREATE SCHEMA IF NOT EXISTS bench_e2e");
    Exec(pg, "CREATE TABLE IF NOT EXISTS bench_e2e.t (time timestamptz, host text, value_i int4, value_f float8)");
    {
      PGresult* r = PQexec(pg, "SELECT count(*) FROM bench_e2e.t");
      int64_t have = std::atoll(PQgetvalue(r, 0, 0));
      PQclear(r);
      if (have != rows) {
        std::printf("loading %lld rows...\n", static_cast<long long>(rows));
        Exec(pg, "TRUNCATE bench_e2e.t");
        Exec(pg,
             "INSERT INTO bench_e2e.t SELECT timestamptz '2026-01-01T00:00:00Z' + (i / 10) * interval '1 second', "
             "'host-' || (i % 10), (i % 100000)::int4, i * 0.25 FROM generate_series(0, " +
                 std::to_string(rows - 1) + ") AS i");
        Exec(pg, "VACUUM ANALYZE bench_e2e.t");
      }
    }
  }
  const std::string sql = "SELECT time, host, value_i, value_f FROM bench_e2e.t";

  hostemu::StartOptions so;
  so.executable = plugin;
  auto proc = hostemu::PluginProcess::Start(so);
  if (!proc.ok()) {
    std::fprintf(stderr, "start plugin: %s\n", proc.error().Message().c_str());
    return 1;
  }
  hostemu::Client client((*proc)->Channel(), std::chrono::minutes(10));
  hostemu::DataSourceSettings ds;
  ds.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
  ds.user = Env("KV_TEST_PG_USER");
  ds.password = Env("KV_TEST_PG_PASSWORD");
  ds.database = Env("KV_TEST_PG_DATABASE");
  long rss_start = (*proc)->RSSKiB();
  std::printf("plugin pid %d\n", (*proc)->pid());
  std::fflush(stdout);

  auto series = [&](auto fn) {
    fn();  // warm-up
    std::vector<double> v;
    for (int i = 0; i < reps; ++i) v.push_back(fn());
    return Median(v);
  };
  if (!small_only) {
    int64_t floor_rows = 0;
    double floor_ms = series([&] { return LibpqLoop(pg, sql, &floor_rows); });
    PluginRun table{}, ts{}, json{};
    double table_ms = series([&] { return (table = PluginQuery(client, ds, sql, "table", pluginv2::ARROW)).ms; });
    long peak_kib = (*proc)->PeakRSSKiB();
    double ts_ms = series([&] { return (ts = PluginQuery(client, ds, sql, "time_series", pluginv2::ARROW)).ms; });
    double json_ms = series([&] { return (json = PluginQuery(client, ds, sql, "table", pluginv2::JSON)).ms; });
    long peak_all_kib = (*proc)->PeakRSSKiB();

    std::printf("rows %lld, %d runs each (median after one warm-up)\n", static_cast<long long>(floor_rows), reps);
    std::printf("libpq loop (floor)            %9.1f ms\n", floor_ms);
    std::printf("plugin table, Arrow           %9.1f ms  ratio %.2f  payload %.1f MB\n", table_ms, table_ms / floor_ms,
                static_cast<double>(table.payload) / 1e6);
    double limit_mb = 3 * static_cast<double>(table.payload) / 1e6 + 64;
    std::printf("plugin peak RSS after table   %9.1f MB  (limit 3 x payload + 64 MB = %.1f MB; at start %.1f MB)\n",
                static_cast<double>(peak_kib) / 1024, limit_mb, static_cast<double>(rss_start) / 1024);
    std::printf("plugin time series, Arrow     %9.1f ms  ratio to table %.2f  payload %.1f MB, %d frame(s)\n", ts_ms,
                ts_ms / table_ms, static_cast<double>(ts.payload) / 1e6, ts.frames);
    std::printf("plugin table, JSON            %9.1f ms  ratio to Arrow %.2f  payload %.1f MB\n", json_ms,
                json_ms / table_ms, static_cast<double>(json.payload) / 1e6);
    std::printf("plugin peak RSS after all     %9.1f MB\n", static_cast<double>(peak_all_kib) / 1024);
    if (proxy) {
      const hostemu::DataSourceSettings proxied = Proxied(ds);
      // Alternating runs, so that both see the same server state.
      std::vector<double> direct_v, proxied_v;
      PluginQuery(client, proxied, sql, "table", pluginv2::ARROW);
      for (int i = 0; i < reps; ++i) {
        direct_v.push_back(PluginQuery(client, ds, sql, "table", pluginv2::ARROW).ms);
        proxied_v.push_back(PluginQuery(client, proxied, sql, "table", pluginv2::ARROW).ms);
      }
      double direct_ms = Median(direct_v), proxied_ms = Median(proxied_v);
      std::printf("plugin table, Arrow, direct   %9.1f ms\n", direct_ms);
      std::printf("  through the secure proxy    %9.1f ms  ratio %.2f\n", proxied_ms, proxied_ms / direct_ms);
    }
  }

  // Small queries.
  for (int callers : {1, 16}) {
    std::vector<PGconn*> conns;
    for (int i = 0; i < callers; ++i) conns.push_back(Connect());
    int per = std::max(1, calls / callers);
    for (int i = 0; i < 50; ++i) PluginQuery(client, ds, "SELECT 1", "table", pluginv2::ARROW);
    Latency floor = Measure(callers, per, [&](int t) {
      PGresult* r = PQexec(conns[t], "SELECT 1");
      PQclear(r);
    });
    int64_t sessions_before = Sessions(pg);
    Latency plug = Measure(callers, per, [&](int) { PluginQuery(client, ds, "SELECT 1", "table", pluginv2::ARROW); });
    // Statistics reach the view with a delay of up to a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int64_t sessions_opened = Sessions(pg) - sessions_before;
    // The transport alone: the standard health service, answered by the
    // serving layer without any of our handlers.
    auto channel = (*proc)->Channel();
    Latency transport = Measure(callers, per, [&](int) {
      grpc::ClientContext ctx;
      // An empty HealthCheckRequest: the overall service.
      grpc::Slice empty("", 0);
      grpc::ByteBuffer req(&empty, 1), resp;
      grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
          channel.get(),
          grpc::internal::RpcMethod("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC), &ctx, req,
          &resp);
      if (!st.ok()) std::exit(1);
    });
    std::printf("gRPC health,   %2d caller(s): p50 %.3f p99 %.3f ms %8.0f/s\n", callers, transport.p50, transport.p99,
                transport.per_sec);
    // The same road without a query: transport, adapters, middleware chain
    // and instance lookup only.
    auto empty_req = hostemu::MakeQueryDataRequest(ds, {}, pluginv2::ARROW);
    Latency empty = Measure(callers, per, [&](int) {
      if (!client.QueryData(empty_req).ok()) std::exit(1);
    });
    std::printf("empty request, %2d caller(s): p50 %.3f p99 %.3f ms %8.0f/s\n", callers, empty.p50, empty.p99,
                empty.per_sec);
    std::printf(
        "SELECT 1, %2d caller(s): libpq p50 %.3f p99 %.3f ms %8.0f/s | plugin p50 %.3f p99 %.3f ms %8.0f/s | "
        "added p50 %.3f ms; database sessions opened by the plugin meanwhile: %lld for %d calls\n",
        callers, floor.p50, floor.p99, floor.per_sec, plug.p50, plug.p99, plug.per_sec, plug.p50 - floor.p50,
        static_cast<long long>(sessions_opened), per * callers);
    for (PGconn* c : conns) PQfinish(c);
  }

  (void)(*proc)->Shutdown();
  (*proc)->Wait(std::chrono::seconds(10));
  PQfinish(pg);
  return 0;
}
