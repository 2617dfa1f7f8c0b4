// JSON form of frames: a schema object (names, types, labels, config, meta)
// and a data object (one array of values per field, plus the NaN/Inf row
// lists of float fields and the sub-millisecond part of times that JSON
// numbers cannot carry).
//
// Writers read the frame only and may run concurrently. Readers fill a frame
// owned by the caller; after a failed read the frame is incomplete and must
// not be used. Malformed input always gives an error: nesting is bounded and
// every row index is checked.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "data/frame.h"
#include "data/labels.h"

namespace data::json {

// What FrameToJSON writes. Any other number writes an empty object.
enum FrameInclude : int {
  IncludeAll = 1,
  IncludeDataOnly = 2,
  IncludeSchemaOnly = 3,
};

// Appends the frame's JSON to `out` (which keeps its content; on failure it is
// left as it was). The form to use when the bytes go on into a message.
// Errors: RowLen's, the meta/config encoders', a field without storage.
base::Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include = IncludeAll);

base::Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
// The frame with schema and data.
base::Result<std::string> MarshalJSON(const Frame& frame);
// An array of frame objects (an absent frame is written as null).
base::Error AppendFramesJSON(std::string& out, const Frames& frames);
base::Result<std::string> MarshalJSON(const Frames& frames);
// The labels object: keys in ascending byte order with their text values.
std::string MarshalJSON(const Labels& labels);

// Reads one frame into `frame` (expected empty).
base::Error UnmarshalJSON(std::string_view text, Frame& frame);
// Reads an array of frames (null gives no frames).
base::Error UnmarshalJSON(std::string_view text, Frames& frames);

}  // namespace data::json

namespace data {

// Hooks for the JSON library, so that frames and labels nested in a JSON
// document are written (and frames read) in the forms above. The library
// reports failures by exception: a frame that cannot be encoded or decoded
// throws nlohmann::json::other_error (id 501) carrying the error's message.
void to_json(nlohmann::json& j, const Frame& frame);
void from_json(const nlohmann::json& j, Frame& frame);
void to_json(nlohmann::json& j, const Labels& labels);

}  // namespace data
