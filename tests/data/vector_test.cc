#include "data/vector.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_matchers.h"

namespace data {
namespace {

using testing::FaultText;

// A non-zero sample element k (1 or 2) of every element type; bool's sample
// 2 is false, the zero value.
template <typename E>
E Sample(int k) {
  if constexpr (std::is_same_v<E, bool>) {
    return k == 1;
  } else if constexpr (std::is_same_v<E, std::string>) {
    return "text-" + std::to_string(k) + "-long-enough-to-leave-the-small-buffer";
  } else if constexpr (std::is_same_v<E, base::Time>) {
    return base::Time{1000 * k, 5 * k, 3600};
  } else if constexpr (std::is_same_v<E, RawJSON>) {
    return RawJSON("[" + std::to_string(k) + "]");
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    return EnumItemIndex(static_cast<uint16_t>(k));
  } else if constexpr (std::is_floating_point_v<E>) {
    return static_cast<E>(1.5 * k);
  } else {
    return static_cast<E>(k + 40);
  }
}

// The Value Set/Append accept for sample k: the element for a plain member,
// an optional holding it for a nullable one.
template <typename Tag>
Value Accepted(int k) {
  using E = typename Tag::Element;
  if constexpr (Tag::kNullable) {
    return Value(std::in_place_index<Tag::kType>, std::optional<E>(Sample<E>(k)));
  } else {
    return Value(std::in_place_index<Tag::kType>, Sample<E>(k));
  }
}

template <typename Tag>
Value PlainValue(int k) {
  using E = typename Tag::Element;
  constexpr size_t kPlain = Tag::kNullable ? Tag::kType - 1 : Tag::kType;
  return Value(std::in_place_index<kPlain>, Sample<E>(k));
}

template <typename Tag>
Value TypedNull() {
  using E = typename Tag::Element;
  constexpr size_t kNull = Tag::kNullable ? Tag::kType : Tag::kType + 1;
  return Value(std::in_place_index<kNull>, std::optional<E>());
}

// A value of the same nullability but another element kind.
template <typename Tag>
Value OtherKind() {
  if constexpr (NonNullableType(Tag::kType) == FieldTypeInt8) {
    return Tag::kNullable ? Value(std::optional<int16_t>(1)) : Value(int16_t{1});
  } else {
    return Tag::kNullable ? Value(std::optional<int8_t>(1)) : Value(int8_t{1});
  }
}

// Runs fn(tag) for every one of the thirty members.
template <typename Fn>
void ForEachType(Fn&& fn) {
  for (int n = 1; n <= kFieldTypeCount; ++n) {
    auto t = static_cast<FieldType>(n);
    SCOPED_TRACE(String(t));
    VisitFieldType(t, fn);
  }
}

TEST(VectorTest, AppendSetAtAndConcreteAtFollowNullability) {
  ForEachType([](auto tag) {
    using Tag = decltype(tag);
    using E = typename Tag::Element;
    TypedVector<Tag::kType> v;
    Vector& g = v;
    EXPECT_EQ(g.Type(), Tag::kType);
    g.Append(Accepted<Tag>(1));
    g.Append(Accepted<Tag>(2));
    ASSERT_EQ(g.Len(), 2u);
    EXPECT_EQ(g.At(0), Accepted<Tag>(1));
    EXPECT_EQ(g.CopyAt(1), Accepted<Tag>(2));
    g.Set(0, Accepted<Tag>(2));
    EXPECT_EQ(g.At(0), Accepted<Tag>(2));
    g.SetConcrete(1, PlainValue<Tag>(1));
    EXPECT_EQ(g.At(1), Accepted<Tag>(1));
    EXPECT_EQ(g.ConcreteAt(1), std::make_pair(PlainValue<Tag>(1), true));
    EXPECT_FALSE(g.NilAt(0));
    if constexpr (Tag::kNullable) {
      g.Set(0, nullptr);  // the untyped null stores null
      EXPECT_TRUE(g.NilAt(0));
      EXPECT_EQ(g.At(0), TypedNull<Tag>());
      EXPECT_EQ(g.CopyAt(0), TypedNull<Tag>());
      // A null's concrete value is the kind's zero value, not present.
      EXPECT_EQ(g.ConcreteAt(0), std::make_pair(ZeroValue(Tag::kType), false));
      g.Append(TypedNull<Tag>());
      EXPECT_TRUE(g.NilAt(2));
      EXPECT_EQ(g.NullCount(), 2u);
    } else {
      EXPECT_EQ(g.NullCount(), 0u);
      EXPECT_TRUE(g.Validity().empty());
    }
    (void)sizeof(E);
  });
}

TEST(VectorTest, WrongKindsFault) {
  ForEachType([](auto tag) {
    using Tag = decltype(tag);
    TypedVector<Tag::kType> v(1);
    Vector& g = v;
    auto faults = [&](const char* what, auto&& fn) {
      SCOPED_TRACE(what);
      EXPECT_NE(FaultText(fn), "<no fault>");
    };
    faults("other kind to Set", [&] { g.Set(0, OtherKind<Tag>()); });
    faults("other kind to Append", [&] { g.Append(OtherKind<Tag>()); });
    faults("other kind to Insert", [&] { g.Insert(0, OtherKind<Tag>()); });
    if constexpr (Tag::kNullable) {
      faults("plain value to nullable Set", [&] { g.Set(0, PlainValue<Tag>(1)); });
      faults("optional to nullable SetConcrete", [&] { g.SetConcrete(0, Accepted<Tag>(1)); });
    } else {
      faults("optional to plain Set", [&] { g.Set(0, TypedNull<Tag>()); });
      faults("untyped null to plain Append", [&] { g.Append(nullptr); });
    }
    EXPECT_EQ(g.Len(), 1u) << "a faulting Append must not add an element";
  });
  Int32Vector v;
  EXPECT_EQ(FaultText([&] { v.Append(int64_t{1}); }), "interface conversion: interface {} is int64, not int32");
  NullableFloat64Vector n;
  EXPECT_EQ(FaultText([&] { n.Append(Value(1.5)); }), "interface conversion: interface {} is float64, not *float64");
}

TEST(VectorTest, IndexChecks) {
  ForEachType([](auto tag) {
    using Tag = decltype(tag);
    TypedVector<Tag::kType> v(2);
    Vector& g = v;
    const std::string want = "runtime error: index out of range [2] with length 2";
    EXPECT_EQ(FaultText([&] { g.At(2); }), want);
    EXPECT_EQ(FaultText([&] { g.Set(2, Accepted<Tag>(1)); }), want);
    EXPECT_EQ(FaultText([&] { g.SetConcrete(2, PlainValue<Tag>(1)); }), want);
    EXPECT_EQ(FaultText([&] { g.CopyAt(2); }), want);
    EXPECT_EQ(FaultText([&] { g.ConcreteAt(2); }), want);
    EXPECT_EQ(FaultText([&] { g.PointerAt(2); }), want);
    EXPECT_EQ(FaultText([&] { g.Delete(2); }), want);
    if constexpr (Tag::kNullable) {
      EXPECT_EQ(FaultText([&] { g.NilAt(2); }), want);
    } else {
      EXPECT_FALSE(g.NilAt(2));  // a plain vector does not check the index
      EXPECT_FALSE(g.NilAt(1000));
    }
  });
}

TEST(VectorTest, InsertAndDeleteShiftElements) {
  ForEachType([](auto tag) {
    using Tag = decltype(tag);
    TypedVector<Tag::kType> v;
    Vector& g = v;
    g.Insert(0, Accepted<Tag>(1));  // at length 0: appends
    g.Insert(0, Accepted<Tag>(2));  // before the first
    g.Insert(2, Accepted<Tag>(2));  // at length: appends
    ASSERT_EQ(g.Len(), 3u);
    EXPECT_EQ(g.At(0), Accepted<Tag>(2));
    EXPECT_EQ(g.At(1), Accepted<Tag>(1));
    EXPECT_EQ(g.At(2), Accepted<Tag>(2));
    EXPECT_EQ(FaultText([&] { g.Insert(4, Accepted<Tag>(1)); }),
              "Invalid index; vector length should be greater or equal to that index");
    if constexpr (Tag::kNullable) {
      g.Insert(1, nullptr);
      EXPECT_TRUE(g.NilAt(1));
      EXPECT_FALSE(g.NilAt(2));
      g.Delete(1);  // the validity moves with the values
      EXPECT_FALSE(g.NilAt(1));
    }
    g.Delete(0);
    ASSERT_EQ(g.Len(), 2u);
    EXPECT_EQ(g.At(0), Accepted<Tag>(1));
    EXPECT_EQ(g.At(1), Accepted<Tag>(2));
  });
}

TEST(VectorTest, ExtendAddsZerosOrNulls) {
  ForEachType([](auto tag) {
    using Tag = decltype(tag);
    TypedVector<Tag::kType> v;
    Vector& g = v;
    g.Append(Accepted<Tag>(1));
    g.Extend(0);
    EXPECT_EQ(g.Len(), 1u);
    g.Extend(2);
    ASSERT_EQ(g.Len(), 3u);
    EXPECT_EQ(g.At(0), Accepted<Tag>(1));
    for (size_t i = 1; i < 3; ++i) {
      if constexpr (Tag::kNullable) {
        EXPECT_TRUE(g.NilAt(i));
      } else {
        EXPECT_EQ(g.At(i), ZeroValue(Tag::kType));
      }
    }
    EXPECT_NE(FaultText([&] { g.Extend(-1); }), "<no fault>");
    EXPECT_EQ(g.Len(), 3u);
  });
  // The zero instant of a time column is 0001-01-01, not the epoch.
  TimeVector t(1);
  EXPECT_EQ(t.Get(0), kZeroTime);
  EXPECT_EQ(std::get<base::Time>(ZeroValue(FieldTypeNullableTime)), kZeroTime);
}

TEST(VectorTest, GrowReservesExactlyTheMissingRoom) {
  struct Case {
    const char* name;
    int64_t len;
    int64_t cap;
    int64_t n;
    size_t want_cap;
  };
  const Case kCases[] = {
      {"zero", 2, 10, 0, 10},
      {"negative", 2, 10, -3, 10},
      {"room already there", 2, 10, 5, 10},
      {"room exactly there", 2, 7, 5, 7},
      {"short of room", 2, 3, 5, 7},
      {"empty vector", 0, 0, 4, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ForEachType([&](auto tag) {
      using Tag = decltype(tag);
      TypedVector<Tag::kType> v;
      Vector& g = v;
      g.Grow(c.cap);
      g.Extend(c.len);
      ASSERT_EQ(g.Cap(), static_cast<size_t>(c.cap));
      g.Grow(c.n);
      EXPECT_EQ(g.Cap(), c.want_cap);
      EXPECT_EQ(g.Len(), static_cast<size_t>(c.len));
    });
  }
}

TEST(VectorTest, ClearKeepsRoom) {
  NullableStringVector v;
  v.Grow(8);
  v.Append(std::string("a"));
  v.AppendNull();
  v.Clear();
  EXPECT_EQ(v.Len(), 0u);
  EXPECT_EQ(v.Cap(), 8u);
  EXPECT_TRUE(v.Validity().empty());
}

TEST(VectorTest, PointerAtReadsAndWritesTheSlot) {
  NullableStringVector v;
  v.Append(std::string("a"));
  v.Append(std::string("b"));
  ElementRef ref = v.PointerAt(1);
  EXPECT_EQ(ref.Get(), Value(std::optional<std::string>("b")));
  ref.Set(std::optional<std::string>("c"));
  EXPECT_EQ(v.Get(1), "c");
  ref.Set(nullptr);
  EXPECT_TRUE(ref.IsNull());
  EXPECT_NE(FaultText([&] { ref.Set(std::string("plain")); }), "<no fault>");

  // CopyAt hands out an independent copy.
  v.Put(0, std::string("keep"));
  Value copy = v.CopyAt(0);
  std::get<std::optional<std::string>>(copy)->append("-changed");
  EXPECT_EQ(v.Get(0), "keep");
}

TEST(VectorTest, TypedAccessMatchesGenericView) {
  NullableInt64Vector v;
  v.Reserve(4);
  v.Append(int64_t{7});
  v.AppendNull();
  v.Append(std::optional<int64_t>(9));
  v.Append(std::optional<int64_t>());
  v.Append(Value(std::optional<int64_t>(11)));  // the generic overload
  ASSERT_EQ(v.Len(), 5u);
  EXPECT_EQ(v.GetOptional(0), std::optional<int64_t>(7));
  EXPECT_EQ(v.GetOptional(1), std::nullopt);
  EXPECT_TRUE(v.IsNull(3));
  EXPECT_EQ(v.Get(4), 11);
  v.PutNull(0);
  v.Put(1, int64_t{8});
  EXPECT_EQ(v.At(0), Value(std::optional<int64_t>()));
  EXPECT_EQ(v.At(1), Value(std::optional<int64_t>(8)));

  // The raw bytes are the values in order, the validity one byte per slot.
  auto bytes = v.FixedWidthBytes();
  ASSERT_EQ(bytes.size(), 5 * sizeof(int64_t));
  int64_t second = 0;
  std::memcpy(&second, bytes.data() + sizeof(int64_t), sizeof second);
  EXPECT_EQ(second, 8);
  std::vector<uint8_t> validity(v.Validity().begin(), v.Validity().end());
  EXPECT_EQ(validity, (std::vector<uint8_t>{0, 1, 1, 0, 1}));

  BoolVector b;
  b.Append(true);
  b.Append(false);
  EXPECT_EQ(b.FixedWidthBytes().size(), 2u);
  EXPECT_EQ(b.At(0), Value(true));
  EnumVector e;
  e.Append(EnumItemIndex(513));
  EXPECT_EQ(e.FixedWidthBytes().size(), 2u);
  EXPECT_TRUE(StringVector().FixedWidthBytes().empty());
  EXPECT_TRUE(TimeVector(3).FixedWidthBytes().empty());
}

TEST(VectorTest, NewVectorAndTypedViews) {
  auto v = NewVector(FieldTypeNullableInt64, 3);
  EXPECT_EQ(v->Len(), 3u);
  EXPECT_TRUE(v->NilAt(2));
  EXPECT_EQ(AsTyped<FieldTypeNullableInt64>(*v).Len(), 3u);
  EXPECT_EQ(FaultText([&] { AsTyped<FieldTypeInt64>(*v); }), "interface conversion: vector is []*int64, not []int64");
  EXPECT_EQ(FaultText([] { NewVector(FieldTypeUnknown); }), "unsupported FieldType");
  EXPECT_EQ(FaultText([] { NewVector(static_cast<FieldType>(31)); }), "unsupported FieldType");

  auto clone = v->Clone();
  v->Set(0, std::optional<int64_t>(1));
  EXPECT_TRUE(clone->NilAt(0)) << "Clone must be deep";
  EXPECT_EQ(v->NewEmpty()->Len(), 0u);
  EXPECT_EQ(v->NewEmpty()->Type(), FieldTypeNullableInt64);
}

// Text i of the large-column tests: short and long texts mixed.
std::string Text(size_t i) {
  std::string s = std::to_string(i);
  if (i % 3 == 0) s.append(40, 'x');
  return s;
}

// A text column grown from empty across the map threshold (600,000
// elements, about 6 MB of text), edited at the front and cloned, then grown
// exactly and refilled.
TEST(VectorTest, LargeTextColumnKeepsItsElementsThroughGrowth) {
  const size_t kCount = 600000;
  NullableStringVector v;
  for (size_t i = 0; i < kCount; ++i) {
    if (i % 7 == 0) {
      v.AppendNull();
    } else {
      v.Append(Text(i));
    }
  }
  auto check = [](const NullableStringVector& got, size_t count, size_t shift, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(got.Len(), count);
    for (size_t r = 0; r < count; ++r) {
      size_t i = r + shift;
      bool null = i % 7 == 0;
      if (got.IsNull(r) != null || got.Get(r) != (null ? std::string() : Text(i))) {
        FAIL() << "row " << r << " holds \"" << got.Get(r) << "\", null " << got.IsNull(r);
      }
    }
  };
  check(v, kCount, 0, "appended");
  EXPECT_EQ(v.NullCount(), (kCount + 6) / 7);
  // Arrow's layout: Len() + 1 offsets from 0 into the bytes, a null empty.
  auto offsets = v.Offsets();
  ASSERT_EQ(offsets.size(), kCount + 1);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], 0);
  EXPECT_EQ(static_cast<size_t>(offsets[kCount]), v.Bytes().size());
  EXPECT_EQ(std::string_view(v.Bytes().data() + offsets[3], offsets[4] - offsets[3]), Text(3));

