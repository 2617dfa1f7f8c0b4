/*
 * Converts a field's display configuration, with its thresholds, value mappings, links and enum
 * texts, to JSON text and back. Writers append to a string the caller owns and mostly leave out
 * empty members; a `first` flag passed along tells whether a comma is due. Readers walk an already
 * parsed nlohmann value, fill a fresh struct and stop at the first error they find.
 * FieldConfigToJSON and ParseFieldConfigJSON are the text-level entry points, and free-form
 * members go through the recursive AppendJSONValue. When a writer fails, the text appended so far
 * stays in the string, so the caller must discard it.
 */
#include "data/field_config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strconv.h"
#include "data/json_internal.h"

namespace data {

using base::AppendJSONString;
using internal::AppendKey;
using internal::ObjectReader;
using json = nlohmann::json;

namespace {

// What a JSON null becomes when a ConfFloat64 is read directly. ReadOptConf catches null earlier
// and leaves its member absent instead.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Returns the error of `expr` from the enclosing function, which may return either an Error or a
// Result. The do/while makes it a single statement, so it can stand in an unbraced if.
#define KV_TRY(expr)               \
  do {                             \
    if (base::Error e_ = (expr)) { \
      return e_;                   \
    }                              \
  } while (0)

base::Error NotAnObject(const json& j, std::string_view type) { return internal::ValueTypeError(j, type); }

// An optional ConfFloat64 member: null leaves it absent, anything else is
// read as a ConfFloat64.
base::Error ReadOptConf(const json& obj, std::string_view key, std::optional<ConfFloat64>& out) {
  auto it = obj.find(key);
  // Null has to be caught here: ConfFloat64FromJSON would turn it into negative infinity, and an
  // unset bound would then look like a set one.
  if (it == obj.end() || it->is_null()) return {};
  auto r = ConfFloat64FromJSON(*it);
  if (!r.ok()) return r.error();
  out = *r;
  return {};
}

base::Result<ValueMappingResult> ValueMappingResultFromJSON(const json& j) {
  ValueMappingResult r;
  if (j.is_null()) return r;
  if (!j.is_object()) return NotAnObject(j, "data.ValueMappingResult");
  ObjectReader rd(j, "ValueMappingResult");
  rd.String("text", r.Text);
  rd.String("color", r.Color);
  rd.Int("index", r.Index);
  // One check covers the three reads above, so a partly filled result is never returned.
  if (!rd.ok()) return rd.error();
  return r;
}

base::Result<ValueMapper> ValueMapperFromJSON(const json& j) {
  ValueMapper m;
  if (j.is_null()) return m;
  if (!j.is_object()) return NotAnObject(j, "data.ValueMapper");
  for (const auto& [k, v] : j.items()) {
    // A null entry keeps its key and maps to a default result; a bad entry fails the whole mapper.
    auto r = ValueMappingResultFromJSON(v);
    if (!r.ok()) return r.error();
    m.Map[k] = std::move(*r);
  }
  return m;
}

base::Result<RangeValueMapper> RangeValueMapperFromJSON(const json& j) {
  RangeValueMapper m;
  if (j.is_null()) return m;
  if (!j.is_object()) return NotAnObject(j, "data.RangeValueMapper");
  // A missing or null bound stays absent, which differs from a bound of negative infinity in
  // memory. A null "result" gives the default result.
  KV_TRY(ReadOptConf(j, "from", m.From));
  KV_TRY(ReadOptConf(j, "to", m.To));
  if (auto it = j.find("result"); it != j.end()) {
    auto r = ValueMappingResultFromJSON(*it);
    if (!r.ok()) return r.error();
    m.Result = std::move(*r);
  }
  return m;
}

base::Result<SpecialValueMapper> SpecialValueMapperFromJSON(const json& j) {
  SpecialValueMapper m;
  if (j.is_null()) return m;
  if (!j.is_object()) return NotAnObject(j, "data.SpecialValueMapper");
  ObjectReader rd(j, "SpecialValueMapper");
  rd.String("match", m.Match);
  if (!rd.ok()) return rd.error();
  // `options` without a "result" is accepted and leaves the default result in place.
  if (auto it = j.find("result"); it != j.end()) {
    auto r = ValueMappingResultFromJSON(*it);
    if (!r.ok()) return r.error();
    m.Result = std::move(*r);
  }
  return m;
}

void AppendTimeRangeJSON(std::string& out, const TimeRange& r) {
  out += "{\"from\":";
  AppendJSONString(out, base::FormatRFC3339Nano(r.From));
  out += ",\"to\":";
  AppendJSONString(out, base::FormatRFC3339Nano(r.To));
  out += '}';
}

base::Result<TimeRange> TimeRangeFromJSON(const json& j) {
  TimeRange r;
  // Unlike most readers here, this one has no null case: a null range takes the error path rather
  // than giving a default range.
  if (!j.is_object()) return NotAnObject(j, "data.TimeRange");
  for (const char* key : {"from", "to"}) {
    auto it = j.find(key);
    // A missing or null end keeps its default value, so a range with only "from" is accepted.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return internal::ValueTypeError(*it, "time.Time");
    auto t = base::ParseRFC3339(it->get_ref<const std::string&>());
    if (!t.ok()) return t.error();
    (key[0] == 'f' ? r.From : r.To) = *t;
  }
  return r;
}

// Each member is written only when it has text, so a transformation with four empty members
// becomes {}.
void AppendTransformationJSON(std::string& out, const LinkTransformationConfig& t) {
  bool first = true;
  out += '{';
  if (!t.Type.empty()) {
    AppendKey(out, "type", first);
    AppendJSONString(out, t.Type);
  }
  if (!t.Field.empty()) {
    AppendKey(out, "field", first);
    AppendJSONString(out, t.Field);
  }
  if (!t.Expression.empty()) {
    AppendKey(out, "expression", first);
    AppendJSONString(out, t.Expression);
  }
  if (!t.MapValue.empty()) {
    AppendKey(out, "mapValue", first);
    AppendJSONString(out, t.MapValue);
  }
  out += '}';
}

// Only the free-form query and panel state can make this fail, through AppendJSONValue. After a
// failure `out` ends in the middle of the object.
base::Error AppendInternalLinkJSON(std::string& out, const InternalDataLink& l) {
  bool first = true;
  out += '{';
  if (!l.Query.is_null()) {
    AppendKey(out, "query", first);
    KV_TRY(AppendJSONValue(out, l.Query));
  }
  if (!l.DatasourceUID.empty()) {
    AppendKey(out, "datasourceUid", first);
    AppendJSONString(out, l.DatasourceUID);
  }
  if (!l.DatasourceName.empty()) {
    AppendKey(out, "datasourceName", first);
    AppendJSONString(out, l.DatasourceName);
  }
  // Presence decides here, not content: a state that holds JSON null is still written, whereas a
  // null query above is left out.
  if (l.ExplorePanelsState) {
    AppendKey(out, "panelsState", first);
    KV_TRY(AppendJSONValue(out, *l.ExplorePanelsState));
  }
  // A present but empty list is written as [], and an absent one is left out. InternalLinkFromJSON
  // keeps the same distinction.
  if (l.Transformations) {
    AppendKey(out, "transformations", first);
    out += '[';
    for (size_t i = 0; i < l.Transformations->size(); ++i) {
      if (i) out += ',';
      AppendTransformationJSON(out, (*l.Transformations)[i]);
    }
    out += ']';
  }
  if (l.Range) {
    AppendKey(out, "timeRange", first);
    AppendTimeRangeJSON(out, *l.Range);
  }
  out += '}';
  return {};
}

base::Result<InternalDataLink> InternalLinkFromJSON(const json& j) {
  InternalDataLink l;
  if (!j.is_object()) return NotAnObject(j, "data.InternalDataLink");
  ObjectReader rd(j, "InternalDataLink");
  rd.Any("query", l.Query);
  rd.String("datasourceUid", l.DatasourceUID);
  rd.String("datasourceName", l.DatasourceName);
  rd.OptAny("panelsState", l.ExplorePanelsState);
  // The simple members are checked before the nested ones, so their error is the one reported when
  // both are bad.
  if (!rd.ok()) return rd.error();
  if (auto* t = rd.Find("transformations")) {
    if (!t->is_array()) return rd.TypeError("transformations", *t, "[]data.LinkTransformationConfig");
    std::vector<LinkTransformationConfig> list;
    for (const auto& e : *t) {
      LinkTransformationConfig c;
      // A null entry still adds a default transformation, so the positions of the following
      // entries do not shift.
      if (!e.is_null()) {
        if (!e.is_object()) return NotAnObject(e, "data.LinkTransformationConfig");
        ObjectReader er(e, "LinkTransformationConfig");
        er.String("type", c.Type);
        er.String("field", c.Field);
        er.String("expression", c.Expression);
        er.String("mapValue", c.MapValue);
        if (!er.ok()) return er.error();
      }
      list.push_back(std::move(c));
    }
    // Assigned even when the array was empty, which makes the optional present and lets [] survive
    // a round trip.
    l.Transformations = std::move(list);
  }
  if (auto* r = rd.Find("timeRange")) {
    auto tr = TimeRangeFromJSON(*r);
    if (!tr.ok()) return tr.error();
    l.Range = *tr;
  }
  return l;
}

// Writes the map's entries in its iteration order. The first value that cannot be written ends the
// output without a closing brace.
base::Error AppendJSONMap(std::string& out, const JSONMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, k);
    out += ':';
    KV_TRY(AppendJSONValue(out, v));
  }
  out += '}';
  return {};
}

}  // namespace

