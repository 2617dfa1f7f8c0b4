/*
 * Checks the metrics text format and the process figures that go into it. Hand-built or collected
 * families pass through NormalizeFamilies, which sorts and merges them, and WriteMetricsText,
 * whose output is compared byte for byte and in places read back with promtext::Parse. The process
 * collector is pointed at a fake proc directory so that its arithmetic has known answers, then at
 * missing paths. A last test gathers the real figures of the running process, where only presence,
 * sign and order can be checked.
 */
#include "observability/metrics_text.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "observability/process_collector.h"
#include "observability/prom_text_parser.h"

namespace observability {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Keeps series and labels in the order given, so callers can pass them unsorted and see what
// NormalizeFamilies does with them.
MetricFamily Gauge(std::string name, std::string help,
                   std::vector<std::pair<std::vector<ClientMetric::Label>, double>> series) {
  MetricFamily f{std::move(name), std::move(help), MetricType::Gauge, {}};
  for (auto& [labels, v] : series) {
    ClientMetric m;
    m.label = labels;
    m.gauge.value = v;
    f.metric.push_back(m);
  }
  return f;
}

TEST(MetricsTextTest, NumbersAsTheGoWriterPrintsThem) {
  struct Case {
    double value;
    const char* want;
  };
  // Values use the shortest digits that read back as the same double. Exponent form is expected at
  // 1e6 and above and at 1e-5, while 0.005 stays plain; negative zero loses its sign. The largest
  // uint64 isn't representable as a double and rounds up to 2^64, hence 1.8446744073709552e+19.
  const Case kCases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e15, "1e+15"},
      {0.1 + 0.2, "0.30000000000000004"},
      {static_cast<double>(std::numeric_limits<uint64_t>::max()), "1.8446744073709552e+19"},
      {1e-5, "1e-05"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {2.5, "2.5"},
      {0.005, "0.005"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // The family goes straight to the writer, since a single unlabelled series needs no
    // normalising.
    EXPECT_EQ(WriteMetricsText({Gauge("g", "h", {{{}, c.value}})}),
              std::string("# HELP g h\n# TYPE g gauge\ng ") + c.want + "\n");
  }
}

TEST(MetricsTextTest, OrderingEscapingAndEmptyHelp) {
  std::vector<MetricFamily> in;
  in.push_back(Gauge("zeta", "", {{{{"b", "1"}, {"a", "x"}}, 1}}));
  in.push_back(Gauge("alpha", "line\nwith \\ and \"quotes\"",
                     {
                         {{{"code", "9"}}, 1},
                         {{{"code", "10"}}, 2},
                         {{}, 3},
                         {{{"code", "a\"b\\c\nd"}}, 4},
                     }));
  // A family without series must vanish altogether: the expected text has no HELP or TYPE line for
  // it.
  in.push_back(MetricFamily{"empty", "no series", MetricType::Counter, {}});
  // A second family of an already seen name merges into it; its series with
  // fewer labels sorts first although its value is larger.
  in.push_back(Gauge("zeta", "", {{{{"a", "w"}, {"b", "2"}}, 5}, {{{"a", "z"}}, 6}}));
  // Label values sort as strings, so "10" comes before "9", and the unlabelled series comes first.
  // Labels within a series are sorted by name too: b, a was passed in and a, b comes out. Help
  // text escapes backslashes and line feeds but leaves quotes alone, whereas label values escape
  // all three.
  const std::string want =
      "# HELP alpha line\\nwith \\\\ and \"quotes\"\n"
      "# TYPE alpha gauge\n"
      "alpha 3\n"
      "alpha{code=\"10\"} 2\n"
      "alpha{code=\"9\"} 1\n"
      "alpha{code=\"a\\\"b\\\\c\\nd\"} 4\n"
      "# HELP zeta \n"
      "# TYPE zeta gauge\n"
      "zeta{a=\"z\"} 6\n"
      "zeta{a=\"w\",b=\"2\"} 5\n"
      "zeta{a=\"x\",b=\"1\"} 1\n";
  const std::string got = WriteMetricsText(NormalizeFamilies(in));
  EXPECT_EQ(got, want);
  // Reading the text back shows that the escapes can be undone without loss. Sample 3 is the
  // series with the awkward label value, which sorts last.
  promtext::Parsed parsed = promtext::Parse(got);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(*parsed.Find("alpha")->help, "line\nwith \\ and \"quotes\"");
  EXPECT_EQ(parsed.Find("alpha")->samples[3].Label("code"), "a\"b\\c\nd");
}

TEST(MetricsTextTest, HistogramsAndSummariesInGoLineOrder) {
  prometheus::Registry registry;
  auto& hist = prometheus::BuildHistogram().Name("lat_seconds").Help("Latency.").Register(registry);
  // The labels are given out of order on purpose; `le` must still follow the sorted labels, not be
  // sorted among them.
  auto& h = hist.Add({{"z", "1"}, {"method", "q"}}, prometheus::Histogram::BucketBoundaries{0.5, 1, 1e6});
  h.Observe(0.25);
  h.Observe(0.75);
  h.Observe(2e6);
  auto& sum = prometheus::BuildSummary().Name("sz").Help("Sizes.").Register(registry);
  sum.Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}}).Observe(3);
  // Buckets are cumulative. Of 0.25, 0.75 and 2e6, one is at most 0.5, two are at most 1, still
  // two are at most 1e6, and +Inf counts all three. The sum is 2000001, printed as 2.000001e+06.
  const std::string want =
      "# HELP lat_seconds Latency.\n"
      "# TYPE lat_seconds histogram\n"
      "lat_seconds_bucket{method=\"q\",z=\"1\",le=\"0.5\"} 1\n"
      "lat_seconds_bucket{method=\"q\",z=\"1\",le=\"1\"} 2\n"
      "lat_seconds_bucket{method=\"q\",z=\"1\",le=\"1e+06\"} 2\n"
      "lat_seconds_bucket{method=\"q\",z=\"1\",le=\"+Inf\"} 3\n"
      "lat_seconds_sum{method=\"q\",z=\"1\"} 2.000001e+06\n"
      "lat_seconds_count{method=\"q\",z=\"1\"} 3\n"
      "# HELP sz Sizes.\n"
      "# TYPE sz summary\n"
      "sz{quantile=\"0.5\"} 3\n"
      "sz_sum 3\n"
      "sz_count 1\n";
  const std::string got = WriteMetricsText(NormalizeFamilies(registry.Collect()));
  EXPECT_EQ(got, want);
  EXPECT_EQ(promtext::Parse(got).error, "");
}

