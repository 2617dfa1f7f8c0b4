/*
 * Writes frame metadata, notices and query statistics as JSON, reads them back, and classifies
 * frame type texts. Writers append to the caller's string; where leading members may be missing,
 * one `first` flag passes through the AppendKey calls and decides the commas. Readers turn a JSON
 * null into a default value, refuse other non-objects, and let an ObjectReader hold errors until
 * `ok()` is checked after a group of reads. The FrameMeta writer and reader call the ones for
 * statistics and notices per array element, and the first error ends the whole operation.
 */
#include "data/frame_meta.h"

#include <fmt/format.h>

#include "base/format.h"
#include "data/json_internal.h"

namespace data {

using base::AppendJSONString;
using internal::AppendKey;
using internal::ObjectReader;
using json = nlohmann::json;

// ---- frame types ----

bool IsKnownType(std::string_view t) { return IsTimeSeries(t) || IsNumeric(t) || IsLogs(t); }

bool IsTimeSeries(std::string_view t) {
  return t == FrameTypeTimeSeriesWide || t == FrameTypeTimeSeriesLong || t == FrameTypeTimeSeriesMany ||
         t == FrameTypeTimeSeriesMulti;
}

bool IsNumeric(std::string_view t) {
  return t == FrameTypeNumericWide || t == FrameTypeNumericLong || t == FrameTypeNumericMulti;
}

bool IsLogs(std::string_view t) { return t == FrameTypeLogLines; }

// An empty result does not mean an unknown type: "log-lines" passes IsKnownType but has no kind.
std::string_view Kind(std::string_view t) {
  if (IsTimeSeries(t)) return KindTimeSeries;
  if (IsNumeric(t)) return KindNumeric;
  return "";
}

std::string FrameTypeVersion::String() const { return fmt::format("{}.{}", Major, Minor); }

// ---- notices ----

std::string_view NoticeSeverityString(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverityInfo:
      return "info";
    case NoticeSeverityWarning:
      return "warning";
    case NoticeSeverityError:
      return "error";
  }
  return "";
}

base::Result<NoticeSeverity> ParseNoticeSeverity(std::string_view s) {
  if (s == "info") return NoticeSeverityInfo;
  if (s == "warning") return NoticeSeverityWarning;
  if (s == "error") return NoticeSeverityError;
  return base::Errorf("unrecognized notice severity {}", s);
}

std::string_view InspectTypeString(InspectType t) {
  switch (t) {
    case InspectTypeNone:
      return "";
    case InspectTypeMeta:
      return "meta";
    case InspectTypeError:
      return "error";
    case InspectTypeData:
      return "data";
    case InspectTypeStats:
      return "stats";
  }
  // Reachable, because an InspectType can hold a number without an enumerator, such as a 9 read by
  // NoticeFromJSON.
  return "";
}

// Severity and text are written unconditionally, so the optional members after them can start with
// a comma and need no `first` flag. Severity goes out as text but inspect as its number:
// InspectTypeError gives "inspect":2.
void AppendNoticeJSON(std::string& out, const Notice& n) {
  out += "{\"severity\":";
  AppendJSONString(out, NoticeSeverityString(n.Severity));
  out += ",\"text\":";
  AppendJSONString(out, n.Text);
  if (!n.Link.empty()) {
    out += ",\"link\":";
    AppendJSONString(out, n.Link);
  }
  if (n.Inspect != InspectTypeNone) {
    out += ",\"inspect\":";
    out += std::to_string(static_cast<int32_t>(n.Inspect));
  }
  out += '}';
}

base::Result<Notice> NoticeFromJSON(const json& j) {
  Notice n;
  // A null inside a "notices" array therefore becomes an info notice with empty text and still
  // counts as an entry.
  if (j.is_null()) return n;
  if (!j.is_object()) return internal::ValueTypeError(j, "data.Notice");
  ObjectReader rd(j, "Notice");
  if (auto* s = rd.Find("severity")) {
    if (!s->is_string()) return internal::ValueTypeError(*s, "string");
    auto sev = ParseNoticeSeverity(s->get_ref<const std::string&>());
    if (!sev.ok()) return sev.error();
    n.Severity = *sev;
  }
  rd.String("text", n.Text);
  rd.String("link", n.Link);
  int64_t inspect = 0;
  rd.Int("inspect", inspect);
  // String and Int report a wrong type through the reader, so this check must come before
  // `inspect` is used.
  if (!rd.ok()) return rd.error();
  n.Inspect = static_cast<InspectType>(inspect);
  return n;
}

// ---- query statistics ----

base::Error AppendQueryStatJSON(std::string& out, const QueryStat& s) {
  out += '{';
  bool first = true;
  // Writes the FieldConfig base part into the object already opened here. `first` carries over, so
  // "value" gets a comma when some config member was written and none when the config is empty.
  if (base::Error e = AppendFieldConfigMembersJSON(out, s, first)) return e;
  AppendKey(out, "value", first);
  if (base::Error e = internal::AppendJSONFloat(out, s.Value)) return e;
  out += '}';
  return {};
}

base::Result<QueryStat> QueryStatFromJSON(const json& j) {
  QueryStat s;
  if (j.is_null()) return s;
  if (!j.is_object()) return internal::ValueTypeError(j, "data.QueryStat");
  // The same object is read twice: first for the config members, then for "value", which stays 0
  // when absent.
  if (base::Error e = ReadFieldConfigMembers(j, s)) return e;
  ObjectReader rd(j, "QueryStat");
  rd.Float("value", s.Value);
  if (!rd.ok()) return rd.error();
  return s;
}

