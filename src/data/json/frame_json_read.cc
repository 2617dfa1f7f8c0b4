// Reading the JSON form of frames.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/json/frame_json.h"
#include "data/json/json_internal.h"

namespace data::json {
namespace internal {
namespace {

// Also the error when "data" comes before "schema", or when the schema's "fields" is absent or
// null: have_fields is still false when ReadData starts.
constexpr char kNoSchema[] = "fields is nil, malformed key order or frame without schema";

// ---- small parsers ----

// Parses an integer token (JSON integer syntax: no fraction, no exponent).
template <typename I>
bool ParseIntToken(std::string_view tok, I& out) {
  if (tok.find_first_of(".eE") != std::string_view::npos) return false;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

// Parses an integer held in a string, with an optional sign and a 0x, 0o or
// 0b prefix selecting the base (underscores are not accepted).
template <typename I>
bool ParseIntString(std::string_view s, I& out) {
  // Sign, prefix and magnitude are taken apart because from_chars accepts neither a '+' nor a base
  // prefix. "-0x1F" becomes neg, base 16 and magnitude 31, which gives -31.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with at least one character after it, so "0x" stays base 10 and fails at
  // the 'x'. A bare leading zero changes nothing: "010" is ten.
  if (s.size() > 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if constexpr (std::is_unsigned_v<I>) {
    if (neg && mag != 0) return false;
    if (mag > std::numeric_limits<I>::max()) return false;
    out = static_cast<I>(mag);
  } else {
    // The negative range reaches one further than the positive one: for int64_t,
    // 9223372036854775808 passes only with a minus sign. Negating the unsigned magnitude below
    // avoids a signed overflow for that value.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<I>::max()) + (neg ? 1 : 0);
    if (mag > limit) return false;
    out = neg ? static_cast<I>(0 - mag) : static_cast<I>(mag);
  }
  return true;
}

// Parses a float held in a string the way a number parser does, also
// accepting NaN and (signed) infinities.
bool ParseFloatString(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // One sign is already off, but from_chars would take another '-', so "+-1" and "--1" have to be
  // refused here.
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  auto r = std::from_chars(body.data(), body.data() + body.size(), out);
  if (r.ptr != body.data() + body.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives an infinity and underflow a zero, with the error
    // returned by the number parser; keep it simple and reject.
    return false;
  }
  if (r.ec != std::errc()) return false;
  if (neg) out = -out;
  return true;
}

// Expects a token the iterator has already checked as a JSON number. A magnitude beyond double,
// such as 1e400, returns false and not an infinity.
bool ParseDoubleToken(std::string_view tok, double& out) {
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  return r.ec == std::errc() && r.ptr == tok.data() + tok.size();
}

// ---- generic values of the lenient first column ----

// One decoded element of an untyped array, kept as its raw text.
struct Generic {
  // Tells which of the other two members holds the value: ReadFirstColumn fills `str` for a string
  // and `raw` for other kinds, never both.
  ValueKind kind = ValueKind::kNull;
  std::string_view raw;  // into the input text
  std::string str;       // decoded text of a string
};

// The type name of an untyped JSON value, as error texts print it.
const char* GenericTypeName(const Generic& g) {
  switch (g.kind) {
    case ValueKind::kString:
      return "string";
    case ValueKind::kNumber:
      return "float64";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kArray:
      return "[]interface {}";
    case ValueKind::kObject:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// The default text form of an untyped JSON value (numbers read as 64-bit
// floats, arrays as [a b], objects as map[k:v] with sorted keys).
std::string GenericText(std::string_view raw, int depth = 0);

// Takes the next value as raw bytes and formats them with a fresh iterator. The Skip also moves
// the caller's iterator past the value, as ReadArray and ReadObject require of their callbacks.
std::string GenericTextOf(Iter& it, int depth) {
  std::string_view raw;
  if (!it.Skip(&raw)) return {};
  return GenericText(raw, depth);
}

// Results of the reads are ignored because `raw` comes from a Skip, which has checked syntax and
// nesting. ["a",true] gives "[a true]"; a number too large for double keeps its input spelling.
std::string GenericText(std::string_view raw, int depth) {
  Iter it(raw);
  switch (it.WhatIsNext()) {
    case ValueKind::kString: {
      std::string s;
      it.ReadString(s);
      return s;
    }
    case ValueKind::kNumber: {
      double d = 0;
      std::string_view tok;
      it.ReadNumberText(tok);
      if (!ParseDoubleToken(tok, d)) return std::string(tok);
      return base::FormatFloat(d, 'g', -1, 64);
    }
    case ValueKind::kBool: {
      bool b = false;
      it.ReadBool(b);
      return b ? "true" : "false";
    }
    case ValueKind::kNull:
      return "<nil>";
    case ValueKind::kArray: {
      std::string out = "[";
      bool first = true;
      it.ReadArray([&] {
        if (!first) out.push_back(' ');
        first = false;
        out += GenericTextOf(it, depth + 1);
        return it.ok();
      });
      out.push_back(']');
      return out;
    }
    case ValueKind::kObject: {
      std::vector<std::pair<std::string, std::string>> members;
      it.ReadObject([&](std::string_view key) {
        members.emplace_back(std::string(key), GenericTextOf(it, depth + 1));
        return it.ok();
      });
      // Sorting pairs orders by key, then by text, so the member order of the input does not show.
      // Repeated keys all stay: {"a":"y","a":"x"} gives "map[a:x a:y]".
      std::sort(members.begin(), members.end());
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += members[i].first + ":" + members[i].second;
      }
      out.push_back(']');
      return out;
    }
    default:
      return {};
  }
}

// ---- element readers ----

// What a column reader needs: the iterator, the error step name.
struct Col {
  Iter& it;
  std::string step;
};

template <typename I>
bool ReadStrictInt(Col& c, I& out) {
  std::string_view tok;
  if (!c.it.ReadNumberText(tok)) return false;
  if (!ParseIntToken(tok, out))
    return c.it.Fail(c.step, "cannot parse " + std::string(tok) + " as an integer of this width");
  return true;
}

// Reads one element strictly as the field's kind into `out`; null is
// handled by the caller.
template <typename E>
bool ReadStrictElement(Col& c, E& out) {
  // The element type picks the branch at compile time, and the final else takes the remaining
  // integer kinds. Nothing is converted between JSON kinds: "5" in an integer column is an error.
  if constexpr (std::is_same_v<E, bool>) {
    return c.it.ReadBool(out);
  } else if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
    std::string_view tok;
    if (!c.it.ReadNumberText(tok)) return false;
    double d = 0;
    if (!ParseDoubleToken(tok, d)) return c.it.Fail(c.step, "cannot parse " + std::string(tok) + " as a float");
    out = static_cast<E>(d);
    return true;
  } else if constexpr (std::is_same_v<E, std::string>) {
    return c.it.ReadString(out);
  } else if constexpr (std::is_same_v<E, RawJSON>) {
    std::string_view raw;
    if (!c.it.Skip(&raw)) return false;
    out.bytes.assign(raw);
    return true;
  } else if constexpr (std::is_same_v<E, base::Time>) {
    // Times are whole milliseconds since the Unix epoch, so 1500 means 1.5 s. Finer parts arrive
    // separately, through AddNanos.
    int64_t ms = 0;
    if (!ReadStrictInt(c, ms)) return false;
    out = base::Time::FromUnixMilli(ms);
    return true;
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    uint16_t v = 0;
    if (!ReadStrictInt(c, v)) return false;
    out = EnumItemIndex(v);
    return true;
  } else {
    return ReadStrictInt(c, out);
  }
}

// Converts one non-null untyped value of the lenient first column.
template <typename E>
bool ConvertGeneric(Col& c, const Generic& g, E& out) {
  if constexpr (std::is_same_v<E, bool>) {
    if (g.kind != ValueKind::kBool) {
      return c.it.Fail(c.step, std::string("unable to convert bool in json [") + GenericTypeName(g) + "]");
    }
    out = g.raw == "true";
    return true;
  } else if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
    double d = 0;
    // Strings are accepted here, so "NaN" or "+Inf" works in the first column, while
    // ReadStrictElement takes only number tokens.
    if ((g.kind == ValueKind::kNumber && ParseDoubleToken(g.raw, d)) ||
        (g.kind == ValueKind::kString && ParseFloatString(g.str, d))) {
      out = static_cast<E>(d);
      return true;
    }
    return c.it.Fail(c.step, std::string("unable to convert float64 in json [") + GenericTypeName(g) + "]");
  } else if constexpr (std::is_same_v<E, std::string>) {
    out = g.kind == ValueKind::kString ? g.str : GenericText(g.raw);
    return true;
  } else if constexpr (std::is_same_v<E, base::Time>) {
    double d = 0;
    // The bound lies just under 2^63 (about 9.223e18), which keeps the cast to int64_t below
    // defined.
    if (g.kind != ValueKind::kNumber || !ParseDoubleToken(g.raw, d) || !(std::fabs(d) < 9.2e18)) {
      return c.it.Fail(c.step, "error reading time");
    }
    out = base::Time::FromUnixMilli(static_cast<int64_t>(d));  // truncated toward zero
    return true;
  } else {
    // 8-, 16- and 32-bit integers and enum indices: from a number (truncated
    // toward zero) or from a string holding an integer, then kept to the
    // kind's width.
    int64_t v = 0;
    bool ok = false;
    if (g.kind == ValueKind::kNumber) {
      double d = 0;
      if (ParseDoubleToken(g.raw, d) && std::fabs(d) < 9.2e18) {
        v = static_cast<int64_t>(d);
        ok = true;
      }
    } else if (g.kind == ValueKind::kString) {
      ok = ParseIntString(g.str, v);
    }
    if (!ok) return c.it.Fail(c.step, std::string("unable to convert int64 in json [") + GenericTypeName(g) + "]");
    if constexpr (std::is_same_v<E, EnumItemIndex>) {
      out = EnumItemIndex(static_cast<uint16_t>(v));
    } else {
      // Narrowing drops the high bits: 300.7 is cut to 300 and ends as 44 in an 8-bit column. In a
      // later column the same number is an error from ReadStrictInt.
      out = static_cast<E>(v);
    }
    return true;
  }
}

// Reads one element of the lenient first column for the int64, uint64 and
// JSON kinds (the others go through Generic).
template <typename E>
bool ReadFirstDirect(Col& c, E& out) {
  if constexpr (std::is_same_v<E, uint64_t>) {
    // Of the direct kinds only uint64 also takes a string as a number, so "0x10" reads as 16. A
    // string for int64 fails in ReadStrictInt.
    if (c.it.WhatIsNext() == ValueKind::kString) {
      std::string s;
      if (!c.it.ReadString(s)) return false;
      if (!ParseIntString(s, out)) return c.it.Fail(c.step, "cannot parse string");
      return true;
    }
    return ReadStrictInt(c, out);
  } else {
    return ReadStrictElement(c, out);
  }
}

// Element types that bypass Generic. Conversion through a double would lose digits of 64-bit
// integers above 2^53, and RawJSON needs the value's own bytes. StepName tests the same constant,
// so the error text names the path taken.
template <FieldType T>
constexpr bool kDirectFirst = std::is_same_v<typename FieldTypeTraits<T>::Element, int64_t> ||
                              std::is_same_v<typename FieldTypeTraits<T>::Element, uint64_t> ||
                              std::is_same_v<typename FieldTypeTraits<T>::Element, RawJSON>;

template <FieldType T>
std::string StepName(bool first) {
  if (first && kDirectFirst<T>) {
    return "readArrayOfNumbers[" + std::string(ItemTypeString(T)) + "]";
  }
  return std::string(first ? "readArray[" : "readArrayStrict[") + std::string(ItemTypeString(T)) + "]";
}

// A null in a column that cannot hold one still takes up a row, as the zero element, so the
// columns keep equal lengths.
template <FieldType T>
void AppendZeroOrNull(TypedVector<T>& vec) {
  if constexpr (FieldTypeTraits<T>::kNullable) {
    vec.AppendNull();
  } else {
    vec.Append(data::internal::ZeroElement<T>());
  }
}

// Reads the first inner array: any length; the row count follows from it.
template <FieldType T>
bool ReadFirstColumn(Iter& it, Field& field) {
  using E = typename FieldTypeTraits<T>::Element;
  auto& vec = field.Typed<T>();
  Col c{it, StepName<T>(true)};
  // A null in place of the array leaves the vector empty and so makes the row count zero; a later
  // column must then be written as [].
  if (it.ReadNull()) return true;
  if constexpr (kDirectFirst<T>) {
    return it.ReadArray([&] {
      if (it.ReadNull()) {
        AppendZeroOrNull(vec);
        return true;
      }
      E v{};
      if (!ReadFirstDirect(c, v)) return false;
      vec.Append(std::move(v));
      return true;
    });
  } else {
    // The array is read to its end before anything is converted. A syntax error in it is therefore
    // reported ahead of a conversion error, and the count for Reserve is known.
    std::vector<Generic> items;
    const bool ok = it.ReadArray([&] {
      Generic g;
      g.kind = it.WhatIsNext();
      if (g.kind == ValueKind::kString) {
        if (!it.ReadString(g.str)) return false;
      } else if (!it.Skip(&g.raw)) {
        return false;
      }
      items.push_back(std::move(g));
      return true;
    });
    if (!ok) return false;
    vec.Reserve(items.size());
    for (const Generic& g : items) {
      if (g.kind == ValueKind::kNull) {
        AppendZeroOrNull(vec);
        continue;
      }
      E v{};
      if (!ConvertGeneric(c, g, v)) return false;
      vec.Append(std::move(v));
    }
    return true;
  }
}

// Reads a later inner array with exactly `rows` elements.
template <FieldType T>
bool ReadStrictColumn(Iter& it, Field& field, size_t rows) {
  using E = typename FieldTypeTraits<T>::Element;
  auto& vec = field.Typed<T>();
  Col c{it, StepName<T>(false)};
  // Walked by hand because the length is fixed. With rows = 2, [1] fails at the missing comma and
  // [1,2,3] at the closing bracket. A null instead of the array is an error, unlike in
  // ReadFirstColumn.
  if (!it.NextIs('[')) return it.Fail(c.step, "expected array");
  // Keeps the depth count that ReadArray would keep, so kMaxDepth also covers values nested in
  // this column. Failing returns can leave out LeaveArray because the recorded error ends the
  // read.
  if (!it.EnterArray()) return false;
  // Every element takes at least two bytes of input: reserving more than the
  // rest of the text could hold would let a short document with many fields
  // allocate rows x fields elements.
  vec.Reserve(std::min(rows, it.remaining() / 2 + 1));
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0 && !it.NextIs(',')) return it.Fail(c.step, "expected array");
    if (it.ReadNull()) {
      AppendZeroOrNull(vec);
      continue;
    }
    // Catches a missing element, as in [1,], before the element reader reports it under another
    // message. After a misspelled null the error is already recorded, and Fail keeps that one.
    if (it.WhatIsNext() == ValueKind::kInvalid) return it.Fail(c.step, "expected array");
    E v{};
    if (!ReadStrictElement(c, v)) return false;
    vec.Append(std::move(v));
  }
  if (!it.NextIs(']')) return it.Fail(c.step, "expected close array");
  it.LeaveArray();
  return true;
}

// ---- schema ----

struct FieldSchema {
  // The members are collected before the Field is built, because they can come in any order and
  // the vector depends on both `type` and `nullable`.
  std::string name;
  std::optional<Labels> labels;
  std::optional<FieldConfig> config;
  std::optional<FieldType> type;
  bool nullable = false;
};

// Null leaves `out` as it was, while {} sets an empty set of labels. The labels are built aside
// and moved in last, so a failure does not touch `out`.
bool ReadLabels(Iter& it, std::optional<Labels>& out) {
  if (it.ReadNull()) return true;
  Labels labels;
  std::string value;
  if (!it.ReadObject([&](std::string_view key) {
        if (!it.ReadString(value)) return false;
        labels.Set(std::string(key), value);
        return true;
      })) {
    return false;
  }
  out = std::move(labels);
  return true;
}

// Hands the exact bytes of the next value to another parser; the Skip checks them and moves `it`
// past the value. A returned error and a thrown exception both end up as the iterator's error, so
// UnmarshalJSON returns such a failure and does not throw it.
template <typename T, typename ParseFn>
bool ReadNested(Iter& it, std::optional<T>& out, std::string_view what, ParseFn parse) {
  if (it.ReadNull()) return true;
  std::string_view raw;
  if (!it.Skip(&raw)) return false;
  try {
    auto r = parse(raw);
    if (!r.ok()) return it.FailWith(r.error());
    out = std::move(*r);
  } catch (const std::exception& e) {
    return it.Fail(what, e.what());
  }
  return true;
}

// Members not named here are skipped but must still be valid JSON. The type comes from "frame"
// inside "typeInfo" alone, so a plain "type" member has no effect.
bool ReadFieldSchema(Iter& it, FieldSchema& fs) {
  return it.ReadObject([&](std::string_view key) {
    if (key == "name") return it.ReadNull() || it.ReadString(fs.name);
    if (key == "labels") return ReadLabels(it, fs.labels);
    if (key == "config") return ReadNested(it, fs.config, "read config", ParseFieldConfigJSON);
    if (key == "typeInfo") {
      if (it.ReadNull()) return true;
      return it.ReadObject([&](std::string_view k) {
        if (k == "frame") {
          std::string text;
          if (!it.ReadString(text)) return false;
          auto t = FieldTypeFromJSONString(text);
          if (!t.ok()) return it.FailWith(t.error());
          fs.type = *t;
          return true;
        }
        if (k == "nullable") {
          if (it.ReadNull()) return true;
          return it.ReadBool(fs.nullable);
        }
        return it.Skip();
      });
    }
    return it.Skip();
  });
}

// have_fields turns true once "fields" is anything but null, and ReadData depends on it. An empty
// array counts too.
bool ReadSchema(Iter& it, Frame& frame, bool& have_fields) {
  if (it.ReadNull()) return true;
  return it.ReadObject([&](std::string_view key) {
    if (key == "name") return it.ReadNull() || it.ReadString(frame.Name);
    if (key == "refId") return it.ReadNull() || it.ReadString(frame.RefID);
    if (key == "meta") return ReadNested(it, frame.Meta, "read meta", ParseFrameMetaJSON);
    if (key == "fields") {
      if (it.ReadNull()) return true;
      have_fields = true;
      // Drops fields the frame already had, so that indices match positions in this array; values,
      // entities and nanos are all assigned by that position.
      frame.Fields.clear();
      return it.ReadArray([&] {
        FieldSchema fs;
        if (!ReadFieldSchema(it, fs)) return false;
        if (!fs.type) return it.Fail("read schema", "field " + std::to_string(frame.Fields.size()) + " has no type");
        FieldType t = *fs.type;
        // Applied after the whole field was read, so "nullable" works on either side of "frame".
        if (fs.nullable) t = NullableType(t);
        auto f = std::make_unique<Field>(std::move(fs.name), std::move(fs.labels), NewVector(t));
        f->Config = std::move(fs.config);
        frame.Fields.push_back(std::move(f));
        return true;
      });
    }
    return it.Skip();
  });
}

// ---- data ----

bool ReadValues(Iter& it, Frame& frame) {
  if (it.ReadNull()) return true;
  size_t index = 0;
  size_t rows = 0;
  return it.ReadArray([&] {
    if (index >= frame.Fields.size()) {
      return it.Fail("read values", "more value arrays than fields (" + std::to_string(frame.Fields.size()) + ")");
    }
    Field& f = *frame.Fields[index];
    // VisitFieldType turns the runtime type into the compile-time T that the column readers need.
    // The first column is read leniently and sets `rows`; the others must match it.
    bool ok = VisitFieldType(f.Type(), [&](auto tag) {
      constexpr FieldType T = decltype(tag)::kType;
      if (index == 0) return ReadFirstColumn<T>(it, f);
      return ReadStrictColumn<T>(it, f, rows);
    });
    if (index == 0) rows = f.Len();
    ++index;
    return ok;
  });
}

// The special float values of "entities".
enum class Special : uint8_t { kNaN, kInf, kNegInf };

template <FieldType T>
bool SetSpecial(Iter& it, Field& f, Special kind, size_t row) {
  using E = typename FieldTypeTraits<T>::Element;
  // For other types a single listed row is an error, while an empty list leaves nothing pending
  // and passes.
  if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
    auto& vec = f.Typed<T>();
    // An entity replaces the value of an existing row and never extends the column.
    if (row >= vec.Len()) return it.Fail("read entities", "row index " + std::to_string(row) + " out of range");
    E v = std::numeric_limits<E>::quiet_NaN();
    if (kind == Special::kInf) v = std::numeric_limits<E>::infinity();
    if (kind == Special::kNegInf) v = -std::numeric_limits<E>::infinity();
    vec.Put(row, v);
    return true;
  } else {
    (void)row;
    (void)kind;
    return it.Fail("read entities", "entities for a field of type " + std::string(ItemTypeString(T)));
  }
}

// One special float value to store once the values are read.
struct PendingEntity {
  size_t field;
  size_t row;
  Special kind;
};

// Collects the entities; they are applied after the whole data object, so
// that they also work when they come before "values".
bool ReadEntities(Iter& it, const Frame& frame, std::vector<PendingEntity>& pending) {
  if (it.ReadNull()) return true;
  size_t index = 0;
  return it.ReadArray([&] {
    // Null entries are counted too, so the position stays the field index: [null,{"NaN":[0,3]}]
    // gives two pending rows for field 1.
    const size_t i = index++;
    if (it.WhatIsNext() != ValueKind::kObject) return it.Skip();
    if (i >= frame.Fields.size()) return it.Fail("read entities", "more entries than fields");
    return it.ReadObject([&](std::string_view member) {
      // "Inf" and "NegInf" name the infinities; any other name means NaN.
      const Special kind = member == "Inf" ? Special::kInf : member == "NegInf" ? Special::kNegInf : Special::kNaN;
      if (it.ReadNull()) return true;
      return it.ReadArray([&] {
        size_t row = 0;
        std::string_view tok;
        if (!it.ReadNumberText(tok)) return false;
        // `row` is unsigned, so a negative index already fails to parse; SetSpecial checks the
        // upper bound.
        if (!ParseIntToken(tok, row)) return it.Fail("read entities", "invalid row index " + std::string(tok));
        pending.push_back({i, row, kind});
        return true;
      });
    });
  });
}

// Keeps one entry for each array position. An entry that is null or not an array stays empty, and
// ReadData passes over it.
bool ReadNanos(Iter& it, std::vector<std::optional<std::vector<int64_t>>>& pending) {
  if (it.ReadNull()) return true;
  return it.ReadArray([&] {
    // The reference stays valid through the inner walk, which grows `entry` but never `pending`.
    auto& entry = pending.emplace_back();
    if (it.ReadNull()) return true;
    if (it.WhatIsNext() != ValueKind::kArray) return it.Skip();
    entry.emplace();
    return it.ReadArray([&] {
      int64_t v = 0;
      std::string_view tok;
      if (!it.ReadNumberText(tok)) return false;
      if (!ParseIntToken(tok, v)) return it.Fail("read nanos", "invalid nanoseconds " + std::string(tok));
      entry->push_back(v);
      return true;
    });
  });
}

template <FieldType T>
void AddNanos(Field& f, const std::vector<int64_t>& nanos) {
  if constexpr (std::is_same_v<typename FieldTypeTraits<T>::Element, base::Time>) {
    auto& vec = f.Typed<T>();
    // A shorter list leaves the remaining rows alone, and surplus numbers are ignored.
    const size_t n = std::min(nanos.size(), vec.Len());
    for (size_t j = 0; j < n; ++j) {
      if (vec.IsNull(j)) continue;
      // Adds to the millisecond value: 1500 ms with 250 gives 1.500000250 s.
      vec.Put(j, vec.Get(j).Add(std::chrono::nanoseconds(nanos[j])));
    }
  } else {
    (void)f;
    (void)nanos;
  }
}

bool ReadData(Iter& it, Frame& frame, bool have_fields) {
  // Comes before the null check, so even "data": null needs a field list first. This is what makes
  // schema before data a rule of the format.
  if (!have_fields) return it.FailWith(base::New(kNoSchema));
  if (it.ReadNull()) return true;
  std::vector<std::optional<std::vector<int64_t>>> nanos;
  std::vector<PendingEntity> entities;
  if (!it.ReadObject([&](std::string_view key) {
        if (key == "values") return ReadValues(it, frame);
        if (key == "entities") return ReadEntities(it, frame, entities);
        if (key == "nanos") return ReadNanos(it, nanos);
        return it.Skip();
      })) {
    return false;
  }
  for (const PendingEntity& e : entities) {
    Field& f = *frame.Fields[e.field];
    const bool ok =
        VisitFieldType(f.Type(), [&](auto tag) { return SetSpecial<decltype(tag)::kType>(it, f, e.kind, e.row); });
    if (!ok) return false;
  }
  // The loop below indexes Fields by position, so a longer list has to stop here. Null entries
  // count toward the length.
  if (nanos.size() > frame.Fields.size()) return it.Fail("read nanos", "more entries than fields");
  for (size_t i = 0; i < nanos.size(); ++i) {
    if (!nanos[i]) continue;
    Field& f = *frame.Fields[i];
    VisitFieldType(f.Type(), [&](auto tag) { AddNanos<decltype(tag)::kType>(f, *nanos[i]); });
  }
  return true;
}

}  // namespace
}  // namespace internal

