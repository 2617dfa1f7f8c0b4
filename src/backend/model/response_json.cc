/*
 * Turns query responses into JSON text and reads them back. The writers build on AppendResponse
 * and remember the length of the output on entry, so a failed encode can be cut off again. The
 * reader pulls tokens from one Iter, with nested callbacks descending from the outer object to the
 * refIds and then to the fields of a response; unknown field names at the outer and field levels
 * are errors. The JSON library hooks go through the same text forms and turn returned errors into
 * exceptions.
 */
#include "backend/model/response_json.h"

#include <charconv>
#include <limits>

// The response codec shares the frame codec's writers and pull reader.
#include "data/json/frame_json.h"
#include "data/json/json_codec.h"
#include "status/status.h"

namespace backend {
namespace {

using data::json::AppendFramesJSON;
using data::json::AppendInt;
using data::json::AppendString;
using data::json::Iter;

// Writes one response object. On failure partial text stays in `out`, so each caller has to
// truncate. The status is settled before it is written: 0 without an error becomes 200, 0 with an
// error becomes the code statusFromError derives, and 700 without an error matches neither case,
// so the member is left out.
base::Error AppendResponse(std::string& out, const DataResponse& r) {
  out.push_back('{');
  bool first = true;
  // Keys are copied without escaping, so pass only literals that need none.
  auto key = [&](const char* k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(k);
    out.append("\":");
  };
  status::Status st = r.Status;
  if (r.Error) {
    key("error");
    AppendString(out, r.Error.Message());
    key("errorSource");
    AppendString(out, r.ErrorSource.value());
    if (!st.IsValid()) st = status::statusFromError(r.Error);
  } else if (st.code() == 0) {
    st = status::kStatusOK;
  }
  if (st.IsValid()) {
    key("status");
    AppendInt(out, st.code());
  }
  if (!r.Frames.empty()) {
    key("frames");
    if (auto err = AppendFramesJSON(out, r.Frames)) return err;
  }
  out.push_back('}');
  return {};
}

// ---- reading ----

bool ReadResponse(Iter& it, DataResponse& r) {
  // Fields may come in any order; a repeated "error", "errorSource" or "status" replaces the
  // earlier value.
  return it.ReadObject([&](std::string_view key) {
    if (key == "error") {
      std::string text;
      if (!it.ReadString(text)) return false;
      r.Error = base::New(std::move(text));
      return true;
    }
    if (key == "errorSource") {
      std::string text;
      if (!it.ReadString(text)) return false;
      r.ErrorSource = status::ErrorSource(text);
      return true;
    }
    if (key == "status") {
      std::string_view tok;
      if (!it.ReadNumberText(tok)) return false;
      int32_t code = 0;
      auto res = std::from_chars(tok.data(), tok.data() + tok.size(), code);
      // from_chars stops at the first character it can't use, so the whole token must be consumed:
      // 200 passes, 200.5 stops at the dot and fails, and 2147483648 is out of range for int32_t.
      if (res.ec != std::errc() || res.ptr != tok.data() + tok.size()) {
        return it.Fail("read status", "cannot parse " + std::string(tok) + " as a 32-bit integer");
      }
      r.Status = status::Status(code);
      return true;
    }
    if (key == "frames") return data::json::ReadFrames(it, r.Frames);
    return it.Fail("bind l2", "unexpected field: " + std::string(key));
  });
}

}  // namespace

base::Error AppendDataResponseJSON(std::string& out, const DataResponse& r) {
  const size_t start = out.size();
  if (auto err = AppendResponse(out, r)) {
    out.resize(start);
    return err;
  }
  return {};
}

base::Result<std::string> MarshalJSON(const DataResponse& r) {
  std::string out;
  if (auto err = AppendDataResponseJSON(out, r)) return err;
  return out;
}

base::Error AppendQueryDataResponseJSON(std::string& out, const QueryDataResponse& r) {
  const size_t start = out.size();
  out.append("{\"results\":{");
  bool first = true;
  // Responses is an ordered map: refIds come out in ascending byte order.
  for (const auto& [ref_id, resp] : r.Responses) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, ref_id);
    out.push_back(':');
    if (auto err = AppendResponse(out, resp)) {
      // Removes the responses already written as well, back to the caller's own text.
      out.resize(start);
      return err;
    }
  }
  out.append("}}");
  return {};
}

base::Result<std::string> MarshalJSON(const QueryDataResponse& r) {
  std::string out;
  if (auto err = AppendQueryDataResponseJSON(out, r)) return err;
  return out;
}

base::Error UnmarshalJSON(std::string_view text, QueryDataResponse& r) {
  Iter it(text);
  bool found = false;
  const bool ok = it.ReadObject([&](std::string_view key) {
    if (key != "results") return it.Fail("bind l1", "unexpected field: " + std::string(key));
    // `found` only guards against a second "results"; an object without any is accepted and adds
    // nothing.
    if (found) return it.Fail("read results", "already found results");
    found = true;
    if (it.ReadNull()) return true;
    return it.ReadObject([&](std::string_view ref_id) {
      DataResponse resp;
      if (!ReadResponse(it, resp)) return false;
      // A repeated refId keeps the last response. Entries stored before a later failure stay in
      // `r`.
      r.Responses.insert_or_assign(std::string(ref_id), std::move(resp));
      return true;
    });
  });
  if (!ok || !it.ExpectEnd()) return it.error();
  return {};
}

void to_json(nlohmann::json& j, const DataResponse& r) {
  auto text = MarshalJSON(r);
  // The hook has no error return, so an encoding failure has to be thrown.
  if (!text.ok()) throw nlohmann::json::other_error::create(501, text.error().Message(), nullptr);
  j = nlohmann::json::parse(*text);
}

void to_json(nlohmann::json& j, const QueryDataResponse& r) {
  auto text = MarshalJSON(r);
  if (!text.ok()) throw nlohmann::json::other_error::create(501, text.error().Message(), nullptr);
  j = nlohmann::json::parse(*text);
}

void from_json(const nlohmann::json& j, QueryDataResponse& r) {
  // UnmarshalJSON only adds or replaces entries, so old ones must be cleared first.
  r = QueryDataResponse();
  if (auto err = UnmarshalJSON(data::json::DumpSchemaFirst(j), r)) {
    throw nlohmann::json::other_error::create(501, err.Message(), nullptr);
  }
}

}  // namespace backend
