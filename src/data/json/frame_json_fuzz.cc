// Fuzz target for the frame JSON reader: any input must give a frame or an
// error, never a crash, a hang or an allocation out of proportion to the
// input. A frame that was read is encoded again (JSON and Arrow), which must
// succeed or fail cleanly too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data/arrow/arrow.h"
#include "data/json/frame_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  data::Frame frame;
  if (auto err = data::json::UnmarshalJSON(text, frame)) return 0;
  auto json = data::json::MarshalJSON(frame);
  if (json.ok()) {
    // What we wrote must read back.
    data::Frame again;
    if (auto err = data::json::UnmarshalJSON(*json, again)) __builtin_trap();
  }
  auto arrow = data::arrow::MarshalArrow(frame);
  (void)arrow;
  data::Frames frames;
  (void)data::json::UnmarshalJSON(text, frames);
  return 0;
}
