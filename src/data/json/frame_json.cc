// Writing the JSON form of frames.
#include "data/json/frame_json.h"

#include <cmath>
#include <type_traits>
#include <vector>

#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/json/json_internal.h"

namespace data::json {
namespace {

using internal::AppendFrameFloat;

// True when `raw` is exactly one JSON value (surrounding white space allowed).
bool IsOneJSONValue(std::string_view raw) {
  // Skip passes over one value and ExpectEnd refuses anything left after it, so `1 2` is not
  // accepted.
  Iter it(raw);
  return it.Skip() && it.ExpectEnd();
}

// Writes one entry of the schema's "fields" array. `index` serves the error message alone.
base::Error AppendFieldSchema(std::string& out, const Field& f, size_t index) {
  if (!IsValidFieldType(f.Type())) return base::Errorf("field {} has no values to write", index);
  out.push_back('{');
  if (!f.Name.empty()) {
    out.append("\"name\":");
    AppendString(out, f.Name);
    out.push_back(',');
  }
  out.append("\"type\":\"");
  out.append(TypeFamily(f.Type()));
  out.append("\",\"typeInfo\":{\"frame\":\"");
  // The item type is named without its nullability, which goes into the separate "nullable" flag;
  // that flag is left out for non-nullable fields.
  out.append(ItemTypeString(NonNullableType(f.Type())));
  out.push_back('"');
  if (Nullable(f.Type())) out.append(",\"nullable\":true");
  out.push_back('}');
  // Tests presence, so labels that are present but empty still get their member.
  if (f.Labels) {
    out.append(",\"labels\":");
    AppendLabelsJSON(out, *f.Labels);
  }
  if (f.Config) {
    out.append(",\"config\":");
    if (auto err = AppendFieldConfigJSON(out, *f.Config)) return err;
  }
  out.push_back('}');
  return {};
}

base::Error AppendSchema(std::string& out, const Frame& frame) {
  out.push_back('{');
  // The optional members before "fields" each write their own trailing comma. That works because
  // "fields" always follows, even for a frame without fields.
  if (!frame.Name.empty()) {
    out.append("\"name\":");
    AppendString(out, frame.Name);
    out.push_back(',');
  }
  if (!frame.RefID.empty()) {
    out.append("\"refId\":");
    AppendString(out, frame.RefID);
    out.push_back(',');
  }
  if (frame.Meta) {
    out.append("\"meta\":");
    if (auto err = AppendFrameMetaJSON(out, *frame.Meta)) return err;
    out.push_back(',');
  }
  out.append("\"fields\":[");
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Must come before the dereference below: Fields may hold null entries, and a schema-only
    // write never calls RowLen, which would report them.
    if (frame.Fields[i] == nullptr) return base::Errorf("frame's field at index {} is nil", i);
    if (auto err = AppendFieldSchema(out, *frame.Fields[i], i)) return err;
  }
  out.append("]}");
  return {};
}

// Special float values of one field, by row.
struct Entities {
  // Row indices in ascending order, as AppendValues visits the rows from first to last.
  std::vector<size_t> nan, inf, neg_inf;
  bool empty() const { return nan.empty() && inf.empty() && neg_inf.empty(); }
};

// Per-field side data collected while writing the values.
struct SideData {
  std::vector<Entities> entities;           // one per field
  std::vector<std::vector<int32_t>> nanos;  // one per field; empty unless kept
  // While a flag stays false, AppendData leaves out the whole "entities" or "nanos" member.
  bool any_entities = false;
  bool any_nanos = false;
};

constexpr int64_t kNanosPerMilli = 1000000;

// Writes one field's values as a JSON array and records in `side` what the array cannot show.
// AppendData must have sized `side.entities` and `side.nanos` to the field count, and `rows` must
// be the field's length, since rows are read without a further check.
template <FieldType T>
base::Error AppendValues(std::string& out, const Field& field, size_t index, size_t rows, SideData& side) {
  using E = typename FieldTypeTraits<T>::Element;
  constexpr bool kNullable = FieldTypeTraits<T>::kNullable;
  const auto& vec = field.Typed<T>();
  const auto values = vec.Values();
  // One byte per row, 0 marking a null. Fields that are not nullable have no such check in their
  // instantiation.
  const uint8_t* valid = kNullable ? vec.Validity().data() : nullptr;
  std::vector<int32_t>* nanos = nullptr;
  bool nanos_nonzero = false;
  if constexpr (std::is_same_v<E, base::Time>) {
    nanos = &side.nanos[index];
    // Starts with a zero for each row, so null rows and whole-millisecond times need no entry of
    // their own later.
    nanos->assign(rows, 0);
  }
  out.push_back('[');
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) out.push_back(',');
    if constexpr (kNullable) {
      if (valid[i] == 0) {
        out.append("null");
        continue;
      }
    }
    const auto& v = values[i];
    if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
      // JSON has no NaN or infinity, so the value becomes null and its row is listed by kind. A
      // column 1.5, NaN, +Inf gets null at rows 1 and 2, with "NaN":[1] and "Inf":[2] among the
      // entities. A true null is in neither list, which keeps the two apart.
      if (std::isnan(v) || std::isinf(v)) {
        Entities& ent = side.entities[index];
        (std::isnan(v) ? ent.nan : (v > 0 ? ent.inf : ent.neg_inf)).push_back(i);
        side.any_entities = true;
        out.append("null");
      } else {
        // The value is widened to double for the call, so the bit width tells AppendFrameFloat
        // which type it came from.
        AppendFrameFloat(out, static_cast<double>(v), std::is_same_v<E, float> ? 32 : 64);
      }
    } else if constexpr (std::is_same_v<E, bool>) {
      out.append(v ? "true" : "false");
    } else if constexpr (std::is_same_v<E, std::string>) {
      AppendString(out, v);
    } else if constexpr (std::is_same_v<E, RawJSON>) {
      // The text is copied in unchanged, so anything but a single complete value would break the
      // array around it; such text is written as null.
      if (IsOneJSONValue(v)) {
        out.append(v);
      } else {
        out.append("null");
      }
    } else if constexpr (std::is_same_v<E, base::Time>) {
      int64_t ms;
      // Seconds and nanoseconds become milliseconds with both steps checked for overflow. With sec
      // 1 and nsec 2500000 this gives 1000 + 2 = 1002, and the remaining 500000 nanoseconds go to
      // `nanos` below.
      if (__builtin_mul_overflow(v.sec, int64_t{1000}, &ms) ||
          __builtin_add_overflow(ms, static_cast<int64_t>(v.nsec) / kNanosPerMilli, &ms)) {
        return base::Errorf("field {} ({}) row {}: time is outside the range of 64-bit milliseconds", index, field.Name,
                            i);
      }
      AppendInt(out, ms);
      const int32_t sub = static_cast<int32_t>(v.nsec % kNanosPerMilli);
      if (sub != 0) {
        (*nanos)[i] = sub;
        nanos_nonzero = true;
      }
    } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
      AppendInt(out, v.value);
    } else {
      AppendInt(out, v);
    }
  }
  out.push_back(']');
  if (nanos != nullptr) {
    // A list with one non-zero entry is kept whole, such as [0,500000,0]. An all-zero list is
    // emptied, which AppendData takes as the sign to write null for this field, and its memory is
    // released before the next field.
    if (nanos_nonzero) {
      side.any_nanos = true;
    } else {
      nanos->clear();
      nanos->shrink_to_fit();
    }
  }
  return {};
}