// ---- ConfFloat64 ----

void AppendConfFloat64JSON(std::string& out, ConfFloat64 v) {
  // JSON has no notation for infinities or NaN, so they all become null. Reading that null with
  // ConfFloat64FromJSON gives negative infinity, so positive infinity and NaN do not survive a
  // round trip.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += base::FormatFloat(v, 'g', -1, 64);
}

base::Result<ConfFloat64> ConfFloat64FromJSONText(std::string_view raw) {
  size_t b = raw.find_first_not_of(" \t\r\n");
  size_t e = raw.find_last_not_of(" \t\r\n");
  // For " 12 " b is 1 and e is 2, so substr(1, 2) gives "12". Blank text has no first character
  // and needs its own case, because substr would throw on npos; ParseFloat then receives an empty
  // view.
  std::string_view s = b == std::string_view::npos ? std::string_view() : raw.substr(b, e - b + 1);
  if (s == "null") return kNegInf;
  return base::ParseFloat(s);
}

base::Result<ConfFloat64> ConfFloat64FromJSON(const json& j) {
  if (j.is_null()) return kNegInf;
  if (j.is_number()) return j.get<double>();
  // dump() keeps the JSON spelling, so the string "5" reaches ParseFloat with its quotes, as three
  // characters.
  return base::ParseFloat(j.dump());
}

