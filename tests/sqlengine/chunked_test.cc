// QueryChunkedData of the engine over in-memory databases: the chunks of
// every frame put together equal the QueryData answer of the same query, and
// each chunk stays within its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors_typed.h"
#include "sqlengine/datasource.h"
#include "status/status.h"
#include "test_driver.h"

namespace sqlengine {
namespace {

using testing::Build;
using testing::Col;
using testing::SQLQuery;
using testing::TestDriver;

// Keeps every chunk and error; fails every write from the `fail_from`-th on.
class RecordingWriter final : public backend::ChunkedDataWriter {
 public:
  struct Chunk {
    std::string ref_id, frame_id;
    data::Frame frame;
  };
  struct Failure {
    std::string ref_id;
    status::Status st;
    std::string message;
  };

  // The mutex covers the write count and the chunk list together, so queries writing from
  // different threads cannot corrupt either. The readers below take no lock and are meant for use
  // after QueryChunkedData has returned.
  base::Error WriteFrame(const base::Context&, std::string_view ref_id, std::string_view frame_id,
                         data::Frame& frame) override {
    std::lock_guard lock(mu);
    // The count starts at zero, so fail_from = 1 accepts the first write and refuses the second
    // and later ones. The check comes before the push, so `chunks` holds only accepted writes.
    // While fail_from is negative the counter does not move.
    if (fail_from >= 0 && writes++ >= fail_from) return base::New("the response stream is closed");
    frame.RefID = std::string(ref_id);
    chunks.push_back({std::string(ref_id), std::string(frame_id), frame});
    return {};
  }
  base::Error WriteError(const base::Context&, std::string_view ref_id, status::Status st,
                         const base::Error& err) override {
    // Errors are accepted even when fail_from makes frame writes fail, so a test can still see
    // what was reported after the stream broke.
    std::lock_guard lock(mu);
    errors.push_back({std::string(ref_id), st, err ? err.Message() : ""});
    return {};
  }

  // The chunks of one frame in order.
  std::vector<const data::Frame*> Of(const std::string& ref, const std::string& id) const {
    // The pointers refer to elements of `chunks`, so they are valid only until another chunk is
    // written or the writer goes away.
    std::vector<const data::Frame*> out;
    for (const auto& c : chunks) {
      if (c.ref_id == ref && c.frame_id == id) out.push_back(&c.frame);
    }
    return out;
  }
  // The frame ids of `ref`, in the order their first chunk came.
  std::vector<std::string> IDs(const std::string& ref) const {
    std::vector<std::string> out;
    for (const auto& c : chunks) {
      // Only the last id is compared, which relies on a frame's chunks arriving together. Ids 0,
      // 0, 1 give two entries, but 0, 1, 0 would give three and so fail the frame-count checks in
      // the tests.
      if (c.ref_id == ref && (out.empty() || out.back() != c.frame_id)) out.push_back(c.frame_id);
    }
    return out;
  }

