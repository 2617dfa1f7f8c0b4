// Helpers shared by the JSON writers and readers of the frame metadata and
// field config. Internal to the data module.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace data::internal {

// "json: unsupported value: NaN" (or +Inf, -Inf).
base::Error UnsupportedFloat(double v);
// Appends a float in encoding/json's form (1e-7, 1e+21; base::JSONFloat);
// NaN and infinities fail with UnsupportedFloat. Strings are written with
// base::AppendJSONString.
base::Error AppendJSONFloat(std::string& out, double v);
// Appends `"key":` preceded by a comma unless `first`; clears `first`.
void AppendKey(std::string& out, std::string_view key, bool& first);
void AppendStringList(std::string& out, const std::vector<std::string>& list);

// The JSON type word of a value as decoding errors name it: "number",
// "string", "bool", "array", "object", "null".
std::string_view JSONKind(const nlohmann::json& j);

// Reads the members of one JSON object into a record, with the decoding rules
// of the host's JSON reader: a null member leaves the target as it is; a
// member of the wrong JSON kind fails with "json: cannot unmarshal <kind>
// into Go struct field <Struct>.<key> of type <type>". The first failure is
// kept; later reads do nothing.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& obj, std::string_view struct_name) : obj_(obj), struct_name_(struct_name) {}

  // The member, or nullptr when absent or null.
  const nlohmann::json* Find(std::string_view key) const;

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  void Float(std::string_view key, double& out);
  void Int(std::string_view key, int64_t& out);
  void Uint16(std::string_view key, std::optional<uint16_t>& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  void IntList(std::string_view key, std::vector<int64_t>& out);
  // Any JSON value, kept as it is (null leaves `out` unchanged).
  void Any(std::string_view key, nlohmann::json& out);
  void OptAny(std::string_view key, std::optional<nlohmann::json>& out);
  // An object of arbitrary values.
  void AnyMap(std::string_view key, std::map<std::string, nlohmann::json>& out);

  base::Error TypeError(std::string_view key, const nlohmann::json& got, std::string_view type);
  void Fail(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  bool ok() const { return !err_; }
  const base::Error& error() const { return err_; }

 private:
  const nlohmann::json& obj_;
  std::string_view struct_name_;
  base::Error err_;
};

// "json: cannot unmarshal <kind> into Go value of type <type>".
base::Error ValueTypeError(const nlohmann::json& got, std::string_view type);

}  // namespace data::internal
