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

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = testing::SharedServer();
    if (!a) GTEST_SKIP() << "KV_TEST_PG_HOST not set";
    pool_ = testing::OpenPool(*a);
  }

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

TEST_F(FrameTest, FieldTypesAndNullsOfEveryColumnKind) {
  struct Case {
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
  // One row of values and one row of typed NULLs.
  std::string values, null_row, names;
  for (const Case& c : kCases) {
    std::string e = c.expr;
    size_t cast = e.rfind("::");
    std::string type = cast == std::string::npos ? "" : e.substr(cast + 2);
    if (std::string(c.column) == "u") type = "uuid";
    if (std::string(c.column) == "arr") type = "int4[]";
    if (std::string(c.column) == "b") type = "bool";
    std::string sep = names.empty() ? "" : ", ";
    values += sep + e;
    null_row += sep + "NULL::" + type;
    names += sep + c.column;
  }
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast path" : "scan path");
    sqlutil::FrameResult r =
        Frame("SELECT * FROM (VALUES (" + values + "), (" + null_row + ")) AS t(" + names + ")", fast);
    ASSERT_FALSE(r.error) << r.error.Message();
    ASSERT_TRUE(r.frame);
    ASSERT_EQ(r.frame->Fields.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
      SCOPED_TRACE(kCases[i].column);
      const data::Field& f = *r.frame->Fields[i];
      EXPECT_EQ(f.Name, kCases[i].column);
      EXPECT_EQ(data::String(f.Type()), data::String(kCases[i].want));
      ASSERT_EQ(f.Len(), 2u);
      EXPECT_FALSE(f.NilAt(0));
      EXPECT_TRUE(f.NilAt(1));
    }
  }
}

TEST_F(FrameTest, LaterResultSetsAppendToTheFrame) {
  sqlutil::FrameResult r =
      Frame("SET TimeZone = 'UTC'; SELECT 1::int4 AS v; SELECT 2::int4 AS v; SELECT NULL::int4 AS v", true);
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_EQ(r.frame->Fields.size(), 1u);
  EXPECT_EQ(r.frame->Fields[0]->Len(), 3u);
  EXPECT_TRUE(r.frame->Fields[0]->NilAt(2));
}

}  // namespace
}  // namespace postgres
