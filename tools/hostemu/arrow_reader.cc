/*
 * Turns the bytes of an Arrow IPC file into a frame, or just counts its rows, by walking the
 * flatbuffer tables in the footer and in the record batch messages. Both entry points find the
 * footer, list the blocks it names and open the batch table of each block. The full read also
 * turns the schema into column specs, collects the buffer spans of the batches, and then creates
 * the fields and fills them batch by batch. A table points at the Buf it was read from and a span
 * points into the input bytes, so both must outlive their users.
 */
#include "hostemu/arrow_reader.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "data/field.h"
#include "data/value.h"

namespace hostemu {
namespace {

// ---- a bounds-checked view of flatbuffer tables ----

class Buf {
 public:
  explicit Buf(std::string_view b) : b_(b) {}
  // Compares n with the space left instead of adding pos and n, a sum that could wrap around. With
  // 10 bytes, Has(8, 2) is true and Has(8, 3) is false.
  bool Has(size_t pos, size_t n) const { return pos <= b_.size() && n <= b_.size() - pos; }
  template <typename T>
  std::optional<T> Read(size_t pos) const {
    if (!Has(pos, sizeof(T))) return std::nullopt;
    T v;
    // memcpy is used because pos need not be aligned for T. The bytes are taken in host order,
    // which matches the format's little-endian order on a little-endian machine.
    std::memcpy(&v, b_.data() + pos, sizeof(T));
    return v;
  }
  std::string_view data() const { return b_; }

 private:
  std::string_view b_;
};

// A table position inside a buffer; an invalid Table (ok() false) answers
// every question with "absent".
class Table {
 public:
  Table() = default;
  // A table starts with a signed distance that is subtracted from its own position to find its
  // vtable, whose first two bytes give the vtable's size. A table at 100 with distance 20 has its
  // vtable at 80. ok_ is set last, so a failed check leaves the table absent.
  Table(const Buf* buf, size_t pos) : buf_(buf), pos_(pos) {
    auto soff = buf->Read<int32_t>(pos);
    if (!soff) return;
    int64_t vt = static_cast<int64_t>(pos) - *soff;
    if (vt < 0) return;
    auto vtsize = buf->Read<uint16_t>(static_cast<size_t>(vt));
    if (!vtsize || !buf->Has(static_cast<size_t>(vt), *vtsize)) return;
    vtable_ = static_cast<size_t>(vt);
    vtsize_ = *vtsize;
    ok_ = true;
  }
  bool ok() const { return ok_; }

  // Position of field `i`, or nullopt when absent.
  std::optional<size_t> FieldPos(int i) const {
    if (!ok_) return std::nullopt;
    // Slots are two bytes each and follow two 16-bit sizes: field 3 has its slot at 4 + 2 * 3 =
    // 10. A vtable that ends before the slot and a zero entry both mean that the writer left the
    // field out.
    size_t vo = 4 + 2 * static_cast<size_t>(i);
    if (vo + 2 > vtsize_) return std::nullopt;
    auto off = buf_->Read<uint16_t>(vtable_ + vo);
    if (!off || *off == 0) return std::nullopt;
    return pos_ + *off;
  }
  // Flatbuffer writers may omit a field that holds its default, so def has to be the default of
  // the schema.
  template <typename T>
  T Scalar(int i, T def) const {
    auto p = FieldPos(i);
    if (!p) return def;
    return buf_->Read<T>(*p).value_or(def);
  }
  // The target of an offset field.
  std::optional<size_t> Target(int i) const {
    auto p = FieldPos(i);
    if (!p) return std::nullopt;
    return Follow(*p);
  }
  // Offsets count from the place where they are stored: a 12 stored at 40 leads to 52. The target
  // needs at least 4 bytes, enough for a table's vtable distance or for the length of a string or
  // vector.
  std::optional<size_t> Follow(size_t p) const {
    auto u = buf_->Read<uint32_t>(p);
    if (!u) return std::nullopt;
    size_t t = p + *u;
    if (!buf_->Has(t, 4)) return std::nullopt;
    return t;
  }
  Table SubTable(int i) const {
    auto t = Target(i);
    return t ? Table(buf_, *t) : Table();
  }
  // A string is a 32-bit length followed by its bytes. The text is copied, so it may outlive the
  // buffer; an absent string and one that runs past the end both come back empty.
  std::string String(int i) const {
    auto t = Target(i);
    if (!t) return {};
    auto n = buf_->Read<uint32_t>(*t);
    if (!n || !buf_->Has(*t + 4, *n)) return {};
    return std::string(buf_->data().substr(*t + 4, *n));
  }
  // Vector field: element count and position of the first element.
  std::pair<uint32_t, size_t> Vector(int i, size_t elem_size) const {
    auto t = Target(i);
    if (!t) return {0, 0};
    auto n = buf_->Read<uint32_t>(*t);
    // Callers loop up to the count returned here, so a damaged count must not get through: one
    // that passes is bounded by the size of the buffer.
    if (!n || !buf_->Has(*t + 4, static_cast<size_t>(*n) * elem_size)) return {0, 0};
    return {*n, *t + 4};
  }
  // The vector holds 32-bit offsets, each relative to its own slot, hence Follow on the slot's
  // position. An entry that leads outside the buffer stays in the list as an absent Table, which
  // keeps the positions of the others.
  std::vector<Table> Tables(int i) const {
    std::vector<Table> out;
    auto [n, first] = Vector(i, 4);
    for (uint32_t k = 0; k < n; ++k) {
      auto t = Follow(first + 4 * k);
      out.push_back(t ? Table(buf_, *t) : Table());
    }
    return out;
  }
  const Buf* buf() const { return buf_; }

