// A small reader for the Arrow IPC files the plugin sends: enough of the
// format to turn one file back into a frame for printing. Reads the footer,
// the schema (with the frame's "name" and "refId" metadata and each field's
// "labels") and every record batch. Types: Int (8 to 64 bits, signed and
// unsigned), FloatingPoint (single, double), Utf8, Binary (read as JSON),
// Bool and Timestamp (nanoseconds).
//
// Every offset and length read from the file is checked against its size;
// malformed input gives an error, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "data/frame.h"

namespace hostemu {

struct ArrowFrame {
  data::Frame frame;
  // The frame's "meta" schema metadata (JSON text), empty when absent.
  std::string meta_json;
};

base::Result<ArrowFrame> ReadArrowFile(std::string_view bytes);

// The number of rows in an Arrow IPC file (the sum over its record
// batches), read from the footer and the batch headers without decoding
// any column; an error on a malformed file.
base::Result<int64_t> ArrowFileRows(std::string_view bytes);

}  // namespace hostemu
