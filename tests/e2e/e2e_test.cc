// End to end: the built plugin executable started through the host
// handshake, called over its socket, against a real PostgreSQL server. Arrow
// answers are decoded by an independent reader (the npm apache-arrow
// package) and compared with what the database itself returns through
// libpq.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/json/frame_json.h"
#include "e2e/e2e_util.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using e2e::Env;
using e2e::PluginPath;

// The KV_SOURCE_DIR environment variable wins when it is set and not empty; otherwise the path
// compiled in as KV_E2E_SOURCE_DIR is used. Both the Arrow decoding script and the throwaway
// server script are found below this directory.
std::string SourceDir() {
  std::string dir = Env("KV_SOURCE_DIR");
  return dir.empty() ? std::string(KV_E2E_SOURCE_DIR) : dir;
}

// The database's own answer, through a plain libpq connection.
class Pg {
 public:
  // The two arrays run in parallel and each ends with a null pointer, which is how libpq finds
  // their end. Passing separate values instead of one connection string means a password with
  // spaces or quotes needs no escaping. The last argument 0 makes libpq take dbname literally
  // instead of expanding it as a connection string. A failed connection does not throw, so the
  // caller has to look at ok().
  Pg(const std::string& host, const std::string& port, const std::string& user, const std::string& password,
     const std::string& db) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* vals[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), db.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, vals, 0);
  }
  ~Pg() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn_); }

  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  // Runs SQL and returns the cells as text, row by row, with SQL NULL as nullopt. A failed
  // statement marks the test as failed but still returns, with no rows, so an expression such as
  // Query(...)[0][0] relies on the statement having succeeded.
  Rows Query(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    Rows rows;
    ExecStatusType st = PQresultStatus(r);
    // Two statuses count as success because the same method runs SELECTs, which return tuples, and
    // statements such as CREATE SCHEMA, which return none.
    EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::optional<std::string>> row;
      for (int j = 0; j < PQnfields(r); ++j) {
        // NULL has to be asked for separately, because PQgetvalue gives an empty string for it and
        // the cell would then look like an empty text.
        if (PQgetisnull(r, i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          // The string is copied here, since the pointer belongs to the result and dies with the
          // PQclear below.
          row.emplace_back(PQgetvalue(r, i, j));
        }
      }
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }

 private:
  PGconn* conn_ = nullptr;
};

// Decodes Arrow files with the independent reader; one JSON object per file.
nlohmann::json NodeDecode(const std::vector<std::string>& files) {
  // The command goes through a shell, so each path is put in single quotes. That holds for paths
  // without a quote of their own, such as those WriteFrame builds.
  std::string cmd = "node " + SourceDir() + "/tests/interop/arrow_decode.js";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return nlohmann::json();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // Parsing with exceptions turned off yields a discarded value for broken output, and a failed
  // popen yields a null value. Neither is an array, so a caller that checks is_array() catches
  // both.
  return nlohmann::json::parse(out, nullptr, false);
}

bool HaveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

// 2026-01-01T00:00:00Z
constexpr int64_t kBaseMs = 1767225600000;

