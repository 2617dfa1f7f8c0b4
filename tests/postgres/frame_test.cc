// Rows of a real server through the row converter: the field type every
// column gets with the driver's column types and no converters.
#include "data/frame.h"

#include <gtest/gtest.h>

#include "data/field_type.h"
#include "pg_test_util.h"
#include "postgres/pool.h"
#include "sqlutil/converter.h"

namespace postgres {
namespace {

// Run with rows in text form and, where every column has a binary decoder,
// in binary form (the pool has then seen the statement once).
class FrameTest : public ::testing::TestWithParam<bool> {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies may use
  // pool_ without a null check.
  void SetUp() override {
    auto a = testing::SharedServer();
    if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
    PoolOptions options;
    options.binary_results = GetParam();
    pool_ = testing::OpenPool(*a, options);
  }

  // Runs q and converts its rows by the path that fast_path selects. A failed query is recorded as
  // a test failure and yields a default-constructed result, since there are no rows to
  // dereference.
  sqlutil::FrameResult Frame(std::string_view q, bool fast_path) {
    auto rows = pool_->Query(base::Context::Background(), q);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return {};
    sqlutil::FrameFromRowsOptions opts;
    opts.fast_path = fast_path;
    sqlutil::FrameResult r = sqlutil::frameFromRows(**rows, opts, {});
    (void)(*rows)->Close();
    return r;
  }

  std::unique_ptr<Pool> pool_;
};

// The name generator makes the test names end in /Text and /Binary instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Forms, FrameTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Binary" : "Text"; });

TEST_P(FrameTest, FieldTypesAndNullsOfEveryColumnKind) {
  struct Case {
    // Also serves as a key: text_only and the type overrides below match on "u", "arr" and "b", so
    // renaming one of these means changing them too.
    const char* column;
    const char* expr;
    data::FieldType want;
  };
  const Case kCases[] = {
      {"b", "true", data::FieldTypeNullableBool},
      {"raw", "'\\xff00'::bytea", data::FieldTypeNullableString},
      {"i8", "1::int8", data::FieldTypeNullableInt64},
      {"i2", "1::int2", data::FieldTypeNullableInt16},
      {"i4", "1::int4", data::FieldTypeNullableInt32},
      {"f4", "1.5::float4", data::FieldTypeNullableFloat32},
      {"f8", "1.5::float8", data::FieldTypeNullableFloat64},
      {"num", "1.5::numeric", data::FieldTypeNullableFloat64},
      {"d", "'2024-01-01'::date", data::FieldTypeNullableTime},
      {"ts", "'2024-01-01 00:00:00'::timestamp", data::FieldTypeNullableTime},
      {"tstz", "'2024-01-01 00:00:00+00'::timestamptz", data::FieldTypeNullableTime},
      {"u", "gen_random_uuid()", data::FieldTypeNullableString},
      {"j", "'{}'::jsonb", data::FieldTypeNullableString},
      {"arr", "ARRAY[1]", data::FieldTypeNullableString},
  };
  // One row of values and one row of typed NULLs. Columns without a binary
  // decoder would turn the whole result into text.
  auto text_only = [](const Case& c) { return std::string(c.column) == "u" || std::string(c.column) == "arr"; };
  std::vector<Case> cases;
  for (const Case& c : kCases) {
    // The text run keeps all 14 columns; the binary run drops u and arr and keeps 12.
    if (!GetParam() || !text_only(c)) cases.push_back(c);
  }
  std::string values, null_row, names;
  for (const Case& c : cases) {
    std::string e = c.expr;
    // The last "::" starts the type, so "1::int8" gives "int8" for the NULL row. The three
    // expressions without a cast leave it empty and get their type by column name.
    size_t cast = e.rfind("::");
    std::string type = cast == std::string::npos ? "" : e.substr(cast + 2);
    if (std::string(c.column) == "u") type = "uuid";
    if (std::string(c.column) == "arr") type = "int4[]";
    if (std::string(c.column) == "b") type = "bool";
    // Must be computed before names grows: names is empty only for the first column, which takes
    // no comma.
    std::string sep = names.empty() ? "" : ", ";
    values += sep + e;
    null_row += sep + "NULL::" + type;
    names += sep + c.column;
  }
  const std::string q = "SELECT * FROM (VALUES (" + values + "), (" + null_row + ")) AS t(" + names + ")";
  // Uncounted first run: without it the first pass of the loop would be the pool's first sight of
  // q and would not come back in binary form.
  if (GetParam()) (void)Frame(q, true);
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "scan path");
    // The counter runs on across queries of the pool, so only the difference around this one call
    // tells which form it used.
    int64_t binary_before = pool_->Stats().binary_results;
    sqlutil::FrameResult r = Frame(q, fast);
    EXPECT_EQ(pool_->Stats().binary_results - binary_before, GetParam() ? 1 : 0);
    ASSERT_FALSE(r.error) << r.error.Message();
    ASSERT_TRUE(r.frame);
    // Stops the test on a mismatch, because the loop below indexes Fields by the position in
    // cases.
    ASSERT_EQ(r.frame->Fields.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].column);
      const data::Field& f = *r.frame->Fields[i];
      EXPECT_EQ(f.Name, cases[i].column);
      EXPECT_EQ(data::String(f.Type()), data::String(cases[i].want));
      ASSERT_EQ(f.Len(), 2u);
      EXPECT_FALSE(f.NilAt(0));
      EXPECT_TRUE(f.NilAt(1));
    }
  }
}

TEST_P(FrameTest, LaterResultSetsAppendToTheFrame) {
  // SET contributes no field and no row; the three SELECTs give one field v holding 1, 2, NULL,
  // hence length 3 with the null at index 2.
  sqlutil::FrameResult r =
      Frame("SET TimeZone = 'UTC'; SELECT 1::int4 AS v; SELECT 2::int4 AS v; SELECT NULL::int4 AS v", true);
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_EQ(r.frame->Fields.size(), 1u);
  EXPECT_EQ(r.frame->Fields[0]->Len(), 3u);
  EXPECT_TRUE(r.frame->Fields[0]->NilAt(2));
}

}  // namespace
}  // namespace postgres