// ---- thresholds ----

void AppendThresholdJSON(std::string& out, const Threshold& t) {
  // The value is written unconditionally, which is why the optional members below can start with a
  // comma without a `first` flag.
  out += "{\"value\":";
  AppendConfFloat64JSON(out, t.Value);
  if (!t.Color.empty()) {
    out += ",\"color\":";
    AppendJSONString(out, t.Color);
  }
  if (!t.State.empty()) {
    out += ",\"state\":";
    AppendJSONString(out, t.State);
  }
  out += '}';
}

base::Result<Threshold> ThresholdFromJSON(const json& j) {
  Threshold t;
  if (j.is_null()) return t;
  // The doubled brace is fmt's escape for a literal one. The message quotes the whole offending
  // value.
  if (!j.is_object()) return NewReadError("ReadObjectCB", fmt::format("expect {{ or n, but found {}", j.dump()));
  for (const auto& [k, v] : j.items()) {
    if (k == "color" || k == "state") {
      // A text member takes a string or null (the empty text).
      if (v.is_null()) continue;
      if (!v.is_string()) return NewReadError("ReadString", fmt::format("expects \" or n, but found {}", v.dump()));
      (k == "color" ? t.Color : t.State) = v.get<std::string>();
    } else if (k == "value") {
      // Any value that is not a number is skipped without an error and leaves the default. This
      // includes the null that AppendThresholdJSON writes for a non-finite value.
      if (v.is_number()) t.Value = v.get<double>();
    } else {
      // Unknown members are an error here, so a new Threshold member must be added to this reader
      // as well as to the writer.
      return NewReadError("bind l1", "unexpected field: " + k);
    }
  }
  return t;
}

