// Arrow encoding of frames: one self-contained Arrow IPC file per frame.
//
// The schema carries the frame's name, refId and metadata ("meta", "name",
// "refId"), each Arrow field the field's type family ("tstype"), labels and
// config as compact JSON. Type mapping: integer kinds to Int of the same
// width and signedness, floats to FloatingPoint, text to Utf8, bool to Bool,
// time to a zone-less nanosecond Timestamp, JSON to Binary (the raw bytes),
// enum to UInt16. Nullable kinds are nullable Arrow fields whose nulls are
// cleared validity bits.
//
// The encoder only reads the frame; it may run concurrently for different
// frames (or for the same frame while nobody writes to it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "data/arrow/ipc.h"
#include "data/frame.h"

namespace data::arrow {

// The in-memory table MarshalArrow writes: the schema with its metadata and
// one record batch holding every row (no batch when the frame has no rows).
// The batch's buffers read the frame's storage: the table is valid only while
// the frame lives unchanged.
struct Table {
  Schema schema;
  int64_t num_rows = 0;
  std::vector<RecordBatch> batches;  // zero or one
  // Buffers built for the batch (validity bitmaps), owned here.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> owned;
};

// The sentinel inside the error of a time outside the range of 64-bit
// nanoseconds since the epoch (before 1677-09-21 or after 2262-04-11). The
// value comes from the data, not from a fault of the encoder.
const base::Error& ErrTimeOutOfRange();

// Builds the table of `frame`. Errors: RowLen's, "unsupported type for
// conversion to arrow: <type>" for a field without storage, the JSON
// encoders' errors for meta, labels and config. A time column in its compact
// form already holds the nanoseconds and is taken as it is; one that holds
// base::Time per row is converted while the file is written: a time outside
// the range of 64-bit nanoseconds
// fails WriteFile (and MarshalArrow) rather than being wrapped, with an error
// that names the column and the time, says what to do about it and wraps
// ErrTimeOutOfRange().
base::Result<Table> FrameToArrowTable(const Frame& frame);

// Appends the Arrow IPC file of `frame` to `out` (which keeps its content).
// On failure `out` is left as it was. This is the form to use when the bytes
// go on into a message: encode straight into the string that is then moved.
base::Error MarshalArrowTo(const Frame& frame, std::string& out);

// The Arrow IPC file of a frame as pieces (see FilePieces): the fixed-width,
// text and compact time columns are borrowed from the frame's storage,
// everything else is owned
// here. Valid while the frame lives unchanged; may move.
struct ArrowFile {
  FilePieces file;
  // The table's own buffers (validity bitmaps, text offsets), which large
  // pieces may point at.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> owned;
};

// The pieces of the file MarshalArrowTo appends for `frame`, with the same
// errors.
base::Result<ArrowFile> MarshalArrowPieces(const Frame& frame);

// The Arrow IPC file of `frame`, or the first error.
base::Result<std::string> MarshalArrow(const Frame& frame);

// One file per frame, in order. An absent frame fails with "frame can not be
// nil"; the first error ends the operation and no buffers are returned.
base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace data::arrow
