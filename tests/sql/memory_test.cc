/*
 * Checks the in-memory rows, the column sinks and the in-memory database against small fixed
 * results. The rows tests hand a fresh TwoSets result to NewMemoryRows and read it either with
 * Next and Scan or in bulk with AppendRows, where the sinks write into a log shared by the
 * columns. Errors convert to true when set, so EXPECT_FALSE around a call that returns one means
 * it succeeded.
 */
#include "sql/memory.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

ColumnType Col(std::string name, std::string type, ScanType scan) {
  ColumnType c;
  c.name = std::move(name);
  c.database_type_name = std::move(type);
  c.scan_type = scan;
  return c;
}

// The NULL name in the second row is what the NULL checks below depend on: the first set holds (1,
// "a") and (2, NULL), the second holds 1.5.
MemoryResult TwoSets() {
  MemoryResult r;
  r.sets.push_back({{Col("id", "INT8", ScanType::kInt64), Col("name", "TEXT", ScanType::kString)},
                    {{int64_t{1}, std::string("a")}, {int64_t{2}, std::monostate{}}}});
  r.sets.push_back({{Col("x", "FLOAT8", ScanType::kFloat64)}, {{1.5}}});
  return r;
}

// Records what a sink receives, as text, to compare delivery roads.
class RecordingSink final : public ColumnSink {
 public:
  explicit RecordingSink(ScanType t, std::vector<std::string>& log) : t_(t), log_(log) {}
  ScanType Type() const override { return t_; }
  using ColumnSink::Append;
  void AppendNull() override { log_.push_back("null"); }
  // The prefix names the overload that was called, so the log shows the kind delivered as well as
  // the value: an int64_t 1 becomes "i64:1".
  void Append(int64_t v) override { log_.push_back("i64:" + std::to_string(v)); }
  void Append(int16_t v) override { log_.push_back("i16:" + std::to_string(v)); }
  void Append(double v) override { log_.push_back("f64:" + ValueText(v)); }
  void AppendString(std::string_view v) override { log_.push_back("str:" + std::string(v)); }

 private:
  ScanType t_;
  // Held by reference, so the log must outlive the sink; sharing it between sinks records the
  // order of delivery across columns.
  std::vector<std::string>& log_;
};

TEST(MemoryRowsTest, WalksResultSetsAndScans) {
  auto rows = NewMemoryRows(TwoSets());
  auto names = rows->Columns();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "name"}));
  std::vector<ScanValue> dest = {MakeScanValue(ScanType::kInt64), MakeScanValue(ScanType::kNullString)};
  EXPECT_EQ(rows->Scan(dest).Message(), "Scan called without calling Next");
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(dest));
  EXPECT_EQ(std::get<int64_t>(dest[0]), 1);
  EXPECT_EQ(std::get<NullString>(dest[1]), (NullString{"a", true}));
  ASSERT_TRUE(rows->Next());
  ASSERT_FALSE(rows->Scan(dest));
  // The NULL in row two is no scan error here, because the NullString destination can hold it with
  // valid set to false.
  EXPECT_FALSE(std::get<NullString>(dest[1]).valid);
  EXPECT_FALSE(rows->Next());
  // Next stops at the end of a set and does not run on into the following one; only NextResultSet
  // moves there.
  ASSERT_TRUE(rows->NextResultSet());
  EXPECT_EQ(rows->ColumnTypes()->at(0).database_type_name, "FLOAT8");
  ASSERT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->NextResultSet());
  EXPECT_FALSE(rows->Err());
  EXPECT_FALSE(rows->Close());
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Columns().error(), ErrRowsClosed());
}

TEST(MemoryRowsTest, IterationErrorAfterRows) {
  MemoryResult r = TwoSets();
  r.iteration_error = base::New("connection reset");
  // The first set has two rows, but the error takes the place of the second: one Next succeeds,
  // the next returns false and Err tells why. The second set is then out of reach too.
  r.error_after_rows = 1;
  auto rows = NewMemoryRows(std::move(r));
  EXPECT_TRUE(rows->Next());
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(rows->Err().Message(), "connection reset");
  EXPECT_FALSE(rows->NextResultSet());
}

