// JSON form of query responses: {"results":{"<refId>":{...}}} with, per
// query, its error text, error source, status and frames (each frame with
// schema and data, written and read by the frame JSON codec of data/json).
//
// Writers read the response only; readers fill a response owned by the
// caller, which must not be used after a failed read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "backend/model/data.h"
#include "base/error.h"
#include "base/result.h"

namespace backend {

// Appends the response object: "error" and "errorSource" when an error is
// set; "status" as the response's status when it is 100..599, 200 when it is
// 0 without an error, or derived from the error by statusFromError when the
// status is outside 100..599; "frames" when there are frames. On failure
// `out` is left as it was; errors come from the frame encoder.
base::Error AppendDataResponseJSON(std::string& out, const DataResponse& r);
base::Result<std::string> MarshalJSON(const DataResponse& r);

// {"results":{...}} with one member per refId in ascending byte order.
base::Error AppendQueryDataResponseJSON(std::string& out, const QueryDataResponse& r);
base::Result<std::string> MarshalJSON(const QueryDataResponse& r);

// Reads {"results":{...}} into `r` (expected empty).
base::Error UnmarshalJSON(std::string_view text, QueryDataResponse& r);

// Hooks for the JSON library (see frame_json.h): responses nested in a JSON
// document are written in the forms above; a query response is read back.
// Failures throw nlohmann::json::other_error (id 501).
void to_json(nlohmann::json& j, const DataResponse& r);
void to_json(nlohmann::json& j, const QueryDataResponse& r);
void from_json(const nlohmann::json& j, QueryDataResponse& r);

}  // namespace backend