// Writes a member such as "NaN":[1,4]. An empty list writes nothing and leaves `first` alone, so
// the three calls for one field place their commas correctly whichever lists are filled.
void AppendRowList(std::string& out, const char* key, const std::vector<size_t>& rows, bool& first) {
  if (rows.empty()) return;
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":[");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendInt(out, rows[i]);
  }
  out.push_back(']');
}

base::Error AppendData(std::string& out, const Frame& frame) {
  // Runs before any field is touched: it fails on absent fields and unequal lengths, which is what
  // allows the dereference below and one row count for all fields.
  auto rows = frame.RowLen();
  if (!rows.ok()) return rows.error();
  const size_t n = *rows;
  SideData side;
  side.entities.resize(frame.Fields.size());
  side.nanos.resize(frame.Fields.size());
  out.append("{\"values\":[");
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const Field& f = *frame.Fields[i];
    // Repeats the check in AppendFieldSchema because a data-only write does not pass through
    // there.
    if (!IsValidFieldType(f.Type())) return base::Errorf("field {} has no values to write", i);
    // Picks the AppendValues instantiation for the field's runtime type.
    auto err =
        VisitFieldType(f.Type(), [&](auto tag) { return AppendValues<decltype(tag)::kType>(out, f, i, n, side); });
    if (err) return err;
  }
  out.push_back(']');
  if (side.any_entities) {
    out.append(",\"entities\":[");
    for (size_t i = 0; i < side.entities.size(); ++i) {
      if (i > 0) out.push_back(',');
      const Entities& e = side.entities[i];
      // Entries are matched to fields by position, so a field without special values still takes a
      // slot, filled with null.
      if (e.empty()) {
        out.append("null");
        continue;
      }
      out.push_back('{');
      bool first = true;
      AppendRowList(out, "NaN", e.nan, first);
      AppendRowList(out, "Inf", e.inf, first);
      AppendRowList(out, "NegInf", e.neg_inf, first);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (side.any_nanos) {
    out.append(",\"nanos\":[");
    for (size_t i = 0; i < side.nanos.size(); ++i) {
      if (i > 0) out.push_back(',');
      const auto& ns = side.nanos[i];
      // Empty for fields that are not times and for times with no part below a millisecond.
      if (ns.empty()) {
        out.append("null");
        continue;
      }
      out.push_back('[');
      for (size_t r = 0; r < ns.size(); ++r) {
        if (r > 0) out.push_back(',');
        AppendInt(out, ns[r]);
      }
      out.push_back(']');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return {};
}

base::Error AppendFrame(std::string& out, const Frame& frame, FrameInclude include) {
  out.push_back('{');
  if (include == IncludeAll || include == IncludeSchemaOnly) {
    out.append("\"schema\":");
    if (auto err = AppendSchema(out, frame)) return err;
  }
  if (include == IncludeAll || include == IncludeDataOnly) {
    // The comma is needed only when the schema was written before the data.
    if (include == IncludeAll) out.push_back(',');
    out.append("\"data\":");
    if (auto err = AppendData(out, frame)) return err;
  }
  out.push_back('}');
  return {};
}

// A rough size of the JSON of a frame, to grow the output once.
size_t EstimateSize(const Frame& frame) {
  // Two fields of 100 rows give 256 + 2 * (64 + 1600) = 3584 bytes. Null fields are skipped here
  // because the estimate runs before anything has reported them. It need not be exact, as the
  // string still grows when the guess is too low.
  size_t n = 256;
  for (const auto& f : frame.Fields) {
    // Most elements (times in milliseconds, integers, short floats and texts)
    // take 8 to 16 bytes with their comma; growing once by doubling would
    // cost a copy of everything written so far.
    if (f != nullptr) n += 64 + f->Len() * 16;
  }
  return n;
}

}  // namespace

base::Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include) {
  // The helpers below leave partial text behind when they fail. Cutting back to this size restores
  // the caller's content.
  const size_t start = out.size();
  out.reserve(start + EstimateSize(frame));
  if (auto err = AppendFrame(out, frame, include)) {
    out.resize(start);
    return err;
  }
  return {};
}

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  std::string out;
  if (auto err = AppendFrameJSON(out, frame, include)) return err;
  return out;
}

