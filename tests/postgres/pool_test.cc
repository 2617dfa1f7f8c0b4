// Integration tests of the access layer against a real PostgreSQL server.
#include "postgres/pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/errors_typed.h"
#include "pg_test_util.h"
#include "postgres/conn_internal.h"
#include "postgres/text_decode.h"
#include "status/status.h"

namespace postgres {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;
using testing::ServerAddress;

// Runs a connection pool against a live server and judges it by three things: the rows it returns,
// the typed errors it gives, and the counters in its Stats. SetUp opens a new pool for each test,
// so the counters a test reads come from its own queries. Without a configured server the test is
// skipped. QueryAll reads one result set in full, and Running looks into the server through the
// same pool, so both of them add to the connection counts that a test may check afterwards.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testing::SharedServer();
    // GTEST_SKIP returns from SetUp, and the test body is then not run, so no test meets the null
    // pool_. A derived SetUp still goes on after this return and has to ask IsSkipped itself.
    if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
    addr_ = *a;
    // A small idle cap, so that the tests can reach it.
    PoolOptions options;
    options.max_idle = 2;
    pool_ = testing::OpenPool(addr_, options);
  }

  // All rows of the first result set scanned into untyped destinations.
  std::vector<std::vector<sql::Value>> QueryAll(std::string_view q, std::span<const sql::Value> args = {}) {
    std::vector<std::vector<sql::Value>> out;
    auto rows = pool_->Query(base::Context::Background(), q, args);
    // An EXPECT, because the fatal ASSERT macros need a function returning void. A failed query
    // therefore records the failure and gives back an empty vector, which callers should check
    // before they index it.
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return out;
    // Statements that return no rows give no result set, so for "SET ...; SELECT ..." the columns
    // counted here are those of the SELECT.
    size_t n = (*rows)->Columns()->size();
    while ((*rows)->Next()) {
      // An empty Value inside the ScanValue marks the destination as untyped, so the decoder picks
      // the C++ type from the column type. The tests rely on this to see int4 as int32_t and int8
      // as int64_t.
      std::vector<sql::ScanValue> dest(n, sql::ScanValue(sql::Value()));
      base::Error err = (*rows)->Scan(dest);
      EXPECT_FALSE(err) << err.Message();
      std::vector<sql::Value> row;
      for (auto& d : dest) row.push_back(sql::ToValue(d));
      out.push_back(std::move(row));
    }
    // Next returns false both at the end of the rows and on a failure; only Err tells the two
    // apart.
    EXPECT_FALSE((*rows)->Err()) << (*rows)->Err().Message();
    (void)(*rows)->Close();
    return out;
  }

  // Whether a statement containing `marker` is still running on the server.
  bool Running(const std::string& marker) {
    // The query looks for the marker and so contains it itself. Excluding the own backend pid
    // keeps it from finding itself and reporting a statement that has long ended.
    auto rows = QueryAll("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%" + marker +
                         "%' AND pid <> pg_backend_pid()");
    // count(*) is an int8, hence the int64_t alternative. The emptiness check covers a failed
    // QueryAll, which is then reported as not running.
    return !rows.empty() && std::get<int64_t>(rows[0][0]) > 0;
  }

  ServerAddress addr_;
  std::unique_ptr<Pool> pool_;
};

// The scan destinations the row converter uses for a column whose
// nullability is unknown: the nullable holder of the reported scan type.
sql::ScanType ConverterScanType(sql::ScanType t) {
  switch (t) {
    case sql::ScanType::kBool:
      return sql::ScanType::kNullBool;
    case sql::ScanType::kInt32:
      return sql::ScanType::kNullInt32;
    case sql::ScanType::kInt64:
      return sql::ScanType::kNullInt64;
    case sql::ScanType::kFloat64:
      return sql::ScanType::kNullFloat64;
    case sql::ScanType::kTime:
      return sql::ScanType::kNullTime;
    case sql::ScanType::kString:
    case sql::ScanType::kBytes:
      // Bytes and strings share one holder, so a bytea read through a sink arrives as std::string,
      // while Scan into an untyped destination gives sql::Bytes.
      return sql::ScanType::kNullString;
    default:
      return t;  // kNullInt16, kPtrFloat32
  }
}

// Stricter and looser than ==: the alternatives must match, so int32_t 7 differs from int64_t 7;
// NaN equals NaN, so that an expected NaN can be checked; and -0.0 differs from 0.0, so that a
// decoder losing the sign is noticed.
bool SameValue(const sql::Value& a, const sql::Value& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<double>(&a)) {
    double y = std::get<double>(b);
    return (std::isnan(*x) && std::isnan(y)) || (*x == y && std::signbit(*x) == std::signbit(y));
  }
  if (auto* x = std::get_if<float>(&a)) {
    float y = std::get<float>(b);
    return (std::isnan(*x) && std::isnan(y)) || (*x == y && std::signbit(*x) == std::signbit(y));
  }
  return a == b;
}

// The nanoseconds count forward from the second, before 1970 too: 20:45:51.654321 on 1901-12-13 is
// second -2147483649 plus 654321000 ns, not a negative fraction. The offset is zero.
base::Time At(int64_t sec, int32_t nsec = 0) { return base::Time{sec, nsec, 0}; }

// The tests of values and NULLs run on both forms of result rows: text (the
// pool's binary_results off) and binary, where each statement runs once
// before it is checked, since the pool asks for binary rows only for a
// statement shape it has seen give columns that all have a binary decoder.
enum class Form { kText, kBinary };

// Runs its tests once for each Form. A typical test calls Warm, notes BinaryResults, runs the
// query and checks by how much the counter grew, which proves the form the rows really came in and
// not just that the values were right.
class PoolFormTest : public PoolTest, public ::testing::WithParamInterface<Form> {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    // A skip in the base SetUp only leaves that function. Without this check the code below would
    // open a pool on an address that was never filled in.
    if (IsSkipped()) return;
    PoolOptions options;
    options.max_idle = 2;
    options.binary_results = GetParam() == Form::kBinary;
    // Replaces the pool that the base class has just opened; the only difference that matters here
    // is binary_results.
    pool_ = testing::OpenPool(addr_, options);
  }

  // Runs the statement once so that its shape is known when the test runs it again. An error is
  // dropped here because the checked run of the same statement reports it. In text form there is
  // nothing to learn, so nothing is sent.
  void Warm(std::string_view q, std::span<const sql::Value> args = {}) {
    if (GetParam() != Form::kBinary) return;
    auto rows = pool_->Query(base::Context::Background(), q, args);
    if (rows.ok()) (void)(*rows)->Close();
  }

  // A running total over the life of the pool, so tests compare two readings and do not look at
  // the value itself.
  int64_t BinaryResults() const { return pool_->Stats().binary_results; }
};

INSTANTIATE_TEST_SUITE_P(Forms, PoolFormTest, ::testing::Values(Form::kText, Form::kBinary),
                         [](const ::testing::TestParamInfo<Form>& p) {
                           // The returned word becomes the last part of the test name, so a
                           // failure shows which form it belongs to.
                           return std::string(p.param == Form::kText ? "Text" : "Binary");
                         });

