// Result shaping by the requested format, and forwarding of HTTP headers
// into a query's connection arguments.
#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "data/timeseries/multi.h"
#include "data/timeseries/timeseries.h"
#include "data/vector.h"
#include "log/log.h"
#include "sqlengine/sqlengine_internal.h"
#include "status/status.h"

namespace sqlengine {
namespace internal {

// Turns the rows of an executed query into frames and, as a separate job done while the query is
// still being parsed, merges HTTP headers into its connection arguments. For the rows, getFrames
// validates the cursor, converts it to one frame, stamps that frame with name and metadata, and
// then lets the query's format decide whether it goes out as it is, as a wide frame or as several
// series. For the headers, applyHeaders first tries to splice text into the existing arguments and
// falls back to parsing and rewriting the whole document. No state is kept between calls: the
// functions work on the rows, frame or query passed in.
std::string CurrentStack();

namespace {

// Blank-only input gives the empty string, because the second loop stops where the first one
// ended. The result is a copy, so it does not depend on the lifetime of `s`.
std::string TrimWS(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && is_ws(s[b])) ++b;
  while (e > b && is_ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Writes a decoded JSON value in the encoder's form: keys sorted, strings
// HTML-safe, numbers as float64 texts.
void AppendJSON(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers go through double too, so those beyond 2^53 may round: 9007199254740993 is
      // written from the double 9007199254740992.
      out += base::JSONFloat(v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      base::AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      // Pointers to the keys avoid copying them; they stay valid because `v` is not modified here.
      // The explicit sort is bytewise and makes the output order independent of how the object
      // iterates.
      std::vector<const std::string*> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
      out.push_back('{');
      bool first = true;
      for (const auto* k : keys) {
        if (!first) out.push_back(',');
        first = false;
        base::AppendJSONString(out, *k);
        out.push_back(':');
        AppendJSON(out, v.at(*k));
      }
      out.push_back('}');
      return;
    }
    default:
      out += "null";
  }
}

}  // namespace

// Asks for the columns once as a probe, before any conversion starts. A returned error and a
// thrown exception both end up wrapped in ErrRowsValidation, so callers can test for that one
// sentinel; an empty error means the rows are usable.
base::Error validateRows(sql::Rows* rows) {
  if (rows == nullptr) return base::Errorf("{}: rows is nil", ErrRowsValidation());
  base::Error err;
  try {
    auto cols = rows->Columns();
    if (!cols.ok()) err = cols.error();
  } catch (const std::exception& e) {
    logging::DefaultLogger()->Debug("accessColumns panic stack trace", "stack", CurrentStack());
    err = base::New(fmt::format("panic accessing columns: {}", e.what()));
  } catch (...) {
    logging::DefaultLogger()->Debug("accessColumns panic stack trace", "stack", CurrentStack());
    err = base::New("panic accessing columns: unknown fault");
  }
  if (err) return base::Errorf("{}: {}", ErrRowsValidation(), err);
  return {};
}

// Changes the frame in place so that LongToMulti accepts it. Only the first time field is looked
// at. If it is nullable, it is rebuilt as a non-nullable field with the same name, labels and
// config.
base::Error fixFrameForLongToMulti(data::Frame* frame) {
  if (frame == nullptr) return base::New("can not convert to wide series, input is nil");
  auto idx = frame->TypeIndices({data::FieldTypeTime, data::FieldTypeNullableTime});
  if (idx.empty()) return base::New("can not convert to wide series, input is missing a time field");
  // A reference to the slot in Fields, so the assignment below replaces the field inside the
  // frame.
  auto& old = frame->Fields[idx[0]];
  if (old->Type() == data::FieldTypeNullableTime) {
    const auto& src = old->Typed<data::FieldTypeNullableTime>();
    auto vec = std::make_unique<data::TypedVector<data::FieldTypeTime>>();
    vec->Reserve(src.Len());
    for (size_t i = 0; i < src.Len(); ++i) {
      // Returning here leaves the frame as it was, since the new vector has not been installed
      // yet.
      if (src.IsNull(i)) return base::New("can not convert to wide series, input has null time values");
      vec->Append(base::Time(src.Get(i)));
    }
    auto field = std::make_unique<data::Field>(old->Name, old->Labels, std::move(vec));
    field->Config = old->Config;
    // Must come after the copy loop: `src` refers to data owned by the old field, which this
    // assignment releases.
    old = std::move(field);
  }
  // A plain first time field gets the long type as well: the multi
  // conversion requires it on the frame either way.
  if (!frame->Meta) frame->Meta.emplace();
  frame->Meta->Type = std::string(data::FrameTypeTimeSeriesLong);
  frame->Meta->TypeVersion = data::kTimeSeriesLongVersion;
  return {};
}

// The steps before the switch apply to every format. Table, logs and trace return the frame even
// with zero rows, while multi and the default report ErrNoResults, which convertRowsToFrames
// answers with an empty frame and counts as a success.
base::Result<data::Frames> getFrames(sql::Rows* rows, int64_t row_limit, int64_t capacity_hint,
                                     const std::vector<sqlutil::Converter>& converters,
                                     const std::optional<data::FillMissing>& fill_mode, const sqlutil::Query& q) {
  if (auto err = validateRows(rows)) {
    logging::DefaultLogger()->Error("Invalid SQL rows", "error", err.Message());
    return err;
  }
  // A hint of 0 or less means that none was given; the row limit applies either way.
  sqlutil::FrameResult res = capacity_hint > 0
                                 ? sqlutil::FrameFromRowsWithCapacity(*rows, row_limit, capacity_hint, converters)
                                 : sqlutil::FrameFromRows(*rows, row_limit, converters);
  if (res.error) return res.error;
  if (!res.frame) return base::New("no frame returned from the row conversion");
  std::shared_ptr<data::Frame> frame = std::move(res.frame);
  frame->Name = q.RefID;
  if (!frame->Meta) frame->Meta.emplace();
  auto n = frame->RowLen();
  if (!n.ok()) return n.error();
  frame->Meta->ExecutedQueryString = q.RawSQL;
  // The default choice, which the table, logs and trace cases overwrite.
  frame->Meta->PreferredVisualization = std::string(data::VisTypeGraph);

  switch (q.Format) {
    case sqlutil::FormatTable:
      frame->Meta->PreferredVisualization = std::string(data::VisTypeTable);
      return data::Frames{frame};
    case sqlutil::FormatLogs:
      frame->Meta->PreferredVisualization = std::string(data::VisTypeLogs);
      return data::Frames{frame};
    case sqlutil::FormatTrace:
      frame->Meta->PreferredVisualization = std::string(data::VisTypeTrace);
      return data::Frames{frame};
    case sqlutil::FormatMulti: {
      if (n.value() == 0) return ErrNoResults();
      // Only long data is split; any other shape goes out below as the single frame. The fill mode
      // plays no part in this format.
      if (data::GetTimeSeriesSchema(*frame).Type == data::TimeSeriesTypeLong) {
        if (auto err = fixFrameForLongToMulti(frame.get())) return err;
        auto multi = data::LongToMulti(data::Frames{frame});
        if (!multi.ok()) return multi.error();
        // The series frames are new frames: they carry the executed SQL and
        // the visualisation like the frames of every other format.
        for (const auto& f : multi.value()) {
          if (!f) continue;
          if (!f->Meta) f->Meta.emplace();
          f->Meta->ExecutedQueryString = q.RawSQL;
          f->Meta->PreferredVisualization = std::string(data::VisTypeGraph);
        }
        return std::move(multi.value());
      }
      return data::Frames{frame};
    }
    default: {
      if (n.value() == 0) return ErrNoResults();
      if (data::GetTimeSeriesSchema(*frame).Type == data::TimeSeriesTypeLong) {
        // The one place where the fill mode is used.
        auto wide = data::LongToWide(*frame, fill_mode);
        if (!wide.ok()) return wide.error();
        return data::Frames{std::shared_ptr<data::Frame>(std::move(wide.value()))};
      }
      return data::Frames{frame};
    }
  }
}

// Writes the headers as a JSON object of string arrays, in name order, so equal headers give equal
// text. For example, A with x and y, and B with no values, become {"A":["x","y"],"B":[]}.
std::string encodeHeaders(const backend::HTTPHeader& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, values] : headers) {  // std::map: sorted keys
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, name);
    out += ":";
    if (values.empty()) {
      // An empty value list is written as an empty array.
      out += "[]";
      continue;
    }
    out.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      base::AppendJSONString(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

// Adds a member to a JSON object by text alone, leaving the existing members' order and number
// forms untouched. With key k and value 2, {"a":1} becomes {"a":1,"k":2}, and blank input becomes
// {"k":2}. The key is not escaped and the value must already be encoded JSON. No result means that
// the caller has to parse instead.
std::optional<std::string> injectJSONKey(std::string_view json, std::string_view key, std::string_view value) {
  std::string t = TrimWS(json);
  if (t.empty()) t = "{}";
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  std::string quoted = fmt::format("\"{}\"", key);
  // A plain text search, so the quoted key also counts when it is nested or is a string value.
  // That only costs the slower road, whereas splicing next to an existing top-level key would
  // produce a duplicate.
  if (t.find(quoted) != std::string::npos) return std::nullopt;
  std::string inner = TrimWS(std::string_view(t).substr(1, t.size() - 2));
  std::string out = "{";
  if (!inner.empty()) {
    out += inner;
    out.push_back(',');
  }
  out += quoted;
  out.push_back(':');
  out += value;
  out.push_back('}');
  return out;
}

// Parses the arguments, sets the headers key, replacing any earlier value, and writes the document
// back in AppendJSON's form. On each failure it logs and returns with ConnectionArgs unchanged, so
// the query goes on without the forwarded headers.
void applyHeadersSlow(sqlutil::Query& q, std::string_view encoded_headers) {
  std::string args = q.ConnectionArgs.empty() ? std::string("{}") : q.ConnectionArgs;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(args);
  } catch (const std::exception& e) {
    // The parser's message can quote the input it was reading, so the excerpt is removed before
    // logging.
    logging::DefaultLogger()->Warn(fmt::format("Failed to apply headers: {}", base::WithoutInputExcerpt(e.what())));
    return;
  }
  // A literal null is taken as an empty object; arrays, strings and other non-objects are refused
  // below.
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) {
    logging::DefaultLogger()->Warn(fmt::format(
        "Failed to apply headers: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
        doc.type_name()));
    return;
  }
  nlohmann::json headers;
  try {
    headers = nlohmann::json::parse(encoded_headers);
  } catch (const std::exception& e) {
    logging::DefaultLogger()->Warn(fmt::format("Failed to apply headers: {}", base::WithoutInputExcerpt(e.what())));
    return;
  }
  doc[std::string(kHeadersKey)] = std::move(headers);
  std::string out;
  AppendJSON(out, doc);
  q.ConnectionArgs = std::move(out);
}

void applyHeaders(sqlutil::Query& q, const backend::HTTPHeader& headers) {
  std::string encoded = encodeHeaders(headers);
  if (auto fast = injectJSONKey(q.ConnectionArgs, kHeadersKey, encoded)) {
    q.ConnectionArgs = std::move(*fast);
    return;
  }
  applyHeadersSlow(q, encoded);
}

// One line per stack entry, at most 64 entries. When backtrace_symbols cannot allocate its table
// it returns null, and each entry is then written as "?".
std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += syms ? syms[i] : "?";
    out.push_back('\n');
  }
  // The table is a single allocation, so its strings must not be freed one by one; freeing null
  // does nothing.
  free(syms);  // NOLINT: allocated by backtrace_symbols
  return out;
}

}  // namespace internal
}  // namespace sqlengine