  std::mutex mu;
  // Negative means that no write fails.
  int fail_from = -1;
  int writes = 0;
  std::vector<Chunk> chunks;
  std::vector<Failure> errors;
};

// The rows of several chunks as one frame: the first chunk's name, meta and
// fields, every chunk's rows.
data::Frame Joined(const std::vector<const data::Frame*>& chunks) {
  // ASSERT macros need a function returning void, so this one records the failure with EXPECT and
  // then returns an empty frame before chunks[0] could be read.
  EXPECT_FALSE(chunks.empty());
  if (chunks.empty()) return data::Frame();
  data::Frame out(*chunks[0]);
  for (size_t i = 1; i < chunks.size(); ++i) {
    // Rows are appended to the first chunk's fields, so later chunks must carry the same columns
    // in the same order.
    for (size_t r = 0; r < chunks[i]->Rows(); ++r) out.AppendRow(chunks[i]->RowCopy(r));
  }
  return out;
}

// The size checks are ASSERTs because the loops after them index both frames with the bounds of
// `want`. A failed ASSERT leaves only this helper; the calling test goes on.
void ExpectSameFrame(const data::Frame& got, const data::Frame& want) {
  EXPECT_EQ(got.Name, want.Name);
  ASSERT_EQ(got.Fields.size(), want.Fields.size());
  for (size_t i = 0; i < want.Fields.size(); ++i) {
    EXPECT_EQ(got.Fields[i]->Name, want.Fields[i]->Name);
    EXPECT_EQ(got.Fields[i]->Type(), want.Fields[i]->Type()) << want.Fields[i]->Name;
  }
  ASSERT_EQ(got.Rows(), want.Rows());
  for (size_t r = 0; r < want.Rows(); ++r) {
    ASSERT_EQ(got.RowCopy(r), want.RowCopy(r)) << "row " << r;
  }
  // Presence must match before got.Meta is dereferenced. Only three members of the meta are
  // compared, so notices need their own checks.
  ASSERT_EQ(got.Meta.has_value(), want.Meta.has_value());
  if (want.Meta) {
    EXPECT_EQ(got.Meta->ExecutedQueryString, want.Meta->ExecutedQueryString);
    EXPECT_EQ(got.Meta->PreferredVisualization, want.Meta->PreferredVisualization);
    EXPECT_EQ(got.Meta->Type, want.Meta->Type);
  }
}

// `n` rows of (id int8, name text with a NULL every seventh row, value
// float8); names are `width` characters long.
sql::MemoryResultSet Generated(int n, size_t width = 3, int offset = 0) {
  sql::MemoryResultSet set;
  set.columns = {Col("id", "INT8", sql::ScanType::kInt64), Col("name", "TEXT", sql::ScanType::kString),
                 Col("value", "FLOAT8", sql::ScanType::kFloat64)};
  for (int i = offset; i < offset + n; ++i) {
    // Row 0 counts as a seventh row, so the first name is NULL, and with the default width row 1
    // is "bbb". Both the NULL pattern and the letter follow from the id, so a lost or repeated row
    // shows up as a mismatch.
    sql::Value name = i % 7 == 0 ? sql::Value() : sql::Value(std::string(width, static_cast<char>('a' + i % 26)));
    set.rows.push_back({int64_t{i}, std::move(name), i * 0.5});
  }
  return set;
}

backend::QueryChunkedDataRequest Chunked(std::vector<backend::DataQuery> queries) {
  backend::QueryChunkedDataRequest req;
  req.Queries = std::move(queries);
  return req;
}

// The counterpart of Chunked for queryData. Tests pass the same queries to both and compare the
// answers.
backend::QueryDataRequest Whole(std::vector<backend::DataQuery> queries) {
  backend::QueryDataRequest req;
  req.Queries = std::move(queries);
  return req;
}

// The test driver's databases and settings without its response hook, like
// the program's own driver: with that hook a result is read whole.
class StreamDriver final : public Driver, public QueryErrorMutator {
 public:
  // Shares the TestDriver with the fixture instead of owning a separate one, so a test can still
  // change its settings and read its counters and opened databases through Built::driver.
  explicit StreamDriver(std::shared_ptr<TestDriver> inner) : inner_(std::move(inner)) {}
  base::Result<ConnectionPtr> Connect(const base::Context& ctx, const backend::DataSourceInstanceSettings& settings,
                                      std::string_view args) override {
    return inner_->Connect(ctx, settings, args);
  }
  DriverSettings Settings(const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) override {
    return inner_->Settings(ctx, settings);
  }
  sqlutil::Macros Macros() override { return inner_->Macros(); }
  // Not forwarded to the inner driver, unlike the other methods: this driver offers no converters
  // of its own.
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  base::Error MutateQueryError(const base::Error& err) override { return inner_->MutateQueryError(err); }

