// Labels: the dimension labels of a series (text key -> text value).
//
// A plain value type kept in ascending byte order of the keys. Not locked;
// safe to share read-only.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace data {

class Labels {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;
  using const_iterator = Map::const_iterator;

  Labels() = default;
  Labels(std::initializer_list<std::pair<const std::string, std::string>> init) : map_(init) {}
  explicit Labels(Map m) : map_(std::move(m)) {}

  // Element access.
  std::string& operator[](std::string_view key) { return map_.try_emplace(std::string(key)).first->second; }
  void Set(std::string key, std::string value) { map_.insert_or_assign(std::move(key), std::move(value)); }
  // The value of key, or nullptr.
  const std::string* Get(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool Has(std::string_view key) const { return map_.find(key) != map_.end(); }
  size_t Erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return 0;
    map_.erase(it);
    return 1;
  }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  // True when both have the same entries (two empty maps are equal).
  bool Equals(const Labels& other) const { return map_ == other.map_; }
  // True when every entry of `other` is in this map with the same value.
  bool Contains(const Labels& other) const;
  // A new map with the same entries.
  Labels Copy() const { return *this; }
  // "a=1, b=2": keys in ascending byte order, no quoting, no braces; empty
  // labels give the empty text.
  std::string String() const;
  // 64-bit FNV-1 over key, 0xff, value, 0xff for every entry in key order;
  // empty labels give the offset basis 0xcbf29ce484222325.
  uint64_t Fingerprint() const;

  friend bool operator==(const Labels& a, const Labels& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

// The text form of a fingerprint: 16 lower-case hexadecimal digits.
std::string FingerprintString(uint64_t fp);

// Labels given as an optional (a field's labels may be absent): an absent map
// behaves as an empty one for these operations.
bool LabelsEqual(const Labels* a, const Labels* b);

// Appends the labels' JSON object: keys in ascending byte order, each with its
// text value, compact ({} when empty).
void AppendLabelsJSON(std::string& out, const Labels& labels);

}  // namespace data
