// Header helpers shared by the request records.
//
// Query, health and stream requests carry a flat map in which forwarded HTTP
// headers live under "http_" + name; resource requests carry an HTTP-style
// map from name to a list of values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace backend {

// Flat string map of query, health and stream requests.
using FlatHeaders = std::unordered_map<std::string, std::string>;
// HTTP header form: name -> values. Ordered so that iteration (and anything
// built from it) is deterministic.
using HTTPHeader = std::map<std::string, std::vector<std::string>>;

// Prefix under which forwarded HTTP headers are stored in a flat map.
inline constexpr std::string_view kHTTPHeaderPrefix = "http_";

// Flat-map operations.
// Stores `value` under "http_" + name (name as given), replacing any value.
void SetFlatHTTPHeader(FlatHeaders& headers, std::string_view name, std::string_view value);
// The HTTP header view of a flat map: Authorization, X-Id-Token and Cookie
// under their canonical names, and every "http_" key without the prefix
// (canonicalised). Each header holds exactly one value.
HTTPHeader GetFlatHTTPHeaders(const FlatHeaders& headers);
// First value of `name` in GetFlatHTTPHeaders, or "".
std::string GetFlatHTTPHeader(const FlatHeaders& headers, std::string_view name);
// Deletes the first key whose canonical form is that of `name` or of
// "http_" + name; at most one key goes.
void DeleteFlatHTTPHeader(FlatHeaders& headers, std::string_view name);

// HTTP-map operations of resource requests.
// Stores a one-element list under `name` as given.
void SetHTTPHeaderValue(HTTPHeader& headers, std::string_view name, std::string_view value);
// A new map with canonical keys; keys that canonicalise alike are merged.
HTTPHeader CanonicalHTTPHeaders(const HTTPHeader& headers);
// First value of `name` (canonicalised) in CanonicalHTTPHeaders, or "".
std::string GetHTTPHeaderValue(const HTTPHeader& headers, std::string_view name);
// Deletes the first key whose canonical form equals that of `name`.
void DeleteHTTPHeaderValue(HTTPHeader& headers, std::string_view name);

// Base of the records whose headers are a flat map: holds `Headers` and the
// four header operations over it.
struct FlatHeaderRecord {
  FlatHeaders Headers;

  void SetHTTPHeader(std::string_view name, std::string_view value) { SetFlatHTTPHeader(Headers, name, value); }
  HTTPHeader GetHTTPHeaders() const { return GetFlatHTTPHeaders(Headers); }
  std::string GetHTTPHeader(std::string_view name) const { return GetFlatHTTPHeader(Headers, name); }
  void DeleteHTTPHeader(std::string_view name) { DeleteFlatHTTPHeader(Headers, name); }
};

}  // namespace backend
