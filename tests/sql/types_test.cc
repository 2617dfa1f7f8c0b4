/*
 * Runs tables of inputs through the scan-type helpers and compares the results with exact values
 * and exact message texts. The usual path is MakeScanValue for a typed destination, ConvertAssign
 * to put a driver value into it, then ToValue to read it back in a form that compares easily.
 * ScanRow is checked on top of that, since its error wraps the conversion error with the column's
 * position. The message strings are part of the contract here, so rewording one breaks a case.
 */
#include "sql/types.h"

#include <gtest/gtest.h>

#include <limits>

namespace sql {
namespace {

TEST(ScanTypeTest, ClassificationAndNames) {
  struct Case {
    ScanType t;
    std::string_view name;
    bool plain, pointer, holder;
    // For a pointer or holder this is the wrapped type, so "*int64" gives kInt64 and "NullByte"
    // gives kUint8. A plain type and kAny are their own element.
    ScanType element;
  };
  const Case kCases[] = {
      {ScanType::kAny, "any", false, false, false, ScanType::kAny},
      {ScanType::kInt16, "int16", true, false, false, ScanType::kInt16},
      {ScanType::kBytes, "bytes", true, false, false, ScanType::kBytes},
      {ScanType::kPtrInt64, "*int64", false, true, false, ScanType::kInt64},
      {ScanType::kPtrTime, "*time", false, true, false, ScanType::kTime},
      {ScanType::kNullString, "NullString", false, false, true, ScanType::kString},
      {ScanType::kNullByte, "NullByte", false, false, true, ScanType::kUint8},
      {ScanType::kNullTime, "NullTime", false, false, true, ScanType::kTime},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(ScanTypeName(c.t), c.name);
    EXPECT_EQ(IsPlain(c.t), c.plain);
    EXPECT_EQ(IsPointer(c.t), c.pointer);
    EXPECT_EQ(IsNullHolder(c.t), c.holder);
    // NULL fits wherever there is a way to store it: kAny, pointers and holders. Only the plain
    // types refuse it, so no separate column is needed in the table.
    EXPECT_EQ(AcceptsNull(c.t), !c.plain);
    EXPECT_EQ(ElementType(c.t), c.element);
    // A fresh destination has the alternative of its scan type.
    EXPECT_EQ(ScanTypeOf(MakeScanValue(c.t)), c.t);
  }
  EXPECT_EQ(PointerTo(ScanType::kInt32), ScanType::kPtrInt32);
  // A holder already has its own NULL state and no pointer form, so asking for one throws instead
  // of returning some default type.
  EXPECT_THROW(PointerTo(ScanType::kNullInt32), base::Fault);
}

// Conversions a driver value goes through on its way into a destination.
TEST(ConvertAssignTest, Table) {
  struct Case {
    std::string_view name;
    ScanType dest;
    Value src;
    Value want;              // ToValue of the destination afterwards
    std::string_view error;  // exact message when it fails
  };
  // The range cases sit at the edges: 300 is above the int8 maximum of 127, and
  // 9223372036854775808 is 2^63, one more than int64 can hold. Text that is not a number, such as
  // "4x", reports invalid syntax instead of a range error.
  const Case kCases[] = {
      {"int64 into int16", ScanType::kInt16, int64_t{-300}, int16_t{-300}, ""},
      {"int64 out of int8 range",
       ScanType::kInt8,
       int64_t{300},
       {},
       "converting int64 value 300 to int8: value out of range"},
      {"negative into uint32",
       ScanType::kUint32,
       int32_t{-1},
       {},
       "converting int32 value -1 to uint32: value out of range"},
      {"uint64 max into int64",
       ScanType::kInt64,
       std::numeric_limits<uint64_t>::max(),
       {},
       "converting uint64 value 18446744073709551615 to int64: value out of range"},
      {"text into int32", ScanType::kInt32, std::string("42"), int32_t{42}, ""},
      {"bad text into int32",
       ScanType::kInt32,
       std::string("4x"),
       {},
       "converting string value \"4x\" to int32: invalid syntax"},
      {"text beyond int64",
       ScanType::kInt64,
       std::string("9223372036854775808"),
       {},
       "converting string value \"9223372036854775808\" to int64: value out of range"},
      {"whole float into int", ScanType::kInt64, 2.0, int64_t{2}, ""},
      {"fractional float into int", ScanType::kInt64, 2.5, {}, "converting float64 value 2.5 to int64: invalid syntax"},
      {"int into float64", ScanType::kFloat64, int32_t{7}, 7.0, ""},
      {"text into float64", ScanType::kFloat64, std::string("1.5"), 1.5, ""},
      {"text into bool", ScanType::kBool, std::string("t"), true, ""},
      {"int 0 into bool", ScanType::kBool, int64_t{0}, false, ""},
      {"int 2 into bool", ScanType::kBool, int64_t{2}, {}, "converting int64 value 2 to bool: unsupported conversion"},
      {"number into text", ScanType::kString, int64_t{-5}, std::string("-5"), ""},
      {"bytes into text", ScanType::kString, Bytes{'h', 'i'}, std::string("hi"), ""},
      {"text into bytes", ScanType::kBytes, std::string("ab"), Bytes{'a', 'b'}, ""},
      {"rfc3339 text into time", ScanType::kTime, std::string("2024-01-01T00:00:00Z"), base::Time{1704067200, 0, 0},
       ""},
      {"number into time", ScanType::kTime, int64_t{1}, {}, "converting int64 value 1 to time: unsupported conversion"},
      {"NULL into plain", ScanType::kInt16, std::monostate{}, {}, "converting NULL to int16 is unsupported"},
      {"NULL into pointer", ScanType::kPtrInt16, std::monostate{}, std::monostate{}, ""},
      {"value into pointer", ScanType::kPtrInt64, int32_t{9}, int64_t{9}, ""},
      {"NULL into holder", ScanType::kNullFloat64, std::monostate{}, std::monostate{}, ""},
      {"value into holder", ScanType::kNullFloat64, 0.25, 0.25, ""},
      {"bad value into holder",
       ScanType::kNullInt32,
       std::string("x"),
       {},
       "converting string value \"x\" to int32: invalid syntax"},
      {"anything into any", ScanType::kAny, Bytes{1}, Bytes{1}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    ScanValue dest = MakeScanValue(c.dest);
    base::Error err = ConvertAssign(dest, c.src);
    // On a failure only the message is compared. What the destination holds afterwards is left
    // open, and `want` is ignored.
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // The conversion has to fill the destination without switching its alternative: int32 9 into
    // kPtrInt64 must leave an optional int64, not the source's int32.
    EXPECT_EQ(ScanTypeOf(dest), c.dest);
    EXPECT_EQ(ToValue(dest), c.want);
  }
}

TEST(ConvertAssignTest, NullClearsAHolderThatHeldAValue) {
  // Starting from a filled holder shows that NULL resets both parts. Clearing only the flag would
  // leave {5, false}, which differs from the expected {0, false}.
  ScanValue dest = NullInt64{5, true};
  ASSERT_FALSE(ConvertAssign(dest, std::monostate{}));
  EXPECT_EQ(std::get<NullInt64>(dest), (NullInt64{0, false}));
  dest = std::optional<int64_t>(3);
  ASSERT_FALSE(ConvertAssign(dest, std::monostate{}));
  EXPECT_FALSE(std::get<std::optional<int64_t>>(dest).has_value());
}

TEST(ScanRowTest, FailureNamesColumnIndexAndName) {
  std::vector<Value> row = {int64_t{1}, std::monostate{}};
  std::vector<ScanValue> dest = {MakeScanValue(ScanType::kInt64), MakeScanValue(ScanType::kInt16)};
  std::vector<std::string> names = {"id", "small"};
  base::Error err = ScanRow(row, dest, names);
  ASSERT_TRUE(err);
  // The index counts from zero, so the second column is 1. The conversion's own text follows the
  // prefix unchanged.
  EXPECT_EQ(err.Message(), "scan error on column index 1, name \"small\": converting NULL to int16 is unsupported");
  const ScanError* se = base::As<ScanError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->index(), 1);
  EXPECT_EQ(se->column(), "small");

  // The row still has two values but only one destination is left, so the count mismatch is
  // reported instead of a conversion error.
  dest.pop_back();
  EXPECT_EQ(ScanRow(row, dest, names).Message(), "expected 2 destination arguments in Scan, not 1");
}

TEST(ValueTextTest, DefaultTextForms) {
  EXPECT_EQ(ValueText(std::monostate{}), "<nil>");
  EXPECT_EQ(ValueText(true), "true");
  EXPECT_EQ(ValueText(int8_t{-5}), "-5");
  EXPECT_EQ(ValueText(uint8_t{200}), "200");
  // The text is the shortest one for a 32-bit float. Widening to double first would print
  // 0.10000000149011612.
  EXPECT_EQ(ValueText(0.1f), "0.1");
  EXPECT_EQ(ValueText(1e6), "1e+06");
  // Bytes print as a list of decimal numbers ('h' is 104, 'i' is 105), unlike the conversion into
  // a string destination, which gives "hi".
  EXPECT_EQ(ValueText(Bytes{'h', 'i'}), "[104 105]");
  // Half a second is 500000000 nanoseconds; the trailing zeros of the fraction are dropped.
  EXPECT_EQ(ValueText(base::Time{1704067200, 500000000, 0}), "2024-01-01T00:00:00.5Z");
  EXPECT_EQ(ValueTypeName(std::string("x")), "string");
  EXPECT_EQ(ValueTypeName(std::monostate{}), "nil");
}

}  // namespace
}  // namespace sql