void AppendThresholdsConfigJSON(std::string& out, const ThresholdsConfig& t) {
  // Mode and steps are written even when empty, so a default config still yields both members.
  out += "{\"mode\":";
  AppendJSONString(out, t.Mode);
  out += ",\"steps\":[";
  for (size_t i = 0; i < t.Steps.size(); ++i) {
    if (i) out += ',';
    AppendThresholdJSON(out, t.Steps[i]);
  }
  out += "]}";
}

base::Result<ThresholdsConfig> ThresholdsConfigFromJSON(const json& j) {
  ThresholdsConfig t;
  if (j.is_null()) return t;
  if (!j.is_object()) return NotAnObject(j, "data.ThresholdsConfig");
  ObjectReader rd(j, "ThresholdsConfig");
  rd.String("mode", t.Mode);
  if (!rd.ok()) return rd.error();
  if (auto* s = rd.Find("steps")) {
    if (!s->is_array()) return rd.TypeError("steps", *s, "[]data.Threshold");
    for (const auto& e : *s) {
      // A null step becomes a default Threshold and keeps its place in the list.
      auto th = ThresholdFromJSON(e);
      if (!th.ok()) return th.error();
      t.Steps.push_back(std::move(*th));
    }
  }
  return t;
}

// ---- value mappings ----

std::string_view MappingType(const ValueMapping& m) {
  // The numbers are positions in the ValueMapping variant. AppendValueMappingsJSON takes the label
  // from here but chooses the body by type, so reordering the alternatives without changing this
  // switch would pair labels with the wrong options.
  switch (m.index()) {
    case 0:
      return "value";
    case 1:
      return "range";
    default:
      return "special";
  }
}

void AppendValueMappingResultJSON(std::string& out, const ValueMappingResult& r) {
  bool first = true;
  out += '{';
  if (!r.Text.empty()) {
    AppendKey(out, "text", first);
    AppendJSONString(out, r.Text);
  }
  if (!r.Color.empty()) {
    AppendKey(out, "color", first);
    AppendJSONString(out, r.Color);
  }
  // Zero counts as unset and is left out; negative indexes are written.
  if (r.Index != 0) {
    AppendKey(out, "index", first);
    out += std::to_string(r.Index);
  }
  out += '}';
}

void AppendValueMappingsJSON(std::string& out, const ValueMappings& mappings) {
  out += '[';
  for (size_t i = 0; i < mappings.size(); ++i) {
    if (i) out += ',';
    const ValueMapping& m = mappings[i];
    out += "{\"type\":\"";
    out += MappingType(m);
    out += "\",\"options\":{";
    if (auto* vm = std::get_if<ValueMapper>(&m)) {
      bool first = true;
      for (const auto& [k, r] : vm->Map) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        AppendValueMappingResultJSON(out, r);
      }
    } else if (auto* rm = std::get_if<RangeValueMapper>(&m)) {
      // Each bound brings its own trailing comma, which is valid because "result" always follows.
      // With From at negative infinity, To absent and an empty result, the options are
      // {"from":null,"result":{}}; reading them back leaves From absent, since ReadOptConf treats
      // null that way.
      if (rm->From) {
        out += "\"from\":";
        AppendConfFloat64JSON(out, *rm->From);
        out += ',';
      }
      if (rm->To) {
        out += "\"to\":";
        AppendConfFloat64JSON(out, *rm->To);
        out += ',';
      }
      out += "\"result\":";
      AppendValueMappingResultJSON(out, rm->Result);
    } else {
      const auto& sm = std::get<SpecialValueMapper>(m);
      out += "\"match\":";
      AppendJSONString(out, sm.Match);
      out += ",\"result\":";
      AppendValueMappingResultJSON(out, sm.Result);
    }
    out += "}}";
  }
  out += ']';
}