  // Insert and Delete at the front move every element by one slot.
  v.Insert(0, Value(std::optional<std::string>("front")));
  ASSERT_EQ(v.Get(0), "front");
  v.Delete(0);
  v.Delete(0);  // row 0 (a null); the column now starts at element 1
  check(v, kCount - 1, 1, "after insert and delete at the front");

  auto clone = v.Clone();
  v.Put(1, std::string("changed in the middle of a large column"));
  check(AsTyped<FieldTypeNullableString>(*clone), kCount - 1, 1, "clone of the grown column");
  EXPECT_EQ(clone->Cap(), kCount - 1);

  v.Put(1, Text(2));
  check(v, kCount - 1, 1, "after a Put in the middle");

  // Grow keeps its exact capacity rule on a large column.
  for (size_t more : {size_t{12345}, size_t{4000000}}) {
    const size_t want_cap = v.Cap() + more;
    v.Grow(static_cast<int64_t>(want_cap - v.Len()));
    EXPECT_EQ(v.Cap(), want_cap);
    check(v, kCount - 1, 1, "after Grow");
  }

  // Clear keeps the room; the refilled column holds only the new elements.
  size_t cap = v.Cap();
  v.Clear();
  EXPECT_EQ(v.Cap(), cap);
  for (size_t i = 0; i < kCount; ++i) {
    if (i % 7 == 0) {
      v.AppendNull();
    } else {
      v.Append(Text(i));
    }
  }
  EXPECT_EQ(v.Cap(), cap);
  check(v, kCount, 0, "refilled");