TEST_P(PoolFormTest, EveryDecodedTypeWithAndWithoutNull) {
  // The types read in binary form; results with any other type come as text.
  const std::set<std::string> kBinaryTypes = {"BOOL",        "BYTEA",  "INT2",    "INT4", "INT8",
                                              "FLOAT4",      "FLOAT8", "NUMERIC", "DATE", "TIMESTAMP",
                                              "TIMESTAMPTZ", "TEXT",   "VARCHAR", "JSONB"};
  // A type of this process only, so parallel runs do not collide.
  const std::string mood = "kv_mood_" + std::to_string(::getpid());
  // The type is dropped first because a run that ended early may have left it behind, and process
  // ids are used again.
  QueryAll("DROP TYPE IF EXISTS " + mood + "; CREATE TYPE " + mood + " AS ENUM ('sad', 'happy')");
  struct Case {
    std::string expr;
    std::string type_name;  // empty: the OID in decimal (user types)
    sql::ScanType scan;
    sql::Value want;  // as decoded into an untyped destination
  };
  const double kInf = std::numeric_limits<double>::infinity();
  // The values sit at the edges of each type, where a wrong width, sign or epoch shows. Times are
  // worked out in UTC: 1969-07-20 is 165 days before 1970, and 165 * 86400 = 14256000, so the
  // value is -14256000. 12:00 at -07 on 1960-06-30 is 19:00 UTC, 3472 days less 19 hours before
  // 1970, which gives -299912400.
  const Case kCases[] = {
      {"true", "BOOL", sql::ScanType::kBool, true},
      {"'\\x00ff41'::bytea", "BYTEA", sql::ScanType::kBytes, sql::Bytes{0x00, 0xff, 0x41}},
      {"(-32768)::int2", "INT2", sql::ScanType::kNullInt16, int16_t{-32768}},
      {"32767::int2", "INT2", sql::ScanType::kNullInt16, int16_t{32767}},
      {"(-2147483648)::int4", "INT4", sql::ScanType::kInt32, std::numeric_limits<int32_t>::min()},
      {"2147483647::int4", "INT4", sql::ScanType::kInt32, std::numeric_limits<int32_t>::max()},
      {"(-9223372036854775808)::int8", "INT8", sql::ScanType::kInt64, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807::int8", "INT8", sql::ScanType::kInt64, std::numeric_limits<int64_t>::max()},
      {"'NaN'::float4", "FLOAT4", sql::ScanType::kPtrFloat32, std::numeric_limits<float>::quiet_NaN()},
      {"'-Infinity'::float4", "FLOAT4", sql::ScanType::kPtrFloat32, -std::numeric_limits<float>::infinity()},
      {"'-0'::float4", "FLOAT4", sql::ScanType::kPtrFloat32, -0.0f},
      {"3.4028235e38::float4", "FLOAT4", sql::ScanType::kPtrFloat32, std::numeric_limits<float>::max()},
      {"'NaN'::float8", "FLOAT8", sql::ScanType::kFloat64, std::nan("")},
      {"'Infinity'::float8", "FLOAT8", sql::ScanType::kFloat64, kInf},
      {"'-0'::float8", "FLOAT8", sql::ScanType::kFloat64, -0.0},
      {"1.7976931348623157e308::float8", "FLOAT8", sql::ScanType::kFloat64, std::numeric_limits<double>::max()},
      {"5e-324::float8", "FLOAT8", sql::ScanType::kFloat64, std::numeric_limits<double>::denorm_min()},
      {"123456789012345678901234567890::numeric", "NUMERIC", sql::ScanType::kFloat64, 1.2345678901234568e29},
      {"'-0.000000000000000000000000000001'::numeric", "NUMERIC", sql::ScanType::kFloat64, -1e-30},
      {"'NaN'::numeric", "NUMERIC", sql::ScanType::kFloat64, std::nan("")},
      {"'-Infinity'::numeric", "NUMERIC", sql::ScanType::kFloat64, -kInf},
      {"'1969-07-20'::date", "DATE", sql::ScanType::kTime, At(-14256000)},
      {"'0044-03-15 BC'::date", "DATE", sql::ScanType::kTime, At(-63517824000)},
      {"'1901-12-13 20:45:51.654321'::timestamp", "TIMESTAMP", sql::ScanType::kTime, At(-2147483649, 654321000)},
      {"'2100-01-01 00:00:00.000001'::timestamp", "TIMESTAMP", sql::ScanType::kTime, At(4102444800, 1000)},
      {"'1960-06-30 12:00:00.000123-07'::timestamptz", "TIMESTAMPTZ", sql::ScanType::kTime, At(-299912400, 123000)},
      {"'2040-02-29 23:59:59.999999+05:30'::timestamptz", "TIMESTAMPTZ", sql::ScanType::kTime,
       At(2214152999, 999999000)},
      {"'h\u00e9llo'::text", "TEXT", sql::ScanType::kString, std::string("h\u00e9llo")},
      {"'x'::varchar(3)", "VARCHAR", sql::ScanType::kString, std::string("x")},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "UUID", sql::ScanType::kString,
       std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"'{\"a\": [1, 2]}'::jsonb", "JSONB", sql::ScanType::kString, std::string("{\"a\": [1, 2]}")},
      {"'1 day 02:03:04.5'::interval", "INTERVAL", sql::ScanType::kString, std::string("1 day 02:03:04.5")},
      {"ARRAY[1, NULL, 3]::int4[]", "_INT4", sql::ScanType::kString, std::string("{1,NULL,3}")},
      {"'happy'::" + mood, "", sql::ScanType::kString, std::string("happy")},
      {"'12:34:56.789'::time", "TIME", sql::ScanType::kString, std::string("12:34:56.789")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    // The second VALUES row is a bare NULL, which takes the type of the first. One query thus
    // gives a value and a NULL of the same column type.
    std::string q = "SELECT v FROM (VALUES (" + c.expr + "), (NULL)) AS t(v)";
    Warm(q);
    // Read after the warm-up, so that the warm-up run does not count in the difference checked at
    // the end of the loop.
    int64_t binary_before = BinaryResults();
    auto rows = pool_->Query(base::Context::Background(), q);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    auto types = (*rows)->ColumnTypes();
    ASSERT_TRUE(types.ok());
    ASSERT_EQ(types->size(), 1u);
    const sql::ColumnType& t = (*types)[0];
    if (c.type_name.empty()) {
      // The server numbers objects made by users from 16384 upwards, so a larger number shows that
      // this is the enum's own OID and not that of a built-in type.
      EXPECT_GT(std::stoll(t.database_type_name), 16384);
    } else {
      EXPECT_EQ(t.database_type_name, c.type_name);
    }
    // The server's row description does not say whether a column may be NULL. That is why the fast
    // path below asks for nullable destinations.
    EXPECT_FALSE(t.nullable_known);
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(t.scan_type.has_value());
    EXPECT_EQ(*t.scan_type, c.scan);

    // Slow path: Next + Scan into an untyped destination.
    ASSERT_TRUE((*rows)->Next());
    std::vector<sql::ScanValue> dest(1, sql::ScanValue(sql::Value()));
    ASSERT_FALSE((*rows)->Scan(dest));
    sql::Value got = sql::ToValue(dest[0]);
    EXPECT_TRUE(SameValue(got, c.want)) << sql::ValueText(got) << " vs " << sql::ValueText(c.want);
    ASSERT_TRUE((*rows)->Next());
    ASSERT_FALSE((*rows)->Scan(dest));
    // The destination still holds the first row's value at this point, so this also shows that
    // scanning a NULL overwrites it. Index 0 is the empty alternative, the same one a default
    // Value holds.
    EXPECT_EQ(sql::ToValue(dest[0]).index(), 0u);
    EXPECT_FALSE((*rows)->Next());
    EXPECT_FALSE((*rows)->Err());
    (void)(*rows)->Close();

    // Fast path into the destination the row converter picks: NULL is a
    // null element for every type, int2 and float4 included.
    rows = pool_->Query(base::Context::Background(), q);
    ASSERT_TRUE(rows.ok());
    RecordingSink sink(ConverterScanType(c.scan));
    sql::ColumnSink* sinks[] = {&sink};
    // The limit of 10 lies above the two rows, so one call takes them all and returns how many
    // were appended.
    base::Result<int64_t> n = (*rows)->AppendRows(sinks, 10);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 2);
    ASSERT_EQ(sink.values.size(), 2u);
    if (c.scan == sql::ScanType::kBytes) {
      // The length is given because the value starts with a zero byte, at which a plain C string
      // would end. The literal is split because A is a hex digit and would otherwise be read as
      // part of the \xff escape.
      EXPECT_EQ(sink.values[0], sql::Value(std::string("\x00\xff"
                                                       "A",
                                                       3)));
    } else {
      EXPECT_TRUE(SameValue(sink.values[0], c.want)) << sql::ValueText(sink.values[0]);
    }
    EXPECT_EQ(sink.values[1].index(), 0u);
    (void)(*rows)->Close();
    // Two, because the statement ran twice since the counter was read: once for Scan and once for
    // AppendRows. The enum has an empty type name, which is not in the set, so it is expected as
    // text.
    bool binary = GetParam() == Form::kBinary && kBinaryTypes.count(c.type_name) > 0;
    EXPECT_EQ(BinaryResults() - binary_before, binary ? 2 : 0);
  }
  QueryAll("DROP TYPE " + mood);
}

TEST_F(PoolTest, TimestampsKeepTheSessionZoneOffset) {
  // SET gives no result set, so rows[0] is the timestamp. The expected offset is that of the zone
  // set here: 5 h 30 min = 19800 s, while the instant itself stays midnight UTC plus half a
  // second.
  auto rows = QueryAll("SET TimeZone = 'Asia/Kolkata'; SELECT '2026-01-01 00:00:00.5+00'::timestamptz");
  ASSERT_EQ(rows.size(), 1u);
  base::Time t = std::get<base::Time>(rows[0][0]);
  EXPECT_EQ(t.sec, 1767225600);
  EXPECT_EQ(t.nsec, 500000000);
  EXPECT_EQ(t.offset_sec, 19800);
}

