#include "data/arrow/arrow.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/format.h"
#include "data/field_config.h"
#include "data/frame_meta.h"
#include "data/labels.h"

namespace data::arrow {
namespace {

// Packs `n` bytes that are each 0 or 1 into an LSB-first bitmap of
// BitmapBytes(n) bytes (unused high bits zero).
void PackBits(const uint8_t* bytes, int64_t n, char* dest) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, 8);
    // Every byte is 0 or 1; the multiplication gathers byte j's low bit into
    // bit 56 + j without carries.
    dest[i / 8] = static_cast<char>(((x & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
  }
  if (i < n) {
    uint8_t last = 0;
    for (int64_t j = i; j < n; ++j) last |= static_cast<uint8_t>((bytes[j] & 1) << (j - i));
    dest[i / 8] = static_cast<char>(last);
  }
}

template <FieldType T>
constexpr DataType ArrowTypeOf() {
  using E = typename FieldTypeTraits<T>::Element;
  if constexpr (std::is_same_v<E, float>) {
    return DataType::Float(Precision::kSingle);
  } else if constexpr (std::is_same_v<E, double>) {
    return DataType::Float(Precision::kDouble);
  } else if constexpr (std::is_same_v<E, bool>) {
    return DataType::Bool();
  } else if constexpr (std::is_same_v<E, std::string>) {
    return DataType::Utf8();
  } else if constexpr (std::is_same_v<E, RawJSON>) {
    return DataType::Binary();
  } else if constexpr (std::is_same_v<E, base::Time>) {
    return DataType::Timestamp(TimeUnit::kNanosecond);
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    return DataType::Int(16, false);
  } else {
    static_assert(std::is_integral_v<E>);
    return DataType::Int(static_cast<int32_t>(sizeof(E) * 8), std::is_signed_v<E>);
  }
}

// The failure of a time the Arrow timestamp cannot hold. Clamping or a null
// would pass a wrong value for a real one, so the frame is refused and the
// text says what the user can do about it.
base::Error TimeOutOfRange(size_t index, const std::string& name, const base::Time& t) {
  const std::string column = name.empty() ? fmt::format("{} (unnamed)", index) : base::Quote(name);
  return base::Wrap(
      fmt::format("column {} holds the time {}, which the Arrow frame format cannot carry: it takes times from "
                  "{} to {}; cast the column to text or filter such rows out in the query",
                  column, base::FormatRFC3339Nano(t),
                  base::FormatRFC3339Nano(base::Time::FromUnixNano(std::numeric_limits<int64_t>::min())),
                  base::FormatRFC3339Nano(base::Time::FromUnixNano(std::numeric_limits<int64_t>::max()))),
      ErrTimeOutOfRange());
}

// Packs the validity bytes of a nullable column into a bitmap owned by the
// table and returns its null count; a column without nulls gets no bitmap.
// Counting from the packed bits is one pass over the bytes instead of two.
int64_t BuildValidity(const Vector& vec, int64_t rows, Table& table, BufferSource& out) {
  auto bitmap = std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(Pad8(BitmapBytes(rows))), 0);
  PackBits(vec.Validity().data(), rows, reinterpret_cast<char*>(bitmap->data()));
  int64_t valid = 0;
  const uint8_t* words = bitmap->data();
  for (size_t i = 0; i < bitmap->size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, words + i, 8);
    valid += std::popcount(w);
  }
  const int64_t nulls = rows - valid;
  if (nulls > 0) {
    out = BufferSource::Span(bitmap->data(), BitmapBytes(rows));
    table.owned.push_back(std::move(bitmap));
  } else {
    out = BufferSource::Empty();
  }
  return nulls;
}