TEST(MetricsTextTest, ParserRejectsMalformedText) {
  // The reader used on the real output must itself catch faults.
  const char* kBad[] = {
      "g 1",                                              // no final line feed
      "# TYPE g gauge\ng{a=\"x} 1\n",                     // unterminated value
      "g 1\n# TYPE g gauge\n",                            // TYPE after samples
      "# TYPE a gauge\na 1\n# TYPE b gauge\nb 1\na 2\n",  // not contiguous
      "# TYPE g gauge\ng Nan\n",                          // the C++ library's NaN spelling
      "# TYPE g gauge\ng{a=\"\\t\"} 1\n",                 // unknown escape
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    // Only the presence of an error is checked, so the parser's wording can change freely.
    EXPECT_NE(promtext::Parse(text).error, "");
  }
}

TEST(ProcessCollectorTest, ComputesFromProcFiles) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running side by side out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("proc-fake-" + std::to_string(getpid()));
  fs::create_directories(dir / "fd");
  fs::create_directories(dir / "net");
  // Four entries make four open descriptors; the collector counts names, so the files can be
  // empty. Each temporary stream closes at the end of its statement, so the content is on disk
  // before Collect reads it.
  for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(dir / "fd" / fd) << "";
  // comm with blanks and a ')' inside: fields are counted after the last ')'.
  std::ofstream(dir / "stat") << "42 (my (odd) proc) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 5 0 "
                                 "1000 123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  // The soft limit, 1024, is the one reported, not the hard limit. "unlimited" is reported as the
  // largest uint64.
  std::ofstream(dir / "limits") << "Limit                     Soft Limit           Hard Limit           Units     \n"
                                   "Max open files            1024                 524288               files     \n"
                                   "Max address space         unlimited            unlimited            bytes     \n";
  // Names and values sit on separate lines and pair up by position: InOctets is the second name
  // after "IpExt:", so its value is 5000.
  std::ofstream(dir / "net" / "netstat") << "TcpExt: SyncookiesSent\nTcpExt: 0\n"
                                            "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 5000 7000\n";
  std::ofstream(dir / "stat_sys") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";

  auto families = NormalizeFamilies(NewProcessCollector(dir.string(), (dir / "stat_sys").string())->Collect());
  std::map<std::string, std::pair<std::string, double>> got;
  for (const auto& f : families) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    // The value sits in a different member for counters and gauges, so the family's type decides
    // which one is read.
    got[f.name] = {f.help, f.type == MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value};
  }
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    const char* help;
    double value;
  };
  // From the stat line, 250 user and 150 system ticks make 400, or 4 seconds at 100 ticks a
  // second. The start tick 1000 is 10 seconds after the btime 1700000000. Resident memory is given
  // as 300 pages, so it is scaled by the page size.
  const Case kCases[] = {
      {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", 4},
      {"process_open_fds", "Number of open file descriptors.", 4},
      {"process_max_fds", "Maximum number of open file descriptors.", 1024},
      {"process_virtual_memory_bytes", "Virtual memory size in bytes.", 123456789},
      {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
       static_cast<double>(std::numeric_limits<uint64_t>::max())},
      {"process_resident_memory_bytes", "Resident memory size in bytes.", 300 * page},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", 1700000010},
      {"process_network_receive_bytes_total", "Number of bytes received by the process over the network.", 5000},
      {"process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.", 7000},
  };
  // The loop below finds only missing families; comparing the sizes also catches extra ones.
  EXPECT_EQ(got.size(), std::size(kCases));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Must come before the lookups with [], which would insert an empty entry for a missing name.
    ASSERT_TRUE(got.count(c.name));
    EXPECT_EQ(got[c.name].first, c.help);
    EXPECT_EQ(got[c.name].second, c.value);
  }
  fs::remove_all(dir);
}