base::Result<ValueMappings> ValueMappingsFromJSON(const json& j) {
  ValueMappings out;
  if (j.is_null()) return out;
  if (!j.is_array()) return internal::ValueTypeError(j, "[]json.RawMessage");
  for (const auto& e : j) {
    // A null entry is refused here, although null `options` inside an entry are accepted.
    if (!e.is_object()) return internal::ValueTypeError(e, "struct { Type string; Options json.RawMessage }");
    std::string type;
    if (auto it = e.find("type"); it != e.end()) {
      // Works on the dumped text, so a type of any JSON kind can be named in the error below.
      // "range" dumps as seven characters with its quotes; b is 1 and en is 5, so substr(1, 5)
      // gives range. A missing or empty type ends up as the empty text and is rejected as unknown.
      type = it->dump();
      size_t b = type.find_first_not_of('"');
      size_t en = type.find_last_not_of('"');
      type = b == std::string::npos ? std::string() : type.substr(b, en - b + 1);
    }
    // Each of the three mapper readers turns null into a default mapper, so an entry with a known
    // type but no options still adds a mapping.
    json options;  // null when missing
    if (auto it = e.find("options"); it != e.end()) options = *it;
    if (type == "value") {
      auto m = ValueMapperFromJSON(options);
      if (!m.ok()) return m.error();
      out.emplace_back(std::move(*m));
    } else if (type == "range") {
      auto m = RangeValueMapperFromJSON(options);
      if (!m.ok()) return m.error();
      out.emplace_back(std::move(*m));
    } else if (type == "special") {
      auto m = SpecialValueMapperFromJSON(options);
      if (!m.ok()) return m.error();
      out.emplace_back(std::move(*m));
    } else {
      return base::Errorf("unknown mapping type: {}", type);
    }
  }
  return out;
}

// ---- data links ----

base::Error AppendDataLinkJSON(std::string& out, const DataLink& l) {
  bool first = true;
  out += '{';
  if (!l.Title.empty()) {
    AppendKey(out, "title", first);
    AppendJSONString(out, l.Title);
  }
  // Written only when true, so false and unset look the same in the output.
  if (l.TargetBlank) {
    AppendKey(out, "targetBlank", first);
    out += "true";
  }
  if (!l.URL.empty()) {
    AppendKey(out, "url", first);
    AppendJSONString(out, l.URL);
  }
  if (l.Internal) {
    AppendKey(out, "internal", first);
    KV_TRY(AppendInternalLinkJSON(out, *l.Internal));
  }
  out += '}';
  return {};
}

base::Result<DataLink> DataLinkFromJSON(const json& j) {
  DataLink l;
  if (j.is_null()) return l;
  if (!j.is_object()) return NotAnObject(j, "data.DataLink");
  ObjectReader rd(j, "DataLink");
  rd.String("title", l.Title);
  rd.Bool("targetBlank", l.TargetBlank);
  rd.String("url", l.URL);
  if (!rd.ok()) return rd.error();
  // The nested link is read after the simple members have passed, and any error in it rejects the
  // whole data link.
  if (auto* in = rd.Find("internal")) {
    auto r = InternalLinkFromJSON(*in);
    if (!r.ok()) return r.error();
    l.Internal = std::move(*r);
  }
  return l;
}

// ---- enum config ----

void AppendEnumFieldConfigJSON(std::string& out, const EnumFieldConfig& e) {
  // The text list is written even when empty, so the later lists can each begin with a comma.
  out += "{\"text\":";
  internal::AppendStringList(out, e.Text);
  if (!e.Color.empty()) {
    out += ",\"color\":";
    internal::AppendStringList(out, e.Color);
  }
  if (!e.Icon.empty()) {
    out += ",\"icon\":";
    internal::AppendStringList(out, e.Icon);
  }
  if (!e.Description.empty()) {
    out += ",\"description\":";
    internal::AppendStringList(out, e.Description);
  }
  out += '}';
}