// Fixture with two lifetimes. The database connection and the filled schema are static and shared
// by the tests of the suite, which read the metrics table but do not change it. The plugin
// process, its client, the data source settings and the scratch directory belong to one test. A
// test calls Start() itself before it uses client_ or proc_, so it can prepare or skip first.
class E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a configured server pg_ stays null, and SetUp then skips each test instead of
    // failing it.
    if (Env("KV_TEST_PG_HOST").empty()) return;
    pg_ = new Pg(Env("KV_TEST_PG_HOST"), Env("KV_TEST_PG_PORT"), Env("KV_TEST_PG_USER"), Env("KV_TEST_PG_PASSWORD"),
                 Env("KV_TEST_PG_DATABASE"));
    ASSERT_TRUE(pg_->ok()) << pg_->error();
    // Keeps the NOTICE messages of DROP ... IF EXISTS and of CASCADE out of the test output.
    pg_->Query("SET client_min_messages = warning");
    // The process id keeps concurrent test runs against one server apart. A schema left behind by
    // an earlier run with the same id is dropped before the new one is created.
    schema_ = "e2e_" + std::to_string(getpid());
    // Three series over an hour at one-minute steps; every seventh float
    // is NULL, texts carry quotes and non-ASCII letters.
    pg_->Query("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    pg_->Query("CREATE SCHEMA " + schema_);
    pg_->Query("CREATE TABLE " + schema_ + ".metrics (time timestamptz, host text, value_i int4, value_f float8)");
    // Gives 60 minutes times 3 hosts, 180 rows. For web-1 (length 5) at minute 2, value_i is 2 *
    // 10 + 5 = 25 and value_f is NULL because 2 + 5 = 7. The other two hosts both have length 7,
    // so their values are equal minute by minute and are NULL at minutes 0, 7, 14 and so on. The
    // doubled quote stands for one quote inside the SQL literal.
    pg_->Query("INSERT INTO " + schema_ +
               ".metrics SELECT timestamptz '2026-01-01T00:00:00Z' + (m || ' minutes')::interval, "
               "h, (m * 10 + length(h))::int4, "
               "CASE WHEN (m + length(h)) % 7 = 0 THEN NULL ELSE m / 3.0 + length(h) * 0.1 END "
               "FROM generate_series(0, 59) AS m, unnest(ARRAY['web-1', 'db''main', 'cache-ä']) AS h");
  }
  static void TearDownTestSuite() {
    // pg_ is null when the suite was skipped. The schema must be dropped while the connection is
    // still open.
    if (pg_) {
      pg_->Query("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      delete pg_;
      pg_ = nullptr;
    }
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so dir_, log_path_ and proc_ stay empty. TearDown
    // still runs afterwards and tests each of them before use.
    if (!pg_) GTEST_SKIP() << "KV_TEST_PG_HOST is not set";
    ds_.url = Env("KV_TEST_PG_HOST") + ":" + Env("KV_TEST_PG_PORT");
    ds_.user = Env("KV_TEST_PG_USER");
    ds_.password = Env("KV_TEST_PG_PASSWORD");
    ds_.database = Env("KV_TEST_PG_DATABASE");
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kve2e-XXXXXX";
    // mkdtemp creates the directory with access for its owner alone, which is why the mode is
    // widened right after.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A throwaway server run by another user keeps its state below.
    chmod(dir_.c_str(), 0755);
    log_path_ = dir_ + "/plugin.log";
  }
  void TearDown() override {
    // The process is ended before the log is read, so that lines the plugin writes late or while
    // stopping are part of the password check. A test that has already ended the process resets
    // proc_ and passes this block by.
    if (proc_) {
      (void)proc_->Shutdown();
      proc_->Wait(std::chrono::seconds(10));
      proc_.reset();
    }
    // The password never reaches the plugin's log.
    if (!log_path_.empty() && !ds_.password.empty()) {
      // The check needs a non-empty password, because an empty string is found in any text and
      // would fail each test. It runs after each test that set up a log path, so new tests get it
      // for free.
      std::ifstream in(log_path_);
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_THAT(log, Not(HasSubstr(ds_.password)));
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts a fresh plugin process with its stderr sent to log_path_ and connects a client with a
  // 60 second limit. Because the process is new for each test, counters read through
  // CollectMetrics begin at zero, and tests may compare exact counts.
  hostemu::PluginProcess& Start() {
    hostemu::StartOptions o;
    o.executable = PluginPath();
    o.stderr_path = log_path_;
    auto p = hostemu::PluginProcess::Start(o);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    // The ASSERT macros need a function that returns void, so an exception ends the test here.
    // GoogleTest catches it, reports it as a failure and still runs TearDown.
    if (!p.ok()) throw std::runtime_error("plugin did not start");
    proc_ = std::move(*p);
    client_ = std::make_unique<hostemu::Client>(proc_->Channel(), std::chrono::seconds(60));
    return *proc_;
  }

  // Reads the whole log from disk on each call, so a caller that needs several counts from one
  // state should keep the returned string.
  std::string ReadLog() const {
    std::ifstream in(log_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Waits (up to 10 s) until the plugin's log holds `part`.
  bool WaitForLog(const std::string& part) const {
    for (int i = 0; i < 1000; ++i) {
      if (ReadLog().find(part) != std::string::npos) return true;
      usleep(10'000);
    }
    return false;
  }
  // Waits (up to 10 s) until the plugin's log holds `part` at least `n`
  // times: the log writer thread writes lines a little after the call.
  bool WaitForLogCount(const std::string& part, int n) const {
    for (int i = 0; i < 1000; ++i) {
      std::string log = ReadLog();
      int seen = 0;
      // Each search starts one character after the previous hit, so the loop ends when find
      // reports npos.
      for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++seen;
      if (seen >= n) return true;
      usleep(10'000);
    }
    return false;
  }

  // Sends one query and returns its response, failing the test if the call itself fails. An error
  // of the query is left in the response for the caller to judge. After a failed call the returned
  // response is empty, with no error text and no frames, so callers check the frame count as well
  // as the error.
  pluginv2::DataResponse Query(hostemu::QuerySpec q, pluginv2::DataFrameFormat format = pluginv2::ARROW) {
    // A start of 0 means that the test gave no range. Both ends are then replaced, including a
    // to_ms the test may have set, by the hour from 1767225600000 to 1767229200000, which covers
    // the 60 minutes of test data.
    if (q.from_ms == 0) {
      q.from_ms = kBaseMs;
      q.to_ms = kBaseMs + 3'600'000;
    }
    auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(ds_, {q}, format));
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    EXPECT_EQ(resp->responses().count(q.ref_id), 1u);
    return resp->responses().at(q.ref_id);
  }

  // One call with a table-format query per (refId, SQL) pair.
  pluginv2::QueryDataResponse QueryEach(const std::vector<std::pair<std::string, std::string>>& sqls,
                                        pluginv2::DataFrameFormat format = pluginv2::ARROW) {
    std::vector<hostemu::QuerySpec> queries;
    for (const auto& [ref_id, sql] : sqls) {
      hostemu::QuerySpec q;
      // Responses are looked up by refId, so the ids in the list must differ from each other. The
      // time range keeps the defaults of the query spec, unlike in Query above.
      q.ref_id = ref_id;
      q.sql = sql;
      queries.push_back(q);
    }
    auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(ds_, queries, format));
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    return resp.ok() ? *resp : pluginv2::QueryDataResponse();
  }

  std::string WriteFrame(const std::string& bytes, int n) {
    std::string path = dir_ + "/frame" + std::to_string(n) + ".arrow";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The path is therefore ready to be read by another process when it is returned. Within
    // one test, a second frame needs another n or it overwrites the first.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Static because SetUpTestSuite fills it once, while GoogleTest builds a new fixture object for
  // each test.
  static Pg* pg_;
  static std::string schema_;
  hostemu::DataSourceSettings ds_;
  std::string dir_, log_path_;
  std::unique_ptr<hostemu::PluginProcess> proc_;
  std::unique_ptr<hostemu::Client> client_;
};

Pg* E2E::pg_ = nullptr;
std::string E2E::schema_;

TEST_F(E2E, ArrowTableMatchesTheDatabase) {
  // Checked before Start() so that a skipped test launches no plugin.
  if (!HaveNode()) GTEST_SKIP() << "node is not installed";
  Start();
  hostemu::QuerySpec q;
  // Time and host together are unique in the table, so this order is total. The comparison query
  // below sorts by the same columns on the same server, and the two results can be compared row by
  // row.
  q.sql = "SELECT time, host, value_i, value_f FROM " + schema_ + ".metrics ORDER BY time, host";
  pluginv2::DataResponse resp = Query(q);
  ASSERT_EQ(resp.error(), "");
  ASSERT_EQ(resp.frames_size(), 1);
  nlohmann::json decoded = NodeDecode({WriteFrame(resp.frames(0), 0)});
  // The size check also catches a reader that could not run or printed something other than JSON,
  // since NodeDecode then returns no array.
  ASSERT_TRUE(decoded.is_array() && decoded.size() == 1) << decoded.dump();
  const nlohmann::json& f = decoded[0];
  ASSERT_FALSE(f.contains("error")) << f["error"];
  EXPECT_EQ(f["schemaMetadata"]["refId"], "A");

  // The time is fetched as whole microseconds, the resolution PostgreSQL stores, so the comparison
  // needs no date parsing and loses no digits.
  auto rows = pg_->Query("SELECT (extract(epoch FROM time) * 1000000)::bigint, host, value_i, value_f FROM " + schema_ +
                         ".metrics ORDER BY time, host");
  ASSERT_EQ(f["numRows"], rows.size());
  ASSERT_EQ(f["fields"].size(), 4u);
  const auto& fields = f["fields"];
  struct Col {
    const char* name;
    int type_id;
  };
  const Col kCols[] = {{"time", 10}, {"host", 5}, {"value_i", 2}, {"value_f", 3}};
  for (size_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(kCols[c].name);
    EXPECT_EQ(fields[c]["name"], kCols[c].name);
    EXPECT_EQ(fields[c]["typeId"], kCols[c].type_id);
    EXPECT_TRUE(fields[c]["nullable"].get<bool>());
  }
  // The type id does not tell how wide an integer is, so the width of the int4 column is checked
  // on its own.
  EXPECT_EQ(fields[2]["bitWidth"], 32);
  EXPECT_EQ(fields[0]["unit"], 3);  // nanoseconds
  int nulls = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    // Microseconds become nanoseconds by appending three zeros: 1767225600000000 turns into
    // 1767225600000000000. The comparison is made on strings because such a number is beyond what
    // a double, and so a JavaScript number, holds exactly.
    EXPECT_EQ(fields[0]["values"][r].get<std::string>(), *rows[r][0] + "000");
    EXPECT_EQ(fields[1]["values"][r].get<std::string>(), *rows[r][1]);
    EXPECT_EQ(fields[2]["values"][r].get<int64_t>(), std::stoll(*rows[r][2]));
    // Of the four columns, value_f alone holds NULLs in the test data, which is why the other
    // cells are dereferenced without a check.
    if (rows[r][3]) {
      // The server writes the shortest text that reads back exactly.
      EXPECT_EQ(fields[3]["values"][r].get<double>(), std::strtod(rows[r][3]->c_str(), nullptr));
    } else {
      EXPECT_TRUE(fields[3]["values"][r].is_null());
      ++nulls;
    }
  }
  // Guards the test itself: with no NULL in the data, the null handling above would never have
  // run.
  EXPECT_GT(nulls, 0);
  EXPECT_EQ(fields[3]["nullCount"], nulls);
}

// Both encodings of one result decode to the same frame, and its rows are
// those of the database.
TEST_F(E2E, JSONAndArrowAnswersAgree) {
  Start();
  hostemu::QuerySpec q;
  // The last two columns add a boolean that is NULL wherever value_f is NULL, and a text column
  // that is NULL in each row, so the encodings are also compared on nulls in several types.
  q.sql = "SELECT time, host, value_i, value_f, value_f > 5 AS big, NULL::text AS nothing FROM " + schema_ +
          ".metrics ORDER BY time, host";
  pluginv2::DataResponse arrow = Query(q, pluginv2::ARROW);
  pluginv2::DataResponse json = Query(q, pluginv2::JSON);
  ASSERT_EQ(arrow.error(), "");
  ASSERT_EQ(json.error(), "");
  EXPECT_EQ(json.format(), pluginv2::JSON);
  auto a = hostemu::DecodeFrames(arrow);
  auto j = hostemu::DecodeFrames(json);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(j.ok()) << j.error().Message();
  ASSERT_EQ(a->size(), 1u);
  ASSERT_EQ(j->size(), 1u);
  // Comparing the frames as tables of strings covers names and cells at once. The row count is
  // then checked against the database, because two equally truncated answers would still agree
  // with each other.
  auto ta = (*a)[0].frame.StringTable(-1, -1);
  auto tj = (*j)[0].frame.StringTable(-1, -1);
  ASSERT_TRUE(ta.ok() && tj.ok());
  EXPECT_EQ(*ta, *tj);
  EXPECT_EQ((*j)[0].frame.Rows(), std::stoul(*pg_->Query("SELECT count(*) FROM " + schema_ + ".metrics")[0][0]));
}

TEST_F(E2E, TimeSeriesWithTimeFilterIsReshapedLongToWide) {
  Start();
  hostemu::QuerySpec q;
  // The order is by time alone, so the hosts within one minute come in no fixed order. The checks
  // below therefore look up each series by its label and not by its position.
  q.sql = "SELECT time, host, value_i FROM " + schema_ + ".metrics WHERE $__timeFilter(time) ORDER BY time";
  q.format = "time_series";
  // The range runs from minute 10 to minute 20.
  q.from_ms = kBaseMs + 10 * 60'000;
  q.to_ms = kBaseMs + 20 * 60'000;
  pluginv2::DataResponse resp = Query(q);
  ASSERT_EQ(resp.error(), "");
  auto frames = hostemu::DecodeFrames(resp);
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  ASSERT_EQ(frames->size(), 1u);
  const data::Frame& f = (*frames)[0].frame;
  // The metadata carries the SQL that was executed, so the macro must have been expanded there
  // too.
  EXPECT_THAT((*frames)[0].meta_json, Not(HasSubstr("$__timeFilter")));

  // The reference query spells out the same range by hand. BETWEEN includes both ends, so minutes
  // 10 to 20 give 11 rows per host, which is the length expected of the wide frame.
  auto rows = pg_->Query("SELECT host, value_i FROM " + schema_ +
                         ".metrics WHERE time BETWEEN '2026-01-01T00:10:00Z' AND '2026-01-01T00:20:00Z' "
                         "ORDER BY time, host");
  std::map<std::string, std::vector<int64_t>> want;
  // Rows arrive in time order, so each host's vector is in time order too and its index r matches
  // row r of the wide frame.
  for (const auto& r : rows) want[*r[0]].push_back(std::stoll(*r[1]));
  ASSERT_EQ(want.size(), 3u);
  // One time field, then one value field per host, labelled with it.
  ASSERT_EQ(f.Fields.size(), 4u);
  EXPECT_EQ(f.Fields[0]->Type(), data::FieldTypeTime);
  EXPECT_EQ(f.Rows(), 11u);
  for (size_t i = 1; i < f.Fields.size(); ++i) {
    const data::Field& fld = *f.Fields[i];
    ASSERT_TRUE(fld.Labels.has_value());
    const std::string* host = fld.Labels->Get("host");
    ASSERT_NE(host, nullptr);
    SCOPED_TRACE(*host);
    ASSERT_EQ(want.count(*host), 1u);
    ASSERT_EQ(fld.Len(), want[*host].size());
    for (size_t r = 0; r < fld.Len(); ++r) {
      auto v = fld.At(r);
      // A value is a variant, and get_if yields null when it holds another type. This pins the
      // field to nullable 32-bit integers and not just to the right number.
      auto* p = std::get_if<std::optional<int32_t>>(&v);
      ASSERT_NE(p, nullptr) << data::ValueTypeName(v);
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ(**p, want[*host][r]);
    }
  }
}

TEST_F(E2E, MultiFormatGivesOneFramePerSeries) {
  Start();
  hostemu::QuerySpec q;
  q.sql = "SELECT time, host, value_i FROM " + schema_ + ".metrics ORDER BY time";
  q.format = "multi";
  pluginv2::DataResponse resp = Query(q);
  ASSERT_EQ(resp.error(), "");
  auto frames = hostemu::DecodeFrames(resp);
  ASSERT_TRUE(frames.ok()) << frames.error().Message();
  ASSERT_EQ(frames->size(), 3u);
  std::set<std::string> hosts;
  for (const auto& af : *frames) {
    // Each frame is one series: a time field and the value field, which carries the host as a
    // label. With 60 minutes of data per host this gives three frames of 60 rows.
    ASSERT_EQ(af.frame.Fields.size(), 2u);
    EXPECT_EQ(af.frame.Rows(), 60u);
    ASSERT_TRUE(af.frame.Fields[1]->Labels.has_value());
    hosts.insert(*af.frame.Fields[1]->Labels->Get("host"));
    // The same metadata as the frames of every other format.
    nlohmann::json meta = nlohmann::json::parse(af.meta_json, nullptr, false);
    // The SQL holds no macro, so the executed text must equal the text sent.
    EXPECT_EQ(meta.value("executedQueryString", ""), q.sql) << af.meta_json;
    EXPECT_EQ(meta.value("preferredVisualisationType", ""), "graph") << af.meta_json;
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"web-1", "db'main", "cache-ä"}));
}

// Per-query failures travel inside the response with their status and
// source; the other queries of the request still answer.
TEST_F(E2E, FailingQueriesCarryErrorStatusAndSource) {
  Start();
  struct Case {
    const char* name;
    std::string json;
    const char* error_part;
    int status;
    const char* source;
  };
  const Case kCases[] = {
      {"database rejects the SQL", R"({"rawSql":"SELECT * FROM no_such_table_e2e","format":"table"})",
       "relation \"no_such_table_e2e\" does not exist", 500, "downstream"},
      {"malformed query JSON", R"({"rawSql":)", "error unmarshaling query JSON to the Query Model: ", 500,
       "downstream"},
      {"unknown format", R"({"rawSql":"SELECT 1","format":"bogus"})", "invalid format value: bogus", 500, "downstream"},
  };
  // The request starts without queries, because a query spec could not express broken JSON. The
  // raw JSON of each case is attached by hand below.
  pluginv2::QueryDataRequest req = hostemu::MakeQueryDataRequest(ds_, {}, pluginv2::ARROW);
  int n = 0;
  for (const Case& c : kCases) {
    auto* dq = req.add_queries();
    dq->set_refid("Q" + std::to_string(n++));
    dq->set_json(c.json);
  }
  // The valid query goes last, after the failing ones, so an error that stopped the processing of
  // the request early would show as a missing or failed answer here.
  auto* ok = req.add_queries();
  ok->set_refid("OK");
  ok->set_json(R"({"rawSql":"SELECT 42 AS answer","format":"table"})");
  auto resp = client_->QueryData(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // The counter restarts so that the loop rebuilds the ids Q0, Q1 and Q2 in the order in which
  // they were assigned.
  n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto& r = resp->responses().at("Q" + std::to_string(n++));
    EXPECT_THAT(r.error(), HasSubstr(c.error_part));
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.errorsource(), c.source);
  }
  const auto& good = resp->responses().at("OK");
  EXPECT_EQ(good.error(), "");
  ASSERT_EQ(good.frames_size(), 1);
}

TEST_F(E2E, HealthResourceAndMetrics) {
  Start();
  auto h = client_->CheckHealth(ds_);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(h->message(), "Data source is working");

  // Completion from the catalog.
  auto schemas = client_->CallResource(ds_, "GET", "/schemas", "");
  ASSERT_TRUE(schemas.ok()) << schemas.error().Message();
  EXPECT_EQ(schemas->code, 200);
  EXPECT_THAT(schemas->body, HasSubstr("\"" + schema_ + "\""));
  EXPECT_THAT(schemas->body, Not(HasSubstr("pg_catalog")));
  // The schema name is pasted into the JSON unescaped. That works because it is made of letters,
  // digits and underscores.
  auto tables = client_->CallResource(ds_, "POST", "/tables", R"({"schema":")" + schema_ + R"("})");
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  EXPECT_EQ(tables->code, 200);
  EXPECT_EQ(tables->body, "[\"metrics\"]\n");
  auto columns = client_->CallResource(ds_, "POST", "/columns", R"({"schema":")" + schema_ + R"(","table":"metrics"})");
  ASSERT_TRUE(columns.ok()) << columns.error().Message();
  EXPECT_EQ(columns->code, 200);
  // The columns come back in table order, not sorted by name, and the body ends with a newline.
  EXPECT_EQ(columns->body, "[\"time\",\"host\",\"value_i\",\"value_f\"]\n");

  auto m = client_->CollectMetrics();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The counts are exact because the process is new: one health check and three resource calls,
  // for schemas, tables and columns. Strings that stop in the middle of a label set leave the
  // remaining labels open.
  for (const char* want : {
           "korvane_plugin_request_total{endpoint=\"checkHealth\",status=\"ok\",status_source=\"plugin\"} 1",
           "korvane_plugin_request_total{endpoint=\"callResource\",status=\"ok\",status_source=\"plugin\"} 3",
           "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"CheckHealth\"",
           "grpc_server_handling_seconds_bucket{",
           "process_resident_memory_bytes ",
       }) {
    EXPECT_THAT(*m, HasSubstr(want));
  }
}

// A database that is down gives an ERROR health result, not a failed call;
// once it is back the same plugin process reports OK again.
TEST_F(E2E, HealthErrorWhileTheDatabaseIsDown) {
  // This test needs a server it can stop, so it starts its own below the scratch directory and
  // leaves the shared one running for the other tests.
  std::string script = SourceDir() + "/scripts/pg-throwaway.sh";
  std::string pgdir = dir_ + "/pg";
  ASSERT_EQ(std::system(("bash '" + script + "' start '" + pgdir + "' >/dev/null").c_str()), 0);
  // The destructor runs on each way out of the test body, including a failed ASSERT. It also runs
  // before TearDown, so the server is gone before its files are deleted.
  struct Destroy {
    std::string cmd;
    ~Destroy() { std::system(cmd.c_str()); }
  } destroy{"bash '" + script + "' destroy '" + pgdir + "' >/dev/null 2>&1"};
  std::ifstream envf(pgdir + "/env");
  std::string line, port, password;
  while (std::getline(envf, line)) {
    // The prefix "export KV_TEST_PG_PORT=" is 23 characters long, so the rest of the line is the
    // port. The password prefix is 28 characters including the opening quote, and taking size
    // minus 29 characters also drops the closing quote.
    if (line.rfind("export KV_TEST_PG_PORT=", 0) == 0) port = line.substr(23);
    if (line.rfind("export KV_TEST_PG_PASSWORD='", 0) == 0) password = line.substr(28, line.size() - 29);
  }
  hostemu::DataSourceSettings own = ds_;
  // The id and uid differ from those in ds_, so the plugin is not told that this server is the
  // shared data source with changed settings.
  own.id = 2;
  own.uid = "own";
  own.url = "127.0.0.1:" + port;
  own.password = password;
  own.user = "postgres";
  own.database = "postgres";

  Start();
  auto up = client_->CheckHealth(own);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(up->status(), pluginv2::CheckHealthResponse::OK);

  ASSERT_EQ(std::system(("bash '" + script + "' stop '" + pgdir + "'").c_str()), 0);
  auto down = client_->CheckHealth(own);
  // The call must succeed as a call; the outage is reported in its status field. The messages are
  // also checked for the password, since connection errors are a likely place for settings to
  // leak.
  ASSERT_TRUE(down.ok()) << down.error().Message();
  EXPECT_EQ(down->status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_FALSE(down->message().empty());
  EXPECT_THAT(down->message(), Not(HasSubstr(password)));
  hostemu::QuerySpec q;
  q.sql = "SELECT 1";
  auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(own, {q}, pluginv2::ARROW));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_NE(resp->responses().at("A").error(), "");
  EXPECT_THAT(resp->responses().at("A").error(), Not(HasSubstr(password)));
}

// The plugin opens no database connection before a call needs one.
TEST_F(E2E, NoConnectionBeforeTheFirstCallThatNeedsIt) {
  // A role used by nobody else makes the connections of this data source countable: sessions in
  // pg_stat_activity under this name come from the plugin, while the test's own queries run under
  // another user.
  std::string role = "e2e_lazy_" + std::to_string(getpid());
  pg_->Query("DROP ROLE IF EXISTS " + role);
  pg_->Query("CREATE ROLE " + role + " LOGIN PASSWORD 'lazy-pass-e2e'");
  // Runs at the end of the test body, when the plugin is still alive and may hold open sessions.
  // They are ended first, then the role is dropped.
  struct DropRole {
    Pg* pg;
    std::string role;
    ~DropRole() {
      pg->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'");
      pg->Query("DROP ROLE IF EXISTS " + role);
    }
  } drop{pg_, role};
  hostemu::DataSourceSettings lazy = ds_;
  lazy.id = 3;
  lazy.uid = "lazy";
  lazy.user = role;
  lazy.password = "lazy-pass-e2e";
  auto connections = [&] {
    return std::stoi(*pg_->Query("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'")[0][0]);
  };
  Start();
  // Calls that need no connection: metrics and a resource call that builds
  // the instance but reaches no completion route.
  ASSERT_TRUE(client_->CollectMetrics().ok());
  // Only the call itself is checked, as the route does not exist and the answer has no content of
  // interest.
  ASSERT_TRUE(client_->CallResource(lazy, "GET", "/no-such-route", "").ok());
  // This zero has meaning only together with the count after the query below, which proves that a
  // connection would have been seen.
  EXPECT_EQ(connections(), 0);
  hostemu::QuerySpec q;
  q.sql = "SELECT 1";
  auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(lazy, {q}, pluginv2::ARROW));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->responses().at("A").error(), "");
  // The session is still open after the answer has arrived. A lower bound is used, so the test
  // does not fix how many connections the plugin keeps.
  EXPECT_GE(connections(), 1);
}