TEST_P(PoolFormTest, ValuesNoInstantCanHoldFailTheRead) {
  for (const char* q : {"SELECT 'infinity'::timestamptz", "SELECT '-infinity'::date", "SELECT 'infinity'::timestamp"}) {
    SCOPED_TRACE(q);
    Warm(q);
    auto rows = pool_->Query(base::Context::Background(), q);
    // The statement is valid SQL and the server answers it, so Query succeeds; the failure belongs
    // to reading the value.
    ASSERT_TRUE(rows.ok());
    RecordingSink sink(sql::ScanType::kNullTime);
    sql::ColumnSink* sinks[] = {&sink};
    base::Result<int64_t> n = (*rows)->AppendRows(sinks, 10);
    ASSERT_FALSE(n.ok());
    // The eight characters of "SELECT '" fill indexes 0 to 7, so q[8] is the first character of
    // the literal. It is '-' only for the negative infinity, whose message must keep the sign.
    EXPECT_NE(n.error().Message().find(std::string("value \"") + (q[8] == '-' ? "-" : "") +
                                       "infinity\" cannot be represented as a time instant"),
              std::string::npos)
        << n.error().Message();
    EXPECT_NE(base::As<sql::ScanError>(n.error()), nullptr);
    (void)(*rows)->Close();
  }
}

TEST_F(PoolTest, MultiStatementQueriesGiveOneResultSetPerRowStatement) {
  // Of the five statements only the three SELECTs return rows. SET and CREATE TABLE must be
  // stepped over without showing up as empty result sets.
  auto rows = pool_->Query(base::Context::Background(),
                           "SET application_name = 'kv-test'; SELECT 1 AS a UNION ALL SELECT 2; "
                           "CREATE TEMP TABLE kv_t(x int); SELECT 'b' AS b, 3 AS c; SELECT 1 WHERE false");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(*(*rows)->Columns(), std::vector<std::string>{"a"});
  int n = 0;
  while ((*rows)->Next()) ++n;
  EXPECT_EQ(n, 2);
  ASSERT_TRUE((*rows)->NextResultSet());
  EXPECT_EQ(*(*rows)->Columns(), (std::vector<std::string>{"b", "c"}));
  // Only the one row is read and the end of the set is not reached before moving on, so
  // NextResultSet has to work without a Next that returned false.
  ASSERT_TRUE((*rows)->Next());
  // A third, empty result set.
  ASSERT_TRUE((*rows)->NextResultSet());
  EXPECT_FALSE((*rows)->Next());
  // False means either no more sets or a failure, so the Err check that follows is needed to know
  // it was a clean end.
  EXPECT_FALSE((*rows)->NextResultSet());
  EXPECT_FALSE((*rows)->Err());
  EXPECT_FALSE((*rows)->Close());
}

TEST_F(PoolTest, StatementErrorsBeforeAndAfterTheFirstResultSet) {
  auto rows = pool_->Query(base::Context::Background(), "SELECT * FROM kv_no_such_table");
  // The failure comes before any result set, so Query itself returns it. In the second half of the
  // test a result set has already been handed out, and the error can only appear later, through
  // Err.
  ASSERT_FALSE(rows.ok());
  const ServerError* se = base::As<ServerError>(rows.error());
  ASSERT_NE(se, nullptr);
  // SQLSTATE 42P01 is the server's code for an undefined table. Codes are stable, while message
  // texts depend on the server's language.
  EXPECT_EQ(se->code(), "42P01");
  EXPECT_EQ(rows.error().Message(), "ERROR: relation \"kv_no_such_table\" does not exist (SQLSTATE 42P01)");

  rows = pool_->Query(base::Context::Background(), "SELECT 1; SELECT 1 / 0");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE((*rows)->Next());
  // The first set ends normally here; the division by zero belongs to the next statement and shows
  // only when NextResultSet tries to reach it.
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->NextResultSet());
  ASSERT_TRUE((*rows)->Err());
  // SQLSTATE 22012 is division by zero.
  EXPECT_EQ(base::As<ServerError>((*rows)->Err())->code(), "22012");
  (void)(*rows)->Close();
  // The connection is fine afterwards.
  EXPECT_EQ(QueryAll("SELECT 7").size(), 1u);
}

TEST_P(PoolFormTest, ArgumentsUseTheExtendedProtocol) {
  // One argument of each kind that has to be encoded: a number, a text with a quote that must not
  // end a literal, a NULL, bytes starting with zero, a bool and a fraction.
  const sql::Value args[] = {int64_t{41}, std::string("it's"), sql::Value(), sql::Bytes{0x00, 0x01}, true, 2.5};
  const char* q = "SELECT $1::int8 + 1, $2::text, $3::text IS NULL, length($4::bytea), $5::bool, $6::float8";
  Warm(q, args);
  int64_t binary_before = BinaryResults();
  auto rows = QueryAll(q, args);
  // All six result columns have types that can be read in binary form, so the run after the
  // warm-up counts once. A single column without a decoder would make the whole result come as
  // text.
  EXPECT_EQ(BinaryResults() - binary_before, GetParam() == Form::kBinary ? 1 : 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], sql::Value(int64_t{42}));
  EXPECT_EQ(rows[0][1], sql::Value(std::string("it's")));
  EXPECT_EQ(rows[0][2], sql::Value(true));
  // length() of a bytea returns an int4, hence int32_t. The value 2 also shows that the leading
  // zero byte did not cut the argument short.
  EXPECT_EQ(rows[0][3], sql::Value(int32_t{2}));
  EXPECT_EQ(rows[0][4], sql::Value(true));
  EXPECT_EQ(rows[0][5], sql::Value(2.5));
  // Several statements are refused with arguments, as the protocol does.
  const sql::Value one[] = {int64_t{1}};
  auto multi = pool_->Query(base::Context::Background(), "SELECT $1::int8; SELECT 2", one);
  EXPECT_FALSE(multi.ok());
}

TEST_F(PoolTest, ContextCancellationStopsTheStatementOnTheServer) {
  const std::string marker = "kv_cancel_marker_" + std::to_string(::getpid());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> started{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    // Cancelling before the statement has reached the server would test a different path, so the
    // thread first polls until the server shows it as active. At 200 rounds of 10 ms the sleeping
    // alone is bounded by about 2 s.
    for (int i = 0; i < 200 && !Running(marker); ++i) std::this_thread::sleep_for(10ms);
    started = true;
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  // The marker sits in an SQL comment, which the server keeps in the query text that Running
  // searches. Query does not return until the first result is there, so the calling thread is
  // blocked here when the cancellation comes.
  auto rows = pool_->Query(ctx, "SELECT pg_sleep(30) /* " + marker + " */");
  auto returned_at = std::chrono::steady_clock::now();
  // cancelled_at is a plain variable written by the other thread. Joining first makes it defined
  // to read it below.
  canceller.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(base::Is(rows.error(), base::Canceled())) << rows.error().Message();
  // The bound is far below the 30 s of the sleep, so the return can only be due to the
  // cancellation.
  EXPECT_LT(returned_at - cancelled_at, 200ms);
  EXPECT_FALSE(Running(marker));
  // The connection went back clean.
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);
}

TEST_F(PoolTest, CancellationWhileReadingRows) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rows = pool_->Query(ctx, "SELECT g, pg_sleep(0.001) FROM generate_series(1, 100000) AS g");
  ASSERT_TRUE(rows.ok());
  int n = 0;
  while ((*rows)->Next()) {
    // The server may already have sent more rows when the context is cancelled. The count must
    // still stay at 5, so Next has to look at the context before it hands out rows that have
    // arrived.
    if (++n == 5) cancel();
  }
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(base::Is((*rows)->Err(), base::Canceled()));
  (void)(*rows)->Close();
}

TEST_F(PoolTest, DeadlineGivesATimeOut) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto rows = pool_->Query(ctx, "SELECT pg_sleep(10)");
  ASSERT_FALSE(rows.ok());
  // Generous against the 150 ms deadline so that a busy machine does not fail the test, yet well
  // below the 10 s the statement would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(rows.error(), base::DeadlineExceeded()));
  // The deadline has to survive as a typed cause inside the error, since the status is worked out
  // from it.
  EXPECT_EQ(status::statusFromError(rows.error()).code(), 504);
  cancel();
}