 private:
  std::shared_ptr<TestDriver> inner_;
};

// The order matters: `tune` changes the driver before a datasource uses it, and `configure` sets
// datasource options before the instance is created. Either function may be null and is then
// skipped.
testing::Built BuildStreaming(const std::function<void(TestDriver&)>& tune,
                              const std::function<void(SQLDatasource&)>& configure) {
  testing::Built b;
  b.driver = std::make_shared<TestDriver>();
  if (tune) tune(*b.driver);
  // The datasource gets the wrapper, while b.driver stays the inner TestDriver, which is the one
  // tests inspect.
  b.ds = SQLDatasource::NewDatasource(std::make_shared<StreamDriver>(b.driver));
  if (configure) configure(*b.ds);
  auto inst = b.ds->NewDatasource(base::Context::Background(), testing::TestSettings());
  EXPECT_TRUE(inst.ok()) << inst.error().Message();
  return b;
}

// The default byte bound of 2^40 is far beyond any data built here, so only the row bound cuts
// chunks unless a test passes its own. The lambdas capture the parameters by reference, which
// works because both run before BuildStreaming returns.
testing::Built BuildWith(std::map<std::string, sql::MemoryResult> canned, int64_t max_rows,
                         int64_t max_bytes = int64_t{1} << 40) {
  return BuildStreaming([&](TestDriver& d) { d.canned = std::move(canned); },
                        [&](SQLDatasource& ds) {
                          ds.Chunks.MaxRows = max_rows;
                          ds.Chunks.MaxBytes = max_bytes;
                        });
}

TEST(QueryChunkedDataTest, ChunksOfEveryFormatJoinToTheQueryDataAnswer) {
  sql::MemoryResult big;
  big.sets.push_back(Generated(2500));
  sql::MemoryResult generic = big;
  // The same rows as `big` with direct append turned off, so any difference in the answer comes
  // from the scan path and not from the data.
  generic.direct_append = false;
  sql::MemoryResult two_sets;
  two_sets.sets.push_back(Generated(1200));
  // The ids start at 5000, clear of the first set's 0 to 1199, so rows mixed up between the sets
  // would be noticed.
  two_sets.sets.push_back(Generated(300, 3, 5000));
  sql::MemoryResult empty;
  empty.sets.push_back(Generated(0));

  struct Case {
    const char* name;
    std::string sql;
    int format;
    std::vector<size_t> chunk_rows;  // per frame id "0", "1", ...: rows of each chunk, in order
    size_t frames;
  };
  // With a bound of 1000, 2500 rows split into 1000, 1000 and 500. A result set's end also closes
  // its chunk: 1200 rows give 1000 and 200, and the 300 rows of the next set start a new frame
  // instead of filling up the 200. A set without rows still sends one chunk, which carries the
  // columns.
  const Case kCases[] = {
      {"table in chunks of 1000", "big", 1, {1000, 1000, 500}, 1},
      {"generic scan path", "generic", 1, {1000, 1000, 500}, 1},
      {"logs", "big", 2, {1000, 1000, 500}, 1},
      {"a wide time series streams too", "wide", 0, {1000, 1000, 500}, 1},
      {"empty table keeps its columns", "empty", 1, {0}, 1},
      {"two result sets are two frames", "two", 1, {1000, 200, 300}, 2},
  };
  // One time column and one number column with ascending times and no text column: already in wide
  // form, so the rows need no reshaping and can be streamed.
  sql::MemoryResult wide;
  wide.sets.push_back(
      {{Col("time", "TIMESTAMPTZ", sql::ScanType::kTime), Col("v", "FLOAT8", sql::ScanType::kFloat64)}, {}});
  for (int i = 0; i < 2500; ++i) wide.sets[0].rows.push_back({base::Time{1700000000 + i, 0, 0}, i * 1.0});

  auto b = BuildWith({{"big", big}, {"generic", generic}, {"two", two_sets}, {"empty", empty}, {"wide", wide}}, 1000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    // A clean return is not enough, because a failing query is reported through WriteError while
    // the call itself still succeeds. That is why w.errors is checked as well.
    ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", c.sql, c.format)}), w));
    EXPECT_TRUE(w.errors.empty());
    std::vector<size_t> rows;
    for (const auto& chunk : w.chunks) rows.push_back(chunk.frame.Rows());
    EXPECT_EQ(rows, c.chunk_rows);
    ASSERT_EQ(w.IDs("A").size(), c.frames);

    // The same statement on the same datasource, read whole, is the reference answer. The expected
    // frames therefore do not have to be spelled out by hand.
    auto [res, err] = b.ds->queryData(base::Context::Background(), Whole({SQLQuery("A", c.sql, c.format)}));
    ASSERT_FALSE(err);
    const auto& want = res->Responses.at("A");
    ASSERT_FALSE(want.Error) << want.Error.Message();
    ASSERT_EQ(want.Frames.size(), 1u);
    if (c.frames == 1) {
      ExpectSameFrame(Joined(w.Of("A", "0")), *want.Frames[0]);
    } else {
      // QueryData pours the sets into one frame; here each has its own.
      data::Frame joined = Joined(w.Of("A", "0"));
      for (const data::Frame* f : w.Of("A", "1")) {
        for (size_t r = 0; r < f->Rows(); ++r) joined.AppendRow(f->RowCopy(r));
      }
      ExpectSameFrame(joined, *want.Frames[0]);
    }
  }
}

TEST(QueryChunkedDataTest, AQuerysFirstChunkIsShort) {
  sql::MemoryResult two_sets;
  two_sets.sets.push_back(Generated(2500));
  two_sets.sets.push_back(Generated(2500));
  // The bound of 5000 exceeds either set, so any cut comes from the short first chunk.
  auto b = BuildWith({{"two", two_sets}}, 5000);
  RecordingWriter w;
  ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", "two", 1)}), w));
  std::vector<size_t> rows;
  for (const auto& chunk : w.chunks) rows.push_back(chunk.frame.Rows());
  // The first chunk stops at 1000 rows, and the remaining 1500 of that set fit in the next. The
  // second set goes out as one chunk of 2500, which shows that the short chunk applies once per
  // query and not once per frame.
  EXPECT_EQ(rows, (std::vector<size_t>{1000, 1500, 2500}));
}

TEST(QueryChunkedDataTest, TheByteBoundCutsWideRowsIntoSmallChunks) {
  sql::MemoryResult wide_text;
  // About 200 kB of text in 200 rows. The row bound of 1000 used below cannot be reached, so only
  // the byte bound can split this result.
  wide_text.sets.push_back(Generated(200, 1000));
  // The byte bound has to hold both for direct append and for the generic scan, so the same rows
  // go through each.
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "generic");
    wide_text.direct_append = direct;
    // About ten rows of 1000-byte texts fit in 10 kB.
    auto b = BuildWith({{"wide", wide_text}}, 1000, 10000);
    RecordingWriter w;
    ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", "wide", 1)}), w));
    size_t total = 0;
    for (const auto& chunk : w.chunks) {
      EXPECT_GE(chunk.frame.Rows(), 1u);
      // The upper limit is above ten because NULL names take little space: twelve consecutive rows
      // contain one or two of them. The lower limit of one rules out empty chunks.
      EXPECT_LE(chunk.frame.Rows(), 12u);
      total += chunk.frame.Rows();
    }
    EXPECT_EQ(total, 200u);
    EXPECT_GE(w.chunks.size(), 15u);
  }
}

