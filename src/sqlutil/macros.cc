#include "sqlutil/macros.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "base/time.h"
#include "sqlutil/text_internal.h"

namespace sqlutil {
namespace {

base::Error CountError(size_t want, size_t got) {
  return base::Errorf("{}: expected {} argument{}, received {}", ErrMacroArgumentCount(), want, want == 1 ? "" : "s",
                      got);
}

std::string Instant(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

base::Result<std::string> macroTimeFilter(const Query& q, const std::vector<std::string>& args) {
  if (args.size() != 1) return CountError(1, args.size());
  return fmt::format("{} >= '{}' AND {} <= '{}'", args[0], Instant(q.TimeRange.From), args[0], Instant(q.TimeRange.To));
}

base::Result<std::string> macroTimeFrom(const Query& q, const std::vector<std::string>& args) {
  if (args.size() != 1) return CountError(1, args.size());
  return fmt::format("{} >= '{}'", args[0], Instant(q.TimeRange.From));
}

base::Result<std::string> macroTimeTo(const Query& q, const std::vector<std::string>& args) {
  if (args.size() != 1) return CountError(1, args.size());
  return fmt::format("{} <= '{}'", args[0], Instant(q.TimeRange.To));
}

base::Result<std::string> macroTimeGroup(const Query&, const std::vector<std::string>& args) {
  if (args.size() != 2) return CountError(2, args.size());
  static constexpr std::string_view kUnits[] = {"minute", "hour", "day", "month", "year"};
  const std::string& c = args[0];
  const std::string& unit = args[1];
  std::string out;
  bool started = false;
  for (std::string_view u : kUnits) {
    if (u == unit) started = true;
    if (!started) continue;
    out += fmt::format("datepart({}, {})", u, c);
    if (u != "year") out += ',';
  }
  return out;
}

base::Result<std::string> macroInterval(const Query& q, const std::vector<std::string>&) {
  return FormatInterval(q.Interval);
}

base::Result<std::string> macroIntervalMS(const Query& q, const std::vector<std::string>&) {
  return fmt::format("{}", q.Interval.count() / 1'000'000);
}

base::Result<std::string> macroTable(const Query& q, const std::vector<std::string>&) { return q.Table; }
base::Result<std::string> macroColumn(const Query& q, const std::vector<std::string>&) { return q.Column; }

std::string PatternFor(std::string_view name) { return "\\$__" + std::string(name) + "\\b"; }

// The compiled patterns of the built-in names, made once.
const RE2* BuiltinPattern(std::string_view name) {
  static const std::unordered_map<std::string, std::unique_ptr<RE2>> kPatterns = [] {
    std::unordered_map<std::string, std::unique_ptr<RE2>> m;
    for (const auto& [n, f] : BuiltinMacros()) m[n] = std::make_unique<RE2>(PatternFor(n), RE2::Quiet);
    return m;
  }();
  auto it = kPatterns.find(std::string(name));
  return it == kPatterns.end() ? nullptr : it->second.get();
}

base::Result<std::vector<macroMatch>> FindMatches(std::string_view sql, const RE2& re) {
  std::vector<macroMatch> out;
  size_t pos = 0;
  re2::StringPiece text(sql.data(), sql.size());
  while (pos <= sql.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, sql.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t s = static_cast<size_t>(m.data() - sql.data());
    size_t e = s + m.size();
    if (m.empty()) {
      // Only a name that is a pattern rather than an identifier can match
      // empty text; an empty match is no use of a macro. The search moves on
      // by one character so it always advances.
      pos = s + (s < sql.size() ? internal::DecodeRune(sql.substr(s)).width : 1);
      continue;
    }
    pos = e;
    macroMatch mm;
    size_t consumed = 0;
    if (!parseArgs(sql.substr(e), mm.args, consumed)) return base::New(std::string(kMacroBracketsMessage));
    mm.begin = s;
    mm.end = e + consumed;
    mm.full.assign(sql.substr(s, mm.end - s));
    out.push_back(std::move(mm));
  }
  return out;
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces every use of a macro whose full text is `full` in `s` by `to`,
// left to right. A use without argument list ("$__name") counts only where
// the name ends there: not followed by a word character or by "(" (that is
// a longer name, or a use with a list of its own).
void ReplaceUses(std::string& s, std::string_view full, bool bare, std::string_view to) {
  if (full.empty()) return;
  std::string out;
  size_t pos = 0, copied = 0;
  bool any = false;
  while (true) {
    size_t p = s.find(full, pos);
    if (p == std::string::npos) break;
    size_t e = p + full.size();
    if (bare && e < s.size() && (IsWordByte(s[e]) || s[e] == '(')) {
      pos = p + 1;
      continue;
    }
    out.append(s, copied, p - copied);
    out.append(to);
    copied = pos = e;
    any = true;
  }
  if (!any) return;
  out.append(s, copied, std::string::npos);
  s = std::move(out);
}

struct Entry {
  std::string_view name;
  const MacroFunc* fn;
  bool builtin;  // a built-in macro, known not to read RawSQL
};

// Expands the uses `ms` of one macro in `sql`. For every use in order the
// macro is called; the first use of each full text then replaces every use
// of that text in the text as expanded so far (later uses with the same
// text find nothing left to replace).
//
// Done literally this costs one pass over the text per use. When the uses
// do not nest and no macro result contains "$__" (so no result can hold a
// use), the uses of the text as expanded so far are exactly the original
// positions still in place, and the replacements are applied in one pass at
// the end. Otherwise, from the first such result on, the literal road is
// taken.
base::Error ExpandUses(std::string& sql, const std::vector<macroMatch>& ms, bool nested, const Entry& entry,
                       Query& scratch) {
  const size_t k = ms.size();
  const size_t bare_len = 3 + entry.name.size();
  bool literal = nested;
  std::vector<int> group(k);
  {
    std::unordered_map<std::string_view, int> first;
    for (size_t i = 0; i < k; ++i) group[i] = first.emplace(ms[i].full, static_cast<int>(i)).first->second;
  }
  std::vector<std::vector<int>> members(k);
  for (size_t i = 0; i < k; ++i) members[group[i]].push_back(static_cast<int>(i));
  std::vector<std::string> texts(k);
  std::vector<char> replaced(k, 0);
  bool dirty = true;

  auto current = [&]() {
    std::string out;
    out.reserve(sql.size());
    size_t pos = 0;
    for (size_t i = 0; i < k; ++i) {
      if (!replaced[i]) continue;
      out.append(sql, pos, ms[i].begin - pos);
      out.append(texts[group[i]]);
      pos = ms[i].end;
    }
    out.append(sql, pos, std::string::npos);
    return out;
  };

  if (entry.builtin) scratch.RawSQL = sql;  // built-ins never read it
  for (size_t j = 0; j < k; ++j) {
    if (!entry.builtin && dirty) {
      scratch.RawSQL = literal ? sql : current();
      dirty = false;
    }
    base::Result<std::string> r = (*entry.fn)(scratch, ms[j].args);
    if (!r.ok()) {
      if (!literal) sql = current();
      return r.error();
    }
    if (literal) {
      ReplaceUses(sql, ms[j].full, ms[j].full.size() == bare_len, *r);
      dirty = true;
      continue;
    }
    if (group[j] != static_cast<int>(j)) continue;  // its text went with the first use
    if (r->find("$__") != std::string::npos) {
      sql = current();
      literal = true;
      ReplaceUses(sql, ms[j].full, ms[j].full.size() == bare_len, *r);
      dirty = true;
      continue;
    }
    texts[j] = std::move(r).value();
    for (int i : members[j]) replaced[i] = 1;
    dirty = true;
  }
  if (!literal) sql = current();
  return {};
}

}  // namespace

const base::Error& ErrMacroArgumentCount() {
  static const base::Error& kErr = base::Sentinel(base::New("unexpected number of arguments"));
  return kErr;
}

const Macros& BuiltinMacros() {
  static const Macros kMacros = {
      {"interval", macroInterval}, {"interval_ms", macroIntervalMS}, {"timeFilter", macroTimeFilter},
      {"timeFrom", macroTimeFrom}, {"timeGroup", macroTimeGroup},    {"timeTo", macroTimeTo},
      {"table", macroTable},       {"column", macroColumn},
  };
  return kMacros;
}

bool parseArgs(std::string_view text, std::vector<std::string>& args, size_t& consumed) {
  args.clear();
  consumed = 0;
  if (text.empty() || text[0] != '(') return true;
  int depth = 0;
  std::string buf;
  size_t i = 0;
  while (i < text.size()) {
    internal::Rune r = internal::DecodeRune(text.substr(i));
    i += r.width;
    switch (r.code) {
      case '(':
        if (depth == 0) {
          depth = 1;
          continue;
        }
        ++depth;
        buf.push_back('(');
        break;
      case ')':
        if (depth == 1) {
          args.emplace_back(internal::TrimSpace(buf));
          consumed = i;
          return true;
        }
        --depth;
        buf.push_back(')');
        break;
      case ',':
        if (depth == 1) {
          args.emplace_back(internal::TrimSpace(buf));
          buf.clear();
          break;
        }
        buf.push_back(',');
        break;
      default:
        if (r.code < 0x80) {
          buf.push_back(static_cast<char>(r.code));
        } else {
          internal::AppendRune(buf, r.code);
        }
    }
  }
  args.clear();
  return false;
}

base::Result<std::vector<macroMatch>> getMacroMatches(std::string_view sql, std::string_view name) {
  if (const RE2* re = BuiltinPattern(name)) return FindMatches(sql, *re);
  RE2 re(PatternFor(name), RE2::Quiet);
  if (!re.ok()) return base::New(fmt::format("error parsing regexp: {}", re.error()));
  return FindMatches(sql, re);
}

namespace {

// True when `name` is a plain identifier, whose pattern can only match text
// holding "$__". Other names are patterns themselves (an alternation, say)
// that may match elsewhere.
bool PlainName(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), IsWordByte); }

}  // namespace

std::pair<std::string, base::Error> Interpolate(const Query& query, const Macros* driver_macros) {
  // Most queries use no macro: without "$__" in the text only a driver macro
  // named by a pattern could match, so the text is returned as it is.
  if (query.RawSQL.find("$__") == std::string::npos) {
    bool patterns =
        driver_macros != nullptr && std::any_of(driver_macros->begin(), driver_macros->end(),
                                                [](const auto& m) { return m.second && !PlainName(m.first); });
    if (!patterns) return {query.RawSQL, base::Error()};
  }
  std::vector<Entry> entries;
  for (const auto& [name, fn] : BuiltinMacros()) {
    if (driver_macros == nullptr || driver_macros->find(name) == driver_macros->end()) {
      entries.push_back(Entry{name, &fn, true});
    }
  }
  if (driver_macros != nullptr) {
    for (const auto& [name, fn] : *driver_macros) {
      if (fn) entries.push_back(Entry{name, &fn, false});
    }
  }
  // Longest names first; equal lengths by name so runs are reproducible.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name.size() != b.name.size()) return a.name.size() > b.name.size();
    return a.name < b.name;
  });

  std::string sql = query.RawSQL;
  Query scratch = query;
  for (const Entry& entry : entries) {
    auto found = getMacroMatches(sql, entry.name);
    if (!found.ok()) return {std::move(sql), found.error()};
    std::vector<macroMatch>& ms = *found;
    if (ms.empty()) continue;

    // Uses overlap only when one sits inside another's argument list.
    bool nested = false;
    size_t reach = 0;
    for (const macroMatch& m : ms) {
      if (m.begin < reach) nested = true;
      reach = std::max(reach, m.end);
    }
    if (base::Error err = ExpandUses(sql, ms, nested, entry, scratch)) return {std::move(sql), err};
  }
  return {std::move(sql), base::Error()};
}

Interpolator NewDefaultInterpolator(Macros driver_macros) {
  return [macros = std::move(driver_macros)](const base::Context&, const Query& query, std::string_view) {
    return Interpolate(query, &macros);
  };
}

}  // namespace sqlutil
