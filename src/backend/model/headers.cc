/*
 * Reads and edits headers in two shapes: a flat map with one string per key, and an HTTP-style map
 * with a list of values per name. Setters store the name as given, while lookups and deletions
 * canonicalise both sides, so spelling differences are settled on reading. The single-value
 * getters first build a whole canonical map and then search it, so each call costs a pass over all
 * headers.
 */
#include "backend/model/headers.h"

#include "base/format.h"

namespace backend {

namespace {

// Header names whose bare (unprefixed) keys in a flat map are also
// forwarded: the host sends these without the "http_" prefix.
bool IsBareForwardedHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie";
}

}  // namespace

void SetFlatHTTPHeader(FlatHeaders& headers, std::string_view name, std::string_view value) {
  std::string key(kHTTPHeaderPrefix);
  key += name;
  headers[std::move(key)] = std::string(value);
}

HTTPHeader GetFlatHTTPHeaders(const FlatHeaders& headers) {
  HTTPHeader out;
  for (const auto& [key, value] : headers) {
    std::string canonical = base::CanonicalMIMEHeaderKey(key);
    if (IsBareForwardedHeader(canonical)) out[canonical] = {value};
    std::string_view k(key);
    // The prefix is matched against the raw key, so its case matters here. substr clamps to the
    // key's length, so keys shorter than the prefix just fail to match.
    if (k.substr(0, kHTTPHeaderPrefix.size()) == kHTTPHeaderPrefix) {
      out[base::CanonicalMIMEHeaderKey(k.substr(kHTTPHeaderPrefix.size()))] = {value};
    }
  }
  return out;
}

std::string GetFlatHTTPHeader(const FlatHeaders& headers, std::string_view name) {
  HTTPHeader all = GetFlatHTTPHeaders(headers);
  auto it = all.find(base::CanonicalMIMEHeaderKey(name));
  // Absent and present-but-empty headers both read as "".
  if (it == all.end() || it->second.empty()) return "";
  return it->second.front();
}

void DeleteFlatHTTPHeader(FlatHeaders& headers, std::string_view name) {
  std::string plain = base::CanonicalMIMEHeaderKey(name);
  std::string prefixed = base::CanonicalMIMEHeaderKey(std::string(kHTTPHeaderPrefix) + std::string(name));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string canonical = base::CanonicalMIMEHeaderKey(it->first);
    if (canonical == plain || canonical == prefixed) {
      headers.erase(it);
      // Erasing invalidates the iterator, so the loop must end here and not advance it.
      return;
    }
  }
}

void SetHTTPHeaderValue(HTTPHeader& headers, std::string_view name, std::string_view value) {
  headers[std::string(name)] = {std::string(value)};
}

HTTPHeader CanonicalHTTPHeaders(const HTTPHeader& headers) {
  HTTPHeader out;
  for (const auto& [key, values] : headers) {
    // operator[] creates the entry on first sight and later spellings append to it. With "X-A":
    // {"1"} and "x-a": {"2"}, map order visits the upper-case key first, giving "X-A": {"1", "2"}.
    auto& dst = out[base::CanonicalMIMEHeaderKey(key)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::string GetHTTPHeaderValue(const HTTPHeader& headers, std::string_view name) {
  HTTPHeader all = CanonicalHTTPHeaders(headers);
  auto it = all.find(base::CanonicalMIMEHeaderKey(name));
  // A name stored with an empty list keeps its entry after merging, so front() needs this check.
  if (it == all.end() || it->second.empty()) return "";
  return it->second.front();
}

void DeleteHTTPHeaderValue(HTTPHeader& headers, std::string_view name) {
  std::string canonical = base::CanonicalMIMEHeaderKey(name);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (base::CanonicalMIMEHeaderKey(it->first) == canonical) {
      headers.erase(it);
      return;
    }
  }
}

}  // namespace backend
