/*
 * Pins down the field type enumeration, its texts and the type names of values by running tables
 * of cases against the library functions. One loop pushes every row of the member table through
 * the classifiers, the twin lookups and both text readers, so the directions of each mapping are
 * checked against each other. The remaining tests cover what lies beside the members: numbers out
 * of range, aliases, malformed JSON, and the way from a held value or a C++ type to its member.
 * SCOPED_TRACE names the failing row, and the tests share no changing state.
 */
#include "data/field_type.h"

#include <gtest/gtest.h>

#include "data/value.h"
#include "fault_matchers.h"

namespace data {
namespace {

using testing::FaultText;

// Every member's number, item text, twin and family in one table, so that a
// renumbering or a wrong pair shows up as one failing row.
struct MemberCase {
  FieldType type;
  int number;
  std::string_view item;
  // The same element with the other nullability, so the link runs both ways: int8 names *int8 and
  // *int8 names int8.
  FieldType pair;
  std::string_view family;
};
// Odd numbers are plain and the even number after each is its nullable twin, as with int32 at 5
// and *int32 at 6. The loop below takes nullability from that parity and the classifier answers
// from ranges of the number, so a new row has to keep both patterns or the loop must change with
// it.
const MemberCase kMembers[] = {
    {FieldTypeInt8, 1, "int8", FieldTypeNullableInt8, "number"},
    {FieldTypeNullableInt8, 2, "*int8", FieldTypeInt8, "number"},
    {FieldTypeInt16, 3, "int16", FieldTypeNullableInt16, "number"},
    {FieldTypeNullableInt16, 4, "*int16", FieldTypeInt16, "number"},
    {FieldTypeInt32, 5, "int32", FieldTypeNullableInt32, "number"},
    {FieldTypeNullableInt32, 6, "*int32", FieldTypeInt32, "number"},
    {FieldTypeInt64, 7, "int64", FieldTypeNullableInt64, "number"},
    {FieldTypeNullableInt64, 8, "*int64", FieldTypeInt64, "number"},
    {FieldTypeUint8, 9, "uint8", FieldTypeNullableUint8, "number"},
    {FieldTypeNullableUint8, 10, "*uint8", FieldTypeUint8, "number"},
    {FieldTypeUint16, 11, "uint16", FieldTypeNullableUint16, "number"},
    {FieldTypeNullableUint16, 12, "*uint16", FieldTypeUint16, "number"},
    {FieldTypeUint32, 13, "uint32", FieldTypeNullableUint32, "number"},
    {FieldTypeNullableUint32, 14, "*uint32", FieldTypeUint32, "number"},
    {FieldTypeUint64, 15, "uint64", FieldTypeNullableUint64, "number"},
    {FieldTypeNullableUint64, 16, "*uint64", FieldTypeUint64, "number"},
    {FieldTypeFloat32, 17, "float32", FieldTypeNullableFloat32, "number"},
    {FieldTypeNullableFloat32, 18, "*float32", FieldTypeFloat32, "number"},
    {FieldTypeFloat64, 19, "float64", FieldTypeNullableFloat64, "number"},
    {FieldTypeNullableFloat64, 20, "*float64", FieldTypeFloat64, "number"},
    {FieldTypeString, 21, "string", FieldTypeNullableString, "string"},
    {FieldTypeNullableString, 22, "*string", FieldTypeString, "string"},
    {FieldTypeBool, 23, "bool", FieldTypeNullableBool, "boolean"},
    {FieldTypeNullableBool, 24, "*bool", FieldTypeBool, "boolean"},
    {FieldTypeTime, 25, "time.Time", FieldTypeNullableTime, "time"},
    {FieldTypeNullableTime, 26, "*time.Time", FieldTypeTime, "time"},
    {FieldTypeJSON, 27, "json.RawMessage", FieldTypeNullableJSON, "other"},
    {FieldTypeNullableJSON, 28, "*json.RawMessage", FieldTypeJSON, "other"},
    {FieldTypeEnum, 29, "enum", FieldTypeNullableEnum, "enum"},
    {FieldTypeNullableEnum, 30, "*enum", FieldTypeEnum, "enum"},
};

TEST(FieldTypeTest, MembersNumbersTextsPairsAndFamilies) {
  for (const auto& c : kMembers) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(static_cast<int>(c.type), c.number);
    EXPECT_EQ(ItemTypeString(c.type), c.item);
    // String names a vector of the element, so int8 gives []int8, while ItemTypeString gives the
    // element alone.
    EXPECT_EQ(String(c.type), "[]" + std::string(c.item));
    EXPECT_EQ(TypeFamily(c.type), c.family);
    bool nullable = c.number % 2 == 0;
    EXPECT_EQ(Nullable(c.type), nullable);
    // Numbers 1 to 20 are the numeric members, with the floats and their twins at 17 to 20; string
    // starts at 21.
    EXPECT_EQ(Numeric(c.type), c.number <= 20);
    EXPECT_EQ(IsTime(c.type), c.number == 25 || c.number == 26);
    EXPECT_EQ(IsJSON(c.type), c.number == 27 || c.number == 28);
    // A nullable member is its own NullableType, a plain one its own
    // NonNullableType.
    EXPECT_EQ(NullableType(c.type), nullable ? c.type : c.pair);
    EXPECT_EQ(NonNullableType(c.type), nullable ? c.pair : c.type);
    EXPECT_EQ(FieldTypeToJSON(c.type), "\"" + std::string(c.item) + "\"");
    auto back = FieldTypeFromJSON(FieldTypeToJSON(c.type));
    // ASSERT and not EXPECT, because the next line dereferences the result and needs a value in
    // it.
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.type);
    auto [found, ok] = FieldTypeFromItemTypeString(c.item);
    EXPECT_TRUE(ok);
    EXPECT_EQ(found, c.type);
  }
}

