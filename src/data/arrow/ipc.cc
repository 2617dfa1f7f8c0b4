#include "data/arrow/ipc.h"

#include <flatbuffers/flatbuffer_builder.h>

#include <cstring>
#include <limits>

#include "fmt/format.h"

namespace data::arrow {
namespace {

namespace fb = flatbuffers;

// Field slots of the tables we build, as builder vtable offsets (4 + 2 * id).
constexpr fb::voffset_t Slot(int id) { return static_cast<fb::voffset_t>(4 + 2 * id); }

constexpr int16_t kMetadataV5 = 4;
constexpr uint8_t kHeaderSchema = 1;
constexpr uint8_t kHeaderRecordBatch = 3;
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr int32_t kContinuation = -1;

// Structs stored inline in vectors; layout fixed by the format (little-endian,
// 8-byte aligned, padding zero).
struct alignas(8) FieldNodeStruct {
  int64_t length;
  int64_t null_count;
};
struct alignas(8) BufferStruct {
  int64_t offset;
  int64_t length;
};
struct alignas(8) BlockStruct {
  int64_t offset;
  int32_t meta_data_length;
  int32_t padding;
  int64_t body_length;
};
static_assert(sizeof(FieldNodeStruct) == 16 && sizeof(BufferStruct) == 16 && sizeof(BlockStruct) == 24);

fb::Offset<void> BuildKeyValues(fb::FlatBufferBuilder& b, const std::vector<KeyValue>& kvs) {
  std::vector<fb::Offset<void>> entries;
  entries.reserve(kvs.size());
  for (const KeyValue& kv : kvs) {
    auto key = b.CreateString(kv.key.data(), kv.key.size());
    auto value = b.CreateString(kv.value.data(), kv.value.size());
    auto start = b.StartTable();
    b.AddOffset(Slot(0), key);
    b.AddOffset(Slot(1), value);
    entries.push_back(fb::Offset<void>(b.EndTable(start)));
  }
  return fb::Offset<void>(b.CreateVector(entries).o);
}

fb::Offset<void> BuildType(fb::FlatBufferBuilder& b, const DataType& t) {
  switch (t.id) {
    case TypeId::kInt: {
      auto start = b.StartTable();
      b.AddElement<int32_t>(Slot(0), t.bit_width, 0);
      b.AddElement<uint8_t>(Slot(1), t.is_signed ? 1 : 0, 0);
      return fb::Offset<void>(b.EndTable(start));
    }
    case TypeId::kFloatingPoint: {
      auto start = b.StartTable();
      b.AddElement<int16_t>(Slot(0), static_cast<int16_t>(t.precision), 0);
      return fb::Offset<void>(b.EndTable(start));
    }
    case TypeId::kTimestamp: {
      fb::Offset<fb::String> tz;
      if (!t.timezone.empty()) tz = b.CreateString(t.timezone.data(), t.timezone.size());
      auto start = b.StartTable();
      b.AddElement<int16_t>(Slot(0), static_cast<int16_t>(t.unit), 0);
      if (!t.timezone.empty()) b.AddOffset(Slot(1), tz);
      return fb::Offset<void>(b.EndTable(start));
    }
    case TypeId::kBinary:
    case TypeId::kUtf8:
    case TypeId::kBool:
      break;
  }
  // The remaining types have no fields, but the table must still exist.
  return fb::Offset<void>(b.EndTable(b.StartTable()));
}

fb::Offset<void> BuildField(fb::FlatBufferBuilder& b, const Field& f) {
  auto name = b.CreateString(f.name.data(), f.name.size());
  auto type = BuildType(b, f.type);
  auto children = b.CreateVector(std::vector<fb::Offset<void>>{});
  fb::Offset<void> metadata;
  if (!f.metadata.empty()) metadata = BuildKeyValues(b, f.metadata);
  auto start = b.StartTable();
  b.AddOffset(Slot(0), name);
  b.AddElement<uint8_t>(Slot(1), f.nullable ? 1 : 0, 0);
  b.AddElement<uint8_t>(Slot(2), static_cast<uint8_t>(f.type.id), 0);
  b.AddOffset(Slot(3), type);
  b.AddOffset(Slot(5), children);
  if (!f.metadata.empty()) b.AddOffset(Slot(6), metadata);
  return fb::Offset<void>(b.EndTable(start));
}

fb::Offset<void> BuildSchema(fb::FlatBufferBuilder& b, const Schema& s) {
  std::vector<fb::Offset<void>> fields;
  fields.reserve(s.fields.size());
  for (const Field& f : s.fields) fields.push_back(BuildField(b, f));
  auto fields_vec = b.CreateVector(fields);
  fb::Offset<void> metadata;
  if (!s.metadata.empty()) metadata = BuildKeyValues(b, s.metadata);
  auto start = b.StartTable();
  // Endianness Little is the default and is left out.
  b.AddOffset(Slot(1), fields_vec);
  if (!s.metadata.empty()) b.AddOffset(Slot(2), metadata);
  return fb::Offset<void>(b.EndTable(start));
}

void FinishMessage(fb::FlatBufferBuilder& b, uint8_t header_type, fb::Offset<void> header, int64_t body_length) {
  auto start = b.StartTable();
  b.AddElement<int64_t>(Slot(3), body_length, 0);
  b.AddOffset(Slot(2), header);
  b.AddElement<int16_t>(Slot(0), kMetadataV5, 0);
  b.AddElement<uint8_t>(Slot(1), header_type, 0);
  b.Finish(fb::Offset<void>(b.EndTable(start)));
}

base::Error CheckBatch(const Schema& schema, const RecordBatch& batch, size_t index) {
  if (batch.length < 0) return base::Errorf("record batch {}: negative length {}", index, batch.length);
  if (batch.columns.size() != schema.fields.size()) {
    return base::Errorf("record batch {}: {} columns for {} fields", index, batch.columns.size(), schema.fields.size());
  }
  for (size_t i = 0; i < batch.columns.size(); ++i) {
    const ColumnData& c = batch.columns[i];
    const Field& f = schema.fields[i];
    if (c.length != batch.length) {
      return base::Errorf("record batch {}: column {} has length {}, batch has {}", index, i, c.length, batch.length);
    }
    if (static_cast<int>(c.buffers.size()) != BufferCount(f.type.id)) {
      return base::Errorf("record batch {}: column {} has {} buffers, its type needs {}", index, i, c.buffers.size(),
                          BufferCount(f.type.id));
    }
    if (c.null_count < 0 || c.null_count > c.length) {
      return base::Errorf("record batch {}: column {} has null count {} for length {}", index, i, c.null_count,
                          c.length);
    }
    if (c.null_count > 0 && c.buffers[0].length < BitmapBytes(c.length)) {
      return base::Errorf("record batch {}: column {} has nulls but no validity bitmap", index, i);
    }
    for (const BufferSource& bs : c.buffers) {
      if (bs.length < 0 || (bs.length > 0 && bs.data == nullptr && !bs.fill)) {
        return base::Errorf("record batch {}: column {} has a buffer without content", index, i);
      }
    }
  }
  return {};
}

}  // namespace

int BufferCount(TypeId id) {
  switch (id) {
    case TypeId::kBinary:
    case TypeId::kUtf8:
      return 3;
    case TypeId::kInt:
    case TypeId::kFloatingPoint:
    case TypeId::kBool:
    case TypeId::kTimestamp:
      return 2;
  }
  return 0;
}

namespace {

// Everything of a file but its body buffers: the three kinds of flatbuffer
// and the positions that follow from their sizes.
struct Layout {
  fb::FlatBufferBuilder schema_msg{1024};
  std::vector<fb::FlatBufferBuilder> batch_msgs;
  fb::FlatBufferBuilder footer{1024};
  int64_t total = 0;
};

base::Error Plan(const Schema& schema, std::span<const RecordBatch> batches, Layout& layout) {
  for (size_t i = 0; i < batches.size(); ++i) {
    if (auto err = CheckBatch(schema, batches[i], i)) return err;
  }

  // Build every message flatbuffer first so that the whole output size is
  // known and the output grows once.
  FinishMessage(layout.schema_msg, kHeaderSchema, BuildSchema(layout.schema_msg, schema), 0);

  std::vector<int64_t> body_lengths;
  layout.batch_msgs.reserve(batches.size());
  for (const RecordBatch& batch : batches) {
    std::vector<FieldNodeStruct> nodes;
    std::vector<BufferStruct> buffers;
    nodes.reserve(batch.columns.size());
    int64_t running = 0;
    for (const ColumnData& c : batch.columns) {
      nodes.push_back({c.length, c.null_count});
      for (const BufferSource& bs : c.buffers) {
        buffers.push_back({running, bs.length});
        running += Pad8(bs.length);
      }
    }
    fb::FlatBufferBuilder& b = layout.batch_msgs.emplace_back(256 + 32 * buffers.size());
    auto nodes_vec = b.CreateVectorOfStructs(nodes.data(), nodes.size());
    auto buffers_vec = b.CreateVectorOfStructs(buffers.data(), buffers.size());
    auto start = b.StartTable();
    b.AddElement<int64_t>(Slot(0), batch.length, 0);
    b.AddOffset(Slot(1), nodes_vec);
    b.AddOffset(Slot(2), buffers_vec);
    FinishMessage(b, kHeaderRecordBatch, fb::Offset<void>(b.EndTable(start)), running);
    body_lengths.push_back(running);
  }

  // Footer: its blocks need the file offsets, which follow from the sizes.
  std::vector<BlockStruct> blocks;
  int64_t pos = 8 + 8 + Pad8(layout.schema_msg.GetSize());
  for (size_t i = 0; i < layout.batch_msgs.size(); ++i) {
    const int64_t meta = 8 + Pad8(layout.batch_msgs[i].GetSize());
    if (meta > std::numeric_limits<int32_t>::max()) return base::New("record batch metadata too large");
    blocks.push_back({pos, static_cast<int32_t>(meta), 0, body_lengths[i]});
    pos += meta + body_lengths[i];
  }
  fb::FlatBufferBuilder& footer = layout.footer;
  auto schema_off = BuildSchema(footer, schema);
  auto dicts = footer.CreateVectorOfStructs<BlockStruct>(nullptr, 0);
  auto recs = footer.CreateVectorOfStructs(blocks.data(), blocks.size());
  auto start = footer.StartTable();
  footer.AddOffset(Slot(3), recs);
  footer.AddOffset(Slot(2), dicts);
  footer.AddOffset(Slot(1), schema_off);
  footer.AddElement<int16_t>(Slot(0), kMetadataV5, 0);
  footer.Finish(fb::Offset<void>(footer.EndTable(start)));
  layout.total = pos + 8 + footer.GetSize() + 4 + 6;
  return {};
}

// Writes the file of `layout` and `batches` into `sink`, in file order. The
// one walk over the file that both the contiguous and the scattered form
// use, so that they cannot differ. A Sink has Copy(bytes, n) for bytes the
// writer made, Zeros(n) and Buffer(source) for a body buffer; only Buffer
// can fail (its fill function).
template <typename Sink>
base::Error Emit(const Layout& layout, std::span<const RecordBatch> batches, Sink& sink) {
  static constexpr char kZeros[8] = {};
  auto le32 = [&](int32_t v) {
    char bytes[4];
    std::memcpy(bytes, &v, 4);  // the hosts we run on are little-endian
    sink.Copy(bytes, 4);
  };
  // An encapsulated message: marker, padded length, flatbuffer, zero padding.
  auto message = [&](const fb::FlatBufferBuilder& b) {
    const int64_t size = b.GetSize();
    const int64_t padded = Pad8(size);
    le32(kContinuation);
    le32(static_cast<int32_t>(padded));
    sink.Copy(b.GetBufferPointer(), static_cast<size_t>(size));
    sink.Copy(kZeros, static_cast<size_t>(padded - size));
  };
  sink.Copy(kMagic, 6);
  sink.Copy(kZeros, 2);
  message(layout.schema_msg);
  for (size_t i = 0; i < batches.size(); ++i) {
    message(layout.batch_msgs[i]);
    for (const ColumnData& c : batches[i].columns) {
      for (const BufferSource& bs : c.buffers) {
        if (bs.length > 0) {
          if (auto err = sink.Buffer(bs)) return err;
        }
        sink.Copy(kZeros, static_cast<size_t>(Pad8(bs.length) - bs.length));
      }
    }
  }
  le32(kContinuation);
  le32(0);
  sink.Copy(layout.footer.GetBufferPointer(), layout.footer.GetSize());
  le32(static_cast<int32_t>(layout.footer.GetSize()));
  sink.Copy(kMagic, 6);
  return {};
}

// Appends to one string: spans are copied, fill functions write in place.
struct StringSink {
  std::string& out;
  void Copy(const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
  base::Error Buffer(const BufferSource& src) {
    if (src.data != nullptr) {
      Copy(src.data, static_cast<size_t>(src.length));
      return {};
    }
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(src.length));
    return src.fill(out.data() + at);
  }
};

bool Borrowed(const BufferSource& src) { return src.data != nullptr && src.length >= FilePieces::kMinBorrowedBytes; }

}  // namespace

// Writes into storage of exactly the size the owned pieces need (so that no
// piece moves while the file is written), and points at large spans.
class FilePieces::Sink {
 public:
  Sink(FilePieces& f, int64_t owned_bytes) : f_(f) {
    f_.owned_ = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(owned_bytes));
    cursor_ = f_.owned_.get();
  }
  void Copy(const void* p, size_t n) {
    if (n == 0) return;
    std::memcpy(Reserve(n), p, n);
  }
  base::Error Buffer(const BufferSource& src) {
    if (Borrowed(src)) {
      f_.pieces_.emplace_back(static_cast<const char*>(src.data), static_cast<size_t>(src.length));
      return {};
    }
    if (src.data != nullptr) {
      Copy(src.data, static_cast<size_t>(src.length));
      return {};
    }
    return src.fill(Reserve(static_cast<size_t>(src.length)));
  }