// Only netstat exists here, so the other figures drop out. A readable netstat without an IpExt
// section still yields both network counters, at 0.
TEST(ProcessCollectorTest, NetstatWithoutIpExtCountsZero) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("proc-fake-net-" + std::to_string(getpid()));
  fs::create_directories(dir / "net");
  std::ofstream(dir / "net" / "netstat") << "TcpExt: SyncookiesSent\nTcpExt: 3\n";
  std::map<std::string, double> got;
  for (const auto& f : NewProcessCollector(dir.string(), (dir / "none").string())->Collect()) {
    got[f.name] = f.metric.at(0).counter.value;
  }
  const std::map<std::string, double> want{{"process_network_receive_bytes_total", 0},
                                           {"process_network_transmit_bytes_total", 0}};
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

// An unreadable source gives no family at all rather than a zero, which a reader could take for a
// real measurement.
TEST(ProcessCollectorTest, UnreadableSourcesAreLeftOut) {
  auto families = NewProcessCollector("/nonexistent/proc", "/nonexistent/stat")->Collect();
  EXPECT_TRUE(families.empty());
}

// Both the arena bytes and the mmapped bytes are zero when allocations don't go through glibc's
// malloc.
bool HeapFiguresAvailable() {
  struct mallinfo2 mi = mallinfo2();
  return mi.arena != 0 || mi.hblkhd != 0;
}

TEST(DefaultGatherTest, ProcessAndRuntimeFamiliesOfThisProcess) {
  const std::string text = GatherMetricsText();
  promtext::Parsed parsed = promtext::Parse(text);
  ASSERT_EQ(parsed.error, "") << text;
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_resident_memory_bytes",
        "process_virtual_memory_bytes", "process_start_time_seconds", "process_threads", "process_heap_bytes",
        "process_heap_inuse_bytes"}) {
    SCOPED_TRACE(name);
    // Under a sanitizer's allocator glibc has no heap figures to give.
    if (std::string(name).rfind("process_heap", 0) == 0 && !HeapFiguresAvailable()) continue;
    const promtext::Family* f = parsed.Find(name);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->samples.size(), 1u);
    // A freshly started test may not have used a clock tick of CPU yet.
    if (std::string(name) == "process_cpu_seconds_total") {
      EXPECT_GE(f->samples[0].value, 0);
    } else {
      EXPECT_GT(f->samples[0].value, 0);
    }
  }
  // Strictly ascending names prove both the sort order and that no family appears twice.
  for (size_t i = 1; i < parsed.families.size(); ++i) {
    EXPECT_LT(parsed.families[i - 1].name, parsed.families[i].name);
  }
}

}  // namespace
}  // namespace observability