template <FieldType T>
base::Result<ColumnData> BuildColumn(const data::Field& field, size_t index, int64_t rows, Table& table) {
  using E = typename FieldTypeTraits<T>::Element;
  const auto& vec = field.Typed<T>();
  ColumnData col;
  col.length = rows;
  BufferSource validity;
  if constexpr (FieldTypeTraits<T>::kNullable) col.null_count = BuildValidity(vec, rows, table, validity);
  col.buffers.push_back(std::move(validity));
  if constexpr (std::is_same_v<E, bool>) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(vec.Values().data());
    col.buffers.push_back(
        BufferSource::Fill(BitmapBytes(rows), [bytes, rows](char* dest) { PackBits(bytes, rows, dest); }));
  } else if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, RawJSON>) {
    // The column already holds Arrow's layout: rows + 1 offsets from 0, then
    // the bytes; the vector keeps them within what 32-bit offsets address.
    const auto offsets = vec.Offsets();
    const auto bytes = vec.Bytes();
    col.buffers.push_back(BufferSource::Span(offsets.data(), static_cast<int64_t>(offsets.size_bytes())));
    col.buffers.push_back(BufferSource::Span(bytes.data(), static_cast<int64_t>(bytes.size())));
  } else if constexpr (std::is_same_v<E, base::Time>) {
    if (!vec.Wide()) {
      // The column's nanoseconds are the timestamp buffer as it is (null
      // slots 0).
      const auto nanos = vec.Nanos();
      col.buffers.push_back(BufferSource::Span(nanos.data(), static_cast<int64_t>(nanos.size_bytes())));
    } else {
      // Times the compact form could not hold: converted and range-checked
      // in one pass while writing.
      const uint8_t* valid = FieldTypeTraits<T>::kNullable ? vec.Validity().data() : nullptr;
      const auto* elems = vec.WideTimes().data();
      std::string name = field.Name;
      col.buffers.push_back(
          BufferSource::Fill(rows * 8, [elems, valid, rows, index, name = std::move(name)](char* dest) -> base::Error {
            for (int64_t i = 0; i < rows; ++i) {
              int64_t ns = 0;
              if ((valid == nullptr || valid[i] != 0) && !internal::TimeBuffer::UnixNanos(elems[i], ns)) {
                return TimeOutOfRange(index, name, elems[i]);
              }
              std::memcpy(dest + 8 * i, &ns, 8);
            }
            return {};
          }));
    }
  } else {
    const auto bytes = vec.FixedWidthBytes();
    col.buffers.push_back(BufferSource::Span(bytes.data(), static_cast<int64_t>(bytes.size())));
  }
  return col;
}

base::Result<Field> BuildField(const data::Field& f) {
  Field out;
  out.name = f.Name;
  if (!IsValidFieldType(f.Type())) {
    return base::Errorf("unsupported type for conversion to arrow: {}", f.HasVector() ? String(f.Type()) : "<nil>");
  }
  VisitFieldType(f.Type(), [&](auto tag) {
    out.type = ArrowTypeOf<decltype(tag)::kType>();
    out.nullable = decltype(tag)::kNullable;
  });
  if (f.Config) {
    // The encoder's error goes out as it is, as it does from the JSON form.
    auto cfg = FieldConfigToJSON(*f.Config);
    if (!cfg.ok()) return cfg.error();
    out.metadata.push_back({"config", std::move(*cfg)});
  }
  if (f.Labels) {
    std::string labels;
    AppendLabelsJSON(labels, *f.Labels);
    out.metadata.push_back({"labels", std::move(labels)});
  }
  out.metadata.push_back({"tstype", std::string(TypeFamily(f.Type()))});
  return out;
}

}  // namespace

const base::Error& ErrTimeOutOfRange() {
  static const base::Error& kErr =
      base::Sentinel(base::New("time outside the range of the Arrow frame format's nanosecond timestamps"));
  return kErr;
}

base::Result<Table> FrameToArrowTable(const Frame& frame) {
  auto rows = frame.RowLen();
  if (!rows.ok()) return rows.error();
  Table table;
  table.num_rows = static_cast<int64_t>(*rows);
  table.schema.fields.reserve(frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    auto f = BuildField(*frame.Fields[i]);
    if (!f.ok()) return f.error();
    table.schema.fields.push_back(std::move(*f));
  }
  if (frame.Meta) {
    auto meta = FrameMetaToJSON(*frame.Meta);
    if (!meta.ok()) return meta.error();
    table.schema.metadata.push_back({"meta", std::move(*meta)});
  }
  table.schema.metadata.push_back({"name", frame.Name});
  table.schema.metadata.push_back({"refId", frame.RefID});

  if (table.num_rows == 0) return table;
  RecordBatch batch;
  batch.length = table.num_rows;
  batch.columns.reserve(frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const data::Field& f = *frame.Fields[i];
    auto col = VisitFieldType(f.Type(), [&](auto tag) -> base::Result<ColumnData> {
      return BuildColumn<decltype(tag)::kType>(f, i, table.num_rows, table);
    });
    if (!col.ok()) return col.error();
    batch.columns.push_back(std::move(*col));
  }
  table.batches.push_back(std::move(batch));
  return table;
}

base::Error MarshalArrowTo(const Frame& frame, std::string& out) {
  auto table = FrameToArrowTable(frame);
  if (!table.ok()) return table.error();
  return WriteFile(table->schema, table->batches, out);
}

base::Result<ArrowFile> MarshalArrowPieces(const Frame& frame) {
  auto table = FrameToArrowTable(frame);
  if (!table.ok()) return table.error();
  auto file = WriteFilePieces(table->schema, table->batches);
  if (!file.ok()) return file.error();
  return ArrowFile{std::move(*file), std::move(table->owned)};
}

base::Result<std::string> MarshalArrow(const Frame& frame) {
  std::string out;
  if (auto err = MarshalArrowTo(frame, out)) return err;
  return out;
}

base::Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& f : frames) {
    if (f == nullptr) return base::New("frame can not be nil");
    auto b = MarshalArrow(*f);
    if (!b.ok()) return b.error();
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace data::arrow
