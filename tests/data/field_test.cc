/*
 * Tests Field, a named column with optional labels and config over a typed vector. NewField picks
 * the field type from the C++ list it is given, and NewFieldFromFieldType makes a field of a given
 * type and length. The generic calls, such as At, Set and Append, take or return a Value and work
 * on the vector behind the field. Failures come in two kinds: misuse, such as a wrong type or
 * index, throws a base::Fault, which FaultText turns into text, while data that cannot be read as
 * a number comes back as an error result.
 */
#include "data/field.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fault_matchers.h"

namespace data {
namespace {

using testing::FaultText;

TEST(FieldTest, NewFieldTakesTheTypeFromTheList) {
  struct Case {
    const char* name;
    // The field is held by unique_ptr, so a case cannot be copied; the loops over such tables take
    // each case by reference.
    std::unique_ptr<Field> field;
    FieldType want;
    size_t len;
  };
  Case cases[] = {
      {"int64", NewField("a", std::nullopt, std::vector<int64_t>{1, 2}), FieldTypeInt64, 2},
      {"*float64", NewField("b", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt}),
       FieldTypeNullableFloat64, 2},
      {"bool", NewField("c", std::nullopt, std::vector<bool>{true, false, true}), FieldTypeBool, 3},
      {"empty enum", NewField("d", std::nullopt, std::vector<EnumItemIndex>{}), FieldTypeEnum, 0},
      {"*json", NewField("e", std::nullopt, std::vector<std::optional<RawJSON>>{RawJSON("1")}), FieldTypeNullableJSON,
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.field->Type(), c.want);
    EXPECT_EQ(c.field->Len(), c.len);
    EXPECT_FALSE(c.field->Labels.has_value());
    EXPECT_FALSE(c.field->Config.has_value());
  }
  // std::vector<bool> packs its bits and hands out proxy objects, so the values are checked one by
  // one to show that real bools arrive.
  auto b = NewField("b", Labels{{"host", "a"}}, std::vector<bool>{true, false});
  EXPECT_EQ(b->At(0), Value(true));
  EXPECT_EQ(b->At(1), Value(false));
  EXPECT_EQ(b->Labels->String(), "host=a");