TEST_F(PoolTest, EarlyCloseStopsTheStatementAndKeepsTheConnection) {
  const std::string marker = "kv_close_marker_" + std::to_string(::getpid());
  // The cross join would give 100000 * 100000 = 10^10 rows, so the statement cannot have finished
  // by the time Close is called, and draining it would take far too long.
  auto rows =
      pool_->Query(base::Context::Background(),
                   "SELECT a * 100000 + b FROM generate_series(1, 100000) AS a, generate_series(1, 100000) AS b /* " +
                       marker + " */");
  ASSERT_TRUE(rows.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*rows)->Next());
  const int64_t cancels = pool_->Stats().cancels;
  auto start = std::chrono::steady_clock::now();
  // Close has to end the statement on the server and then bring the connection back to a usable
  // state. It reports no error, because stopping early is the caller's wish.
  EXPECT_FALSE((*rows)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE(Running(marker));
  PoolStats s = pool_->Stats();
  // Running has also used the pool by now. Still only one connection is open, so the one whose
  // statement was stopped was returned and used again.
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  // Just one more: the query sent by Running is read to its end and needs no cancel request.
  EXPECT_EQ(s.cancels, cancels + 1);
}

// A short answer is sent whole, so once its first row is read the rest is
// here too: closing it early reads the rest and sends no cancel request,
// which the next user of the session would otherwise have to wait out.
TEST_F(PoolTest, EarlyCloseOfAnArrivedAnswerSendsNoCancelRequest) {
  const int64_t cancels = pool_->Stats().cancels;
  for (const char* q : {"SELECT g FROM generate_series(1, 3) AS g", "SELECT 1; SELECT 2; SELECT 3"}) {
    auto rows = pool_->Query(base::Context::Background(), q);
    ASSERT_TRUE(rows.ok()) << q;
    ASSERT_TRUE((*rows)->Next()) << q;
    EXPECT_FALSE((*rows)->Close()) << q;
  }
  PoolStats s = pool_->Stats();
  EXPECT_EQ(s.cancels, cancels);
  // Both queries ran one after the other on the same connection; neither early close cost it.
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(PoolTest, KeepsTwoIdleConnectionsAndClosesLateReturns) {
  std::vector<std::unique_ptr<sql::Rows>> held;
  for (int i = 0; i < 4; ++i) {
    auto rows = pool_->Query(base::Context::Background(), "SELECT 1");
    ASSERT_TRUE(rows.ok());
    // A Rows object keeps its connection until it is closed. Holding all four forces the pool to
    // open four connections.
    held.push_back(std::move(*rows));
  }
  EXPECT_EQ(pool_->Stats().open, 4);
  (void)held[0]->Close();
  (void)held[1]->Close();
  (void)held[2]->Close();
  EXPECT_EQ(pool_->Stats().idle, 2);
  // Three connections came back but only two may stay idle, so the third was closed: 4 - 1 = 3
  // open, of which one is still held.
  EXPECT_EQ(pool_->Stats().open, 3);
  EXPECT_FALSE(pool_->Close());
  // Closing the pool closes the two idle connections at once and leaves the held one alone: 3 - 2
  // = 1.
  EXPECT_EQ(pool_->Stats().open, 1);
  // Rows stay usable after the handle closed; returning closes the connection.
  EXPECT_TRUE(held[3]->Next());
  (void)held[3]->Close();
  EXPECT_EQ(pool_->Stats().open, 0);
  auto after = pool_->Query(base::Context::Background(), "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), sql::ErrDBClosed());
  EXPECT_EQ(pool_->Ping(), sql::ErrDBClosed());
}

TEST_F(PoolTest, ConcurrentQueriesShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        // Since k stays below 100, i * 100 + k is different for every call. An answer that reached
        // the wrong caller would not match and would be missing from the count.
        const sql::Value args[] = {int64_t{i * 100 + k}};
        auto rows = pool_->Query(base::Context::Background(), "SELECT $1::int8", args);
        if (!rows.ok()) continue;
        std::vector<sql::ScanValue> dest(1, sql::ScanValue(sql::Value()));
        if ((*rows)->Next() && !(*rows)->Scan(dest) && sql::ToValue(dest[0]) == sql::Value(int64_t{i * 100 + k})) {
          ++ok;
        }
        (void)(*rows)->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 20 queries each. Failed queries are skipped in the loop, so they show up only
  // as a lower number here.
  EXPECT_EQ(ok.load(), 160);
  EXPECT_LE(pool_->Stats().idle, 2);
}

TEST_F(PoolTest, ChangedDateStyleFailsClearly) {
  // The setting changes how the server writes dates and times from then on. The query itself
  // succeeds; reading the timestamp must fail, not guess at the order of day and month.
  auto rows = pool_->Query(base::Context::Background(), "SET DateStyle = 'German'; SELECT now()");
  ASSERT_TRUE(rows.ok());
  RecordingSink sink(sql::ScanType::kNullTime);
  sql::ColumnSink* sinks[] = {&sink};
  base::Result<int64_t> n = (*rows)->AppendRows(sinks, 10);
  ASSERT_FALSE(n.ok());
  EXPECT_NE(n.error().Message().find("read in ISO DateStyle only"), std::string::npos) << n.error().Message();
  (void)(*rows)->Close();
  // Such a connection is not reused: the next query reads ISO times again.
  auto next = QueryAll("SELECT '2024-01-02'::date");
  ASSERT_EQ(next.size(), 1u);
  // Midnight UTC of 2024-01-02, which shows that the date was read in the ISO style again.
  EXPECT_EQ(std::get<base::Time>(next[0][0]).sec, 1704153600);
}

// Many values of every kind with a binary decoder, read in both forms and
// compared exactly: numerics with every scale and exponent (beyond the
// double range too), floats, times across the calendar's whole range, texts.
TEST_F(PoolTest, BinaryRowsEqualTextRows) {
  // The remainders sweep the exponents: g % 80 - 40 runs from -40 to 39, and g % 700 - 350 from
  // -350 to 349. For g = 699 the third column is 10^349 * (0 - 1), which no double can hold, so
  // both forms must also agree on what becomes of such a value. Every fifth "maybe" is NULL, and
  // the texts mix one-byte and two-byte characters.
  const std::string q =
      "SELECT ((g * 7919) % 1000003)::numeric * 10::numeric ^ (g % 80 - 40) AS n, "
      "(g::numeric / 7)::numeric(40, 20) AS frac, "
      "(10::numeric ^ (g % 700 - 350)) * (g % 3 - 1) AS huge, "
      "(g * 1.1e-3)::float8 * 10::float8 ^ (g % 600 - 300) AS f8, "
      "(g * 0.37)::float4 AS f4, "
      "'4713-01-01 BC'::date + g * 1091 AS d, "
      "'0001-01-01 00:00:00'::timestamp + g * interval '3697 days 1 second 7 microseconds' AS ts, "
      "'1901-12-13 20:45:51.5+00'::timestamptz - g * interval '1 day 17 microseconds' AS tstz, "
      "repeat('xé', g % 5) || g AS t, ('{\"k\": ' || g || '}')::jsonb AS j, "
      "(g % 2 = 0) AS b, g::int2 AS i2, (g * 65537)::int8 * -1 AS i8, "
      "CASE WHEN g % 5 = 0 THEN NULL ELSE g END AS maybe "
      "FROM generate_series(1, 2000) AS g";
  PoolOptions text_options;
  text_options.binary_results = false;
  auto text_pool = testing::OpenPool(addr_, text_options);
  // Reads the whole result by column, through the same nullable destinations that the row
  // converter would use. On a failure it returns what it has, and the size checks further down
  // then stop the test.
  auto read = [&](Pool& pool) {
    std::vector<std::vector<sql::Value>> cols;
    auto rows = pool.Query(base::Context::Background(), q);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return cols;
    std::vector<RecordingSink> sinks;
    base::Result<std::vector<sql::ColumnType>> types = (*rows)->ColumnTypes();
    EXPECT_TRUE(types.ok());
    if (!types.ok()) return cols;
    for (const sql::ColumnType& t : *types) sinks.emplace_back(ConverterScanType(*t.scan_type));
    std::vector<sql::ColumnSink*> ptrs;
    // The pointers are taken in a second loop, after the vector of sinks has stopped growing.
    // Taken during emplace_back they could dangle, since the vector moves its elements when it
    // reallocates.
    for (RecordingSink& r : sinks) ptrs.push_back(&r);
    // 1 << 20 is 1048576, far above the 2000 rows, so one call reads them all.
    base::Result<int64_t> n = (*rows)->AppendRows(ptrs, 1 << 20);
    EXPECT_TRUE(n.ok()) << n.error().Message();
    (void)(*rows)->Close();
    for (RecordingSink& r : sinks) cols.push_back(std::move(r.values));
    return cols;
  };
  read(*pool_);  // the shape is learnt
  int64_t before = pool_->Stats().binary_results;
  auto binary = read(*pool_);
  // Without this the comparison could pass with text on both sides and prove nothing about the
  // binary decoders.
  EXPECT_EQ(pool_->Stats().binary_results - before, 1);
  auto text = read(*text_pool);
  EXPECT_EQ(text_pool->Stats().binary_results, 0);
  ASSERT_EQ(binary.size(), text.size());
  for (size_t c = 0; c < text.size(); ++c) {
    ASSERT_EQ(binary[c].size(), 2000u);
    ASSERT_EQ(text[c].size(), 2000u);
    for (size_t r = 0; r < text[c].size(); ++r) {
      if (!SameValue(binary[c][r], text[c][r])) {
        ADD_FAILURE() << "column " << c << " row " << r << ": " << sql::ValueText(binary[c][r]) << " vs "
                      << sql::ValueText(text[c][r]);
        // Only the first difference of a column is reported, since a wrong decoder would otherwise
        // print up to 2000 lines.
        break;
      }
    }
  }
}

// In a session whose zone is not UTC, a timestamptz is the same instant in
// both forms; only the text form carries the zone's offset for display.
TEST_F(PoolTest, TimestamptzInstantsAgreeInEveryZone) {
  auto open = [&](bool binary) {
    base::Result<ConnConfig> cfg = ParseConnConfig(testing::ConnString(addr_));
    EXPECT_TRUE(cfg.ok());
    // The zone is given as a startup option, which makes it the session's default. A SET would be
    // undone when the connection is reset between queries.
    cfg->Set("options", "-c TimeZone=America/St_Johns");
    PoolOptions options;
    options.binary_results = binary;
    return Open(std::move(*cfg), options);
  };
  // Steps of 97 days back from 2026-07-01 give 2026-03-26, 2025-12-19 and 2025-09-13, so the rows
  // fall on both sides of the clock changes and their offsets differ.
  const std::string q =
      "SELECT '2026-07-01 12:00:00.25+00'::timestamptz - g * interval '97 days' FROM "
      "generate_series(0, 3) AS g";
  auto read = [&](Pool& pool) {
    std::vector<base::Time> out;
    // The first run teaches the pool the shape and the second is the one compared; clearing the
    // vector drops the rows of the first.
    for (int run = 0; run < 2; ++run) {
      out.clear();
      auto rows = pool.Query(base::Context::Background(), q);
      EXPECT_TRUE(rows.ok()) << rows.error().Message();
      if (!rows.ok()) return out;
      while ((*rows)->Next()) {
        std::vector<sql::ScanValue> dest(1, sql::ScanValue(sql::Value()));
        EXPECT_FALSE((*rows)->Scan(dest));
        out.push_back(std::get<base::Time>(sql::ToValue(dest[0])));
      }
      (void)(*rows)->Close();
    }
    return out;
  };
  auto binary_pool = open(true);
  auto text_pool = open(false);
  std::vector<base::Time> binary = read(*binary_pool), text = read(*text_pool);
  // Two runs, of which only the second could ask for binary rows.
  EXPECT_EQ(binary_pool->Stats().binary_results, 1);
  ASSERT_EQ(binary.size(), 4u);
  ASSERT_EQ(text.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(binary[i].sec, text[i].sec);
    EXPECT_EQ(binary[i].nsec, text[i].nsec);
    EXPECT_EQ(binary[i].offset_sec, 0);
  }
  // Newfoundland: -02:30 in summer, -03:30 in winter.
  EXPECT_EQ(text[0].offset_sec, -9000);
  // Row 2 is 2025-12-19, a winter date: -(3 * 3600 + 1800) = -12600. Row 0 is in July and lies one
  // hour ahead of that.
  EXPECT_EQ(text[2].offset_sec, -12600);
}

// Binary rows are asked for only for a single statement whose shape gave
// binary-decodable columns before: values of the literals do not matter,
// several statements always come as text.
TEST_F(PoolTest, BinaryRowsForSingleStatementsOfAKnownShape) {
  // Gives 1 if this run came in binary form and 0 if it came as text. The result depends on which
  // shapes ran before, so the order of the calls below matters.
  auto binary_after = [&](const std::string& q) {
    int64_t before = pool_->Stats().binary_results;
    auto rows = QueryAll(q);
    EXPECT_EQ(rows.size(), 1u);
    return pool_->Stats().binary_results - before;
  };
  const std::string tag = std::to_string(::getpid());
  EXPECT_EQ(binary_after("SELECT 1::int4, 'a" + tag + "'::text"), 0);
  // Binary at the first run of this very text: only the literal differs from the line before, so
  // the shape was already known.
  EXPECT_EQ(binary_after("SELECT 1::int4, 'b" + tag + "'::text"), 1);
  EXPECT_EQ(binary_after("SELECT 1::int4, 'c" + tag + "'::text;"), 0);  // another shape
  EXPECT_EQ(binary_after("SELECT 1::int4, 'c" + tag + "'::text;"), 1);
  // Run twice on purpose: if a query with several statements were learnt like a single one, the
  // second round would give 1.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(binary_after("SET LOCAL work_mem = '8MB'; SELECT 2::int4 /*" + tag + "*/"), 0);
  // A column without a binary decoder keeps its shape in text.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(binary_after("SELECT '1 day'::interval /*" + tag + "*/"), 0);
}

// A table changed between two runs of one statement: a column type with a
// binary decoder is read right at once; one without fails the run that
// asked for binary rows with a clear error (its values cannot be read), and
// the next run reads text. Nothing is ever read wrongly.
TEST_F(PoolTest, ChangedColumnTypesAreNeverReadWrongly) {
  const std::string table = "kv_shape_" + std::to_string(::getpid());
  QueryAll("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + "(v int4); INSERT INTO " + table +
           " VALUES (7)");
  const std::string q = "SELECT v FROM " + table;
  EXPECT_EQ(QueryAll(q)[0][0], sql::Value(int32_t{7}));
  QueryAll("ALTER TABLE " + table + " ALTER v TYPE int8");
  // The shape was learnt with an int4 column, yet the value arrives as int64_t. The column type
  // must therefore be taken from the answer at hand and not from what the pool remembers.
  EXPECT_EQ(QueryAll(q)[0][0], sql::Value(int64_t{7}));
  // The USING clause turns the 7 into 7 * 1 hour, which is why the last read expects 07:00:00.
  QueryAll("ALTER TABLE " + table + " ALTER v TYPE interval USING v * interval '1 hour'");
  int64_t before = pool_->Stats().binary_results;
  auto rows = pool_->Query(base::Context::Background(), q);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(),
            "the result columns of the statement changed since it last ran: column \"v\" of type INTERVAL came in "
            "binary form, which is not decoded; run the query again");
  EXPECT_EQ(QueryAll(q)[0][0], sql::Value(std::string("07:00:00")));
  // Neither the failed run nor the text run after it counts as a binary result.
  EXPECT_EQ(pool_->Stats().binary_results, before);
  // Equal numbers mean that no connection is still checked out, so the failed query gave its own
  // back.
  EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);
  QueryAll("DROP TABLE " + table);
}

