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
  static const auto* kPatterns = [] {
    auto* m = new std::unordered_map<std::string, std::unique_ptr<RE2>>();
    for (const auto& [n, f] : BuiltinMacros()) {
      (*m)[n] = std::make_unique<RE2>(PatternFor(n), RE2::Quiet);
    }
    return m;
  }();
  auto it = kPatterns->find(std::string(name));
  return it == kPatterns->end() ? nullptr : it->second.get();
}

base::Result<std::vector<macroMatch>> FindMatches(std::string_view sql, const RE2& re) {
  std::vector<macroMatch> out;
  size_t pos = 0;
  size_t prev_end = std::string_view::npos;
  re2::StringPiece text(sql.data(), sql.size());
  while (pos <= sql.size()) {
    re2::StringPiece m;
    if (!re.Match(text, pos, sql.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t s = static_cast<size_t>(m.data() - sql.data());
    size_t e = s + m.size();
    if (m.empty()) {
      // An empty match right after the previous match is skipped, and the
      // search moves on by one character so it always advances.
      size_t step = s < sql.size() ? internal::DecodeRune(sql.substr(s)).width : 1;
      pos = s + step;
      if (s == prev_end) continue;
    } else {
      pos = e;
    }
    prev_end = e;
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

// Replaces every occurrence of `from` in `s` by `to` (left to right,
// non-overlapping).
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t p = s.find(from, pos);
    if (p == std::string::npos) break;
    out.append(s, pos, p - pos);
    out.append(to);
    pos = p + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

struct Entry {
  std::string_view name;
  const MacroFunc* fn;
  bool builtin;  // a built-in macro, known not to read RawSQL
};

// Expansion of one name over `sql` when its uses form a nesting of
// intervals (always the case for identifier names). Every use is replaced in
// place by the text of the first use with the same full text, unless a use
// it overlaps was replaced before; this is the replace-every-occurrence rule
// done in one pass over the text instead of one pass per use.
base::Error ExpandNested(std::string& sql, std::vector<macroMatch>& ms, const std::vector<int>& parent,
                         const Entry& entry, Query& scratch) {
  const size_t k = ms.size();
  std::vector<int> group(k, -1);
  {
    std::unordered_map<std::string_view, int> first;
    for (size_t i = 0; i < k; ++i) {
      auto [it, inserted] = first.emplace(ms[i].full, static_cast<int>(i));
      group[i] = it->second;
    }
  }
  std::vector<std::vector<int>> members(k);
  for (size_t i = 0; i < k; ++i) members[group[i]].push_back(static_cast<int>(i));

  std::vector<char> dead(k, 0);
  std::vector<const std::string*> replaced(k, nullptr);
  std::vector<std::string> texts(k);
  bool dirty = false;

  auto current = [&]() {
    std::string out;
    out.reserve(sql.size());
    size_t pos = 0;
    for (size_t i = 0; i < k; ++i) {
      if (!replaced[i] || ms[i].begin < pos) continue;
      out.append(sql, pos, ms[i].begin - pos);
      out.append(*replaced[i]);
      pos = ms[i].end;
    }
    out.append(sql, pos, std::string::npos);
    return out;
  };

  scratch.RawSQL = sql;
  for (size_t j = 0; j < k; ++j) {
    if (!entry.builtin && dirty) {
      scratch.RawSQL = current();
      dirty = false;
    }
    base::Result<std::string> r = (*entry.fn)(scratch, ms[j].args);
    if (!r.ok()) {
      sql = current();
      return r.error();
    }
    if (group[j] != static_cast<int>(j)) continue;  // its text went with the first use
    texts[j] = std::move(r).value();
    for (int i : members[j]) {
      if (dead[i]) continue;
      replaced[i] = &texts[j];
      dirty = true;
      // Uses inside this one are gone, and so is every use around it.
      dead[i] = 1;
      for (size_t d = i + 1; d < k && ms[d].begin < ms[i].end; ++d) dead[d] = 1;
      for (int a = parent[i]; a >= 0 && !dead[a]; a = parent[a]) dead[a] = 1;
    }
  }
  sql = current();
  return {};
}

}  // namespace

const base::Error& ErrMacroArgumentCount() {
  static const base::Error kErr = base::New("unexpected number of arguments");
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

std::pair<std::string, base::Error> Interpolate(const Query& query, const Macros* driver_macros) {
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
  if (sql.find("$__") == std::string::npos && !driver_macros) return {std::move(sql), base::Error()};
  Query scratch = query;
  for (const Entry& entry : entries) {
    auto found = getMacroMatches(sql, entry.name);
    if (!found.ok()) return {std::move(sql), found.error()};
    std::vector<macroMatch>& ms = *found;
    if (ms.empty()) continue;

    // Parents of the uses by interval nesting; a partial overlap (possible
    // only for names that are patterns rather than identifiers) takes the
    // one-replacement-at-a-time road.
    std::vector<int> parent(ms.size(), -1);
    std::vector<int> stack;
    bool nested = true;
    for (size_t i = 0; i < ms.size() && nested; ++i) {
      while (!stack.empty() && ms[stack.back()].end <= ms[i].begin) stack.pop_back();
      if (!stack.empty()) {
        if (ms[i].end > ms[stack.back()].end) nested = false;
        parent[i] = stack.back();
      }
      stack.push_back(static_cast<int>(i));
    }
    if (nested) {
      if (base::Error err = ExpandNested(sql, ms, parent, entry, scratch)) return {std::move(sql), err};
      continue;
    }
    for (const macroMatch& m : ms) {
      scratch.RawSQL = sql;
      base::Result<std::string> r = (*entry.fn)(scratch, m.args);
      if (!r.ok()) return {std::move(sql), r.error()};
      ReplaceAll(sql, m.full, *r);
    }
  }
  return {std::move(sql), base::Error()};
}

Interpolator NewDefaultInterpolator(Macros driver_macros) {
  return [macros = std::move(driver_macros)](const base::Context&, const Query& query, std::string_view) {
    return Interpolate(query, &macros);
  };
}

}  // namespace sqlutil