  // The source is passed as an lvalue and changed afterwards; the field must still hold "x".
  std::vector<std::string> src = {"x", "y"};
  auto s = NewField("s", std::nullopt, src);
  src[0] = "changed";
  EXPECT_EQ(s->At(0), Value(std::string("x"))) << "NewField copies its values";
}

TEST(FieldTest, UnsupportedListsFault) {
  static_assert(ValidFieldType<std::vector<int64_t>>());
  static_assert(ValidFieldType<std::vector<std::optional<base::Time>>>());
  // Where int has 4 bytes it is normally the same type as int32_t and therefore valid, so the
  // second half of the condition lets the check pass there.
  static_assert(!ValidFieldType<std::vector<int>>() || sizeof(int) == 4);
  static_assert(!ValidFieldType<std::vector<long double>>());
  static_assert(!ValidFieldType<std::vector<const char*>>());
  // The check is about the list type, so a bare element type is not valid even though a vector of
  // it is.
  static_assert(!ValidFieldType<int64_t>());
  // An unsupported list still compiles and only faults when the call runs, and the text names the
  // field and the C++ type.
  std::string text = FaultText([] { NewField("cpu", std::nullopt, std::vector<const char*>{"a"}); });
  // Only the start is compared, since the rest of a vector's type name, with its allocator,
  // depends on the standard library. Searching backwards from position 0 makes rfind a test for a
  // prefix.
  EXPECT_EQ(text.rfind("field 'cpu' specified with unsupported type std::vector<char const*", 0), 0u) << text;
  EXPECT_EQ(FaultText([] { NewField("n", std::nullopt, 5); }), "field 'n' specified with unsupported type int");
}

TEST(FieldTest, NewFieldFromFieldType) {
  // New elements are null in a nullable field and the zero of the type otherwise.
  auto nulls = NewFieldFromFieldType(FieldTypeNullableInt64, 3);
  ASSERT_EQ(nulls->Len(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(nulls->NilAt(i));
  auto zeros = NewFieldFromFieldType(FieldTypeInt64, 3);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(zeros->At(i), Value(int64_t{0}));
  EXPECT_EQ(zeros->Name, "");
  EXPECT_FALSE(zeros->Labels);
  // The zero of a time field is kZeroTime, which is not the epoch: the FloatAt table below puts it
  // at -62135596800000 milliseconds.
  EXPECT_EQ(NewFieldFromFieldType(FieldTypeTime, 1)->At(0), Value(kZeroTime));
  EXPECT_EQ(NewFieldFromFieldType(FieldTypeJSON, 1)->At(0), Value(RawJSON()));
  EXPECT_EQ(FaultText([] { NewFieldFromFieldType(FieldTypeUnknown, 1); }), "unsupported FieldType");
  // Types run from 1 to 30, so 31 is the first number past the end.
  EXPECT_EQ(FaultText([] { NewFieldFromFieldType(static_cast<FieldType>(31), 1); }), "unsupported FieldType");
}

TEST(FieldTest, GenericOperationsForward) {
  // The steps build on each other. From [1, null], SetConcrete gives [1, 5], Insert gives [null,
  // 1, 5] and Append gives [null, 1, 5, 7]. Delete(0) then leaves [1, 5, 7].
  auto f = NewField("v", std::nullopt, std::vector<std::optional<int32_t>>{1, std::nullopt});
  EXPECT_TRUE(f->Nullable());
  f->SetConcrete(1, int32_t{5});
  // ConcreteAt returns the plain value together with a flag that is true when the element is not
  // null.
  EXPECT_EQ(f->ConcreteAt(1), std::make_pair(Value(int32_t{5}), true));
  f->Insert(0, nullptr);
  f->Append(std::optional<int32_t>(7));
  ASSERT_EQ(f->Len(), 4u);
  EXPECT_TRUE(f->NilAt(0));
  f->Delete(0);
  EXPECT_EQ(f->At(0), Value(std::optional<int32_t>(1)));
  // Grow makes room for 10 more elements without adding any: length 3 plus 10 gives the capacity
  // of 13. Extend then adds one real element, a null at index 3.
  f->Grow(10);
  EXPECT_EQ(f->Capacity(), 13u);
  f->Extend(1);
  EXPECT_TRUE(f->NilAt(3));

  auto other = NewField("o", std::nullopt, std::vector<std::optional<int32_t>>{std::nullopt, 9});
  // The other field's two elements land at indexes 4 and 5, null included. A null pointer as the
  // source adds nothing, so the length stays at 6.
  f->AppendAll(other.get());
  f->AppendAll(nullptr);
  ASSERT_EQ(f->Len(), 6u);
  EXPECT_TRUE(f->NilAt(4));
  EXPECT_EQ(f->At(5), Value(std::optional<int32_t>(9)));

  // A field without a vector has length 0 and no type; using it faults.
  Field empty;
  EXPECT_EQ(empty.Len(), 0u);
  EXPECT_EQ(empty.Type(), FieldTypeUnknown);
  EXPECT_FALSE(empty.Nullable());
  EXPECT_NE(FaultText([&] { empty.Append(int64_t{1}); }), "<no fault>");

  // Copies are deep; SetConfig chains.
  Field copy = *f;
  // Element 0 of f holds 1 at this point, so it would turn null if the copy shared its vector.
  copy.Set(0, nullptr);
  EXPECT_FALSE(f->NilAt(0));
  EXPECT_EQ(f->SetConfig(FieldConfig().SetDecimals(2)).Config->Decimals, std::optional<uint16_t>(2));

  EXPECT_EQ(f->Typed<FieldTypeNullableInt32>().Len(), 6u);
  // A nullable type and its plain form are different types. On a mismatch TypedOrNull returns
  // null, while Typed faults.
  EXPECT_EQ(f->TypedOrNull<FieldTypeInt32>(), nullptr);
  EXPECT_NE(FaultText([&] { f->Typed<FieldTypeInt32>(); }), "<no fault>");
}

TEST(FieldTest, FloatAt) {
  const double kNaN = std::nan("");
  struct Case {
    const char* name;
    std::unique_ptr<Field> field;
    double want;  // NaN compares by isnan
    std::optional<double> want_nullable;
  };
  // Times become whole milliseconds, cut toward zero. Seconds -1 with 999500000 nanoseconds is
  // -0.5 ms and gives 0, where rounding down would give -1; with 998500000 it is -1.5 ms and gives
  // -1. The largest uint64 has no exact double and rounds to 2^64. A null reads as NaN from
  // FloatAt, except that a null bool reads as 0; NullableFloatAt gives nullopt for both.
  Case cases[] = {
      {"int8", NewField("", std::nullopt, std::vector<int8_t>{-7}), -7, -7},
      {"uint64 above 2^63", NewField("", std::nullopt, std::vector<uint64_t>{18446744073709551615ULL}),
       18446744073709551615.0, 18446744073709551615.0},
      {"float32", NewField("", std::nullopt, std::vector<float>{0.5f}), 0.5, 0.5},
      {"string", NewField("", std::nullopt, std::vector<std::string>{"1e3"}), 1000, 1000},
      {"bool true", NewField("", std::nullopt, std::vector<bool>{true}), 1, 1},
      {"bool false", NewField("", std::nullopt, std::vector<bool>{false}), 0, 0},
      {"time after epoch", NewField("", std::nullopt, std::vector<base::Time>{base::Time{1, 999900000, 0}}), 1999,
       1999},
      {"time 0.5ms before epoch truncates toward zero",
       NewField("", std::nullopt, std::vector<base::Time>{base::Time{-1, 999500000, 0}}), 0, 0},
      {"time 1.5ms before epoch", NewField("", std::nullopt, std::vector<base::Time>{base::Time{-1, 998500000, 0}}), -1,
       -1},
      {"time whole seconds before epoch", NewField("", std::nullopt, std::vector<base::Time>{base::Time{-2, 0, 0}}),
       -2000, -2000},
      {"time zero instant", NewField("", std::nullopt, std::vector<base::Time>{kZeroTime}), -62135596800000.0,
       -62135596800000.0},
      {"*float64 null", NewField("", std::nullopt, std::vector<std::optional<double>>{std::nullopt}), kNaN,
       std::nullopt},
      {"*int16 null", NewField("", std::nullopt, std::vector<std::optional<int16_t>>{std::nullopt}), kNaN,
       std::nullopt},
      {"*string null", NewField("", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt}), kNaN,
       std::nullopt},
      {"*time null", NewField("", std::nullopt, std::vector<std::optional<base::Time>>{std::nullopt}), kNaN,
       std::nullopt},
      {"*bool null is 0 for FloatAt", NewField("", std::nullopt, std::vector<std::optional<bool>>{std::nullopt}), 0,
       std::nullopt},
      {"*bool true", NewField("", std::nullopt, std::vector<std::optional<bool>>{true}), 1, 1},
      {"*uint32 present", NewField("", std::nullopt, std::vector<std::optional<uint32_t>>{4000000000u}), 4e9, 4e9},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.field->FloatAt(0);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // NaN is not equal to itself, so EXPECT_EQ could never pass for these rows.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*got)) << *got;
    } else {
      EXPECT_EQ(*got, c.want);
    }
    auto nullable = c.field->NullableFloatAt(0);
    ASSERT_TRUE(nullable.ok()) << nullable.error().Message();
    EXPECT_EQ(*nullable, c.want_nullable);
  }
}

TEST(FieldTest, FloatAtErrors) {
  struct Case {
    const char* name;
    std::unique_ptr<Field> field;
    std::string want;
  };
  // Both accessors must report the same error. For enum and JSON the type alone decides, which is
  // why even a null enum fails instead of reading as NaN, and JSON text that is a number fails
  // too.
  Case cases[] = {
      {"text", NewField("", std::nullopt, std::vector<std::string>{"abc"}),
       "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"empty text", NewField("", std::nullopt, std::vector<std::string>{""}),
       "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"text out of range", NewField("", std::nullopt, std::vector<std::string>{"1e400"}),
       "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"enum", NewField("", std::nullopt, std::vector<EnumItemIndex>{EnumItemIndex(1)}),
       "unsupported field type data.FieldType"},
      {"*enum null", NewField("", std::nullopt, std::vector<std::optional<EnumItemIndex>>{std::nullopt}),
       "unsupported field type data.FieldType"},
      {"json", NewField("", std::nullopt, std::vector<RawJSON>{RawJSON("1")}), "unsupported field type data.FieldType"},
      {"*json", NewField("", std::nullopt, std::vector<std::optional<RawJSON>>{RawJSON("1")}),
       "unsupported field type data.FieldType"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.field->FloatAt(0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    auto nullable = c.field->NullableFloatAt(0);
    ASSERT_FALSE(nullable.ok());
    EXPECT_EQ(nullable.error().Message(), c.want);
  }
  auto f = NewField("", std::nullopt, std::vector<double>{1});
  // A bad index is a mistake of the caller, so it throws instead of using the error result. The
  // cast to void drops the result that is never reached.
  EXPECT_NE(FaultText([&] { (void)f->FloatAt(1); }), "<no fault>") << "an index past the end is a fault";
}

TEST(FieldTest, FloatAtParsesTextLikeTheHostParser) {
  struct Case {
    std::string text;
    double want;
  };
  // Hexadecimal needs a binary exponent: 0x1p-2 is 1 times 2 to the power -2, or 0.25. A number
  // too small for a double becomes 0 without an error, while one too large, such as 1e400 above,
  // is an error.
  const Case kCases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {"+3", 3},
      {".5", 0.5},
      {"1e-3", 0.001},
      {"Inf", INFINITY},
      {"-infinity", -INFINITY},
      {"1e-400", 0},
      {"0x1p-2", 0.25},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto f = NewField("", std::nullopt, std::vector<std::string>{c.text});
    auto got = f->FloatAt(0);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The C function strtod would take several of these, among them the leading space, 0x10, nan(1)
  // and +nan, so a parser built on it has to refuse them itself.
  for (std::string bad : {" 1", "1 ", "1_000", "0x10", "--1", "nan(1)", "1e", "+nan"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewField("", std::nullopt, std::vector<std::string>{bad})->FloatAt(0).ok());
  }
  // Plain NaN is accepted, so a NaN from FloatAt can also come from text and does not prove that
  // the element is null.
  EXPECT_TRUE(std::isnan(*NewField("", std::nullopt, std::vector<std::string>{"NaN"})->FloatAt(0)));
}

}  // namespace
}  // namespace data