// A number that is no member still gets texts, an empty family and false from Numeric, but the
// twin and nullability lookups fault. Zero and -1 give a bare text from String, while 31, just
// past the last member, gets the [] prefix and the item text.
TEST(FieldTypeTest, NumbersOutsideTheMembers) {
  struct Case {
    int number;
    std::string_view string;
    std::string_view item;
  };
  const Case kCases[] = {
      {0, "invalid/unsupported", "invalid/unsupported type"},
      {-1, "invalid/unsupported", "invalid/unsupported type"},
      {31, "[]invalid/unsupported type", "invalid/unsupported type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    auto t = static_cast<FieldType>(c.number);
    EXPECT_EQ(String(t), c.string);
    EXPECT_EQ(ItemTypeString(t), c.item);
    EXPECT_EQ(TypeFamily(t), "");
    EXPECT_FALSE(Numeric(t));
    // The fault message embeds the String text, not the item text, so 31 gives "unsupported vector
    // ptype: []invalid/unsupported type".
    std::string ptype = "unsupported vector ptype: " + std::string(c.string);
    EXPECT_EQ(FaultText([&] { NullableType(t); }), ptype);
    EXPECT_EQ(FaultText([&] { NonNullableType(t); }), ptype);
    EXPECT_EQ(FaultText([&] { Nullable(t); }), ptype);
  }
}

// A text that isn't found still returns a member, FieldTypeNullableString, so the flag alone tells
// a miss from a real "*string".
TEST(FieldTypeTest, ItemTypeStringAliasesAndUnknownTexts) {
  struct Case {
    std::string_view text;
    FieldType want;
    bool found;
  };
  const Case kCases[] = {
      {"int", FieldTypeInt64, true},
      {"float", FieldTypeFloat64, true},  // "float" means 64 bits
      {"double", FieldTypeFloat64, true},
      {"float64", FieldTypeFloat64, true},
      {"boolean", FieldTypeBool, true},
      {"time", FieldTypeTime, true},
      {"json", FieldTypeJSON, true},
      {"Int8", FieldTypeNullableString, false},  // case-sensitive
      {"", FieldTypeNullableString, false},
      {"*int", FieldTypeNullableString, false},  // aliases have no nullable form
      {"[]int8", FieldTypeNullableString, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto [t, ok] = FieldTypeFromItemTypeString(c.text);
    EXPECT_EQ(t, c.want);
    EXPECT_EQ(ok, c.found);
  }
}

TEST(FieldTypeTest, JSONReadingErrors) {
  EXPECT_EQ(FieldTypeFromJSON("\"Int8\"").error().Message(), "unknown field type: Int8");
  EXPECT_EQ(FieldTypeFromJSON("\"float\"").value(), FieldTypeFloat64);
  EXPECT_EQ(FieldTypeFromJSON(" \"\\u0069nt8\" ").value(), FieldTypeInt8);  // escapes decoded
  // 7 is well-formed JSON but not a string, and the next text lacks its closing quote; both come
  // back as errors, not faults.
  EXPECT_FALSE(FieldTypeFromJSON("7").ok());
  EXPECT_FALSE(FieldTypeFromJSON("\"int8").ok());
}

// The member follows from the alternative the value holds, not from whether anything is present:
// an empty std::optional<int8_t> is still *int8, while a bare nullptr carries no type and gives
// FieldTypeUnknown.
TEST(FieldTypeTest, FieldTypeForValues) {
  struct Case {
    const char* name;
    Value value;
    FieldType want;
  };
  const Case kCases[] = {
      {"untyped null", nullptr, FieldTypeUnknown},
      {"int8", int8_t{1}, FieldTypeInt8},
      {"null *int8", std::optional<int8_t>(), FieldTypeNullableInt8},
      {"present *uint64", std::optional<uint64_t>(5), FieldTypeNullableUint64},
      {"float32", 1.5f, FieldTypeFloat32},
      {"string", std::string("x"), FieldTypeString},
      {"bool", true, FieldTypeBool},
      {"time", base::Time{}, FieldTypeTime},
      {"*time", std::optional<base::Time>(), FieldTypeNullableTime},
      {"json", RawJSON("{}"), FieldTypeJSON},
      {"enum", EnumItemIndex(2), FieldTypeEnum},
      {"*enum", std::optional<EnumItemIndex>(), FieldTypeNullableEnum},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FieldTypeFor(c.value), c.want);
  }
  // Checked while compiling. A type without a member, such as long double, maps to
  // FieldTypeUnknown instead of breaking the build.
  static_assert(FieldTypeOf<uint16_t> == FieldTypeUint16);
  static_assert(FieldTypeOf<std::optional<EnumItemIndex>> == FieldTypeNullableEnum);
  static_assert(FieldTypeOf<int> == FieldTypeInt32);
  static_assert(FieldTypeOf<long double> == FieldTypeUnknown);
}

// The visitor turns a run-time number into a tag whose kType is a compile-time constant. Returning
// that constant shows that each number reaches its own tag, and the counter shows that the
// callback ran once per number.
TEST(FieldTypeTest, VisitCoversEveryMemberAndFaultsOutside) {
  int visited = 0;
  for (int n = 1; n <= kFieldTypeCount; ++n) {
    FieldType got = VisitFieldType(static_cast<FieldType>(n), [&](auto tag) {
      ++visited;
      return decltype(tag)::kType;
    });
    EXPECT_EQ(got, static_cast<FieldType>(n));
  }
  EXPECT_EQ(visited, kFieldTypeCount);
  EXPECT_EQ(FaultText([] { VisitFieldType(FieldTypeUnknown, [](auto) { return 0; }); }), "unsupported FieldType");
}

// A nullable value keeps the * in its type name but prints like a plain one: 42 when present,
// <nil> when empty.
TEST(ValueTest, TypeNamesAndDefaultTexts) {
  struct Case {
    Value value;
    std::string type_name;
    std::string text;
  };
  // The float32 prints as 0.1, the shortest digits for its own width, not the longer expansion it
  // has as a double. Two time rows share the second 1709622489: the offset of 19800 s is 5 h 30
  // min, which moves 07:08:09 to 12:38:09, and without a zone name the offset is printed a second
  // time in its place.
  const Case kCases[] = {
      {nullptr, "<nil>", "<nil>"},
      {int8_t{-5}, "int8", "-5"},
      {uint8_t{200}, "uint8", "200"},
      {std::optional<int64_t>(), "*int64", "<nil>"},
      {std::optional<int64_t>(42), "*int64", "42"},
      {uint64_t{18446744073709551615ULL}, "uint64", "18446744073709551615"},
      {1e6, "float64", "1e+06"},
      {0.1f, "float32", "0.1"},
      {std::string("a b"), "string", "a b"},
      {false, "bool", "false"},
      {RawJSON("{\"a\":1}"), "json.RawMessage", "{\"a\":1}"},
      {EnumItemIndex(3), "data.EnumItemIndex", "3"},
      {std::optional<EnumItemIndex>(), "*data.EnumItemIndex", "<nil>"},
      {base::Time{1709622489, 123456000, 0}, "time.Time", "2024-03-05 07:08:09.123456 +0000 UTC"},
      {base::Time{1709622489, 0, 19800}, "time.Time", "2024-03-05 12:38:09 +0530 +0530"},
      {kZeroTime, "time.Time", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValueTypeName(c.value), c.type_name);
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
}

}  // namespace
}  // namespace data