 private:
  const Buf* buf_ = nullptr;
  // Start of the table; the offsets in the vtable are relative to it.
  size_t pos_ = 0;
  size_t vtable_ = 0;
  uint16_t vtsize_ = 0;
  bool ok_ = false;
};

// Field indices of the Arrow schema tables we read.
enum : int { kFooterSchema = 1, kFooterRecordBatches = 3 };
enum : int { kSchemaFields = 1, kSchemaMetadata = 2 };
// A union takes two slots, first the tag that names the member and then the member's table.
enum : int { kFieldName = 0, kFieldNullable = 1, kFieldTypeType = 2, kFieldType = 3, kFieldMetadata = 6 };
enum : int { kMessageHeaderType = 1, kMessageHeader = 2 };
enum : int { kBatchLength = 0, kBatchNodes = 1, kBatchBuffers = 2 };
enum : uint8_t { kTypeInt = 2, kTypeFloat = 3, kTypeBinary = 4, kTypeUtf8 = 5, kTypeBool = 6, kTypeTimestamp = 10 };
constexpr uint8_t kHeaderRecordBatch = 3;

// Returns the pairs in file order with repeated keys kept, so a caller that assigns in a loop ends
// up with the last value.
std::vector<std::pair<std::string, std::string>> Metadata(const Table& t, int i) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Table& kv : t.Tables(i)) out.emplace_back(kv.String(0), kv.String(1));
  return out;
}

// What the schema says of one column. bit_width and is_signed are set for integers and precision
// for floats; labels stays unset unless the field's metadata has a "labels" entry that is a JSON
// object.
struct ColumnSpec {
  std::string name;
  bool nullable = false;
  uint8_t type = 0;
  int bit_width = 0;
  bool is_signed = false;
  int precision = 0;
  std::optional<data::Labels> labels;
};

// One column's buffers inside the body of a batch.
struct Span {
  const char* p = nullptr;
  size_t n = 0;
};

// Tests bit i of a bitmap, lowest bit first: row 10 is bit 2 of byte 1. An empty bitmap counts as
// all valid, since Arrow may leave it out when there are no nulls. The caller must have checked
// that a bitmap with bytes in it covers row i.
bool ValidAt(const Span& validity, int64_t i) {
  if (validity.n == 0) return true;
  return (static_cast<uint8_t>(validity.p[i / 8]) >> (i % 8)) & 1;
}

// Plain and Nullable double as the variant indices of data::Value, so the alternative is picked by
// field type. They must be the two forms of the field's own type.
template <data::FieldType Plain, data::FieldType Nullable>
void Put(data::Field& f, bool nullable, size_t row, typename data::FieldTypeTraits<Plain>::Element e) {
  if (nullable) {
    f.Set(row, data::Value(std::in_place_index<Nullable>, std::optional(std::move(e))));
  } else {
    f.Set(row, data::Value(std::in_place_index<Plain>, std::move(e)));
  }
}