TEST(QueryChunkedDataTest, WholeResultsAndEmptySeries) {
  // A long series is reshaped whole and then sent in chunks of rows, as is
  // every result of a driver with a response hook; an empty series is one
  // frame without fields, as QueryData answers it.
  sql::MemoryResult long_series;
  long_series.sets.push_back(
      {{Col("time", "TIMESTAMPTZ", sql::ScanType::kTime), Col("metric", "TEXT", sql::ScanType::kString),
        Col("value", "FLOAT8", sql::ScanType::kFloat64)},
       {}});
  for (int i = 0; i < 30; ++i) {
    // Each second has one row for "a" and one for "b", so the 60 rows in long form cover 30 points
    // in time.
    for (const char* m : {"a", "b"}) long_series.sets[0].rows.push_back({base::Time{1700000000 + i, 0, 0}, m, i * 1.0});
  }
  struct Case {
    const char* name;
    std::string sql;
    int format;
    std::vector<size_t> chunk_rows;
    bool response_hook = false;
  };
  // The bound is 8 rows. Long to wide merges each pair into one row, giving 30 rows as 8, 8, 8 and
  // 6. Long to multi makes a frame of 30 rows per metric, so that pattern appears twice. The table
  // case keeps the 60 rows as they are: seven chunks of 8 and one of 4.
  const Case kCases[] = {
      {"long to wide", "long", 0, {8, 8, 8, 6}},
      {"long to multi", "long", 4, {8, 8, 8, 6, 8, 8, 8, 6}},
      {"empty time series", "empty", 0, {0}},
      {"empty multi", "empty", 4, {0}},
      {"a response hook takes the whole table", "long", 1, {8, 8, 8, 8, 8, 8, 8, 4}, true},
  };
  auto streaming = BuildWith({{"long", long_series}}, 8);
  // Build passes the TestDriver itself to the datasource, so its response hook is present, unlike
  // with BuildStreaming.
  auto hooked = Build(
      [&](TestDriver& d) {
        d.canned = {{"long", long_series}};
      },
      [](SQLDatasource& ds) { ds.Chunks.MaxRows = 8; });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto& b = c.response_hook ? hooked : streaming;
    RecordingWriter w;
    ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", c.sql, c.format)}), w));
    // Checked before queryData runs on the same driver, so the calls counted here come from the
    // chunked request.
    if (c.response_hook) {
      EXPECT_GT(b.driver->response_calls.load(), 0);
    }
    EXPECT_TRUE(w.errors.empty());
    std::vector<size_t> rows;
    for (const auto& chunk : w.chunks) rows.push_back(chunk.frame.Rows());
    EXPECT_EQ(rows, c.chunk_rows);

    auto [res, err] = b.ds->queryData(base::Context::Background(), Whole({SQLQuery("A", c.sql, c.format)}));
    ASSERT_FALSE(err);
    const auto& want = res->Responses.at("A").Frames;
    auto ids = w.IDs("A");
    ASSERT_EQ(ids.size(), want.size());
    // Frames are paired by position, so the order in which frame ids first appear must match the
    // order of frames in the QueryData answer.
    for (size_t i = 0; i < want.size(); ++i) ExpectSameFrame(Joined(w.Of("A", ids[i])), *want[i]);
  }
}

