/*
 * Drives plugin calls through middleware chains and checks which request-counter series come out.
 * The first two tests build a small chain around a fake handler, each with its own registry, and
 * compare the whole set of series, so a stray series fails as surely as a missing one. The last
 * test builds the default chain around an instance-managing handler and reads the result as
 * metrics text, parsed back into families and samples. That text is gathered without naming a
 * registry, so it reflects state shared by the process, unlike the local registries of the other
 * tests.
 */
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "backend/instancemgmt/manager.h"
#include "backend/middleware/middleware.h"
#include "backend/middleware/middlewares.h"
#include "fake_handler.h"
#include "log/log.h"
#include "observability/metrics_text.h"
#include "observability/prom_text_parser.h"
#include "status/status.h"

namespace backend {
namespace {

using testing::FakeHandler;
using Labels = std::map<std::string, std::string>;

// The request counter's series as label sets -> value.
std::map<Labels, double> Series(prometheus::Registry& registry, const std::string& name) {
  // Keyed by the full label set, so label order does not matter when a test compares maps. An
  // unknown name gives an empty map, which is how a counter without series looks here.
  std::map<Labels, double> out;
  for (const auto& f : registry.Collect()) {
    if (f.name != name) continue;
    for (const auto& m : f.metric) {
      Labels l;
      for (const auto& label : m.label) l[label.name] = label.value;
      out[l] = m.counter.value;
    }
  }
  return out;
}

// Calls of each kind against a final handler that fails as told.
TEST(MetricsMiddlewareTest, CountsByEndpointStatusAndSource) {
  // Marked as downstream here and captured by reference below, so it has to outlive the calls made
  // in the loop at the end of the test.
  const base::Error down = status::DownstreamError(base::New("db down"));
  struct Case {
    const char* name;
    std::function<void(MiddlewareHandler&, FakeHandler&)> call;
    Labels want;
  };
  const Case kCases[] = {
      {"data call whose only query fails downstream",
       [&](MiddlewareHandler& h, FakeHandler& f) {
         // The call itself succeeds and only the response for "A" carries an error. The expected
         // "error" and "downstream" labels therefore have to be derived from the responses, not
         // from the returned result.
         f.query = [&](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
           auto resp = std::make_unique<QueryDataResponse>();
           DataResponse dr;
           dr.Error = down;
           resp->Responses["A"] = dr;
           return resp;
         };
         QueryDataRequest req;
         (void)h.QueryData(base::Context::Background(), &req);
       },
       {{"endpoint", "queryData"}, {"status", "error"}, {"status_source", "downstream"}}},
      {"data call failing in the plugin",
       [&](MiddlewareHandler& h, FakeHandler& f) {
         // Here the call as a whole fails with an unmarked error, which is attributed to the
         // plugin.
         f.query = [](const base::Context&) -> base::Result<std::unique_ptr<QueryDataResponse>> {
           return base::New("bug");
         };
         QueryDataRequest req;
         (void)h.QueryData(base::Context::Background(), &req);
       },
       {{"endpoint", "queryData"}, {"status", "error"}, {"status_source", "plugin"}}},
      {"cancelled resource call",
       [&](MiddlewareHandler& h, FakeHandler& f) {
         // A cancellation has its own status value, "cancelled", and counts as downstream although
         // the handler did not mark it so.
         f.error = [](const base::Context&) { return base::Canceled(); };
         CallResourceRequest req;
         // The sender accepts whatever it is given and returns a nil error, so the cancellation is
         // the only failure in play.
         CallResourceResponseSenderFunc sender([](CallResourceResponse) { return base::Error(); });
         (void)h.CallResource(base::Context::Background(), &req, &sender);
       },
       {{"endpoint", "callResource"}, {"status", "cancelled"}, {"status_source", "downstream"}}},
      {"healthy check",
       [&](MiddlewareHandler& h, FakeHandler& f) {
         // A default-constructed error is nil, so the handler succeeds. A successful call still
         // carries a source label, and its value is "plugin".
         f.error = [](const base::Context&) { return base::Error(); };
         CheckHealthRequest req;
         (void)h.CheckHealth(base::Context::Background(), &req);
       },
       {{"endpoint", "checkHealth"}, {"status", "ok"}, {"status_source", "plugin"}}},
      {"stream publish",
       [&](MiddlewareHandler& h, FakeHandler& f) {
         f.error = [](const base::Context&) { return base::Error(); };
         PublishStreamRequest req;
         (void)h.PublishStream(base::Context::Background(), &req);
       },
       {{"endpoint", "publishStream"}, {"status", "ok"}, {"status_source", "plugin"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh registry per case starts the counts at zero. Sharing one would carry series from
    // earlier cases into the exact comparison below.
    prometheus::Registry registry;
    auto fake = std::make_shared<FakeHandler>();
    auto chain =
        HandlerFromMiddlewares(fake, {NewMetricsMiddleware(registry, "korvane", false), NewErrorSourceMiddleware()})
            .value();
    // Two identical calls must land in one series with value 2. A label that varied between calls
    // would show up as two series of value 1.
    c.call(*chain, *fake);
    c.call(*chain, *fake);
    EXPECT_EQ(Series(registry, "korvane_plugin_request_total"), (std::map<Labels, double>{{c.want, 2}}));
  }
}

// With the last middleware argument true, the series gains a plugin_id label. The chain has no
// error-source middleware, and a successful call is still labelled with source "plugin".
TEST(MetricsMiddlewareTest, PluginIDLabelAndChunkedCalls) {
  prometheus::Registry registry;
  auto fake = std::make_shared<FakeHandler>();
  auto chain = HandlerFromMiddlewares(fake, {NewMetricsMiddleware(registry, "ns", true)}).value();
  CheckHealthRequest req;
  // The label value comes from the plugin context of the request, not from anything given when the
  // chain was built.
  req.PluginContext.PluginID = "my-plugin";
  ASSERT_TRUE(chain->CheckHealth(base::Context::Background(), &req).ok());
  QueryChunkedDataRequest chunked;
  testing::NullChunkWriter writer;
  // The chunked call returns no error, yet the comparison below expects the health check as the
  // only series. Chunked queries pass through this middleware uncounted.
  EXPECT_FALSE(chain->QueryChunkedData(base::Context::Background(), &chunked, &writer));
  EXPECT_EQ(
      Series(registry, "ns_plugin_request_total"),
      (std::map<Labels, double>{
          {{{"endpoint", "checkHealth"}, {"status", "ok"}, {"status_source", "plugin"}, {"plugin_id", "my-plugin"}},
           1}}));
  // The check inside is conditional, but the comparison above already requires the family to be
  // there, so the help text does get compared.
  for (const auto& f : registry.Collect()) {
    if (f.name == "ns_plugin_request_total") {
      EXPECT_EQ(f.help, "The total amount of plugin requests");
    }
  }
}

// The default chain around the instance-managing handler, as the entry
// builds it, and the metrics text the host collects.
TEST(DefaultChainMetricsTest, CollectMetricsBeforeAndAfterTheFirstCall) {
  // Redirects the default logger into memory so the end of the test can look for the completion
  // line. The previous output is kept because the setting is global to the process and has to be
  // put back.
  auto sink = std::make_shared<logging::MemorySink>();
  auto previous = logging::SetDefaultOutputForTesting(sink);
  // The factory hands back a bare Instance with no optional capabilities, which is what makes the
  // later health check fail while still creating an instance.
  auto final_handler = instancemgmt::NewInstanceManagingHandler(
      [](const base::Context&, DataSourceInstanceSettings) -> base::Result<InstancePtr> {
        return InstancePtr(std::make_shared<Instance>());
      });
  auto chain = HandlerFromMiddlewares(final_handler, defaultHandlerMiddlewares()).value();

  // Gathered before any call goes through the chain. Both the absence check and the exact values
  // of 1 further down assume that nothing else in this process has counted a request or created an
  // instance there before.
  const std::string before = observability::GatherMetricsText();
  promtext::Parsed parsed = promtext::Parse(before);
  ASSERT_EQ(parsed.error, "") << before;
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_resident_memory_bytes",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes", "process_start_time_seconds",
        "process_threads", "plugins_active_instances", "plugins_datasource_instances_total"}) {
    SCOPED_TRACE(name);
    const promtext::Family* f = parsed.Find(name);
    ASSERT_NE(f, nullptr) << before;
    // Exactly one sample without labels means a plain process-wide value. The two instance metrics
    // are present as well, although no instance exists yet.
    ASSERT_EQ(f->samples.size(), 1u);
    EXPECT_TRUE(f->samples[0].labels.empty());
  }
  // Until the first request the counter has no series and is left out of the text. The raw search
  // below goes further than the parsed lookup: the name may not even appear in a comment line.
  EXPECT_EQ(parsed.Find("korvane_plugin_request_total"), nullptr);
  EXPECT_EQ(before.find("korvane_plugin_request_total"), std::string::npos);

  // A health check of a data source the handler builds an instance for; the
  // instance implements no health check, so the call is not ok.
  CheckHealthRequest req;
  // The data source settings in the plugin context lead the handler to build a data source
  // instance, which raises plugins_datasource_instances_total to 1.
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->ID = 1;
  req.PluginContext.DataSourceInstanceSettings = ds;
  (void)chain->CheckHealth(base::Context::Background(), &req);

  parsed = promtext::Parse(observability::GatherMetricsText());
  ASSERT_EQ(parsed.error, "");
  const promtext::Family* counter = parsed.Find("korvane_plugin_request_total");
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(counter->type, "counter");
  EXPECT_EQ(*counter->help, "The total amount of plugin requests");
  // One call gives one sample, and the value check below shows that it was counted once even
  // though the call failed.
  ASSERT_EQ(counter->samples.size(), 1u);
  EXPECT_EQ(counter->samples[0].Label("endpoint"), "checkHealth");
  EXPECT_EQ(counter->samples[0].value, 1);
  EXPECT_EQ(parsed.Find("plugins_datasource_instances_total")->samples[0].value, 1);

  // The call was logged through the default logger.
  bool completed = false;
  // Other lines may have been logged too, so a match in at least one of them is enough.
  for (const std::string& l : sink->Lines()) completed |= l.find("Plugin Request Completed") != std::string::npos;
  EXPECT_TRUE(completed);
  logging::SetDefaultOutputForTesting(previous);
}

}  // namespace
}  // namespace backend