base::Result<std::string> MarshalJSON(const Frame& frame) { return FrameToJSON(frame, IncludeAll); }

base::Error AppendFramesJSON(std::string& out, const Frames& frames) {
  const size_t start = out.size();
  out.push_back('[');
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (frames[i] == nullptr) {
      out.append("null");
      continue;
    }
    if (auto err = AppendFrameJSON(out, *frames[i], IncludeAll)) {
      // AppendFrameJSON has already removed its own partial frame; this also drops the opening
      // bracket and the frames written before it.
      out.resize(start);
      return err;
    }
  }
  out.push_back(']');
  return {};
}

base::Result<std::string> MarshalJSON(const Frames& frames) {
  std::string out;
  if (auto err = AppendFramesJSON(out, frames)) return err;
  return out;
}

std::string MarshalJSON(const Labels& labels) {
  std::string out;
  AppendLabelsJSON(out, labels);
  return out;
}

namespace internal {

namespace {
// Serializes a document with "schema" ahead of its sibling keys, at each object level. The
// library's default object iterates in key order, which would put "data" first:
// {"data":1,"schema":2} comes out as {"schema":2,"data":1}.
void DumpSchemaFirst(const nlohmann::json& j, std::string& out, int depth) {
  // Bounds the recursion. The function returns nothing, so the failure leaves as the library's
  // exception, the kind from_json throws as well.
  if (depth > Iter::kMaxDepth) throw nlohmann::json::other_error::create(501, "exceeded max depth", nullptr);
  if (j.is_object()) {
    out.push_back('{');
    bool first = true;
    auto member = [&](const std::string& key, const nlohmann::json& v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      DumpSchemaFirst(v, out, depth + 1);
    };
    // Written first through a lookup, then skipped in the loop so that the key does not appear
    // twice.
    if (auto it = j.find("schema"); it != j.end()) member("schema", *it);
    for (const auto& [key, v] : j.items()) {
      if (key != "schema") member(key, v);
    }
    out.push_back('}');
  } else if (j.is_array()) {
    out.push_back('[');
    for (size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out.push_back(',');
      DumpSchemaFirst(j[i], out, depth + 1);
    }
    out.push_back(']');
  } else {
    out += j.dump();
  }
}
}  // namespace
}  // namespace internal

std::string DumpSchemaFirst(const nlohmann::json& j) {
  std::string out;
  internal::DumpSchemaFirst(j, out, 0);
  return out;
}

}  // namespace data::json

namespace data {

void to_json(nlohmann::json& j, const Frame& frame) {
  auto text = json::MarshalJSON(frame);
  if (!text.ok()) throw nlohmann::json::other_error::create(501, text.error().Message(), nullptr);
  // Parsing the finished text back gives the nested document the same members as the direct
  // writer, at the cost of a second pass.
  j = nlohmann::json::parse(*text);
}

void from_json(const nlohmann::json& j, Frame& frame) {
  // UnmarshalJSON expects an empty frame, so earlier content is dropped first. After a failure the
  // caller's old frame is gone.
  frame = Frame();
  if (auto err = json::UnmarshalJSON(json::DumpSchemaFirst(j), frame)) {
    throw nlohmann::json::other_error::create(501, err.Message(), nullptr);
  }
}

void to_json(nlohmann::json& j, const Labels& labels) {
  // Set before the loop so that empty labels give {} and not null.
  j = nlohmann::json::object();
  for (const auto& [k, v] : labels) j[k] = v;
}

}  // namespace data