// ---- FrameMeta ----

base::Error AppendFrameMetaJSON(std::string& out, const FrameMeta& m) {
  bool first = true;
  // Skips an empty text without touching `first`, so the next member written still gets the right
  // comma.
  auto str = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    AppendKey(out, key, first);
    AppendJSONString(out, v);
  };
  out += '{';
  str("type", m.Type);
  // Version 0.1 becomes [0,1]. Since this member is never skipped, default metadata gives
  // {"typeVersion":[0,0]}.
  AppendKey(out, "typeVersion", first);
  out += fmt::format("[{},{}]", m.TypeVersion.Major, m.TypeVersion.Minor);
  str("path", m.Path);
  str("pathSeparator", m.PathSeparator);
  // Tests presence, not content: a Custom that holds a JSON null still gets its key.
  if (m.Custom) {
    AppendKey(out, "custom", first);
    if (base::Error e = AppendJSONValue(out, *m.Custom)) return e;
  }
  if (!m.Stats.empty()) {
    AppendKey(out, "stats", first);
    out += '[';
    for (size_t i = 0; i < m.Stats.size(); ++i) {
      if (i) out += ',';
      if (base::Error e = AppendQueryStatJSON(out, m.Stats[i])) return e;
    }
    out += ']';
  }
  if (!m.Notices.empty()) {
    AppendKey(out, "notices", first);
    out += '[';
    for (size_t i = 0; i < m.Notices.size(); ++i) {
      if (i) out += ',';
      AppendNoticeJSON(out, m.Notices[i]);
    }
    out += ']';
  }
  str("channel", m.Channel);
  str("preferredVisualisationType", m.PreferredVisualization);
  str("preferredVisualisationPluginId", m.PreferredVisualizationPluginID);
  str("executedQueryString", m.ExecutedQueryString);
  str("dataTopic", m.DataTopic);
  if (!m.UniqueRowIDFields.empty()) {
    AppendKey(out, "uniqueRowIdFields", first);
    out += '[';
    for (size_t i = 0; i < m.UniqueRowIDFields.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(m.UniqueRowIDFields[i]);
    }
    out += ']';
  }
  out += '}';
  return {};
}

base::Result<std::string> FrameMetaToJSON(const FrameMeta& m) {
  std::string out;
  if (base::Error e = AppendFrameMetaJSON(out, m)) return e;
  return out;
}

base::Result<FrameMeta> FrameMetaFromJSON(const json& j) {
  FrameMeta m;
  if (j.is_null()) return m;
  if (!j.is_object()) return internal::ValueTypeError(j, "data.FrameMeta");
  ObjectReader rd(j, "FrameMeta");
  rd.String("type", m.Type);
  rd.String("path", m.Path);
  rd.String("pathSeparator", m.PathSeparator);
  rd.OptAny("custom", m.Custom);
  rd.String("channel", m.Channel);
  rd.String("preferredVisualisationType", m.PreferredVisualization);
  rd.String("preferredVisualisationPluginId", m.PreferredVisualizationPluginID);
  rd.String("executedQueryString", m.ExecutedQueryString);
  rd.String("dataTopic", m.DataTopic);
  rd.IntList("uniqueRowIdFields", m.UniqueRowIDFields);
  if (!rd.ok()) return rd.error();
  if (auto* v = rd.Find("typeVersion")) {
    // Accepts up to two parts; a missing or null part stays 0. So [1] reads as 1.0 and [null,2] as
    // 0.2, while [1,2,3], [-1] and [1.5] are type errors.
    bool ok = v->is_array() && v->size() <= 2;
    uint64_t parts[2] = {0, 0};
    for (size_t i = 0; ok && i < v->size(); ++i) {
      const json& e = (*v)[i];
      // The library's parser stores non-negative integers as unsigned, but a document built in
      // code may hold them as signed, so both forms are accepted.
      if (e.is_number_unsigned() || (e.is_number_integer() && e.get<int64_t>() >= 0)) {
        parts[i] = e.get<uint64_t>();
      } else if (!e.is_null()) {
        ok = false;
      }
    }
    if (!ok) return rd.TypeError("typeVersion", *v, "data.FrameTypeVersion");
    m.TypeVersion = FrameTypeVersion{parts[0], parts[1]};
  }
  if (auto* s = rd.Find("stats")) {
    if (!s->is_array()) return rd.TypeError("stats", *s, "[]data.QueryStat");
    for (const auto& e : *s) {
      auto r = QueryStatFromJSON(e);
      if (!r.ok()) return r.error();
      m.Stats.push_back(std::move(*r));
    }
  }
  if (auto* n = rd.Find("notices")) {
    if (!n->is_array()) return rd.TypeError("notices", *n, "[]data.Notice");
    for (const auto& e : *n) {
      auto r = NoticeFromJSON(e);
      if (!r.ok()) return r.error();
      m.Notices.push_back(std::move(*r));
    }
  }
  return m;
}

base::Result<FrameMeta> ParseFrameMetaJSON(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into an error.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::New("invalid JSON for frame metadata");
  return FrameMetaFromJSON(j);
}

}  // namespace data