// Appends one element to a text or JSON field; an invalid one is a null, or
// an empty element in a plain field.
void AppendText(data::Field& f, bool valid, std::string_view s) {
  // The type is known at run time, but the typed vector needs it as a constant; the visitor passes
  // a tag that carries it. For types that are not text the lambda does nothing.
  data::VisitFieldType(f.Type(), [&](auto tag) {
    constexpr data::FieldType kType = decltype(tag)::kType;
    if constexpr (data::TypedVector<kType>::kText) {
      auto& vec = f.Typed<kType>();
      if constexpr (decltype(tag)::kNullable) {
        if (!valid) return vec.AppendNull();
      }
      vec.Append(valid ? s : std::string_view());
    }
  });
}

// Copies values stored back to back into a field that already has its final size. For an 8-byte E
// and base_row 100, value 3 is read from byte 24 and goes to row 103. Null rows are skipped and
// keep the value the field was created with.
template <typename E, data::FieldType Plain, data::FieldType Nullable>
base::Error FillFixed(data::Field& f, const ColumnSpec& c, const Span& validity, const Span& values, int64_t rows,
                      size_t base_row) {
  if (values.n < static_cast<size_t>(rows) * sizeof(E)) return base::Errorf("column {}: values too short", c.name);
  for (int64_t i = 0; i < rows; ++i) {
    if (!ValidAt(validity, i)) continue;
    E e;
    std::memcpy(&e, values.p + i * sizeof(E), sizeof(E));
    Put<Plain, Nullable>(f, c.nullable, base_row + i, e);
  }
  return {};
}

// Relies on a nullable field type being numbered one above its plain form. A width or precision
// without a field type gives FieldTypeUnknown, for which ReadArrowFile rejects the file.
data::FieldType FieldTypeOf(const ColumnSpec& c) {
  auto pick = [&](data::FieldType plain) { return c.nullable ? static_cast<data::FieldType>(plain + 1) : plain; };
  switch (c.type) {
    case kTypeInt:
      switch (c.bit_width) {
        case 8:
          return pick(c.is_signed ? data::FieldTypeInt8 : data::FieldTypeUint8);
        case 16:
          return pick(c.is_signed ? data::FieldTypeInt16 : data::FieldTypeUint16);
        case 32:
          return pick(c.is_signed ? data::FieldTypeInt32 : data::FieldTypeUint32);
        case 64:
          return pick(c.is_signed ? data::FieldTypeInt64 : data::FieldTypeUint64);
      }
      return data::FieldTypeUnknown;
    case kTypeFloat:
      if (c.precision == 1) return pick(data::FieldTypeFloat32);
      if (c.precision == 2) return pick(data::FieldTypeFloat64);
      return data::FieldTypeUnknown;
    case kTypeUtf8:
      return pick(data::FieldTypeString);
    case kTypeBinary:
      return pick(data::FieldTypeJSON);
    case kTypeBool:
      return pick(data::FieldTypeBool);
    case kTypeTimestamp:
      return pick(data::FieldTypeTime);
  }
  return data::FieldTypeUnknown;
}