TEST(QueryChunkedDataTest, AFailingQueryGetsItsErrorAndTheOthersTheirRows) {
  // Nothing is canned, so the test driver answers these statements with its own built-in replies.
  auto b = BuildWith({}, 1000);
  RecordingWriter w;
  // A succeeds, B fails in the database and C fails while its macro is being expanded, before a
  // statement is ready to run. Both kinds of failure must leave A's rows alone.
  auto req = Chunked({SQLQuery("A", "table", 1), SQLQuery("B", "fail syntax error at or near \"selec\""),
                      SQLQuery("C", "select $__timeFilter", 1)});
  ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), req, w));
  EXPECT_EQ(Joined(w.Of("A", "0")).Rows(), 2u);

  auto [res, err] =
      b.ds->queryData(base::Context::Background(),
                      Whole({SQLQuery("A", "table", 1), SQLQuery("B", "fail syntax error at or near \"selec\""),
                             SQLQuery("C", "select $__timeFilter", 1)}));
  ASSERT_FALSE(err);
  std::map<std::string, RecordingWriter::Failure> errors;
  // Keyed by ref id so that the check does not depend on which query reports its error first.
  for (const auto& e : w.errors) errors[e.ref_id] = e;
  ASSERT_EQ(errors.size(), 2u);
  for (const char* ref : {"B", "C"}) {
    SCOPED_TRACE(ref);
    const auto& dr = res->Responses.at(ref);
    // Message and status must be the same as in the whole answer, so a client sees the same
    // failure whichever call it uses.
    EXPECT_EQ(errors[ref].message, dr.Error.Message());
    EXPECT_EQ(errors[ref].st, status::statusFromError(dr.Error));
    // The error frame with the SQL as far as it was expanded goes first.
    ASSERT_EQ(w.IDs(ref).size(), 1u);
    EXPECT_EQ(w.Of(ref, "0")[0]->Meta->ExecutedQueryString, dr.Frames[0]->Meta->ExecutedQueryString);
  }
  EXPECT_EQ(errors["B"].message, "error querying the database: syntax error at or near \"selec\"");
}

