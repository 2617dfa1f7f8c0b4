/*
 * Writes JSON fragments onto a caller's string and decodes members of a parsed nlohmann::json
 * object into typed variables. An ObjectReader method looks its member up with Find, checks the
 * kind where one is required, then assigns the target or hands a TypeError to Fail. The readers
 * share err_: once it is set they return at once, so a caller can read a whole record in a row and
 * check for an error at the end. Targets filled before the failure keep their new values.
 */
#include "data/json_internal.h"

#include <fmt/format.h>

#include <cmath>

#include "base/format.h"

namespace data::internal {

base::Error UnsupportedFloat(double v) { return base::Errorf("json: unsupported value: {}", base::FormatFloat(v)); }

base::Error AppendJSONFloat(std::string& out, double v) {
  // Tested before anything is appended, so a failure leaves out as it was.
  if (!std::isfinite(v)) return UnsupportedFloat(v);
  out += base::JSONFloat(v);
  return {};
}

void AppendKey(std::string& out, std::string_view key, bool& first) {
  // The caller starts an object with first = true; keys a and b then come out as "a": and ,"b":
  // with the values appended by the caller in between.
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;  // keys are fixed ASCII names without escapes
  out += "\":";
}

void AppendStringList(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    base::AppendJSONString(out, list[i]);
  }
  out += ']';
}

std::string_view JSONKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

base::Error ValueTypeError(const nlohmann::json& got, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go value of type {}", JSONKind(got), type);
}

const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  // A value that is not an object has no members here, so a read from it leaves its target alone
  // and reports nothing.
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  // Points into obj_, so it is valid only while that document lives unchanged.
  return &*it;
}

base::Error ObjectReader::TypeError(std::string_view key, const nlohmann::json& got, std::string_view type) {
  std::string what(JSONKind(got));
  // Numbers carry their text because the kind alone does not tell why one was refused: 70000 read
  // by Uint16 is reported as "number 70000".
  if (got.is_number()) what += " " + got.dump();
  return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, struct_name_, key, type);
}

void ObjectReader::String(std::string_view key, std::string& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (!v->is_string()) return Fail(TypeError(key, *v, "string"));
    out = v->get_ref<const std::string&>();
  }
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (!v->is_boolean()) return Fail(TypeError(key, *v, "bool"));
    out = v->get<bool>();
  }
}

void ObjectReader::OptBool(std::string_view key, std::optional<bool>& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (!v->is_boolean()) return Fail(TypeError(key, *v, "bool"));
    out = v->get<bool>();
  }
}

void ObjectReader::Float(std::string_view key, double& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    // Integers pass too: 3 is stored as 3.0.
    if (!v->is_number()) return Fail(TypeError(key, *v, "float64"));
    out = v->get<double>();
  }
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return;
    }
    Fail(TypeError(key, *v, "int"));
  }
}

void ObjectReader::Uint16(std::string_view key, std::optional<uint16_t>& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    // A fraction never matches, so 1.0 fails just as 65536 does. An unsigned value above INT64_MAX
    // turns negative in get<int64_t> and is refused by the lower bound.
    if ((v->is_number_unsigned() || v->is_number_integer()) && v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535) {
      out = static_cast<uint16_t>(v->get<int64_t>());
      return;
    }
    Fail(TypeError(key, *v, "uint16"));
  }
}

void ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (!v->is_array()) return Fail(TypeError(key, *v, "[]string"));
    // Filled aside and moved in at the end, so a bad element leaves out untouched. An empty array
    // does replace out with an empty list.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get_ref<const std::string&>());
      } else {
        return Fail(TypeError(key, e, "string"));
      }
    }
    out = std::move(list);
  }
}

void ObjectReader::IntList(std::string_view key, std::vector<int64_t>& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (!v->is_array()) return Fail(TypeError(key, *v, "[]int"));
    std::vector<int64_t> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
      if (e.is_null()) {
        list.push_back(0);
      } else if (e.is_number_integer() ||
                 (e.is_number_unsigned() && e.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))) {
        list.push_back(e.get<int64_t>());
      } else {
        return Fail(TypeError(key, e, "int"));
      }
    }
    out = std::move(list);
  }
}

void ObjectReader::Any(std::string_view key, nlohmann::json& out) {
  if (err_) return;
  if (auto* v = Find(key)) out = *v;
}

void ObjectReader::OptAny(std::string_view key, std::optional<nlohmann::json>& out) {
  if (err_) return;
  if (auto* v = Find(key)) out = *v;
}

void ObjectReader::AnyMap(std::string_view key, std::map<std::string, nlohmann::json>& out) {
  if (err_) return;
  if (auto* v = Find(key)) {
    if (!v->is_object()) return Fail(TypeError(key, *v, "map[string]interface {}"));
    // Merges into out without clearing it: {a:1, b:2} read with {b:3, c:null} becomes {a:1, b:3,
    // c:null}. A null inside the object is stored, unlike a null member.
    for (const auto& [k, e] : v->items()) out[k] = e;
  }
}

}  // namespace data::internal
