/*
 * Compares label sets and turns them into text, a hash and JSON. All three outputs walk the sorted
 * map, so equal label sets give equal results whatever order the entries were added in.
 */
#include "data/labels.h"

#include <fmt/format.h>

#include "base/format.h"

namespace data {

bool Labels::Contains(const Labels& other) const {
  // Keys are unique, so a smaller map cannot hold every entry of a larger one.
  if (map_.size() < other.map_.size()) return false;
  for (const auto& [k, v] : other.map_) {
    auto it = map_.find(k);
    if (it == map_.end() || it->second != v) return false;
  }
  return true;
}

std::string Labels::String() const {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : map_) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

uint64_t Labels::Fingerprint() const {
  constexpr uint64_t kOffset = 14695981039346656037ULL;
  constexpr uint64_t kPrime = 1099511628211ULL;
  uint64_t h = kOffset;
  auto add = [&h](std::string_view s) {
    // Read as unsigned so that bytes from 0x80 up change only the low eight bits of h.
    for (unsigned char c : s) {
      h *= kPrime;
      h ^= c;
    }
  };
  static constexpr char kSep[1] = {static_cast<char>(0xff)};
  for (const auto& [k, v] : map_) {
    add(k);
    // The separators keep {ab: c} and {a: bc} from feeding the same bytes.
    add(std::string_view(kSep, 1));
    add(v);
    add(std::string_view(kSep, 1));
  }
  return h;
}

std::string FingerprintString(uint64_t fp) { return fmt::format("{:016x}", fp); }

bool LabelsEqual(const Labels* a, const Labels* b) {
  static const Labels kEmpty;
  return (a ? *a : kEmpty).Equals(b ? *b : kEmpty);
}

void AppendLabelsJSON(std::string& out, const Labels& labels) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, k);
    out += ':';
    base::AppendJSONString(out, v);
  }
  out += '}';
}

}  // namespace data