// Whatever one query changes on its session is gone for the next query on
// the same connection, and the connection is kept, not replaced.
TEST_F(PoolTest, ReturnedConnectionsAreResetForTheNextQuery) {
  struct Case {
    const char* name;
    const char* change;
    const char* probe;  // must give one row holding the text "clean"
  };
  // The probes look at the session as the next user would find it. For the failed transaction
  // there is no dirty branch: inside an aborted transaction the server refuses the probe itself,
  // so no row comes back and the size check fails.
  const Case kCases[] = {
      {"search_path", "SET search_path = pg_catalog",
       "SELECT CASE WHEN current_setting('search_path') LIKE '%public%' THEN 'clean' ELSE 'dirty' END"},
      {"statement_timeout", "SET statement_timeout = '1ms'",
       "SELECT CASE WHEN current_setting('statement_timeout') = '0' THEN 'clean' ELSE 'dirty' END"},
      {"application_name", "SET application_name = 'other-user'",
       "SELECT CASE WHEN current_setting('application_name') <> 'other-user' THEN 'clean' ELSE 'dirty' END"},
      {"client_encoding", "SET client_encoding = 'SQL_ASCII'",
       "SELECT CASE WHEN current_setting('client_encoding') = 'UTF8' THEN 'clean' ELSE 'dirty' END"},
      {"role", "SET ROLE pg_monitor", "SELECT CASE WHEN current_user = session_user THEN 'clean' ELSE 'dirty' END"},
      {"temporary table", "CREATE TEMP TABLE leaked_tmp (x int)",
       "SELECT CASE WHEN to_regclass('pg_temp.leaked_tmp') IS NULL THEN 'clean' ELSE 'dirty' END"},
      {"prepared statement", "PREPARE leaked_stmt AS SELECT 1",
       "SELECT CASE WHEN count(*) = 0 THEN 'clean' ELSE 'dirty' END FROM pg_prepared_statements"},
      {"open transaction", "BEGIN; SET LOCAL work_mem = '77kB'; CREATE TEMP TABLE in_tx (x int)",
       "SELECT CASE WHEN now() = statement_timestamp() OR current_setting('work_mem') <> '77kB' THEN 'clean' "
       "ELSE 'dirty' END"},
      {"failed transaction", "BEGIN; SELECT 1/0",
       "SELECT CASE WHEN current_setting('transaction_isolation') IS NOT NULL THEN 'clean' END"},
      {"advisory lock", "SELECT pg_advisory_lock(4242)",
       "SELECT CASE WHEN count(*) = 0 THEN 'clean' ELSE 'dirty' END FROM pg_locks WHERE locktype = 'advisory' "
       "AND pid = pg_backend_pid()"},
      {"DateStyle", "SET DateStyle = 'German'",
       "SELECT CASE WHEN current_setting('DateStyle') LIKE 'ISO%' THEN 'clean' ELSE 'dirty' END"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int64_t dialed = pool_->Stats().dialed;
    auto rows = pool_->Query(base::Context::Background(), c.change);
    // Some changes give an error by design, such as the division by zero inside a transaction.
    // That is not checked, since only the state left behind matters.
    if (rows.ok()) (void)(*rows)->Close();
    auto probe = QueryAll(c.probe);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0][0], sql::Value(std::string("clean")));
    // One connection served both queries.
    EXPECT_EQ(pool_->Stats().dialed, dialed + (dialed == 0 ? 1 : 0));
    EXPECT_EQ(pool_->Stats().open, 1);
  }
}

