/*
 * Plugs postgres::Datasource into the SQL engine and publishes pool figures as Prometheus metrics.
 * Connect opens a handle and passes it to ReportPoolMetrics, which adds it to one process-wide
 * PoolCollector; when metrics are gathered, Collect asks the pools still alive for their Stats and
 * adds them up by label set. The collector's list is shared between threads and guarded by its
 * mutex. Macros and MutateQueryError stand apart from this: one writes the SQL for $__timeGroup,
 * the other decides whom a failed query is blamed on.
 */
#include "postgres/engine/engine_driver.h"

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/errors_typed.h"
#include "observability/metrics_text.h"
#include "postgres/pool.h"
#include "sqlengine/metrics.h"
#include "status/status.h"

namespace postgres {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Reads the pools it was given when the metrics are gathered; a pool that
// is gone drops out.
class PoolCollector final : public prometheus::Collectable {
 public:
  struct Labels {
    std::string name, type, uid;
    bool operator<(const Labels& o) const { return std::tie(name, type, uid) < std::tie(o.name, o.type, o.uid); }
  };

  // Expired entries are removed here because Collect is const and just skips them; without this
  // the list would grow with every handle opened.
  void Add(Labels labels, std::weak_ptr<Pool> pool, int max_open) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(pools_, [](const Entry& e) { return e.pool.expired(); });
    pools_.push_back(Entry{std::move(labels), std::move(pool), max_open});
  }

  std::vector<MetricFamily> Collect() const override {
    struct Sum {
      PoolStats stats;
      int max_open = 0;
    };
    // A metric family must not hold two series with the same labels, so the figures of pools that
    // share them are added first: pools with 3 and 2 open connections give one gauge of 5.
    std::map<Labels, Sum> sums;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const Entry& e : pools_) {
        // The shared pointer keeps the pool from being destroyed while Stats runs. Stats takes the
        // pool's own mutex while mu_ is held, so code holding a pool's mutex must not call into
        // the collector.
        std::shared_ptr<Pool> pool = e.pool.lock();
        if (!pool) continue;
        PoolStats s = pool->Stats();
        Sum& sum = sums[e.labels];
        sum.max_open += e.max_open;
        sum.stats.open += s.open;
        sum.stats.idle += s.idle;
        sum.stats.in_use += s.in_use;
        sum.stats.waiting += s.waiting;
        sum.stats.waits += s.waits;
        sum.stats.wait_time += s.wait_time;
        sum.stats.closed_max_lifetime += s.closed_max_lifetime;
        sum.stats.closed_max_idle_time += s.closed_max_idle_time;
      }
    }
    auto family = [](const char* name, const char* help, MetricType type) {
      MetricFamily f;
      f.name = name;
      f.help = help;
      f.type = type;
      return f;
    };
    MetricFamily max_open = family("plugins_sql_pool_max_open_connections",
                                   "Most connections a SQL datasource may open (0: no limit)", MetricType::Gauge);
    MetricFamily open = family("plugins_sql_pool_open_connections",
                               "Open connections of a SQL datasource (idle and in use)", MetricType::Gauge);
    MetricFamily idle =
        family("plugins_sql_pool_idle_connections", "Idle connections of a SQL datasource", MetricType::Gauge);
    MetricFamily in_use =
        family("plugins_sql_pool_in_use_connections", "Connections of a SQL datasource in use", MetricType::Gauge);
    MetricFamily waiting = family("plugins_sql_pool_waiting_callers",
                                  "Queries of a SQL datasource waiting for a connection", MetricType::Gauge);
    MetricFamily waits = family("plugins_sql_pool_wait_count_total",
                                "Queries of a SQL datasource that waited for a connection", MetricType::Counter);
    MetricFamily wait_time =
        family("plugins_sql_pool_wait_duration_seconds_total",
               "Total time queries of a SQL datasource waited for a connection", MetricType::Counter);
    MetricFamily closed =
        family("plugins_sql_pool_closed_total", "Connections of a SQL datasource closed for their age or idle time",
               MetricType::Counter);
    // Adds one sample per label set to each family, but two to `closed`, told apart by the extra
    // reason label.
    for (const auto& [labels, sum] : sums) {
      std::vector<ClientMetric::Label> base = {
          {"datasource_name", labels.name}, {"datasource_type", labels.type}, {"datasource_uid", labels.uid}};
      auto gauge = [&](MetricFamily& f, double v) {
        ClientMetric m;
        m.label = base;
        m.gauge.value = v;
        f.metric.push_back(std::move(m));
      };
      auto counter = [&](MetricFamily& f, double v, std::vector<ClientMetric::Label> extra = {}) {
        ClientMetric m;
        m.label = base;
        m.label.insert(m.label.end(), extra.begin(), extra.end());
        m.counter.value = v;
        f.metric.push_back(std::move(m));
      };
      const PoolStats& s = sum.stats;
      gauge(max_open, sum.max_open);
      gauge(open, s.open);
      gauge(idle, s.idle);
      gauge(in_use, s.in_use);
      gauge(waiting, s.waiting);
      counter(waits, static_cast<double>(s.waits));
      // The metric is in seconds: a total wait of 1500 ms is reported as 1.5.
      counter(wait_time, std::chrono::duration<double>(s.wait_time).count());
      counter(closed, static_cast<double>(s.closed_max_lifetime), {{"reason", "max_lifetime"}});
      counter(closed, static_cast<double>(s.closed_max_idle_time), {{"reason", "max_idle_time"}});
    }
    return {std::move(max_open), std::move(open),  std::move(idle),      std::move(in_use),
            std::move(waiting),  std::move(waits), std::move(wait_time), std::move(closed)};
  }

 private:
  struct Entry {
    Labels labels;
    std::weak_ptr<Pool> pool;
    int max_open;
  };
  mutable std::mutex mu_;
  std::vector<Entry> pools_;  // guarded by mu_
};