// The direct decoding road and the generic Next + Scan road deliver the
// same values, and both report a NULL in a plain column as a scan error.
TEST(MemoryRowsTest, AppendRowsDirectMatchesGeneric) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "generic");
    MemoryResult r = TwoSets();
    r.direct_append = direct;
    auto rows = NewMemoryRows(std::move(r));
    std::vector<std::string> log;
    RecordingSink id(ScanType::kNullInt64, log), name(ScanType::kNullString, log);
    std::vector<ColumnSink*> sinks = {&id, &name};
    auto got = rows->AppendRows(sinks, 1);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 1);
    // The second argument is an upper limit. The first call took one row, so this one resumes at
    // row two and returns 1, the rows left, not 10.
    got = rows->AppendRows(sinks, 10);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"i64:1", "str:a", "i64:2", "null"}));
    ASSERT_TRUE(rows->NextResultSet());
    log.clear();
    RecordingSink x(ScanType::kFloat64, log);
    std::vector<ColumnSink*> one = {&x};
    EXPECT_EQ(*rows->AppendRows(one, 10), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"f64:1.5"}));
  }
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct NULL" : "generic NULL");
    MemoryResult r = TwoSets();
    r.direct_append = direct;
    auto rows = NewMemoryRows(std::move(r));
    std::vector<std::string> log;
    // Neither type is nullable. Row one converts, then the NULL in row two fails the whole call,
    // which gives an error and not a count of 1. The column index in the message starts at zero.
    RecordingSink id(ScanType::kInt16, log), name(ScanType::kString, log);
    std::vector<ColumnSink*> sinks = {&id, &name};
    auto got = rows->AppendRows(sinks, 10);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "scan error on column index 1, name \"name\": converting NULL to string is unsupported");
  }
}

TEST(ColumnSinkTest, UnexpectedKindIsAFault) {
  std::vector<std::string> log;
  RecordingSink s(ScanType::kInt64, log);
  // RecordingSink overrides no bool overload, so this reaches the inherited one, which throws.
  EXPECT_THROW(s.Append(true), base::Fault);
  // A kind conversion happens before delivery: text into an int64 sink.
  ASSERT_FALSE(AppendValue(s, std::string("12")));
  EXPECT_EQ(log, (std::vector<std::string>{"i64:12"}));
  EXPECT_EQ(AppendValue(s, std::string("z")).Message(), "converting string value \"z\" to int64: invalid syntax");
}

TEST(MemoryDBTest, AnswersQueriesAndCountsClosedRows) {
  MemoryDB db([](const base::Context&, std::string_view q, std::span<const Value> args) -> base::Result<MemoryResult> {
    if (q == "fail") return base::New("syntax error");
    MemoryResult r;
    // The single value is the number of arguments, so reading back 2 below proves that both were
    // passed on.
    r.sets.push_back({{Col("n", "INT8", ScanType::kInt64)}, {{static_cast<int64_t>(args.size())}}});
    return r;
  });
  EXPECT_FALSE(db.Ping());
  db.SetPingError(base::New("down"));
  EXPECT_EQ(db.Ping().Message(), "down");

  std::vector<Value> args = {int64_t{1}, std::string("x")};
  auto rows = db.Query(base::Context::Background(), "select", args);
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE((*rows)->Next());
  std::vector<ScanValue> dest = {MakeScanValue(ScanType::kInt64)};
  ASSERT_FALSE((*rows)->Scan(dest));
  EXPECT_EQ(std::get<int64_t>(dest[0]), 2);
  (void)(*rows)->Close();
  (void)(*rows)->Close();
  // Closing the same rows twice counts once.
  EXPECT_EQ(db.rows_closed(), 1);
  EXPECT_EQ(db.Query(base::Context::Background(), "fail").error().Message(), "syntax error");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(db.Query(ctx, "select").error(), base::Canceled());
  // Failed and cancelled statements are recorded as well, in call order.
  EXPECT_EQ(db.received(), (std::vector<std::string>{"select", "fail", "select"}));

  ASSERT_FALSE(db.Close());
  EXPECT_EQ(db.Query(base::Context::Background(), "select").error(), ErrDBClosed());
  // The ping error "down" is still set, but the closed state takes precedence.
  EXPECT_EQ(db.Ping(), ErrDBClosed());
}

}  // namespace
}  // namespace sql