TEST(QueryChunkedDataTest, AFailedWriteStopsTheWholeCall) {
  sql::MemoryResult big;
  big.sets.push_back(Generated(5000));
  auto b = BuildWith({{"big", big}}, 1000);
  RecordingWriter w;
  // The first chunk is accepted and the next write fails, while most of the result is still unread
  // and B is still sleeping.
  w.fail_from = 1;
  auto start = std::chrono::steady_clock::now();
  // A broken stream is not returned as an error of the call; it only ends the work early.
  ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(),
                                      Chunked({SQLQuery("A", "big", 1), SQLQuery("B", "sleep 5000", 1)}), w));
  // B's statement ends with the call's context, not after five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(w.chunks.size(), 1u);
  std::lock_guard lock(b.driver->mu);
  int closed = 0;
  // Giving up early must still close the open rows, since rows left open would keep their database
  // connection busy.
  for (const auto& db : b.driver->dbs) closed += db->rows_closed();
  EXPECT_GE(closed, 1);
}

TEST(QueryChunkedDataTest, AQueryThatSentRowsIsNotRunAgain) {
  // Time-outs are retried; after rows went out a second run would send them
  // twice.
  sql::MemoryResult cut;
  cut.sets.push_back(Generated(2500));
  // The failure comes in the middle of the second chunk: 1000 rows have gone out by then and 500
  // more are pending. The total of 1500 below shows that the pending rows are sent before the
  // error.
  cut.error_after_rows = 1500;
  // Wrapping the deadline error keeps it recognizable as a time-out, which is what leads to the
  // time-out status checked below.
  cut.iteration_error = base::Errorf("reading rows: {}", base::DeadlineExceeded());
  auto b = BuildStreaming(
      [&](TestDriver& d) {
        d.canned = {{"cut", cut}};
        // Retries must be allowed here, otherwise a single run would prove nothing.
        d.settings.Retries = 2;
      },
      [](SQLDatasource& ds) { ds.Chunks.MaxRows = 1000; });
  RecordingWriter w;
  ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", "cut", 1)}), w));
  size_t rows = 0;
  for (const auto& c : w.chunks) rows += c.frame.Rows();
  EXPECT_EQ(rows, 1500u);
  ASSERT_EQ(w.errors.size(), 1u);
  EXPECT_EQ(w.errors[0].message, "reading rows: context deadline exceeded: Could not process SQL results");
  EXPECT_EQ(w.errors[0].st, status::kStatusTimeout);
  std::lock_guard lock(b.driver->mu);
  int runs = 0;
  for (const auto& db : b.driver->dbs) {
    // Statements are counted over every opened database, because a retry may reconnect and run on
    // a new handle. Each comparison adds 0 or 1.
    for (const auto& text : db->received()) runs += text == "cut";
  }
  EXPECT_EQ(runs, 1);
}

