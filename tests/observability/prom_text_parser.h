// A strict reader of the Prometheus text format 0.0.4 for tests: it checks
// the grammar a scraper applies (comment lines, TYPE before samples, one
// HELP and TYPE per family, contiguous families, label and value syntax,
// sample names that fit their family's type) and returns what it read.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace promtext {

struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // in text order, values unescaped
  double value = 0;

  // The first match in text order wins. A missing label and a label with an empty value both come
  // back as "", so a test that must tell them apart has to walk labels itself.
  std::string Label(const std::string& key) const {
    for (const auto& [k, v] : labels) {
      if (k == key) return v;
    }
    return "";
  }
};

struct Family {
  std::string name;
  std::optional<std::string> help;  // unescaped
  std::string type = "untyped";
  std::vector<Sample> samples;
};

// On an error, families still holds what was read before the parse stopped, so error has to be
// checked first.
struct Parsed {
  std::vector<Family> families;
  std::string error;  // empty when the text is well-formed

  const Family* Find(const std::string& name) const {
    for (const Family& f : families) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
};

namespace detail {

inline bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

// On success i stands on the first character after the name. On failure neither i nor out is
// changed.
inline bool ReadName(const std::string& s, size_t& i, bool colon, std::string& out) {
  if (i >= s.size() || !IsNameStart(s[i], colon)) return false;
  size_t start = i;
  while (i < s.size() && IsNameChar(s[i], colon)) ++i;
  out = s.substr(start, i - start);
  return true;
}

inline bool ParseValue(const std::string& text, double& out) {
  if (text == "NaN") {
    out = std::nan("");
    return true;
  }
  if (text == "+Inf") {
    out = HUGE_VAL;
    return true;
  }
  if (text == "-Inf") {
    out = -HUGE_VAL;
    return true;
  }
  if (text.empty()) return false;
  // strtod alone would take more than is wanted here: leading blanks, hexadecimal and spellings
  // such as "inf" or "nan". This filter refuses them first.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  }
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  // The whole text has to be consumed: "1.2.3" passes the filter, but strtod stops after "1.2".
  return end == text.c_str() + text.size();
}

// Decides whether a sample stays in the family f that is open. With a summary "a", "a_sum" stays;
// with a counter "a" it does not, and Parse then turns to a family named "a_sum".
inline bool SampleFits(const Family& f, const std::string& name) {
  if (name == f.name) return f.type != "histogram";
  if (f.type == "histogram") return name == f.name + "_bucket" || name == f.name + "_sum" || name == f.name + "_count";
  if (f.type == "summary") return name == f.name + "_sum" || name == f.name + "_count";
  return false;
}

}  // namespace detail

inline Parsed Parse(const std::string& text) {
  Parsed p;
  // Checked up front so that every search for a line feed in the loop succeeds. Empty text passes
  // and gives no families.
  if (!text.empty() && text.back() != '\n') {
    p.error = "text does not end with a line feed";
    return p;
  }
  std::set<std::string> closed;  // families whose group has ended
  std::set<std::string> typed;   // families with a TYPE line
  std::map<std::string, size_t> index;
  // Returns the open family when the name matches, otherwise opens a new one; a name whose group
  // has ended gives nullptr. For lines naming a, b, a the third call fails. The pointer can go
  // stale at the next push_back, so it is used only within one line.
  auto family = [&](const std::string& name) -> Family* {
    if (!p.families.empty() && p.families.back().name == name) return &p.families.back();
    if (index.count(name) || closed.count(name)) return nullptr;  // not contiguous
    if (!p.families.empty()) closed.insert(p.families.back().name);
    index[name] = p.families.size();
    p.families.push_back(Family{name, std::nullopt, "untyped", {}});
    return &p.families.back();
  };
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    auto fail = [&](const std::string& why) {
      p.error = "line " + std::to_string(line_no) + ": " + why + ": " + line;
      return p;
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      for (const char* kw : {"# HELP ", "# TYPE "}) {
        if (line.rfind(kw, 0) != 0) continue;
        // Both keywords are seven characters long, and kw[2], 'H' or 'T', tells them apart below.
        size_t i = 7;
        std::string name;
        if (!detail::ReadName(line, i, true, name)) return fail("bad metric name");
        if (i < line.size() && line[i] != ' ') return fail("bad metric name");
        std::string rest = i < line.size() ? line.substr(i + 1) : "";
        // Samples already seen under this name's family make a late TYPE.
        Family* f = family(name);
        if (f == nullptr) return fail("family is not contiguous");
        if (kw[2] == 'H') {
          if (f->help) return fail("second HELP");
          std::string help;
          for (size_t k = 0; k < rest.size(); ++k) {
            if (rest[k] == '\\' && k + 1 < rest.size() && (rest[k + 1] == '\\' || rest[k + 1] == 'n')) {
              help += rest[k + 1] == 'n' ? '\n' : '\\';
              ++k;
            } else {
              help += rest[k];
            }
          }
          f->help = help;
        } else {
          static const std::set<std::string> kTypes{"counter", "gauge", "summary", "untyped", "histogram"};
          if (!kTypes.count(rest)) return fail("unknown type");
          if (!f->samples.empty()) return fail("TYPE after samples");
          // The type field can't show a repeat, since a line that says "untyped" leaves it at its
          // default. Hence the separate set.
          if (!typed.insert(name).second) return fail("second TYPE");
          f->type = rest;
        }
      }
      continue;  // other comments are ignored
    }
    Sample s;
    size_t i = 0;
    if (!detail::ReadName(line, i, true, s.name)) return fail("bad sample name");
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::string key;
        if (!detail::ReadName(line, i, false, key)) return fail("bad label name");
        // If the line ends after the label name, i equals line.size(), which compare allows; the
        // empty rest then counts as a mismatch.
        if (line.compare(i, 2, "=\"") != 0) return fail("label without =\"");
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (i + 1 >= line.size()) return fail("dangling escape");
            char e = line[i + 1];
            if (e == 'n') {
              value += '\n';
            } else if (e == '\\' || e == '"') {
              value += e;
            } else {
              return fail("bad escape");
            }
            i += 2;
          } else {
            value += line[i++];
          }
        }
        if (i >= line.size()) return fail("unterminated label value");
        ++i;
        s.labels.emplace_back(key, value);
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return fail("unterminated labels");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return fail("no blank before the value");
    std::string rest = line.substr(i + 1);
    // Without a timestamp find gives npos and substr takes everything. A second blank before the
    // value leaves it empty, which ParseValue refuses.
    std::string value = rest.substr(0, rest.find(' '));
    if (!detail::ParseValue(value, s.value)) return fail("bad value");
    if (rest.size() > value.size()) {
      std::string ts = rest.substr(value.size() + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string::npos) return fail("bad timestamp");
    }
    // The sample belongs to the current family when it fits its type.
    if (p.families.empty() || !detail::SampleFits(p.families.back(), s.name)) {
      // A sample whose name had no HELP or TYPE line before it opens a family of its own, typed
      // "untyped".
      Family* f = family(s.name);
      if (f == nullptr) return fail("family is not contiguous");
    }
    // back() is right on both paths, because a non-null result of family() is the last element.
    p.families.back().samples.push_back(std::move(s));
  }
  return p;
}

}  // namespace promtext