// The static's initializer runs once even when several threads arrive first together, so the
// collector is registered a single time.
PoolCollector& Collector() {
  // Lives as long as the process: the metrics registry keeps it.
  static PoolCollector* collector = [] {
    auto c = std::make_shared<PoolCollector>();
    observability::RegisterDefaultCollectable(c);
    return c.get();
  }();
  return *collector;
}

}  // namespace

// `pool` is null when the cast in Connect finds a handle of another type; such a handle works but
// has no metrics.
void ReportPoolMetrics(const backend::DataSourceInstanceSettings& settings, const std::shared_ptr<Pool>& pool) {
  if (!pool) return;
  // The engine already warns about a name that makes no label.
  std::string name = settings.Name.empty() ? "" : sqlengine::NewMetrics(settings.Name, settings.Type, "").DSName;
  Collector().Add({name, settings.Type, settings.UID}, pool, pool->Options().max_open);
}

base::Result<sqlengine::ConnectionPtr> EngineDriver::Connect(const base::Context& ctx,
                                                             const backend::DataSourceInstanceSettings& settings,
                                                             std::string_view connection_args) {
  base::Result<std::shared_ptr<sql::DB>> db = datasource_.Connect(ctx, settings, connection_args);
  if (db.ok()) ReportPoolMetrics(settings, std::dynamic_pointer_cast<Pool>(*db));
  return db;
}

// The macro takes an expression and a unit and lists the date parts from that unit up to the year.
// For c and month, the finer units are skipped while `out` is empty, then two parts are added:
// "date_part('month', c),date_part('year', c)". A unit that is not in the list exactly as written
// there gives an empty string, not an error.
sqlutil::Macros EngineDriver::Macros() {
  return {{"timeGroup", [](const sqlutil::Query&, const std::vector<std::string>& args) -> base::Result<std::string> {
             if (args.size() != 2) {
               return base::Errorf("{}: expected 2 arguments, received {}", sqlutil::ErrMacroArgumentCount(),
                                   args.size());
             }
             static constexpr std::string_view kFromFinest[] = {"minute", "hour", "day", "month", "year"};
             std::string out;
             for (std::string_view unit : kFromFinest) {
               if (out.empty() && unit != args[1]) continue;
               if (!out.empty()) out += ',';
               out += fmt::format("date_part('{}', {})", unit, args[0]);
             }
             return out;
           }}};
}

// ErrNULInQuery is looked up with Is because Pool::Query returns it inside a message naming the
// offset or the argument. Whatever fits none of the tests is marked as the plugin's own, so a new
// error type for server or network failures has to be added here to count as downstream.
base::Error EngineDriver::MutateQueryError(const base::Error& err) {
  if (status::IsDownstreamError(err) || status::IsDownstreamHTTPError(err) || base::As<ServerError>(err) != nullptr ||
      base::As<ConnError>(err) != nullptr || base::As<base::OpError>(err) != nullptr ||
      base::As<base::DNSError>(err) != nullptr || base::Is(err, ErrNULInQuery())) {
    return status::DownstreamError(err);
  }
  return status::PluginError(err);
}

}  // namespace postgres