// Services and methods the program does not offer.
TEST_F(E2E, UnofferedCallsAreUnimplemented) {
  Start();
  auto channel = proc_->Channel();
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(10); };
  pluginv2::PluginContext pc = hostemu::MakePluginContext(ds_);
  {
    auto stub = pluginv2::Stream::NewStub(channel);
    // A gRPC client context serves a single call, so each of the three calls gets its own context
    // and deadline. The deadline keeps a call that is never answered from hanging the test.
    grpc::ClientContext c1, c2, c3;
    c1.set_deadline(deadline());
    c2.set_deadline(deadline());
    c3.set_deadline(deadline());
    pluginv2::SubscribeStreamRequest sreq;
    *sreq.mutable_plugincontext() = pc;
    pluginv2::SubscribeStreamResponse sresp;
    grpc::Status st = stub->SubscribeStream(&c1, sreq, &sresp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    EXPECT_EQ(st.error_message(), "unimplemented");
    pluginv2::PublishStreamRequest preq;
    *preq.mutable_plugincontext() = pc;
    pluginv2::PublishStreamResponse presp;
    st = stub->PublishStream(&c2, preq, &presp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
    pluginv2::RunStreamRequest rreq;
    *rreq.mutable_plugincontext() = pc;
    auto reader = stub->RunStream(&c3, rreq);
    pluginv2::StreamPacket packet;
    // RunStream is a server stream, so creating the reader reports no error. The status comes from
    // Finish(), after the reads have been drained.
    while (reader->Read(&packet)) {
    }
    st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  }
  {
    auto stub = pluginv2::AdmissionControl::NewStub(channel);
    grpc::ClientContext c;
    c.set_deadline(deadline());
    pluginv2::AdmissionRequest req;
    pluginv2::ValidationResponse resp;
    EXPECT_EQ(stub->ValidateAdmission(&c, req, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    auto stub = pluginv2::ResourceConversion::NewStub(channel);
    grpc::ClientContext c;
    c.set_deadline(deadline());
    pluginv2::ConversionRequest req;
    pluginv2::ConversionResponse resp;
    EXPECT_EQ(stub->ConvertObjects(&c, req, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST_F(E2E, InterruptIsIgnoredAndShutdownRemovesTheSocket) {
  hostemu::PluginProcess& p = Start();
  struct stat st;
  // The handshake address is used as a file path here. Checking that the socket exists now gives
  // the later check for its removal a meaning.
  ASSERT_EQ(stat(p.handshake().address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Signals sent back to back may merge into one delivery: send the second
  // once the first was seen.
  p.Signal(SIGINT);
  ASSERT_TRUE(WaitForLog("\"count\":1"));
  p.Signal(SIGINT);
  ASSERT_TRUE(WaitForLog("\"count\":2"));
  // Wait returns no value when the time runs out, which here means that the process is still
  // running. The metrics call that follows shows that it also still answers.
  EXPECT_FALSE(p.Wait(std::chrono::milliseconds(300)).has_value()) << "the plugin stopped on SIGINT";
  ASSERT_TRUE(client_->CollectMetrics().ok());

  // A true result would mean that the shutdown request failed. The exit status and the missing
  // socket file are checked only after the process has ended.
  ASSERT_FALSE(p.Shutdown());
  auto status = p.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(stat(p.handshake().address.c_str(), &st), 0) << "socket file left behind";
  std::ifstream in(log_path_);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("\"@message\":\"plugin received interrupt signal, ignoring\""));
  EXPECT_THAT(log, HasSubstr("\"count\":2"));
  // Keeps TearDown from shutting down a process that has already exited. The reference p is dead
  // from here on.
  proc_.reset();
}

// An empty time-series or multi result is an answer, not a failure, in the
// response and in the query duration metric alike.
TEST_F(E2E, EmptyResultsAreSuccessesInTheMetrics) {
  Start();
  std::vector<hostemu::QuerySpec> queries;
  for (const char* format : {"time_series", "multi"}) {
    hostemu::QuerySpec q;
    q.ref_id = format;
    // The condition lets no row through while the columns keep their types, so the plugin sees a
    // time and a value column with nothing in them.
    q.sql = "SELECT time, value_f FROM " + schema_ + ".metrics WHERE false";
    q.format = format;
    q.from_ms = kBaseMs;
    q.to_ms = kBaseMs + 60'000;
    queries.push_back(q);
  }
  auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(ds_, queries, pluginv2::ARROW));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  for (const auto& q : queries) {
    SCOPED_TRACE(q.ref_id);
    const auto& r = resp->responses().at(q.ref_id);
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.frames_size(), 1);
  }
  // One process and one call with two queries, so the duration metric must count 2 successes. The
  // last check makes sure that neither query was also counted as an error.
  auto m = client_->CollectMetrics();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_THAT(
      *m, HasSubstr(
              "plugins_plugin_request_duration_seconds_count{datasource_name=\"hostemu\","
              "datasource_type=\"korvane-islemark-datasource\",endpoint=\"query\",source=\"plugin\",status=\"ok\"} 2"));
  EXPECT_THAT(*m, Not(HasSubstr("status=\"error\"")));
}

// Query JSON is read the way the host's own decoder reads it: what it takes
// for U+FFFD (a cut emoji's lone surrogate, invalid UTF-8) is U+FFFD here.
TEST_F(E2E, QueryJSONIsReadAsTheHostReadsIt) {
  Start();
  struct Case {
    const char* name;
    std::string json;
    std::string text;   // the one value answered, when no error
    std::string error;  // the exact error, when one
  };
  const Case kCases[] = {
      {"lone surrogate", R"({"rawSql":"SELECT 'a\ud83d' AS t","format":"table"})", "a\xEF\xBF\xBD", ""},
      {"invalid UTF-8", "{\"rawSql\":\"SELECT 'b\xF0\x9F' AS t\",\"format\":\"table\"}", "b\xEF\xBF\xBD\xEF\xBF\xBD",
       ""},
      {"byte-order mark", "\xEF\xBB\xBF{\"rawSql\":\"SELECT 'c' AS t\",\"format\":\"table\"}", "c", ""},
      {"fill mode of the wrong type", R"({"rawSql":"SELECT 1","fillMode":{"Mode":"1"}})", "",
       "error unmarshaling query JSON to the Query Model: json: cannot unmarshal string into FillMissing field Mode "
       "of type FillMode"},
  };
  pluginv2::QueryDataRequest req = hostemu::MakeQueryDataRequest(ds_, {}, pluginv2::JSON);
  for (const Case& c : kCases) {
    auto* dq = req.add_queries();
    // The case name doubles as the refId, so the answer can be found without a counter.
    dq->set_refid(c.name);
    dq->set_json(c.json);
  }
  auto resp = client_->QueryData(req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto& r = resp->responses().at(c.name);
    EXPECT_EQ(r.error(), c.error);
    if (!c.error.empty()) continue;
    auto frames = hostemu::DecodeFrames(r);
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    auto v = (*frames)[0].frame.Fields.at(0)->At(0);
    auto* text = std::get_if<std::optional<std::string>>(&v);
    ASSERT_TRUE(text && text->has_value());
    EXPECT_EQ(**text, c.text);
  }
}

// Changed settings rebuild the instance, and the reason is logged once.
TEST_F(E2E, RebuildReasonIsLoggedOnce) {
  Start();
  hostemu::QuerySpec q;
  q.sql = "SELECT 1";
  // The first value creates the instance, the second differs and forces a rebuild, and the third
  // repeats the second and must reuse it. That makes two creations and one logged reason.
  for (int64_t updated : {1000, 2000, 2000}) {
    ds_.updated_ms = updated;
    auto resp = client_->QueryData(hostemu::MakeQueryDataRequest(ds_, {q}, pluginv2::ARROW));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->responses().at("A").error(), "");
  }
  // The log is written a little after the calls return, so counting right away could miss lines.
  // One snapshot is then taken, and both counts refer to the same text.
  ASSERT_TRUE(WaitForLogCount("Plugin Request Completed", 3));
  std::string log = ReadLog();
  auto count = [&](const std::string& part) {
    int n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Datasource instance needs update: datasource settings changed"), 1);
  // The quotes in the searched text tie the match to the complete message, so longer messages that
  // contain these words are not counted.
  EXPECT_EQ(count("\"Datasource instance created\""), 2);
}

// Statements whose result sets share their columns answer one frame; a set
// with other columns is refused with a clear error, never poured into the
// first set's columns.
TEST_F(E2E, ResultSetsWithOtherColumnsAreRefused) {
  Start();
  struct Case {
    const char* name;
    const char* sql;
    const char* error;  // exact; empty for an answer
  };
  // Position is counted from 1, so the refused set in both failing cases is number 2. The third
  // case has a matching first column and still fails, because the number of columns has to agree
  // too.
  const Case kCases[] = {
      {"same columns", "SELECT 1::int4 AS a; SELECT 2::int4 AS a", ""},
      {"other name", "SELECT 1::int4 AS a; SELECT 2::int4 AS b",
       "result set 2 of the query has the columns (\"b\" INT4) where the first has (\"a\" INT4): the result sets of "
       "one query must have the same column names and types; run statements with other columns as queries of their "
       "own: Could not process SQL results"},
      {"more columns", "SELECT 1::int4 AS a; SELECT 2::int4 AS a, 3::int4 AS b",
       "result set 2 of the query has the columns (\"a\" INT4, \"b\" INT4) where the first has (\"a\" INT4): the "
       "result sets of one query must have the same column names and types; run statements with other columns as "
       "queries of their own: Could not process SQL results"},
  };
  std::vector<std::pair<std::string, std::string>> sqls;
  for (const Case& c : kCases) sqls.emplace_back(c.name, c.sql);
  pluginv2::QueryDataResponse resp = QueryEach(sqls);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto& r = resp.responses().at(c.name);
    EXPECT_EQ(r.error(), c.error);
    // Tests the first character of the C string: an empty expected error means that the case must
    // answer with a frame.
    if (*c.error != 0) {
      EXPECT_EQ(r.errorsource(), "downstream");
      EXPECT_EQ(r.status(), 500);
      continue;
    }
    auto frames = hostemu::DecodeFrames(r);
    ASSERT_TRUE(frames.ok()) << frames.error().Message();
    ASSERT_EQ(frames->size(), 1u);
    const data::Frame& f = (*frames)[0].frame;
    ASSERT_EQ(f.Fields.size(), 1u);
    EXPECT_EQ(f.Fields[0]->Name, "a");
    ASSERT_EQ(f.Rows(), 2u);
    // Row 1 comes from the second statement, so the value 2 proves that its result was appended.
    // Building the expected value by variant index also checks the type, since variants with
    // different alternatives are unequal.
    EXPECT_EQ(f.Fields[0]->At(1), data::Value(std::in_place_index<data::FieldTypeNullableInt32>, 2));
  }
}

// A time the Arrow format cannot carry fails its own query, naming the
// column and saying what to do; the other queries of the call answer. The
// JSON format carries such times.
TEST_F(E2E, TimesOutsideTheArrowRangeFailOnlyTheirQuery) {
  Start();
  struct Case {
    const char* name;
    const char* sql;
    const char* error;  // exact for Arrow; empty for an answer
    const char* source;
    bool json_answers;
  };
  // The named limits are those of signed 64-bit nanoseconds since 1970. The two dates lie outside
  // them and fail in Arrow alone. Infinity is no instant at all and fails while the row is
  // scanned, before a format is chosen, so it fails in both. A null source means that the error
  // source is not checked.
  const Case kCases[] = {
      {"placeholder date", "SELECT 1 AS n, '0001-01-01'::date AS d",
       "column \"d\" holds the time 0001-01-01T00:00:00Z, which the Arrow frame format cannot carry: it takes times "
       "from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z; cast the column to text or filter "
       "such rows out in the query",
       "downstream", true},
      {"far future timestamp", "SELECT '9999-12-31 23:59:59'::timestamp AS until",
       "column \"until\" holds the time 9999-12-31T23:59:59Z, which the Arrow frame format cannot carry: it takes "
       "times from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z; cast the column to text or "
       "filter such rows out in the query",
       "downstream", true},
      {"infinity", "SELECT 'infinity'::timestamptz AS t",
       "scan error on column index 0, name \"t\": TIMESTAMPTZ value \"infinity\" cannot be represented as a time "
       "instant; cast the column to text or filter out infinite values in the query: Could not process SQL results",
       nullptr, false},
      {"in range", "SELECT '2026-01-01'::date AS d", "", "", true},
  };
  for (pluginv2::DataFrameFormat format : {pluginv2::ARROW, pluginv2::JSON}) {
    SCOPED_TRACE(format == pluginv2::ARROW ? "arrow" : "json");
    std::vector<std::pair<std::string, std::string>> sqls;
    for (const Case& c : kCases) sqls.emplace_back(c.name, c.sql);
    pluginv2::QueryDataResponse resp = QueryEach(sqls, format);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const auto& r = resp.responses().at(c.name);
      // For JSON the flag decides, for Arrow the empty error text. The placeholder date, for
      // example, has an error text and json_answers true, so it must fail in the first round and
      // answer in the second.
      bool answers = format == pluginv2::JSON ? c.json_answers : *c.error == 0;
      if (answers) {
        EXPECT_EQ(r.error(), "");
        EXPECT_EQ(r.status(), 200);
        auto frames = hostemu::DecodeFrames(r);
        ASSERT_TRUE(frames.ok()) << frames.error().Message();
        ASSERT_EQ(frames->size(), 1u);
        EXPECT_EQ((*frames)[0].frame.Rows(), 1u);
        continue;
      }
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(r.status(), 500);
      if (c.source) {
        EXPECT_EQ(r.errorsource(), c.source);
      }
      // The failed query's frame still shows the SQL that ran.
      auto frames = hostemu::DecodeFrames(r);
      ASSERT_TRUE(frames.ok()) << frames.error().Message();
      ASSERT_EQ(frames->size(), 1u);
      EXPECT_THAT((*frames)[0].meta_json, HasSubstr("executedQueryString"));
    }
  }
}

// Log attributes the host sends as metadata never replace the members of
// the plugin's own log lines.
TEST_F(E2E, HostLogAttributesKeepTheLinesOwnMembers) {
  Start();
  // The call goes through the stub directly, because the metadata has to be set on a client
  // context that the test owns.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  // The same key is added three times, and gRPC sends each as an entry of its own. Two of them
  // name members the plugin writes itself and one is a harmless name, which later identifies the
  // log lines that received the attributes.
  ctx.AddMetadata("loggerparamsctxmetadata", "@level:::boom");
  ctx.AddMetadata("loggerparamsctxmetadata", "@message:::forged");
  ctx.AddMetadata("loggerparamsctxmetadata", "e2eattr:::present");
  hostemu::QuerySpec q;
  q.sql = "SELECT 1";
  pluginv2::QueryDataResponse resp;
  grpc::Status st = client_->data().QueryData(&ctx, hostemu::MakeQueryDataRequest(ds_, {q}, pluginv2::ARROW), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The completed line comes at the end of the request, so waiting for it gives the earlier lines
  // time to arrive as well.
  ASSERT_TRUE(WaitForLog("Plugin Request Completed"));
  int seen = 0;
  std::istringstream lines(ReadLog());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"e2eattr\":\"present\"") == std::string::npos) continue;
    ++seen;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_NE(j["@level"], "boom") << line;
    EXPECT_NE(j["@message"], "forged") << line;
    // A parsed object shows one value per key and would hide a duplicate. Comparing the first and
    // last position in the raw text finds a second "@level" member.
    EXPECT_EQ(line.find("\"@level\""), line.rfind("\"@level\"")) << line;
  }
  // Without this count the test would pass when the attributes were dropped and no line was ever
  // examined.
  EXPECT_GE(seen, 2);  // the request's started and completed lines
}

// Short-lived runs: refused cookie, build information, bad options. None of
// them creates a socket.
TEST(E2EProcess, ModesThatDoNotServe) {
  char tmpl[] = "/tmp/kve2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool cookie;
    int status;
    const char* out_part;
    const char* err_part;
  };
  // An empty expected part matches any output, so it leaves that stream unchecked. The exit
  // statuses tell the cases apart: 0 for information and help, 1 for a missing cookie, 2 for an
  // unknown option.
  const Case kCases[] = {
      {"no cookie",
       {},
       false,
       1,
       "",
       "This binary is a plugin. These are not meant to be executed directly.\nPlease execute the program that "
       "consumes these plugins, which will\nload any plugins automatically\n"},
      {"buildinfo", {"-buildinfo"}, true, 0, "\"pluginID\":\"korvane-islemark-datasource\"", ""},
      {"version", {"-version"}, true, 0, "", ""},
      {"unknown option", {"-bogus"}, true, 2, "", "flag provided but not defined: -bogus"},
      {"help", {"-h"}, true, 0, "", "should this run standalone"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = hostemu::RunToExit(PluginPath(), c.args, {"PLUGIN_UNIX_SOCKET_DIR=" + dir}, c.cookie);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << r->err;
    EXPECT_THAT(r->out, HasSubstr(c.out_part));
    EXPECT_THAT(r->err, HasSubstr(c.err_part));
    // The version itself changes, so its output is checked by shape: some text, a newline at the
    // end and no '|' character.
    if (std::string(c.name) == "version") {
      EXPECT_FALSE(r->out.empty());
      EXPECT_EQ(r->out.back(), '\n');
      EXPECT_EQ(r->out.find('|'), std::string::npos);
    }
    // The listing includes hidden names but leaves out . and .., and test -z succeeds when it is
    // empty. The check is inside the loop, so a leftover is reported under the case that made it.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0) << "socket directory not empty";
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
