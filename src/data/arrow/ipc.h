// A writer for the Arrow IPC file format (the random-access variant): leading
// magic, schema message, record batches, end-of-stream marker, footer,
// trailing magic. Little-endian, uncompressed, no dictionaries, metadata
// version V5. Only the flat (non-nested) types the frame encoder needs exist.
//
// The writer knows nothing about frames: callers describe a schema and hand
// over each column as a list of body buffers, each either a contiguous span
// that is copied as is, or a length and a function that fills exactly that
// many bytes in place. Filling in place lets a caller turn its own storage
// (a validity byte vector, std::string values) into Arrow's layout straight
// into the output, with no intermediate buffer.
//
// All functions are thread-safe for distinct arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace data::arrow {

// The Type union tags of the schema, restricted to what we write.
enum class TypeId : uint8_t {
  kInt = 2,
  kFloatingPoint = 3,
  kBinary = 4,
  kUtf8 = 5,
  kBool = 6,
  kTimestamp = 10,
};

enum class Precision : int16_t { kHalf = 0, kSingle = 1, kDouble = 2 };
enum class TimeUnit : int16_t { kSecond = 0, kMillisecond = 1, kMicrosecond = 2, kNanosecond = 3 };

struct DataType {
  TypeId id = TypeId::kInt;
  int32_t bit_width = 0;                     // Int: 8, 16, 32 or 64
  bool is_signed = false;                    // Int
  Precision precision = Precision::kDouble;  // FloatingPoint
  TimeUnit unit = TimeUnit::kNanosecond;     // Timestamp
  std::string timezone;                      // Timestamp; empty = zone-naive

  static DataType Int(int32_t bits, bool is_signed) { return {TypeId::kInt, bits, is_signed, {}, {}, {}}; }
  static DataType Float(Precision p) { return {TypeId::kFloatingPoint, 0, false, p, {}, {}}; }
  static DataType Utf8() { return {TypeId::kUtf8, 0, false, {}, {}, {}}; }
  static DataType Binary() { return {TypeId::kBinary, 0, false, {}, {}, {}}; }
  static DataType Bool() { return {TypeId::kBool, 0, false, {}, {}, {}}; }
  static DataType Timestamp(TimeUnit u, std::string tz = {}) {
    return {TypeId::kTimestamp, 0, false, {}, u, std::move(tz)};
  }
};

// One custom metadata entry. Entries are written in the order given.
struct KeyValue {
  std::string key;
  std::string value;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = false;
  std::vector<KeyValue> metadata;
};

struct Schema {
  std::vector<Field> fields;
  std::vector<KeyValue> metadata;
};

// One body buffer of a column. Either `data` points at `length` bytes that are
// copied, or `fill` writes exactly `length` bytes at the pointer it is given
// (the destination is not initialised) and returns an error when its content
// cannot be produced, which fails the whole write. A buffer with length 0
// needs neither.
struct BufferSource {
  int64_t length = 0;
  const void* data = nullptr;
  std::function<base::Error(char* dest)> fill;

  static BufferSource Empty() { return {}; }
  static BufferSource Span(const void* p, int64_t n) { return {n, p, {}}; }
  // `f` returns void (it cannot fail) or base::Error.
  template <typename F>
  static BufferSource Fill(int64_t n, F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, char*>>) {
      return {n, nullptr, [f = std::move(f)](char* d) mutable {
                f(d);
                return base::Error();
              }};
    } else {
      return {n, nullptr, std::move(f)};
    }
  }
};

// One column of a record batch, in Arrow's buffer order for its type:
// validity then values (Int, FloatingPoint, Bool, Timestamp), or validity,
// int32 offsets, data (Utf8, Binary). A validity buffer of length 0 means
// "no bitmap" and is only allowed when null_count is 0.
struct ColumnData {
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<BufferSource> buffers;
};

struct RecordBatch {
  int64_t length = 0;
  std::vector<ColumnData> columns;
};

// Number of body buffers a column of this type has.
int BufferCount(TypeId id);

// Appends the complete IPC file for `schema` and `batches` to `out`. Fails
// (leaving `out` as it was) when a batch does not match the schema: column
// count, buffer count per type, a column length different from the batch's,
// a null count above the length or without a validity bitmap, or a size that
// does not fit the format's 32/64-bit fields; and with the error of a
// buffer's fill function.
base::Error WriteFile(const Schema& schema, std::span<const RecordBatch> batches, std::string& out);

// The file WriteFile would append, as an ordered list of byte ranges whose
// concatenation is exactly those bytes: for sending the file without first
// copying it into one buffer. A body buffer given as a span of at least
// kMinBorrowedBytes is borrowed: its piece points at the caller's memory,
// which must stay unchanged while the pieces are used. Everything else (magic,
// messages, padding, smaller spans, buffers filled by a function) is written
// once into storage this object owns, on the heap, so moving the object
// keeps every piece valid. Immutable once built; safe to read from several
// threads.
class FilePieces {
 public:
  static constexpr int64_t kMinBorrowedBytes = 16 * 1024;

  FilePieces() = default;
  FilePieces(FilePieces&&) = default;
  FilePieces& operator=(FilePieces&&) = default;

  // The pieces in file order; none is empty.
  std::span<const std::span<const char>> pieces() const { return pieces_; }
  // The file's length: the sum of the pieces' sizes.
  int64_t size() const { return size_; }
  // Appends the whole file to `out`.
  void AppendTo(std::string& out) const;

 private:
  class Sink;
  friend base::Result<FilePieces> WriteFilePieces(const Schema& schema, std::span<const RecordBatch> batches);

  std::unique_ptr<char[]> owned_;
  std::vector<std::span<const char>> pieces_;
  int64_t size_ = 0;
};

// The pieces of the file WriteFile writes for `schema` and `batches`, with
// the same checks and errors.
base::Result<FilePieces> WriteFilePieces(const Schema& schema, std::span<const RecordBatch> batches);

// Helpers for callers that build buffers.
inline int64_t Pad8(int64_t n) { return (n + 7) & ~int64_t{7}; }
inline int64_t BitmapBytes(int64_t length) { return (length + 7) / 8; }

}  // namespace data::arrow
