#include "sqlutil/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "sqlutil/text_internal.h"
#include "status/status.h"

namespace sqlutil {
namespace {

using nlohmann::json;

// One member of a JSON object: its decoded key and the raw text of its value.
struct Member {
  std::string key;
  std::string_view raw;
};

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

// End of the JSON string starting at s[i] == '"' (one past the closing
// quote). The text has been validated.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the JSON value starting at s[i]. The text has been validated.
size_t SkipValue(std::string_view s, size_t i) {
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsWs(s[i])) ++i;
  return i;
}

std::string KindOf(std::string_view raw) {
  switch (raw.empty() ? ' ' : raw[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// The message of a JSON syntax error, without the library's prefix and
// without the excerpt of the input it quotes ("; last read: '...'" and what
// follows): connection arguments may carry credentials, and this text is
// logged and sent back.
std::string SyntaxMessage(std::string_view text) {
  try {
    json parsed = json::parse(text.begin(), text.end());
    (void)parsed;
  } catch (const json::exception& e) {
    std::string m = e.what();
    if (auto p = m.find("] "); p != std::string::npos && m.rfind("[json.exception", 0) == 0) m = m.substr(p + 2);
    return base::WithoutInputExcerpt(m);
  }
  return "invalid JSON";
}

bool HexDigits(std::string_view s, size_t at, uint32_t* out) {
  if (at + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  *out = v;
  return true;
}

// The text with what the host's own JSON decoder reads as U+FFFD made
// U+FFFD inside string literals: each byte that does not start a valid UTF-8
// character, and each escaped surrogate that is not half of a valid pair (a
// cut emoji leaves such a half behind). nullopt when nothing needed
// replacing, which is the common case and leaves the text as it came.
// Outside strings nothing changes: bytes there are the parser's to refuse.
std::optional<std::string> WithReplacementCharacters(std::string_view s) {
  std::optional<std::string> out;
  size_t copied = 0;
  auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!out) out.emplace().reserve(s.size() + 16);
    out->append(s.substr(copied, from - copied));
    out->append(with);
    copied = to;
  };
  bool in_string = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
    } else if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      uint32_t cp = 0;
      if (i + 1 < s.size() && s[i + 1] == 'u' && HexDigits(s, i + 2, &cp) && cp >= 0xD800 && cp <= 0xDFFF) {
        uint32_t low = 0;
        if (cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && HexDigits(s, i + 8, &low) &&
            low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;  // a valid pair
        } else {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        }
      } else {
        i += 2;  // any other escape; its digits are plain characters
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
    } else {
      internal::Rune r = internal::DecodeRune(s.substr(i));
      if (r.code == 0xFFFD && r.width == 1) replace(i, i + 1, "\xEF\xBF\xBD");
      i += r.width;
    }
  }
  if (out) out->append(s.substr(std::min(copied, s.size())));
  return out;
}

// The value of a validated JSON string token. Without a backslash the value
// is the bytes between the quotes (a valid token holds no control
// characters), which spares the parser's document for the common case.
std::string StringValue(std::string_view token) {
  if (token.size() >= 2 && token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() - 2));
  }
  return json::parse(token).get<std::string>();
}