TEST(QueryChunkedDataTest, TheRowLimitCountsAcrossChunks) {
  sql::MemoryResult big;
  big.sets.push_back(Generated(2500));
  auto b = BuildWith({{"big", big}}, 1000);
  // The limit falls inside the second chunk: 1000 rows, then 500. Counting per chunk would let the
  // 2500 rows through, since no chunk is longer than 1000.
  b.ds->SetDefaultRowLimit(1500);
  RecordingWriter w;
  ASSERT_FALSE(b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", "big", 1)}), w));
  ASSERT_EQ(w.chunks.size(), 2u);
  EXPECT_EQ(w.chunks[1].frame.Rows(), 500u);
  ASSERT_TRUE(w.chunks[1].frame.Meta);
  // Only the chunk in which the limit was reached carries the notice; the first has left before
  // the limit is known to matter.
  EXPECT_EQ(w.chunks[1].frame.Meta->Notices.size(), 1u);
  EXPECT_TRUE(w.chunks[0].frame.Meta->Notices.empty());
}

TEST(QueryChunkedDataTest, SwitchedOffItAnswersUnimplemented) {
  auto b = BuildStreaming(nullptr, [](SQLDatasource& ds) { ds.Chunks.Enabled = false; });
  RecordingWriter w;
  base::Error err = b.ds->QueryChunkedData(base::Context::Background(), Chunked({SQLQuery("A", "table", 1)}), w);
  auto* rpc = base::As<base::RPCStatusError>(err);
  ASSERT_NE(rpc, nullptr);
  // 12 is the gRPC status code for UNIMPLEMENTED, by which a caller can tell a missing feature
  // from a failed query.
  EXPECT_EQ(rpc->code(), 12);
  EXPECT_EQ(rpc->message(), "unimplemented");
  EXPECT_TRUE(w.chunks.empty());
}

TEST(ChunkSettingsTest, FromTheEnvironment) {
  struct Case {
    const char* enabled;
    const char* rows;
    const char* bytes;
    ChunkSettings want;
  };
  // Expected defaults are read from a fresh ChunkSettings, so changing a default does not break
  // this test.
  const ChunkSettings def;
  // Bounds have to be positive numbers: 0, -5 and "many" fall back to the default, each setting on
  // its own. An unreadable switch such as "maybe" leaves the feature on.
  const Case kCases[] = {
      {nullptr, nullptr, nullptr, def},
      {"false", "100", "2048", {false, 100, 2048}},
      {"1", "0", "-5", {true, def.MaxRows, def.MaxBytes}},
      {"maybe", "many", "", {true, def.MaxRows, def.MaxBytes}},
  };
  // Null removes the variable, so a case does not inherit the value set by the one before. The
  // environment belongs to the whole process, which is why the three names are removed again after
  // the loop.
  auto set = [](const char* name, const char* v) {
    if (v) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.enabled ? c.enabled : "unset");
    set("KV_SQL_CHUNKED_DATA", c.enabled);
    set("KV_SQL_CHUNK_ROWS", c.rows);
    set("KV_SQL_CHUNK_BYTES", c.bytes);
    ChunkSettings got = ChunkSettingsFromEnv();
    EXPECT_EQ(got.Enabled, c.want.Enabled);
    EXPECT_EQ(got.MaxRows, c.want.MaxRows);
    EXPECT_EQ(got.MaxBytes, c.want.MaxBytes);
  }
  set("KV_SQL_CHUNKED_DATA", nullptr);
  set("KV_SQL_CHUNK_ROWS", nullptr);
  set("KV_SQL_CHUNK_BYTES", nullptr);
}

}  // namespace
}  // namespace sqlengine