  // Extend of a plain text column fills empty texts.
  StringVector plain;
  plain.Append(Text(5));
  plain.Extend(static_cast<int64_t>(kCount));
  ASSERT_EQ(plain.Len(), kCount + 1);
  EXPECT_EQ(plain.Get(0), Text(5));
  EXPECT_EQ(plain.Get(kCount), "");
}

}  // namespace
}  // namespace data

namespace data::internal {
namespace {

// Large buffers take another allocation path (mapped, grown by remapping);
// the elements must survive every move between the paths.
// What a nullable time vector must hold: every present time with its own
// display offset.
using TimeModel = std::vector<std::optional<base::Time>>;

void ExpectTimes(const NullableTimeVector& v, const TimeModel& want) {
  ASSERT_EQ(v.Len(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(v.IsNull(i), !want[i].has_value());
    if (!want[i]) continue;
    const base::Time got = v.Get(i);
    EXPECT_EQ(got.sec, want[i]->sec);
    EXPECT_EQ(got.nsec, want[i]->nsec);
    EXPECT_EQ(got.offset_sec, want[i]->offset_sec);
    auto at = std::get<FieldTypeNullableTime>(v.At(i));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->offset_sec, want[i]->offset_sec);
    EXPECT_EQ(v.Values()[i].offset_sec, want[i]->offset_sec);
  }
  if (!v.Wide()) {
    ASSERT_EQ(v.Nanos().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(v.Nanos()[i], want[i] ? *want[i]->UnixNano() : 0) << i;
    }
  } else {
    EXPECT_TRUE(v.Nanos().empty());
    EXPECT_EQ(v.WideTimes().size(), want.size());
  }
}

// A time vector holds nanoseconds with one display offset until a time
// arrives that they cannot hold; it then holds base::Time per row for good,
// and every time stored before and after comes back as it was stored.
TEST(TimeVectorTest, SwitchesToFullTimesOnlyForWhatNanosecondsCannotHold) {
  const base::Time kMin = base::Time::FromUnixNano(INT64_MIN);
  const base::Time kMax = base::Time::FromUnixNano(INT64_MAX);
  struct Case {
    const char* name;
    TimeModel appended;
    bool wide;
  };
  const Case kCases[] = {
      {"one offset", {base::Time{1, 2, 3600}, std::nullopt, base::Time{-5, 999999999, 3600}}, false},
      {"nulls before the first time take no offset",
       {std::nullopt, base::Time{7, 0, -18000}, base::Time{8, 0, -18000}},
       false},
      {"the ends of the nanosecond range", {kMin, kMax, base::Time{0, 0, 0}}, false},
      {"a nanosecond before the range", {base::Time{1, 0, 0}, base::Time{kMin.sec, kMin.nsec - 1, 0}}, true},
      {"a nanosecond after the range", {base::Time{1, 0, 0}, base::Time{kMax.sec, kMax.nsec + 1, 0}}, true},
      {"0001-01-01 after in-range times", {base::Time{1, 0, 0}, std::nullopt, kZeroTime}, true},
      {"9999-12-31 first", {base::Time{253402300799, 0, 0}, base::Time{1, 0, 0}}, true},
      {"a second display offset", {base::Time{1, 0, 3600}, std::nullopt, base::Time{2, 0, 7200}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NullableTimeVector v;
    v.Grow(64);
    for (const auto& t : c.appended) v.Append(t);
    EXPECT_EQ(v.Wide(), c.wide);
    EXPECT_EQ(v.Cap(), 64u);  // the switch keeps the room
    ExpectTimes(v, c.appended);

    // Clone keeps the form and the times; the generic Append path decides
    // the form the same way.
    auto clone = v.Clone();
    EXPECT_EQ(AsTyped<FieldTypeNullableTime>(*clone).Wide(), c.wide);
    ExpectTimes(AsTyped<FieldTypeNullableTime>(*clone), c.appended);
    NullableTimeVector generic;
    for (const auto& t : c.appended) generic.Append(Value(std::in_place_index<FieldTypeNullableTime>, t));
    EXPECT_EQ(generic.Wide(), c.wide);
    ExpectTimes(generic, c.appended);

    // Edits in the form reached: nulls never switch it; Clear keeps it.
    TimeModel model = c.appended;
    v.Set(0, Value(nullptr));
    model[0] = std::nullopt;
    v.Insert(1, Value(std::in_place_index<FieldTypeNullableTime>, std::nullopt));
    model.insert(model.begin() + 1, std::nullopt);
    v.Delete(2);
    model.erase(model.begin() + 2);
    v.PutNull(0);
    EXPECT_EQ(v.Wide(), c.wide);
    ExpectTimes(v, model);
    v.Clear();
    EXPECT_EQ(v.Wide(), c.wide);
  }
}

TEST(TimeVectorTest, SetAndInsertOfATimeNanosecondsCannotHoldSwitch) {
  const base::Time kIn{100, 5, 3600};
  const base::Time kOtherOffset{200, 0, 0};
  struct Case {
    const char* name;
    std::function<void(NullableTimeVector&, TimeModel&)> edit;
  };
  const Case kCases[] = {
      {"Set out of range",
       [](NullableTimeVector& v, TimeModel& m) {
         v.Set(1, Value(std::in_place_index<FieldTypeNullableTime>, kZeroTime));
         m[1] = kZeroTime;
       }},
      {"Put of another offset",
       [&](NullableTimeVector& v, TimeModel& m) {
         v.Put(2, kOtherOffset);
         m[2] = kOtherOffset;
       }},
      {"SetConcrete out of range",
       [](NullableTimeVector& v, TimeModel& m) {
         const base::Time far{253402300799, 999999999, 0};
         v.SetConcrete(0, Value(std::in_place_index<FieldTypeTime>, far));
         m[0] = far;
       }},
      {"Insert of another offset",
       [&](NullableTimeVector& v, TimeModel& m) {
         v.Insert(1, Value(std::in_place_index<FieldTypeNullableTime>, kOtherOffset));
         m.insert(m.begin() + 1, kOtherOffset);
       }},
      {"Insert at the end out of range",
       [](NullableTimeVector& v, TimeModel& m) {
         v.Insert(v.Len(), Value(std::in_place_index<FieldTypeNullableTime>, kZeroTime));
         m.push_back(kZeroTime);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NullableTimeVector v;
    TimeModel model = {kIn, std::nullopt, kIn, base::Time{-1, 0, 3600}};
    for (const auto& t : model) v.Append(t);
    ASSERT_FALSE(v.Wide());
    auto before = v.Clone();
    c.edit(v, model);
    EXPECT_TRUE(v.Wide());
    ExpectTimes(v, model);
    // The copy taken before stays as it was.
    EXPECT_FALSE(AsTyped<FieldTypeNullableTime>(*before).Wide());
    // A time the compact form could hold is stored as it is in the wide one.
    v.Put(0, kIn);
    model[0] = kIn;
    v.Delete(v.Len() - 1);
    model.pop_back();
    ExpectTimes(v, model);
  }
}

TEST(TimeVectorTest, PlainZeroTimesAreKept) {
  // Extend fills a plain time vector with 0001-01-01, which nanoseconds
  // cannot hold; a vector that holds in-range times before keeps them.
  TimeVector v;
  v.Append(base::Time{1, 2, 60});
  v.Extend(2);
  EXPECT_TRUE(v.Wide());
  EXPECT_EQ(v.Get(0).offset_sec, 60);
  EXPECT_EQ(v.Get(0), (base::Time{1, 2, 60}));
  EXPECT_EQ(v.Get(2), kZeroTime);
  TimeVector in_range;
  in_range.Append(base::Time{1, 2, 60});
  in_range.Append(base::Time{3, 4, 60});
  EXPECT_FALSE(in_range.Wide());
  EXPECT_EQ(in_range.Get(1).offset_sec, 60);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string MappingFlags(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
      inside = addr >= from && addr < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// Only buffers of 2 MiB or more ask for huge pages: a smaller mapped one
// would be backed by a whole 2 MiB page however little of it it fills.
TEST(ColumnBufferTest, OnlyBuffersOfTwoMiBOrMoreAskForHugePages) {
  // Fresh mappings only: a reused one keeps the advice it was given.
  internal::ReleaseCachedColumns();
  struct Case {
    size_t bytes;
    bool huge;
  };
  const Case kCases[] = {
      {size_t{1} << 20, false}, {(size_t{2} << 20) - 1, false}, {size_t{2} << 20, true}, {size_t{5} << 20, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    PodBuffer<char> b;
    b.reserve(c.bytes);
    const std::string flags = MappingFlags(b.data());
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.find(" hg") != std::string::npos, c.huge) << flags;
  }
  // Growing past 2 MiB by remapping asks for them too.
  PodBuffer<char> grown;
  grown.reserve(size_t{1} << 20);
  grown.reserve(size_t{3} << 20);
  EXPECT_NE(MappingFlags(grown.data()).find(" hg"), std::string::npos);
}

// A freed column's mapping serves the next column, which gets the room it
// had (no growth, no fresh pages) and holds only what it was given;
// releasing the cache gives the memory back.
TEST(ColumnBufferTest, FreedMappingsServeTheNextColumns) {
  internal::ReleaseCachedColumns();
  constexpr size_t kCount = size_t{1} << 20;  // 8 MiB of int64
  const int64_t* freed = nullptr;
  {
    PodBuffer<int64_t> a;
    for (size_t i = 0; i < kCount; ++i) a.push_back(static_cast<int64_t>(i));
    freed = a.data();
  }
  ASSERT_GE(internal::CachedColumnBytes(), kCount * sizeof(int64_t));
  PodBuffer<int64_t> b;
  const int64_t* first_mapped = nullptr;
  for (size_t i = 0; i < kCount; ++i) {
    b.push_back(-static_cast<int64_t>(i));
    if (first_mapped == nullptr && b.capacity() * sizeof(int64_t) >= (size_t{1} << 20)) first_mapped = b.data();
  }
  EXPECT_EQ(first_mapped, freed) << "the first mapping of the new column is the freed one";
  EXPECT_EQ(b.data(), freed) << "and it did not have to grow";
  EXPECT_EQ(b.capacity(), kCount) << "capacity still follows the doubling rule";
  for (size_t i = 0; i < kCount; ++i) {
    if (b[i] != -static_cast<int64_t>(i)) FAIL() << "element " << i << " is " << b[i];
  }
  b.reserve(kCount + 3);
  EXPECT_EQ(b.capacity(), kCount + 3) << "reserve is exact within the reused room";
  b.push_back(7);
  EXPECT_EQ(b[kCount], 7);
  internal::ReleaseCachedColumns();
  EXPECT_EQ(internal::CachedColumnBytes(), 0u);
}
#endif

TEST(ColumnBufferTest, ContentSurvivesGrowthAcrossAllocationPaths) {
  PodBuffer<int64_t> b;
  const size_t kCount = (size_t{3} << 20) / sizeof(int64_t) + 123;  // past 3 MiB
  for (size_t i = 0; i < kCount; ++i) b.push_back(static_cast<int64_t>(i * 7));
  size_t want = b.capacity() + 1000;
  b.reserve(want);
  EXPECT_EQ(b.capacity(), want) << "reserve is exact, also for mapped blocks";
  b.insert(b.begin() + 5, -1);
  b.erase(b.begin() + 1);
  ASSERT_EQ(b.size(), kCount);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[4], -1);
  EXPECT_EQ(b[5], 35);
  EXPECT_EQ(b[kCount - 1], static_cast<int64_t>((kCount - 1) * 7));
  for (size_t i = 6; i < kCount; ++i) {
    if (b[i] != static_cast<int64_t>(i * 7)) {
      FAIL() << "element " << i << " is " << b[i];
    }
  }
  PodBuffer<int64_t> copy = b;
  b[6] = 0;
  EXPECT_EQ(copy[6], 42);
  PodBuffer<int64_t> moved = std::move(copy);
  EXPECT_EQ(moved.size(), kCount);
  EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
}

// Texts given to the buffer may be views of its own bytes, also when the
// operation moves them (growth, a splice before them).
TEST(ColumnBufferTest, TextBufferTakesViewsOfItsOwnBytes) {
  TextBuffer b;
  b.reserve(1);
  b.push_back(Text(3));
  ASSERT_EQ(b.capacity(), 1u);
  for (int i = 0; i < 40; ++i) b.push_back(b[b.size() - 1]);  // the bytes grow and move
  b.insert(0, b[5]);
  b.set(3, b[b.size() - 1]);
  b.set(b.size() - 1, "");
  b.set(2, b[0].substr(1));
  b.insert(b.size(), b[1]);
  ASSERT_EQ(b.size(), 43u);
  for (size_t i = 0; i < b.size(); ++i) {
    const std::string want = i == 2 ? Text(3).substr(1) : i == 41 ? "" : Text(3);
    EXPECT_EQ(b[i], want) << i;
  }
  EXPECT_EQ(b.offsets().size(), 44u);
  EXPECT_EQ(static_cast<size_t>(b.offsets().back()), b.bytes().size());
}

// Replacing, inserting and removing texts anywhere keeps the offsets and
// bytes equal to those of the same texts appended in order.
TEST(ColumnBufferTest, TextBufferEditsMatchAppendedTexts) {
  struct Case {
    const char* name;
    void (*edit)(TextBuffer&);
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"set longer in the middle", [](TextBuffer& b) { b.set(1, "BBBB"); }, {"a", "BBBB", "cc", ""}},
      {"set shorter in the middle", [](TextBuffer& b) { b.set(2, "c"); }, {"a", "bb", "c", ""}},
      {"set the first to empty", [](TextBuffer& b) { b.set(0, ""); }, {"", "bb", "cc", ""}},
      {"set the last", [](TextBuffer& b) { b.set(3, "dd"); }, {"a", "bb", "cc", "dd"}},
      {"insert at the front", [](TextBuffer& b) { b.insert(0, "z"); }, {"z", "a", "bb", "cc", ""}},
      {"insert empty in the middle", [](TextBuffer& b) { b.insert(2, ""); }, {"a", "bb", "", "cc", ""}},
      {"insert at the end", [](TextBuffer& b) { b.insert(4, "e"); }, {"a", "bb", "cc", "", "e"}},
      {"erase the first", [](TextBuffer& b) { b.erase(0); }, {"bb", "cc", ""}},
      {"erase in the middle", [](TextBuffer& b) { b.erase(1); }, {"a", "cc", ""}},
      {"erase the last", [](TextBuffer& b) { b.erase(3); }, {"a", "bb", "cc"}},
      {"resize with empties", [](TextBuffer& b) { b.resize(6); }, {"a", "bb", "cc", "", "", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TextBuffer b;
    for (const char* t : {"a", "bb", "cc", ""}) b.push_back(t);
    c.edit(b);
    TextBuffer want;
    for (const std::string& t : c.want) want.push_back(t);
    EXPECT_EQ(std::vector<int32_t>(b.offsets().begin(), b.offsets().end()),
              std::vector<int32_t>(want.offsets().begin(), want.offsets().end()));
    EXPECT_EQ(std::string(b.bytes().begin(), b.bytes().end()), std::string(want.bytes().begin(), want.bytes().end()));
  }
  TextBuffer empty;
  ASSERT_EQ(empty.offsets().size(), 1u) << "an empty buffer still has its first offset";
  EXPECT_EQ(empty.offsets()[0], 0);
  empty.push_back("x");
  empty.clear();
  EXPECT_EQ(empty.offsets().size(), 1u);
  EXPECT_TRUE(empty.bytes().empty());
}

// A text that would take the bytes past what 32-bit offsets address faults
// and leaves the buffer as it was. The text is a view of reserved, never
// touched address space: only its length is read.
TEST(ColumnBufferTest, TextBufferRefusesBytesPastItsOffsets) {
  const size_t kLen = TextBuffer::kMaxBytes;
  void* p = mmap(nullptr, kLen, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::string_view huge(static_cast<const char*>(p), kLen);
  TextBuffer b;
  b.push_back("ab");
  b.push_back("c");
  const std::string want =
      "text column full: 3 bytes held, 2147483647 more would pass the 2147483647 bytes its "
      "32-bit offsets address";
  EXPECT_EQ(testing::FaultText([&] { b.push_back(huge); }), want);
  EXPECT_EQ(testing::FaultText([&] { b.insert(0, huge); }), want);
  EXPECT_EQ(testing::FaultText([&] { b.set(1, huge); }),
            "text column full: 3 bytes held, 2147483646 more would pass the 2147483647 bytes its 32-bit offsets "
            "address");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], "ab");
  EXPECT_EQ(b[1], "c");
  EXPECT_EQ(b.offsets().size(), 3u);
  munmap(p, kLen);
}

}  // namespace
}  // namespace data::internal