base::Result<EnumFieldConfig> EnumFieldConfigFromJSON(const json& j) {
  EnumFieldConfig e;
  if (j.is_null()) return e;
  if (!j.is_object()) return NotAnObject(j, "data.EnumFieldConfig");
  ObjectReader rd(j, "EnumFieldConfig");
  rd.StringList("text", e.Text);
  rd.StringList("color", e.Color);
  rd.StringList("icon", e.Icon);
  rd.StringList("description", e.Description);
  if (!rd.ok()) return rd.error();
  return e;
}

// ---- FieldConfig ----

base::Error AppendFieldConfigMembersJSON(std::string& out, const FieldConfig& c, bool& first) {
  // Adds members only, without braces. The caller owns `first`, so these members can follow others
  // it has already written into the same object. The order of the calls below is the order of
  // members in the output.
  auto str = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    AppendKey(out, key, first);
    AppendJSONString(out, v);
  };
  // Tests presence rather than value, so an explicit false is written and only an unset option is
  // left out.
  auto opt_bool = [&](std::string_view key, const std::optional<bool>& v) {
    if (!v) return;
    AppendKey(out, key, first);
    out += *v ? "true" : "false";
  };
  str("displayName", c.DisplayName);
  str("displayNameFromDS", c.DisplayNameFromDS);
  str("path", c.Path);
  str("description", c.Description);
  opt_bool("filterable", c.Filterable);
  opt_bool("writeable", c.Writeable);
  str("unit", c.Unit);
  if (c.Decimals) {
    AppendKey(out, "decimals", first);
    out += std::to_string(*c.Decimals);
  }
  if (c.Min) {
    AppendKey(out, "min", first);
    AppendConfFloat64JSON(out, *c.Min);
  }
  if (c.Max) {
    AppendKey(out, "max", first);
    AppendConfFloat64JSON(out, *c.Max);
  }
  // Zero means unset. Unlike min and max, which turn non-finite numbers into null, this goes
  // through a writer that can fail and end the whole conversion.
  if (c.Interval != 0) {
    AppendKey(out, "interval", first);
    KV_TRY(internal::AppendJSONFloat(out, c.Interval));
  }
  if (!c.Mappings.empty()) {
    AppendKey(out, "mappings", first);
    AppendValueMappingsJSON(out, c.Mappings);
  }
  if (c.Thresholds) {
    AppendKey(out, "thresholds", first);
    AppendThresholdsConfigJSON(out, *c.Thresholds);
  }
  if (!c.Color.empty()) {
    AppendKey(out, "color", first);
    KV_TRY(AppendJSONMap(out, c.Color));
  }
  if (!c.Links.empty()) {
    AppendKey(out, "links", first);
    out += '[';
    for (size_t i = 0; i < c.Links.size(); ++i) {
      if (i) out += ',';
      KV_TRY(AppendDataLinkJSON(out, c.Links[i]));
    }
    out += ']';
  }
  str("noValue", c.NoValue);
  // A type config without an enum is written as "type":{}. ReadFieldConfigMembers turns that back
  // into a present config with no enum.
  if (c.TypeConfig) {
    AppendKey(out, "type", first);
    out += '{';
    if (c.TypeConfig->Enum) {
      out += "\"enum\":";
      AppendEnumFieldConfigJSON(out, *c.TypeConfig->Enum);
    }
    out += '}';
  }
  if (!c.Custom.empty()) {
    AppendKey(out, "custom", first);
    KV_TRY(AppendJSONMap(out, c.Custom));
  }
  return {};
}

base::Error AppendFieldConfigJSON(std::string& out, const FieldConfig& c) {
  out += '{';
  bool first = true;
  KV_TRY(AppendFieldConfigMembersJSON(out, c, first));
  out += '}';
  return {};
}

base::Result<std::string> FieldConfigToJSON(const FieldConfig& c) {
  std::string out;
  // On failure the local string is dropped, so callers of this function never see partial JSON.
  if (base::Error e = AppendFieldConfigJSON(out, c)) return e;
  return out;
}

