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

void AppendLE32(std::string& out, int32_t v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);  // the hosts we run on are little-endian
  out.append(bytes, 4);
}

// Appends an encapsulated message (marker, padded length, flatbuffer, zero
// padding) and returns its metaDataLength (8 + padded length).
int64_t AppendMessage(std::string& out, const fb::FlatBufferBuilder& b) {
  const int64_t size = b.GetSize();
  const int64_t padded = Pad8(size);
  AppendLE32(out, kContinuation);
  AppendLE32(out, static_cast<int32_t>(padded));
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), static_cast<size_t>(size));
  out.append(static_cast<size_t>(padded - size), '\0');
  return 8 + padded;
}

// Appends one body buffer with its zero padding.
base::Error AppendBuffer(std::string& out, const BufferSource& src) {
  if (src.length > 0) {
    if (src.data != nullptr) {
      out.append(static_cast<const char*>(src.data), static_cast<size_t>(src.length));
    } else {
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(src.length));
      if (auto err = src.fill(out.data() + at)) return err;
    }
  }
  out.append(static_cast<size_t>(Pad8(src.length) - src.length), '\0');
  return {};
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

base::Error WriteFile(const Schema& schema, std::span<const RecordBatch> batches, std::string& out) {
  for (size_t i = 0; i < batches.size(); ++i) {
    if (auto err = CheckBatch(schema, batches[i], i)) return err;
  }

  // Build every message flatbuffer first so that the whole output size is
  // known and `out` grows once.
  fb::FlatBufferBuilder schema_msg(1024);
  FinishMessage(schema_msg, kHeaderSchema, BuildSchema(schema_msg, schema), 0);

  std::vector<fb::FlatBufferBuilder> batch_msgs;
  std::vector<int64_t> body_lengths;
  batch_msgs.reserve(batches.size());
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
    fb::FlatBufferBuilder& b = batch_msgs.emplace_back(256 + 32 * buffers.size());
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
  int64_t pos = 8 + 8 + Pad8(schema_msg.GetSize());
  for (size_t i = 0; i < batch_msgs.size(); ++i) {
    const int64_t meta = 8 + Pad8(batch_msgs[i].GetSize());
    if (meta > std::numeric_limits<int32_t>::max()) return base::New("record batch metadata too large");
    blocks.push_back({pos, static_cast<int32_t>(meta), 0, body_lengths[i]});
    pos += meta + body_lengths[i];
  }
  fb::FlatBufferBuilder footer(1024);
  {
    auto schema_off = BuildSchema(footer, schema);
    auto dicts = footer.CreateVectorOfStructs<BlockStruct>(nullptr, 0);
    auto recs = footer.CreateVectorOfStructs(blocks.data(), blocks.size());
    auto start = footer.StartTable();
    footer.AddOffset(Slot(3), recs);
    footer.AddOffset(Slot(2), dicts);
    footer.AddOffset(Slot(1), schema_off);
    footer.AddElement<int16_t>(Slot(0), kMetadataV5, 0);
    footer.Finish(fb::Offset<void>(footer.EndTable(start)));
  }
  const int64_t total = pos + 8 + footer.GetSize() + 4 + 6;

  const size_t start = out.size();
  out.reserve(start + static_cast<size_t>(total));
  out.append(kMagic, 6);
  out.append(2, '\0');
  AppendMessage(out, schema_msg);
  for (size_t i = 0; i < batches.size(); ++i) {
    AppendMessage(out, batch_msgs[i]);
    for (const ColumnData& c : batches[i].columns) {
      for (const BufferSource& bs : c.buffers) {
        if (auto err = AppendBuffer(out, bs)) {
          out.resize(start);
          return err;
        }
      }
    }
  }
  AppendLE32(out, kContinuation);
  AppendLE32(out, 0);
  out.append(reinterpret_cast<const char*>(footer.GetBufferPointer()), footer.GetSize());
  AppendLE32(out, static_cast<int32_t>(footer.GetSize()));
  out.append(kMagic, 6);
  return {};
}

}  // namespace data::arrow