 private:
  // Room for n more owned bytes, joined to the previous piece when that one
  // ends where they start (a borrowed piece can only end there when it ends
  // just before the storage, at its very first byte).
  char* Reserve(size_t n) {
    char* at = cursor_;
    cursor_ += n;
    auto& pieces = f_.pieces_;
    if (!pieces.empty() && pieces.back().data() + pieces.back().size() == at && at != f_.owned_.get()) {
      pieces.back() = std::span<const char>(pieces.back().data(), pieces.back().size() + n);
    } else {
      pieces.emplace_back(at, n);
    }
    return at;
  }

  FilePieces& f_;
  char* cursor_;
};

void FilePieces::AppendTo(std::string& out) const {
  out.reserve(out.size() + static_cast<size_t>(size_));
  for (std::span<const char> p : pieces_) out.append(p.data(), p.size());
}

base::Error WriteFile(const Schema& schema, std::span<const RecordBatch> batches, std::string& out) {
  Layout layout;
  if (auto err = Plan(schema, batches, layout)) return err;
  const size_t start = out.size();
  out.reserve(start + static_cast<size_t>(layout.total));
  StringSink sink{out};
  if (auto err = Emit(layout, batches, sink)) {
    out.resize(start);
    return err;
  }
  return {};
}

base::Result<FilePieces> WriteFilePieces(const Schema& schema, std::span<const RecordBatch> batches) {
  Layout layout;
  if (auto err = Plan(schema, batches, layout)) return err;
  int64_t borrowed = 0;
  size_t borrowed_count = 0;
  for (const RecordBatch& b : batches) {
    for (const ColumnData& c : b.columns) {
      for (const BufferSource& bs : c.buffers) {
        if (Borrowed(bs)) {
          borrowed += bs.length;
          ++borrowed_count;
        }
      }
    }
  }
  FilePieces file;
  file.size_ = layout.total;
  // At most one owned run before and after every borrowed piece.
  file.pieces_.reserve(2 * borrowed_count + 1);
  FilePieces::Sink sink(file, layout.total - borrowed);
  if (auto err = Emit(layout, batches, sink)) return err;
  return file;
}

}  // namespace data::arrow