// Splits a validated JSON object into its members, in order.
std::vector<Member> Members(std::string_view s) {
  std::vector<Member> out;
  size_t i = SkipWs(s, 0) + 1;  // past '{'
  while (true) {
    i = SkipWs(s, i);
    if (i >= s.size() || s[i] == '}') break;
    size_t kend = SkipString(s, i);
    std::string key = StringValue(s.substr(i, kend - i));
    i = SkipWs(s, kend) + 1;  // past ':'
    i = SkipWs(s, i);
    size_t vend = SkipValue(s, i);
    out.push_back(Member{std::move(key), s.substr(i, vend - i)});
    i = SkipWs(s, vend);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

base::Error TypeError(std::string_view raw, std::string_view field, std::string_view type) {
  return base::New(fmt::format("json: cannot unmarshal {} into Query field {} of type {}", KindOf(raw), field, type));
}

base::Error ReadString(std::string_view raw, std::string_view field, std::string& out) {
  if (raw == "null") return {};
  if (raw.empty() || raw[0] != '"') return TypeError(raw, field, "string");
  out = StringValue(raw);
  return {};
}

base::Error ReadFill(std::string_view raw, std::optional<data::FillMissing>& out) {
  if (raw == "null") {
    out.reset();
    return {};
  }
  if (raw.empty() || raw[0] != '{') {
    return base::New(
        fmt::format("json: cannot unmarshal {} into Query field fillMode of type FillMissing", KindOf(raw)));
  }
  // A second fillMode member decodes over the first one, as decoding into the
  // same record does.
  data::FillMissing fill = out.value_or(data::FillMissing{});
  for (const Member& m : Members(raw)) {
    if (internal::KeyEqualFold(m.key, "Mode")) {
      if (m.raw == "null") continue;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(m.raw.data(), m.raw.data() + m.raw.size(), v);
      if (KindOf(m.raw) != "number" || ec != std::errc() || p != m.raw.data() + m.raw.size() || v < INT32_MIN ||
          v > INT32_MAX) {
        // A number names its text; other kinds name only themselves.
        std::string what = KindOf(m.raw) == "number" ? "number " + std::string(m.raw) : KindOf(m.raw);
        return base::New(fmt::format("json: cannot unmarshal {} into FillMissing field Mode of type FillMode", what));
      }
      fill.Mode = static_cast<data::FillMode>(v);
    } else if (internal::KeyEqualFold(m.key, "Value")) {
      if (m.raw == "null") continue;
      if (KindOf(m.raw) != "number") {
        return base::New(
            fmt::format("json: cannot unmarshal {} into FillMissing field Value of type float64", KindOf(m.raw)));
      }
      fill.Value = json::parse(m.raw).get<double>();
    }
  }
  out = fill;
  return {};
}

}  // namespace

const base::Error& ErrQueryJSON() {
  static const base::Error& kErr = base::Sentinel(base::New("error unmarshaling query JSON to the Query Model"));
  return kErr;
}

namespace {

base::Result<FormatQueryOption> FormatFromJSON(std::string_view raw) {
  std::string_view t = raw;
  while (!t.empty() && IsWs(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsWs(t.back())) t.remove_suffix(1);
  if (!json::accept(t.begin(), t.end())) return base::New(SyntaxMessage(t));
  // An unsigned 32-bit number: digits only (no sign, fraction or exponent).
  if (t == "null") return FormatTimeSeries;
  if (!t.empty() && t[0] >= '0' && t[0] <= '9' && t.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && v <= UINT32_MAX) {
      if (v < 5) return static_cast<FormatQueryOption>(v);
      return base::New(fmt::format("invalid format value: {} (max: {})", v, 4));
    }
  }
  if (t.empty() || t[0] != '"') {
    if (KindOf(t) == "number") {
      return base::New(fmt::format("json: cannot unmarshal number {} into value of type string", t));
    }
    return base::New(fmt::format("json: cannot unmarshal {} into value of type string", KindOf(t)));
  }
  std::string text = StringValue(t);
  std::string s = internal::AsciiLower(internal::TrimSpace(text));
  if (s == "0" || s == "timeseries" || s.empty()) return FormatTimeSeries;
  if (s == "1" || s == "table") return FormatTable;
  if (s == "2" || s == "logs") return FormatLogs;
  if (s == "3" || s == "traces") return FormatTrace;
  if (s == "4" || s == "multi") return FormatMulti;
  return base::New(fmt::format("invalid format value: {}", s));
}

}  // namespace

base::Result<FormatQueryOption> FormatQueryOptionFromJSON(std::string_view raw) {
  try {
    return FormatFromJSON(raw);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

namespace {

base::Result<Query> ParseJSON(std::string_view text) {
  // A byte-order mark before the document is skipped, as the parser itself
  // does.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::optional<std::string> repaired = WithReplacementCharacters(text);
  if (repaired) text = *repaired;
  if (!json::accept(text.begin(), text.end())) return base::New(SyntaxMessage(text));
  size_t start = SkipWs(text, 0);
  std::string_view body = text.substr(start);
  Query q;
  if (body.rfind("null", 0) == 0) return q;
  if (body[0] != '{') {
    return base::New(fmt::format("json: cannot unmarshal {} into value of type Query", KindOf(body)));
  }
  static constexpr std::string_view kKeys[] = {"rawSql", "format", "connectionArgs", "fillMode",
                                               "schema", "table",  "column"};
  for (const Member& m : Members(body)) {
    int field = -1;
    // An exact key wins; otherwise the first field equal under case folding.
    for (int k = 0; k < 7 && field < 0; ++k) {
      if (m.key == kKeys[k]) field = k;
    }
    for (int k = 0; k < 7 && field < 0; ++k) {
      if (internal::KeyEqualFold(m.key, kKeys[k])) field = k;
    }
    base::Error err;
    switch (field) {
      case 0:
        err = ReadString(m.raw, "rawSql", q.RawSQL);
        break;
      case 1: {
        auto f = FormatQueryOptionFromJSON(m.raw);
        if (!f.ok()) {
          err = f.error();
        } else {
          q.Format = *f;
        }
        break;
      }
      case 2:
        q.ConnectionArgs.assign(m.raw);
        break;
      case 3:
        err = ReadFill(m.raw, q.FillMissing);
        break;
      case 4:
        err = ReadString(m.raw, "schema", q.Schema);
        break;
      case 5:
        err = ReadString(m.raw, "table", q.Table);
        break;
      case 6:
        err = ReadString(m.raw, "column", q.Column);
        break;
      default:
        break;
    }
    if (err) return err;
  }
  return q;
}

}  // namespace

// The reader validates the text before decoding, so the JSON library has
// nothing left to throw for; a throw would still become an error here.
base::Result<Query> ParseQueryJSON(std::string_view text) {
  try {
    return ParseJSON(text);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

base::Result<Query> GetQuery(const backend::DataQuery& dq) {
  base::Result<Query> parsed = ParseQueryJSON(dq.JSON);
  if (!parsed.ok()) {
    return status::DownstreamError(base::Errorf("{}: {}", ErrQueryJSON(), parsed.error()));
  }
  Query q = std::move(parsed).value();
  q.RefID = dq.RefID;
  q.Interval = dq.Interval;
  q.TimeRange = dq.TimeRange;
  q.MaxDataPoints = dq.MaxDataPoints;
  return q;
}

std::string QueryToJSON(const Query& q) {
  std::string out = "{\"rawSql\":";
  base::AppendJSONString(out, q.RawSQL);
  out += fmt::format(",\"format\":{}", static_cast<uint32_t>(q.Format));
  out += ",\"connectionArgs\":";
  out += q.ConnectionArgs.empty() ? std::string("null") : q.ConnectionArgs;
  if (q.FillMissing) {
    out += fmt::format(",\"fillMode\":{{\"Mode\":{},\"Value\":{}}}", static_cast<int>(q.FillMissing->Mode),
                       base::JSONFloat(q.FillMissing->Value));
  }
  auto opt = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    out += fmt::format(",\"{}\":", key);
    base::AppendJSONString(out, v);
  };
  opt("schema", q.Schema);
  opt("table", q.Table);
  opt("column", q.Column);
  out += "}";
  return out;
}

Query WithSQL(const Query& q, std::string sql) {
  Query out = q;
  out.RawSQL = std::move(sql);
  return out;
}

std::string FormatInterval(std::chrono::nanoseconds d) {
  constexpr int64_t kMs = 1'000'000;
  constexpr int64_t kSec = 1000 * kMs;
  constexpr int64_t kMin = 60 * kSec;
  constexpr int64_t kHour = 60 * kMin;
  constexpr int64_t kDay = 24 * kHour;
  constexpr int64_t kYear = 365 * kDay;
  int64_t n = d.count();
  if (n >= kYear) return fmt::format("{}y", n / kYear);
  if (n >= kDay) return fmt::format("{}d", n / kDay);
  if (n >= kHour) return fmt::format("{}h", n / kHour);
  if (n >= kMin) return fmt::format("{}m", n / kMin);
  if (n >= kSec) return fmt::format("{}s", n / kSec);
  if (n < kMs) return "1ms";
  return fmt::format("{}ms", n / kMs);
}

}  // namespace sqlutil