bool ReadFrame(Iter& it, Frame& frame) {
  bool have_fields = false;
  if (it.ReadNull()) return true;
  return it.ReadObject([&](std::string_view key) {
    if (key == "schema") return internal::ReadSchema(it, frame, have_fields);
    if (key == "data") return internal::ReadData(it, frame, have_fields);
    // The frame object itself takes no other members, whereas unknown ones inside "schema" and
    // "data" are skipped.
    return it.Fail("bind l1", "unexpected field: " + std::string(key));
  });
}

bool ReadFrames(Iter& it, Frames& frames) {
  frames.clear();
  if (it.ReadNull()) return true;
  return it.ReadArray([&] {
    if (it.ReadNull()) {
      // Keeps the position of a null element, so users of `frames` must expect null pointers.
      frames.push_back(nullptr);
      return true;
    }
    auto f = std::make_shared<Frame>();
    if (!ReadFrame(it, *f)) return false;
    frames.push_back(std::move(f));
    return true;
  });
}

base::Error UnmarshalJSON(std::string_view text, Frame& frame) {
  Iter it(text);
  // A reader that returns false must have recorded an error; otherwise error() would be empty and
  // look like success to the caller. The frame is not reset first, and a failed read can leave it
  // partly filled.
  if (!ReadFrame(it, frame) || !it.ExpectEnd()) return it.error();
  return {};
}

base::Error UnmarshalJSON(std::string_view text, Frames& frames) {
  Iter it(text);
  if (!ReadFrames(it, frames) || !it.ExpectEnd()) return it.error();
  return {};
}

}  // namespace data::json