// Decodes one batch of a column. bufs holds validity and values, or validity, offsets and bytes
// for text and binary. Text ignores base_row and is appended, so batches must come in file order.
// An error can leave the field partly filled.
base::Error FillColumn(data::Field& f, const ColumnSpec& c, const std::vector<Span>& bufs, int64_t rows,
                       size_t base_row) {
  using namespace data;
  const Span& validity = bufs[0];
  // One bit per row, rounded up to whole bytes: 9 rows need (9 + 7) / 8 = 2 bytes.
  if (validity.n != 0 && validity.n < static_cast<size_t>((rows + 7) / 8)) {
    return base::Errorf("column {}: validity too short", c.name);
  }
  // Taking 1 off a nullable type gives the plain one, so a single case serves both forms.
  switch (f.Type() - (c.nullable ? 1 : 0)) {
#define KV_FIXED(member, E) \
  case member:              \
    return FillFixed<E, member, static_cast<FieldType>(member + 1)>(f, c, validity, bufs[1], rows, base_row);
    KV_FIXED(FieldTypeInt8, int8_t)
    KV_FIXED(FieldTypeInt16, int16_t)
    KV_FIXED(FieldTypeInt32, int32_t)
    KV_FIXED(FieldTypeInt64, int64_t)
    KV_FIXED(FieldTypeUint8, uint8_t)
    KV_FIXED(FieldTypeUint16, uint16_t)
    KV_FIXED(FieldTypeUint32, uint32_t)
    KV_FIXED(FieldTypeUint64, uint64_t)
    KV_FIXED(FieldTypeFloat32, float)
    KV_FIXED(FieldTypeFloat64, double)
#undef KV_FIXED
    case FieldTypeBool: {
      // Boolean values are packed as bits, so ValidAt reads them too. The size has to be checked
      // first, because ValidAt answers true for an empty span.
      if (bufs[1].n < static_cast<size_t>((rows + 7) / 8)) return base::Errorf("column {}: values too short", c.name);
      for (int64_t i = 0; i < rows; ++i) {
        if (!ValidAt(validity, i)) continue;
        Put<FieldTypeBool, FieldTypeNullableBool>(f, c.nullable, base_row + i, ValidAt(bufs[1], i));
      }
      return {};
    }
    case FieldTypeTime: {
      if (bufs[1].n < static_cast<size_t>(rows) * 8) return base::Errorf("column {}: values too short", c.name);
      for (int64_t i = 0; i < rows; ++i) {
        if (!ValidAt(validity, i)) continue;
        int64_t ns;
        std::memcpy(&ns, bufs[1].p + i * 8, 8);
        Put<FieldTypeTime, FieldTypeNullableTime>(f, c.nullable, base_row + i, base::Time::FromUnixNano(ns));
      }
      return {};
    }
    case FieldTypeString:
    case FieldTypeJSON: {
      const Span& offsets = bufs[1];
      const Span& bytes = bufs[2];
      // n rows take n + 1 offsets, the end of one row being the start of the next: 0, 3, 3, 7
      // describe texts of 3, 0 and 4 bytes.
      if (offsets.n < static_cast<size_t>(rows + 1) * 4) return base::Errorf("column {}: offsets too short", c.name);
      // Text fields start empty and are appended to, batch after batch:
      // setting an element before the end of a text column moves everything
      // behind it.
      for (int64_t i = 0; i < rows; ++i) {
        int32_t a, b;
        std::memcpy(&a, offsets.p + i * 4, 4);
        std::memcpy(&b, offsets.p + (i + 1) * 4, 4);
        // The view below is built from these offsets without another check. Null rows are tested
        // as well, so their offsets must be in order too.
        if (a < 0 || b < a || static_cast<size_t>(b) > bytes.n) return base::Errorf("column {}: bad offsets", c.name);
        AppendText(f, ValidAt(validity, i), std::string_view(bytes.p + a, static_cast<size_t>(b - a)));
      }
      return {};
    }
  }
  return base::Errorf("column {}: unsupported type", c.name);
}

// ReadArrowFile steps through a batch's buffer list by this count; a wrong number would shift the
// buffers of all later columns.
int BufferCount(uint8_t type) { return (type == kTypeUtf8 || type == kTypeBinary) ? 3 : 2; }

// The footer table of an Arrow IPC file, after checking both magic strings
// and the footer's length against the file; `footer_buf` is set to the
// footer's bytes and must outlive the table.
base::Result<Table> Footer(std::string_view bytes, Buf& footer_buf) {
  static constexpr std::string_view kMagic("ARROW1\0\0", 8);
  if (bytes.size() < 8 + 6 + 4 || bytes.substr(0, 8) != kMagic || bytes.substr(bytes.size() - 6) != "ARROW1") {
    return base::New("not an Arrow IPC file");
  }
  int32_t footer_len;
  // The length sits just before the closing magic, 4 + 6 = 10 bytes from the end. In a 1000-byte
  // file with a footer length of 200, the footer covers bytes 790 to 989.
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 10, 4);
  if (footer_len <= 0 || static_cast<size_t>(footer_len) > bytes.size() - 18) return base::New("bad footer length");
  footer_buf = Buf(bytes.substr(bytes.size() - 10 - footer_len, footer_len));
  // A flatbuffer starts with the position of its root table. If that position is bad the Table
  // comes out absent, which ReadArrowFile notices by the missing schema.
  auto root = footer_buf.Read<uint32_t>(0);
  if (!root) return base::New("bad footer");
  return Table(&footer_buf, *root);
}

// Where a record batch lies in the file: meta_len bytes of message at offset, directly followed by
// body_len bytes of column buffers.
struct Block {
  int64_t offset = 0;
  int32_t meta_len = 0;
  int64_t body_len = 0;
};