// Fills `c` in place and expects `j` to be an object, which FieldConfigFromJSON checks first.
// After an error `c` may already hold some members and should not be used.
base::Error ReadFieldConfigMembers(const json& j, FieldConfig& c) {
  ObjectReader rd(j, "FieldConfig");
  rd.String("displayName", c.DisplayName);
  rd.String("displayNameFromDS", c.DisplayNameFromDS);
  rd.String("path", c.Path);
  rd.String("description", c.Description);
  rd.OptBool("filterable", c.Filterable);
  rd.OptBool("writeable", c.Writeable);
  rd.String("unit", c.Unit);
  rd.Uint16("decimals", c.Decimals);
  rd.Float("interval", c.Interval);
  rd.AnyMap("color", c.Color);
  rd.String("noValue", c.NoValue);
  rd.AnyMap("custom", c.Custom);
  if (!rd.ok()) return rd.error();
  // A null min or max, which is what the writer produces for a non-finite bound, is read back as
  // absent.
  KV_TRY(ReadOptConf(j, "min", c.Min));
  KV_TRY(ReadOptConf(j, "max", c.Max));
  if (auto* m = rd.Find("mappings")) {
    auto r = ValueMappingsFromJSON(*m);
    if (!r.ok()) return r.error();
    c.Mappings = std::move(*r);
  }
  if (auto* t = rd.Find("thresholds")) {
    auto r = ThresholdsConfigFromJSON(*t);
    if (!r.ok()) return r.error();
    c.Thresholds = std::move(*r);
  }
  if (auto* l = rd.Find("links")) {
    if (!l->is_array()) return rd.TypeError("links", *l, "[]data.DataLink");
    // Collected separately so that c.Links changes only once every link has parsed. A null entry
    // becomes a default link.
    std::vector<DataLink> links;
    for (const auto& e : *l) {
      auto r = DataLinkFromJSON(e);
      if (!r.ok()) return r.error();
      links.push_back(std::move(*r));
    }
    c.Links = std::move(links);
  }
  if (auto* t = rd.Find("type")) {
    if (!t->is_object()) return rd.TypeError("type", *t, "data.FieldTypeConfig");
    FieldTypeConfig tc;
    // A null enum leaves Enum absent, but the type config itself is still set below.
    if (auto it = t->find("enum"); it != t->end() && !it->is_null()) {
      auto r = EnumFieldConfigFromJSON(*it);
      if (!r.ok()) return r.error();
      tc.Enum = std::move(*r);
    }
    c.TypeConfig = std::move(tc);
  }
  return {};
}

base::Result<FieldConfig> FieldConfigFromJSON(const json& j) {
  FieldConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return NotAnObject(j, "data.FieldConfig");
  KV_TRY(ReadFieldConfigMembers(j, c));
  return c;
}

base::Result<FieldConfig> ParseFieldConfigJSON(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which must be tested before use.
  // The text null is valid JSON and yields a default config.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON for a field config");
  return FieldConfigFromJSON(j);
}

// ---- free-form JSON ----

base::Error AppendJSONValue(std::string& out, const json& v) {
  // Recurses through arrays and objects, and an error at any depth ends the whole write. Signed
  // and unsigned integers have separate cases so that values above the int64 range, such as
  // 18446744073709551615, are printed exactly instead of wrapping or passing through a double.
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return {};
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case json::value_t::number_float:
      return internal::AppendJSONFloat(out, v.get<double>());
    case json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return {};
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        KV_TRY(AppendJSONValue(out, e));
      }
      out += ']';
      return {};
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, k);
        out += ':';
        KV_TRY(AppendJSONValue(out, e));
      }
      out += '}';
      return {};
    }
    // Binary values exist only in nlohmann's in-memory model and have no JSON text form.
    case json::value_t::binary:
      return base::New("json: unsupported type: binary");
  }
  return {};
}

base::Error NewReadError(std::string_view op, std::string_view msg) {
  // Joins operation and message, for example "bind l1: unexpected field: x" for an unknown
  // threshold member x.
  return base::New(fmt::format("{}: {}", op, msg));
}

}  // namespace data
