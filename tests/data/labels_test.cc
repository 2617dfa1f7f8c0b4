/*
 * Checks label sets as values: their text, hash and JSON follow the byte order of the keys rather
 * than insertion order, and equality ignores insertion order too. The fingerprint is compared with
 * a hash computed here over a byte string spelled out in each case, so both the byte layout and
 * the algorithm are pinned.
 */
#include "data/labels.h"

#include <gtest/gtest.h>

namespace data {
namespace {

// FNV-1 64 written out independently of the implementation.
uint64_t Fnv1(const std::string& bytes) {
  // FNV-1 multiplies before the xor; the swapped order would be FNV-1a and give other values.
  // Bytes are taken as unsigned char because a signed 0xff would widen to all ones and flip the
  // upper bits of h. With no bytes the start value is returned.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h *= 0x100000001b3ULL;
    h ^= c;
  }
  return h;
}

TEST(LabelsTest, StringAndFingerprint) {
  struct Case {
    const char* name;
    Labels labels;
    std::string text;
    std::string bytes;  // the byte sequence the fingerprint hashes
  };
  // Kept as its own string because a hex escape takes as many hex digits as follow: \xff right
  // before b in one literal would be read as \xffb.
  const std::string ff(1, '\xff');
  const Case kCases[] = {
      {"empty", Labels{}, "", ""},
      {"sorted by key", Labels{{"b", "2"}, {"a", "1"}}, "a=1, b=2", "a" + ff + "1" + ff + "b" + ff + "2" + ff},
      {"byte order, upper case first", Labels{{"a", "x"}, {"B", "y"}}, "B=y, a=x",
       "B" + ff + "y" + ff + "a" + ff + "x" + ff},
      {"empty value and no quoting", Labels{{"k", ""}, {"sp", "a b=c"}}, "k=, sp=a b=c",
       "k" + ff + ff + "sp" + ff + "a b=c" + ff},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.labels.String(), c.text);
    EXPECT_EQ(c.labels.Fingerprint(), Fnv1(c.bytes));
  }
  EXPECT_EQ(Labels{}.Fingerprint(), 0xcbf29ce484222325ULL);
  EXPECT_EQ(FingerprintString(Labels{}.Fingerprint()), "cbf29ce484222325");
  EXPECT_EQ(FingerprintString(0x1f), "000000000000001f");
  // The separators keep {"ab":""} and {"a":"b"} apart.
  EXPECT_NE((Labels{{"ab", ""}}.Fingerprint()), (Labels{{"a", "b"}}.Fingerprint()));
}

TEST(LabelsTest, EqualsAndContains) {
  struct Case {
    const char* name;
    Labels a;
    Labels b;
    bool equals;
    bool a_contains_b;
  };
  const Case kCases[] = {
      {"both empty", {}, {}, true, true},
      {"anything contains empty", {{"a", "1"}}, {}, false, true},
      {"empty contains nothing else", {}, {{"a", "1"}}, false, false},
      {"same", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}, {"a", "1"}}, true, true},
      {"superset", {{"a", "1"}, {"b", "2"}}, {{"b", "2"}}, false, true},
      {"different value", {{"a", "1"}, {"b", "2"}}, {{"b", "3"}}, false, false},
      {"same size, other key", {{"a", "1"}}, {{"c", "1"}}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.Equals(c.b), c.equals);
    EXPECT_EQ(c.b.Equals(c.a), c.equals);
    EXPECT_EQ(c.a.Contains(c.b), c.a_contains_b);
  }
  // An absent map equals an empty one.
  Labels empty;
  EXPECT_TRUE(LabelsEqual(nullptr, &empty));
  EXPECT_TRUE(LabelsEqual(nullptr, nullptr));
  Labels one{{"a", "1"}};
  EXPECT_FALSE(LabelsEqual(&one, nullptr));
}

TEST(LabelsTest, CopyIsIndependentAndJSONIsSorted) {
  Labels a{{"z", "1"}, {"a", "<&>"}};
  Labels b = a.Copy();
  b["z"] = "2";
  EXPECT_EQ(*a.Get("z"), "1");
  std::string out;
  AppendLabelsJSON(out, a);
  EXPECT_EQ(out, R"({"a":"\u003c\u0026\u003e","z":"1"})");
  // The append adds to what out already holds, so it is emptied first.
  out.clear();
  AppendLabelsJSON(out, Labels{});
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace data