// The record batch blocks the footer lists, each checked against the file.
base::Result<std::vector<Block>> Blocks(const Table& footer, const Buf& file) {
  // Blocks: {int64 offset, int32 metaDataLength, pad, int64 bodyLength}.
  auto [nblocks, first] = footer.Vector(kFooterRecordBatches, 24);
  std::vector<Block> out;
  for (uint32_t b = 0; b < nblocks; ++b) {
    size_t bp = first + 24 * b;
    Block k;
    k.offset = footer.buf()->Read<int64_t>(bp).value_or(-1);
    k.meta_len = footer.buf()->Read<int32_t>(bp + 8).value_or(-1);
    k.body_len = footer.buf()->Read<int64_t>(bp + 16).value_or(-1);
    // meta_len must cover the 8 bytes that BatchTable skips. The order of the tests matters: once
    // the message is known to fit, offset plus meta_len cannot overflow. Failed reads gave -1 and
    // are rejected here as well.
    if (k.offset < 0 || k.meta_len < 8 || k.body_len < 0 || !file.Has(k.offset, k.meta_len) ||
        !file.Has(k.offset + k.meta_len, k.body_len)) {
      return base::New("bad record batch block");
    }
    out.push_back(k);
  }
  return out;
}

// The record batch table of `block`'s message; `msg_buf` is set to the
// message bytes and must outlive the table.
base::Result<Table> BatchTable(std::string_view bytes, const Block& block, Buf& msg_buf) {
  // The message: continuation marker, length, flatbuffer.
  msg_buf = Buf(bytes.substr(block.offset + 8, block.meta_len - 8));
  auto mroot = msg_buf.Read<uint32_t>(0);
  if (!mroot) return base::New("bad message");
  Table msg(&msg_buf, *mroot);
  // Messages can carry other headers, such as dictionary batches, whose tables have other fields,
  // so the tag is tested before the header is read as a record batch.
  if (msg.Scalar<uint8_t>(kMessageHeaderType, 0) != kHeaderRecordBatch) return base::New("not a record batch");
  return msg.SubTable(kMessageHeader);
}

}  // namespace