// Many concurrent callers that each set their own application_name never see
// another caller's.
TEST_F(PoolTest, ConcurrentCallersDoNotSeeEachOthersSettings) {
  std::atomic<int> leaks{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 15; ++k) {
        // Each round looks at the name before it sets its own. The connection it gets was often
        // last used by another thread, or by this one in the round before, and neither name may
        // show.
        auto probe = pool_->Query(base::Context::Background(), "SELECT current_setting('application_name')");
        if (!probe.ok()) {
          ++failures;
          continue;
        }
        std::vector<sql::ScanValue> dest(1, sql::ScanValue(sql::Value()));
        // rfind with start position 0 can match only at the beginning, so it works as a test for
        // the prefix.
        if ((*probe)->Next() && !(*probe)->Scan(dest) &&
            std::get<std::string>(sql::ToValue(dest[0])).rfind("caller-", 0) == 0) {
          ++leaks;
        }
        (void)(*probe)->Close();
        auto set = pool_->Query(base::Context::Background(),
                                "SET application_name = 'caller-" + std::to_string(i) + "'; SELECT 1");
        if (set.ok()) (void)(*set)->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(leaks.load(), 0);
}

// A pool of its own whose sessions carry a name of their own, so that the
// server's view of them can be counted.
class BoundedPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testing::SharedServer();
    if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
    addr_ = *a;
    // The process id and the test name keep sessions of parallel runs and of other tests out of
    // the count. The server cuts application_name at 63 bytes, and a cut name would match nothing
    // in SessionsQuery. The longest test name here has 41 characters: 11 + 7 + 1 + 41 = 60 with a
    // seven-digit process id.
    name_ = "kv_bounded_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<Pool> OpenNamed(PoolOptions options) {
    base::Result<ConnConfig> cfg = ParseConnConfig(testing::ConnString(addr_) + " application_name='" + name_ + "'");
    EXPECT_TRUE(cfg.ok());
    return Open(std::move(*cfg), options);
  }

  // One value of the first row, as text; empty on failure.
  static std::string One(Pool& pool, const base::Context& ctx, const std::string& q, base::Error* err = nullptr) {
    // When err is given it is written on both paths, and on success it becomes the empty error.
    // Callers can therefore use one variable for several calls without an old failure staying in
    // it.
    auto rows = pool.Query(ctx, q);
    if (!rows.ok()) {
      if (err != nullptr) *err = rows.error();
      return {};
    }
    std::string out;
    std::vector<sql::ScanValue> dest(1, sql::ScanValue(sql::Value()));
    if ((*rows)->Next() && !(*rows)->Scan(dest)) {
      sql::Value v = sql::ToValue(dest[0]);
      // Only int8, int4 and text are turned into a string. A value of any other type gives an
      // empty string, which callers take for a failure, so queries need a cast where the type
      // differs.
      if (auto* i = std::get_if<int64_t>(&v)) out = std::to_string(*i);
      if (auto* i = std::get_if<int32_t>(&v)) out = std::to_string(*i);
      if (auto* t = std::get_if<std::string>(&v)) out = *t;
    }
    // Reading to the end leaves nothing to stop when the rows are closed, and an error that
    // follows the first row still reaches Err below.
    while ((*rows)->Next()) {
    }
    if (err != nullptr) *err = (*rows)->Err();
    (void)(*rows)->Close();
    return out;
  }

  std::string SessionsQuery() const {
    return "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + name_ + "'";
  }

  testing::ServerAddress addr_;
  std::string name_;
};