// Goes over the batches twice, first to check them and add up their rows, then to fill columns
// created for that total. An error at any point returns no partial frame.
base::Result<ArrowFrame> ReadArrowFile(std::string_view bytes) {
  Buf footer_buf(std::string_view{});
  auto footer_table = Footer(bytes, footer_buf);
  if (!footer_table.ok()) return footer_table.error();
  const Table& footer = *footer_table;
  Table schema = footer.SubTable(kFooterSchema);
  if (!schema.ok()) return base::New("footer has no schema");

  ArrowFrame out;
  for (auto& [k, v] : Metadata(schema, kSchemaMetadata)) {
    if (k == "name") out.frame.Name = v;
    if (k == "refId") out.frame.RefID = v;
    if (k == "meta") out.meta_json = v;
  }
  std::vector<ColumnSpec> specs;
  for (const Table& ft : schema.Tables(kSchemaFields)) {
    ColumnSpec c;
    c.name = ft.String(kFieldName);
    c.nullable = ft.Scalar<uint8_t>(kFieldNullable, 0) != 0;
    c.type = ft.Scalar<uint8_t>(kFieldTypeType, 0);
    // If this table is absent, the reads below give 0, which FieldTypeOf turns into an unknown
    // type for integers and floats.
    Table type = ft.SubTable(kFieldType);
    if (c.type == kTypeInt) {
      c.bit_width = type.Scalar<int32_t>(0, 0);
      c.is_signed = type.Scalar<uint8_t>(1, 0) != 0;
    } else if (c.type == kTypeFloat) {
      c.precision = type.Scalar<int16_t>(0, 0);
    }
    for (auto& [k, v] : Metadata(ft, kFieldMetadata)) {
      if (k != "labels") continue;
      // Parsing without exceptions turns bad text into a value that is not an object, so unusable
      // labels are skipped and the column is still read.
      auto j = nlohmann::json::parse(v, nullptr, false);
      if (!j.is_object()) continue;
      data::Labels labels;
      for (auto& [lk, lv] : j.items()) {
        if (lv.is_string()) labels.Set(lk, lv.get<std::string>());
      }
      c.labels = std::move(labels);
    }
    if (FieldTypeOf(c) == data::FieldTypeUnknown) return base::Errorf("field {}: unsupported Arrow type", c.name);
    specs.push_back(std::move(c));
  }

  // Holds a checked batch until the second pass; columns[i] has the spans of specs[i].
  struct Batch {
    int64_t rows;
    std::vector<std::vector<Span>> columns;
  };
  std::vector<Batch> batches;
  int64_t total_rows = 0;
  Buf file(bytes);
  auto blocks = Blocks(footer, file);
  if (!blocks.ok()) return blocks.error();
  for (const Block& block : *blocks) {
    Buf msg_buf(std::string_view{});
    auto batch_table = BatchTable(bytes, block, msg_buf);
    if (!batch_table.ok()) return batch_table.error();
    const Table& rb = *batch_table;
    const int64_t body_len = block.body_len;
    Batch batch;
    batch.rows = rb.Scalar<int64_t>(kBatchLength, 0);
    auto [nbuf, bfirst] = rb.Vector(kBatchBuffers, 16);
    const char* body = bytes.data() + block.offset + block.meta_len;
    // Runs on across the columns, because a batch lists its buffers in one flat vector in schema
    // order. An int64 column followed by a string column takes buffers 0 and 1, then 2 to 4.
    size_t k = 0;
    for (const ColumnSpec& c : specs) {
      std::vector<Span> spans;
      for (int j = 0; j < BufferCount(c.type); ++j, ++k) {
        if (k >= nbuf) return base::New("record batch has too few buffers");
        int64_t bo = msg_buf.Read<int64_t>(bfirst + 16 * k).value_or(-1);
        int64_t bl = msg_buf.Read<int64_t>(bfirst + 16 * k + 8).value_or(-1);
        // bl is compared with what is left after bo, so no sum can overflow. Offsets count from
        // the start of the body.
        if (bo < 0 || bl < 0 || bo > body_len || bl > body_len - bo) return base::New("buffer outside the body");
        spans.push_back({body + bo, static_cast<size_t>(bl)});
      }
      batch.columns.push_back(std::move(spans));
    }
    // Every column needs at least one bit per row in the body; a row count
    // beyond that is damage, and must not size the columns built below.
    if (batch.rows < 0 || (!specs.empty() && batch.rows > 8 * body_len + 8)) {
      return base::New("row count does not fit the record batch");
    }
    total_rows += batch.rows;
    batches.push_back(std::move(batch));
  }

  for (const ColumnSpec& c : specs) {
    const bool text = c.type == kTypeUtf8 || c.type == kTypeBinary;
    auto f = data::NewFieldFromFieldType(FieldTypeOf(c), text ? 0 : static_cast<size_t>(total_rows));
    if (text) f->Grow(total_rows);
    f->Name = c.name;
    f->Labels = c.labels;
    out.frame.Fields.push_back(std::move(f));
  }
  // Row at which the current batch starts in the finished columns: batches of 100 and 50 rows
  // start at 0 and 100.
  size_t base_row = 0;
  for (const Batch& batch : batches) {
    for (size_t i = 0; i < specs.size(); ++i) {
      if (base::Error err = FillColumn(*out.frame.Fields[i], specs[i], batch.columns[i], batch.rows, base_row)) {
        return err;
      }
    }
    base_row += batch.rows;
  }
  return out;
}

// Shares the footer, block and batch checks with ReadArrowFile but looks at neither schema nor
// buffers, so it can succeed on a file the full read rejects, for instance over an unsupported
// type.
base::Result<int64_t> ArrowFileRows(std::string_view bytes) {
  Buf footer_buf(std::string_view{});
  auto footer_table = Footer(bytes, footer_buf);
  if (!footer_table.ok()) return footer_table.error();
  const Table& footer = *footer_table;
  auto blocks = Blocks(footer, Buf(bytes));
  if (!blocks.ok()) return blocks.error();
  int64_t rows = 0;
  for (const Block& block : *blocks) {
    Buf msg_buf(std::string_view{});
    auto rb = BatchTable(bytes, block, msg_buf);
    if (!rb.ok()) return rb.error();
    int64_t n = rb->Scalar<int64_t>(kBatchLength, 0);
    if (n < 0) return base::New("negative row count");
    rows += n;
  }
  return rows;
}

}  // namespace hostemu