TEST_F(BoundedPoolTest, ConcurrentQueriesNeverOpenMoreThanMaxOpen) {
  PoolOptions options;
  options.max_open = 3;
  auto pool = OpenNamed(options);
  std::atomic<int> failures{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 4; ++k) {
        base::Error err;
        // The query counts the sessions of this pool, itself included. The short sleep keeps the
        // connection busy, so the 24 threads really compete for three connections.
        std::string n =
            One(*pool, base::Context::Background(), SessionsQuery() + " AND pg_sleep(0.005) IS NOT NULL", &err);
        if (err || n.empty()) {
          ++failures;
          continue;
        }
        int seen = std::stoi(n);
        int prev = most.load();
        // Raises the maximum without a lock. When another thread got in between, the exchange
        // fails and loads the newer value into prev; the loop ends once that value is no longer
        // smaller than what this thread saw.
        while (seen > prev && !most.compare_exchange_weak(prev, seen)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 3);
  PoolStats s = pool->Stats();
  EXPECT_LE(s.open, 3);
  EXPECT_EQ(s.waiting, 0);
  // With 24 callers and three connections some callers had to queue. If none did, the limit was
  // never under pressure and the test would show nothing.
  EXPECT_GT(s.waits, 0);
  EXPECT_GT(s.wait_time.count(), 0);
}

// A caller that cannot get a connection in time gets its context's error
// and leaves the queue; the next connection goes to the caller still
// waiting.
TEST_F(BoundedPoolTest, WaitingEndsWithTheCallContext) {
  PoolOptions options;
  options.max_open = 1;
  auto pool = OpenNamed(options);
  // Takes the only connection that max_open allows, so the following calls can do nothing but
  // wait.
  auto held = pool->Query(base::Context::Background(), "SELECT 1");
  ASSERT_TRUE(held.ok());

  auto [deadline_ctx, release_deadline] = base::WithTimeout(base::Context::Background(), 100ms);
  base::Error err;
  One(*pool, deadline_ctx, "SELECT 1", &err);
  // Compared with the sentinel itself and not through Is: the wait ends with the context's own
  // error, unwrapped.
  EXPECT_EQ(err, base::DeadlineExceeded()) << err.Message();
  release_deadline();

  auto [cancel_ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  One(*pool, cancel_ctx, "SELECT 1", &err);
  EXPECT_EQ(err, base::Canceled());

  std::string got;
  // The loop after this line holds the main thread until the waiter is in the queue. Only then
  // does closing the held rows test the hand-over to a waiting caller and not a plain reuse of an
  // idle connection.
  std::thread waiter([&] { got = One(*pool, base::Context::Background(), "SELECT 42"); });
  while (pool->Stats().waiting == 0) std::this_thread::yield();
  (void)(*held)->Close();
  waiter.join();
  EXPECT_EQ(got, "42");
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.waiting, 0);
  // The waiter was given the existing connection; the two callers that gave up did not cause a new
  // one to be dialled either.
  EXPECT_EQ(s.dialed, 1);

  // Closing the handle ends every wait.
  auto again = pool->Query(base::Context::Background(), "SELECT 1");
  ASSERT_TRUE(again.ok());
  std::thread closed_waiter([&] { One(*pool, base::Context::Background(), "SELECT 1", &err); });
  while (pool->Stats().waiting == 0) std::this_thread::yield();
  EXPECT_FALSE(pool->Close());
  closed_waiter.join();
  // err is written by the waiting thread and may be read only after the join above.
  EXPECT_EQ(err, sql::ErrDBClosed());
  (void)(*again)->Close();
  EXPECT_EQ(pool->Stats().open, 0);
}

// Under a steady load, connections past their lifetime are replaced when
// they are returned; no query fails for it.
TEST_F(BoundedPoolTest, ConnectionsAreReplacedAfterTheirLifetime) {
  PoolOptions options;
  options.max_open = 2;
  options.max_lifetime = 150ms;
  auto pool = OpenNamed(options);
  std::set<std::string> pids;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  // 700 ms cover more than four lifetimes of 150 ms. With two connections that makes room for
  // about eight backends, so expecting at least four leaves slack for a slow machine.
  auto until = std::chrono::steady_clock::now() + 700ms;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        base::Error err;
        // The cast is there for One, which gets the number as an int8, and different pids mean
        // different connections.
        std::string pid = One(*pool, base::Context::Background(), "SELECT pg_backend_pid()::int8", &err);
        if (err || pid.empty()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        pids.insert(pid);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(pids.size(), 4u);
  PoolStats s = pool->Stats();
  EXPECT_GT(s.closed_max_lifetime, 0);
  EXPECT_LE(s.open, 2);
}

// Idle connections are closed after their idle time without any caller
// coming by; max_idle 0 keeps none.
TEST_F(BoundedPoolTest, IdleConnectionsAreClosed) {
  {
    PoolOptions options;
    options.max_idle_time = 100ms;
    auto pool = OpenNamed(options);
    EXPECT_EQ(One(*pool, base::Context::Background(), "SELECT 1"), "1");
    EXPECT_EQ(pool->Stats().idle, 1);
    // The pool has to close the connection by its own timer, as no query is made while waiting.
    // The time limit lets the test fail, not hang, if that does not happen.
    auto give_up = std::chrono::steady_clock::now() + 5s;
    while (pool->Stats().open != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pool->Stats().open, 0);
    EXPECT_EQ(pool->Stats().closed_max_idle_time, 1);
  }
  PoolOptions options;
  options.max_idle = 0;
  auto pool = OpenNamed(options);
  // Reading succeeds as usual; the connection is closed at the moment it is returned, which is why
  // nothing is open right after.
  EXPECT_EQ(One(*pool, base::Context::Background(), "SELECT 1"), "1");
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST_F(PoolTest, PingChecksTheServer) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the ping worked.
  EXPECT_FALSE(pool_->Ping());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(pool_->Ping(ctx), base::Canceled());
}

TEST_F(PoolTest, WrongPasswordIsNotShown) {
  ServerAddress bad = addr_;
  // The quote, the backslash and the other signs make sure that the password survives being
  // written into a connection string. If it broke the string, the failure would be a parse error
  // and not the refused login expected below.
  bad.password = "s3cr3t-'pw\\x";
  auto pool = testing::OpenPool(bad);
  base::Error err = pool->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("password authentication failed"), std::string::npos) << err.Message();
  // Error messages end up in logs and answers, so no part of the password may appear in them.
  EXPECT_EQ(err.Message().find("s3cr3t"), std::string::npos);
}

TEST(PoolConnectErrorsTest, TypedFailuresWithTheirStatuses) {
  std::string port = testing::ClosedPort();
  struct Case {
    std::string conninfo;
    std::string message;
    int status;
  };
  // For localhost only the end of the message is checked, because the name may resolve to an IPv4
  // or an IPv6 address. Names under .invalid are reserved and never resolve, which gives a
  // dependable lookup failure.
  const Case kCases[] = {
      {"host=127.0.0.1 port=" + port + " user=u password=pw dbname=d",
       "dial tcp 127.0.0.1:" + port + ": connect: connection refused", 502},
      {"host=localhost port=" + port + " user=u password=pw dbname=d", "connection refused", 502},
      {"host=kv-no-such-host.invalid port=5432 user=u password=pw",
       "dial tcp: lookup kv-no-such-host.invalid: no such host", 502},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.conninfo);
    auto cfg = ParseConnConfig(c.conninfo);
    ASSERT_TRUE(cfg.ok());
    // Open does not need a server: the unreachable address shows only when Ping makes the first
    // connection.
    auto pool = Open(std::move(*cfg));
    base::Error err = pool->Ping();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    EXPECT_EQ(status::statusFromError(err).code(), c.status);
    // A refused connection must carry the operation and the errno, a failed lookup the DNS error.
    // The status code is 502 in both cases, so only the types tell them apart.
    if (c.message.find("refused") != std::string::npos) {
      const base::OpError* op = base::As<base::OpError>(err);
      ASSERT_NE(op, nullptr);
      const base::ErrnoError* e = base::As<base::ErrnoError>(err);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->code(), ECONNREFUSED);
    } else {
      const base::DNSError* dns = base::As<base::DNSError>(err);
      ASSERT_NE(dns, nullptr);
      EXPECT_TRUE(dns->IsNotFound());
    }
    // The same failure through a query.
    auto rows = pool->Query(base::Context::Background(), "SELECT 1");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().Message(), err.Message());
    // A connection attempt that failed must not stay in the count, or under a max_open limit it
    // would take a place for good.
    EXPECT_EQ(pool->Stats().open, 0);
  }
}

TEST(PoolConnectErrorsTest, ConnectHonoursTheContext) {
  // A listener that never answers the startup message: connecting waits
  // until the context ends.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes TCP connections to a listening socket before anyone calls accept. The
  // client therefore connects at once and then waits for an answer to its startup message, which
  // is the phase this test is about.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // The address was bound with port 0, for which the kernel picks a free port; the number has to
  // be read back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  auto cfg = ParseConnConfig("host=127.0.0.1 port=" + port + " user=u sslmode=disable");
  ASSERT_TRUE(cfg.ok());
  auto pool = Open(std::move(*cfg));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  base::Error err = pool->Ping(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
  EXPECT_EQ(status::statusFromError(err).code(), 504);
  cancel();

  // libpq's own connect_timeout is honoured as a dial time-out.
  cfg = ParseConnConfig("host=127.0.0.1 port=" + port + " user=u sslmode=disable connect_timeout=2");
  ASSERT_TRUE(cfg.ok());
  pool = Open(std::move(*cfg));
  // This Ping has no deadline of its own, so only the 2 s of connect_timeout can end it.
  err = pool->Ping();
  EXPECT_EQ(err.Message(), "dial tcp 127.0.0.1:" + port + ": i/o timeout");
  EXPECT_EQ(status::statusFromError(err).code(), 504);
  close(fd);
}

// Counts the streams of the dial function that are still open. Like a
// tunnel, it takes a while to report the end of its stream.
class CountedConn final : public sql::NetConn {
 public:
  // The counter belongs to the test and must outlive the connection, since the destructor still
  // writes to it.
  CountedConn(int fd, std::atomic<int>* live) : inner_(fd), live_(live) { live_->fetch_add(1); }
  ~CountedConn() override { live_->fetch_sub(1); }
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    base::Result<size_t> n = inner_.Read(buf);
    // The delay widens the gap between closing the pool and the last stream ending. A pool that
    // did not wait for its streams would then be caught with a count above zero.
    if (!n.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return n;
  }
  base::Result<size_t> Write(std::span<const std::byte> buf) override { return inner_.Write(buf); }
  base::Error Close() override { return inner_.Close(); }

 private:
  testing::TcpConn inner_;
  std::atomic<int>* live_;
};

TEST_F(PoolTest, ReplacedDialFunctionCarriesSessionsAndCancelRequests) {
  std::mutex mu;
  std::vector<std::string> dialed;
  std::atomic<int> live{0};
  // The replaced dial function connects to this port on the loopback address, whatever name it is
  // asked for.
  int server_port = std::stoi(addr_.port);
  auto cfg = ParseConnConfig(testing::ConnString(addr_));
  ASSERT_TRUE(cfg.ok());
  // A name no resolver knows: it must reach the dial function unresolved.
  for (auto& [k, v] : cfg->params) {
    if (k == "host") v = "db.kv-test.invalid";
  }
  // Passes the name through as if it were its own address, so that no resolver is asked for a name
  // that does not exist.
  cfg->dial.lookup = [](const base::Context&, std::string_view host) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{std::string(host)};
  };
  cfg->dial.dial = [&](const base::Context&, std::string_view network,
                       std::string_view address) -> base::Result<std::unique_ptr<sql::NetConn>> {
    {
      // The cancel request may be dialled on another thread than the session, so the list is
      // guarded. The lock covers only the push and not the connect below.
      std::lock_guard<std::mutex> lock(mu);
      dialed.push_back(std::string(network) + " " + std::string(address));
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return base::DialError("tcp", std::string(address), errno);
    }
    return std::unique_ptr<sql::NetConn>(std::make_unique<CountedConn>(fd, &live));
  };
  auto pool = Open(std::move(*cfg));
  auto rows = pool->Query(base::Context::Background(), "SELECT 'through the seam'");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_TRUE((*rows)->Next());
  (void)(*rows)->Close();

  // Running into the deadline makes the pool send a cancel request, which needs a connection of
  // its own and so a second call of the dial function.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  auto slow = pool->Query(ctx, "SELECT pg_sleep(10)");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded())) << "[" << slow.error().Message() << "]";
  cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(dialed.size(), 2u);  // the session and its cancel request
    for (const std::string& d : dialed) EXPECT_EQ(d, "tcp db.kv-test.invalid:" + addr_.port);
  }
  // Closing the pool ends every relayed stream before it returns: nothing
  // of the relay runs on behind it (at exit, that raced the destruction of
  // the process's statics).
  rows->reset();
  pool.reset();
  // live and mu are declared before the pool, so they would outlive it in any case; the explicit
  // reset is there so that the count can be read after the pool is gone.
  EXPECT_EQ(live.load(), 0);
}

TEST(PoolDialTest, DialFailureIsTheConnectError) {
  auto cfg = ParseConnConfig("host=db.kv-test.invalid port=5432 user=u password=pw");
  ASSERT_TRUE(cfg.ok());
  // Only dial is replaced and lookup is left alone. The name still reaches the function as
  // written, since the message names the host and not a failed lookup.
  cfg->dial.dial = [](const base::Context&, std::string_view,
                      std::string_view address) -> base::Result<std::unique_ptr<sql::NetConn>> {
    return base::DialError("tcp", std::string(address), ECONNREFUSED);
  };
  auto pool = Open(std::move(*cfg));
  base::Error err = pool->Ping();
  EXPECT_EQ(err.Message(), "dial tcp db.kv-test.invalid:5432: connect: connection refused");
  EXPECT_EQ(status::statusFromError(err).code(), 502);
}

TEST(PoolRestartTest, QueryAfterADatabaseRestartSucceeds) {
  if (!testing::SharedServer() || std::getenv("KV_TEST_PG_SCRIPT") == nullptr) {
    GTEST_SKIP() << "KV_TEST_PG_HOST or KV_TEST_PG_SCRIPT not set";
  }
  // Restarting the shared server would break other tests that run at the same time, so this one
  // uses a server of its own.
  testing::ThrowawayCluster cluster;
  ASSERT_TRUE(cluster.ok());
  auto pool = testing::OpenPool(cluster.address());
  auto first = pool->Query(base::Context::Background(), "SELECT 1");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  (void)(*first)->Close();
  // The restart below must hit a connection that lies idle in the pool; without one the query
  // would simply dial and prove nothing.
  ASSERT_EQ(pool->Stats().idle, 1);
  ASSERT_TRUE(cluster.Run("restart"));
  // The idle connection is dead by now. The pool has to notice this, drop it and run the query on
  // a new one without the caller seeing an error; discarded counts the one that was dropped.
  auto second = pool->Query(base::Context::Background(), "SELECT 2");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE((*second)->Next());
  (void)(*second)->Close();
  EXPECT_EQ(pool->Stats().discarded, 1);
  // A server that is down fails the query; once it is back, the next works.
  ASSERT_TRUE(cluster.Run("stop"));
  EXPECT_TRUE(pool->Ping());
  ASSERT_TRUE(cluster.Run("restart"));
  EXPECT_FALSE(pool->Ping());
}

// Behind a path that stops forwarding but keeps its sockets open, a query
// whose context ends returns at once: the cancel request (stuck on the same
// path) is not waited for, and the connection is dropped.
TEST_F(PoolTest, StalledNetworkNeverHoldsTheCaller) {
  testing::FaultRelay relay(std::stoi(addr_.port));
  ServerAddress via = addr_;
  via.host = "127.0.0.1";
  via.port = std::to_string(relay.port());
  auto pool = testing::OpenPool(via);
  {
    auto rows = pool->Query(base::Context::Background(), "SELECT 1");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    // Read to the end: closing early would send a cancel request of its
    // own, which may still be under way when the count below is taken.
    while ((*rows)->Next()) {
    }
    (void)(*rows)->Close();
  }
  relay.Stall();
  // Other tests in this process may have left cancel tasks running, so the checks below compare
  // with this number and not with zero.
  const int before = internal::CancelTasksInFlight();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  // The call runs on its own thread so that the test can stop waiting after 5 s. If the call is
  // truly stuck, closing the relay frees it, and only then is get() sure to return.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    auto rows = pool->Query(ctx, "SELECT pg_sleep(30)");
    return rows.ok() ? base::Error() : rows.error();
  });
  bool returned = call.wait_for(5s) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - start;
  if (!returned) relay.Close();  // lets a blocked call end, so the test can fail
  base::Error err = call.get();
  ASSERT_TRUE(returned) << "the call was still blocked 5 s after its 300 ms deadline";
  // The 300 ms deadline plus one second of slack. Waiting for the stuck cancel request would take
  // longer than that.
  EXPECT_LT(took, 1300ms);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();
  // Zero and not idle: the state of the session is unknown while the path is stalled, so the
  // connection cannot be used again.
  EXPECT_EQ(pool->Stats().open, 0);
  // The cancel request still waits on the stalled path, on a task of its
  // own; it ends with the path.
  EXPECT_EQ(internal::CancelTasksInFlight(), before + 1);
  relay.Close();
  // The task ends on its own thread some time after the relay is closed, so the count is polled,
  // with sleeps adding up to 5 s at most.
  for (int i = 0; i < 500 && internal::CancelTasksInFlight() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(internal::CancelTasksInFlight(), before);
  cancel();
}

// A wrong password is one failed login: with sslmode allow libpq would try
// once more over TLS (or, against a server without TLS, in the clear again).
TEST_F(PoolTest, WrongPasswordCostsOneLogin) {
  // The relay stands between the pool and the server to count the attempts that really go out; the
  // error alone would look the same after one login or two.
  testing::FaultRelay relay(std::stoi(addr_.port));
  ServerAddress via = addr_;
  via.host = "127.0.0.1";
  via.port = std::to_string(relay.port());
  via.password = "not-the-password";
  auto cfg = ParseConnConfig(testing::ConnString(via) + " sslmode=allow");
  ASSERT_TRUE(cfg.ok());
  auto pool = Open(std::move(*cfg));
  base::Error err = pool->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection to server at \"127.0.0.1\", port " + via.port +
                               " failed: FATAL:  password authentication failed for user \"" + via.user +
                               "\" (SQLSTATE 28P01)");
  const ServerError* server = base::As<ServerError>(err);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->code(), "28P01");
  // The same failure can be found both as the server's answer and as a failed connection, so
  // callers may ask for either type.
  ASSERT_NE(base::As<ConnError>(err), nullptr);
  EXPECT_EQ(relay.spoke(), 1);
}

// A fresh session asks the server to check for a vanished client during
// long statements.
TEST_F(PoolTest, FreshSessionsCheckForAGoneClient) {
  auto rows = QueryAll("SHOW client_connection_check_interval");
  ASSERT_EQ(rows.size(), 1u);
  // The server's own default is 0, which turns the check off, so this value shows that the pool
  // sets it. SHOW gives its result as text with a unit.
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "10s");
}

// The relay serves cancel requests only to streams of this process: a socket
// of another process on the same loopback port is told apart.
TEST(RelayPeerTest, TellsThisProcessFromAnother) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);
  // Connections are taken from the listen queue in the order they arrived, so each stream below is
  // accepted before the next one is made. The peer is asked about before fd is closed, while both
  // ends of the stream still exist.
  auto accept_one = [&] {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool own = internal::LoopbackPeerIsThisProcess(peer, port);
    close(fd);
    return own;
  };

  // A stream of this process.
  int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // connect returns once the kernel has queued the connection, so connecting and accepting on one
  // thread does not block.
  ASSERT_EQ(connect(own, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(accept_one());
  close(own);

  // A stream of a child process, which keeps it open until told to go.
  int ready[2], go[2];
  // Two one-way pipes: the child reports on ready that it has connected, and waits on go until the
  // parent has finished its check.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The socket is made after the fork, so the child alone owns it. One made before would be open
    // in both processes and would prove nothing.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    char c = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    // _exit leaves without running exit handlers or flushing buffers copied from the parent, so
    // the child does not print test output a second time.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has connected, so the accept that follows finds the child's stream
  // waiting.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(accept_one());
  (void)!write(go[1], &c, 1);
  int status = 0;
  // Collects the child so that no zombie process is left behind for the rest of the test run.
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], lfd}) close(fd);
}

}  // namespace
}  // namespace postgres
