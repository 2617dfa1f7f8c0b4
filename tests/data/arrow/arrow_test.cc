/*
 * Checks that frames written as Arrow files keep their names, types, metadata and values, and that
 * encoding refuses what the format cannot hold. SampleFrames builds the named inputs; the interop
 * test encodes them, checks the file layout, has Node decode the whole batch and compares each
 * description with values the Expected helpers read from the frame itself. The tests of the
 * scattered form take the contiguous output of MarshalArrow as their reference. The
 * FrameToArrowTable tests look at the table before it is serialized, where key order and buffers
 * can be inspected directly. Each test builds its own frames, so none depends on another having
 * run.
 */
#include "data/arrow/arrow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "data/arrow/arrow_check.h"
#include "data/arrow/sample_frames.h"
#include "data/field_config.h"
#include "data/frame_meta.h"

namespace data::arrow {
namespace {

using data::Field;
using nlohmann::json;

// Takes the bytes as unsigned char: a plain char may be signed, and a byte such as 0xc3 would then
// shift to a negative index into the digits. Here 0xc3 gives d[12] and d[3], "c3".
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The type text the independent reader prints for each field type.
std::string ArrowTypeText(FieldType t) {
  // Nullability is stripped first because Arrow keeps it as a flag on the field, not in the type,
  // so the nullable and plain forms share one case. Enums are written as their 16-bit index and
  // thus read back as Uint16.
  switch (NonNullableType(t)) {
    case FieldTypeInt8:
      return "Int8";
    case FieldTypeInt16:
      return "Int16";
    case FieldTypeInt32:
      return "Int32";
    case FieldTypeInt64:
      return "Int64";
    case FieldTypeUint8:
      return "Uint8";
    case FieldTypeUint16:
    case FieldTypeEnum:
      return "Uint16";
    case FieldTypeUint32:
      return "Uint32";
    case FieldTypeUint64:
      return "Uint64";
    case FieldTypeFloat32:
      return "Float32";
    case FieldTypeFloat64:
      return "Float64";
    case FieldTypeString:
      return "Utf8";
    case FieldTypeBool:
      return "Bool";
    case FieldTypeTime:
      return "Timestamp<NANOSECOND>";
    case FieldTypeJSON:
      return "Binary";
    default:
      return "?";
  }
}

// A value as the decoder script prints it.
template <typename E>
json ExpectedElement(const E& v) {
  // 64-bit integers are compared as decimal text, since a JavaScript number is exact only up to
  // 2^53.
  if constexpr (std::is_same_v<E, int64_t> || std::is_same_v<E, uint64_t>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<E, float> || std::is_same_v<E, double>) {
    // JSON has no literal for NaN or the infinities, so they travel as strings. NaN must be caught
    // before any comparison by value, as it is unequal even to itself. Widening a float to double
    // is exact, so both sides hold the same number.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<E, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<E, base::Time>) {
    // The display offset takes no part: sec -7200 with nsec 1 gives -7199999999999 whatever the
    // offset. The product must fit in 64 bits, so sample times have to stay within the nanosecond
    // range.
    return std::to_string(v.sec * 1000000000 + v.nsec);
  } else if constexpr (std::is_same_v<E, RawJSON>) {
    return Hex(v.bytes);
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    return v.value;
  } else {
    return static_cast<int64_t>(v);
  }
}

// Builds the column as the decoder should print it, one entry per row. VisitFieldType passes a tag
// whose kType selects the typed vector at compile time, so one lambda serves the different element
// types. A null row becomes JSON null, which stays distinct from the string "NaN"; GetOptional is
// dereferenced only after that check.
json ExpectedValues(const Field& f) {
  json out = json::array();
  VisitFieldType(f.Type(), [&](auto tag) {
    const auto& vec = f.Typed<decltype(tag)::kType>();
    for (size_t i = 0; i < vec.Len(); ++i) {
      if (vec.IsNull(i)) {
        out.push_back(nullptr);
      } else if constexpr (std::is_same_v<typename decltype(tag)::Element, bool>) {
        out.push_back(vec.Get(i) != 0);  // bool elements are stored as bytes
      } else {
        out.push_back(ExpectedElement(*vec.GetOptional(i)));
      }
    }
  });
  return out;
}

// Labels and config are expected as JSON text inside a string, not as nested objects, because
// Arrow metadata maps strings to strings. A label set that is present but empty still gets a key,
// with the value "{}", while an absent one gets none. The config must be one that JSON can hold,
// since the result is dereferenced without a check.
json ExpectedFieldMetadata(const Field& f) {
  json m = json::object();
  m["tstype"] = std::string(TypeFamily(f.Type()));
  if (f.Labels) {
    std::string s;
    AppendLabelsJSON(s, *f.Labels);
    m["labels"] = s;
  }
  if (f.Config) m["config"] = *FieldConfigToJSON(*f.Config);
  return m;
}

// Compares one decoded description with the frame it came from. A failed ASSERT leaves this
// function but not the caller's loop, so the remaining frames are still compared.
void ExpectDecodedFrame(const Frame& frame, const json& d) {
  ASSERT_FALSE(d.contains("error")) << d["error"];
  // The name and refId keys are expected even when their values are empty; meta is expected only
  // when the frame has one, and then also if it is a default FrameMeta.
  json meta = {{"name", frame.Name}, {"refId", frame.RefID}};
  if (frame.Meta) meta["meta"] = *FrameMetaToJSON(*frame.Meta);
  EXPECT_EQ(d["schemaMetadata"], meta);
  const size_t rows = frame.Rows();
  EXPECT_EQ(d["numRows"], rows);
  EXPECT_EQ(d["tableNumRows"], rows);
  // A frame without rows is written with no record batch at all, rather than with one batch of
  // length 0.
  EXPECT_EQ(d["numRecordBatches"], rows == 0 ? 0 : 1);
  EXPECT_EQ(d["numDictionaries"], 0);
  // Stops here on a mismatch because the loop indexes the decoded fields by the frame's own
  // positions.
  ASSERT_EQ(d["fields"].size(), frame.Fields.size());
  for (size_t i = 0; i < frame.Fields.size(); ++i) {
    const Field& f = *frame.Fields[i];
    const json& got = d["fields"][i];
    SCOPED_TRACE("field " + std::to_string(i) + " " + String(f.Type()));
    EXPECT_EQ(got["name"], f.Name);
    EXPECT_EQ(got["type"], ArrowTypeText(f.Type()));
    EXPECT_EQ(got["nullable"], Nullable(f.Type()));
    EXPECT_EQ(got["metadata"], ExpectedFieldMetadata(f));
    EXPECT_EQ(got["nullCount"], f.vector()->NullCount());
    if (IsTime(f.Type())) {
      EXPECT_EQ(got["unit"], 3);
      EXPECT_EQ(got["timezone"], nullptr);
    }
    // Without rows there is no batch to read values from, so name, type and metadata are what is
    // left to compare.
    if (rows > 0) {
      EXPECT_EQ(got["values"], ExpectedValues(f));
    }
  }
}

// Puts a null next to a NaN in one column, so that confusing the two would show: the null count
// must be 1, not 2. The metadata test also relies on this frame, on cpu coming first with its
// single label and on f32 coming second with neither labels nor config.
std::unique_ptr<Frame> SpecialFloatsFrame() {
  auto frame = std::make_unique<Frame>("specials");
  auto cpu = std::make_unique<Field>("cpu", Labels{{"host", "a"}}, NewVector(FieldTypeNullableFloat64));
  auto& v = cpu->Typed<FieldTypeNullableFloat64>();
  v.Append(1.5);
  v.AppendNull();
  v.Append(std::numeric_limits<double>::quiet_NaN());
  auto f32 = std::make_unique<Field>("f32", std::nullopt, NewVector(FieldTypeFloat32));
  auto& w = f32->Typed<FieldTypeFloat32>();
  w.Append(std::numeric_limits<float>::infinity());
  w.Append(-std::numeric_limits<float>::infinity());
  w.Append(std::numeric_limits<float>::quiet_NaN());
  frame->Fields.push_back(std::move(cpu));
  frame->Fields.push_back(std::move(f32));
  return frame;
}

// Alternates two-row string columns at even positions with nullable int64 columns at odd ones.
// Empty and repeated names are legal, so fields have to be matched by position and never looked up
// by name.
std::unique_ptr<Frame> NamesAndMetadataFrame() {
  auto frame = std::make_unique<Frame>("n\xc3\xa4me \xe6\x97\xa5");
  // The literal is split because a hex escape takes as many hex digits as follow it: "\xa9f" would
  // be read as one escape that is too large for a char.
  frame->RefID =
      "r\xc3\xa9"
      "f";
  const char* names[] = {"", "", "dup", "dup", "temp\xc3\xa9rature", "\xe6\x97\xa5\xe6\x9c\xac"};
  for (size_t i = 0; i < 6; ++i) {
    frame->Fields.push_back(samples::SampleField(i % 2 ? FieldTypeNullableInt64 : FieldTypeString, names[i], 2));
  }
  // An empty label set is not the same as none: this field gets a labels key, while field 0 does
  // not.
  frame->Fields[1]->Labels = Labels{};
  frame->Fields[2]->Labels = Labels{{"zone", "\xc3\xa9"}, {"host", "a"}};
  FieldConfig cfg;
  cfg.DisplayName = "Temperature";
  cfg.Unit = "celsius";
  cfg.SetDecimals(2).SetMin(-40).SetFilterable(true);
  frame->Fields[4]->SetConfig(cfg);
  // A default config is still a config and is written as "{}", unlike the missing one on fields 0
  // to 3.
  frame->Fields[5]->SetConfig(FieldConfig{});
  return frame;
}

// The notice adds a nested list to the meta and the query text a non-ASCII character, so both have
// to survive the trip through JSON and the file's metadata.
FrameMeta SampleMeta() {
  FrameMeta m;
  m.Type = "timeseries-wide";
  m.TypeVersion = {0, 1};
  m.ExecutedQueryString = "SELECT 1 -- \xc3\xa9";
  m.PreferredVisualization = "graph";
  m.Notices.push_back(Notice{NoticeSeverityWarning, "careful", "", InspectTypeNone});
  return m;
}

// Named frames covering every field type with and without nulls, no rows,
// no fields, metadata, labels and config, non-ASCII names and bitmap edges.
std::vector<std::pair<std::string, std::unique_ptr<Frame>>> SampleFrames() {
  std::vector<std::pair<std::string, std::unique_ptr<Frame>>> frames;
  auto all = samples::AllTypesFrame(5);
  all->SetMeta(SampleMeta());
  frames.emplace_back("all thirty types with nulls, meta present", std::move(all));
  frames.emplace_back("NaN and infinities", SpecialFloatsFrame());
  // Type, labels and meta must reach the reader through the schema alone here, as there is no
  // batch to carry anything.
  auto empty = samples::AllTypesFrame(0);
  empty->SetMeta(SampleMeta());
  frames.emplace_back("fields without rows", std::move(empty));
  frames.emplace_back("no fields, empty name and refId", std::make_unique<Frame>());
  auto no_fields_meta = std::make_unique<Frame>("only meta");
  no_fields_meta->SetMeta(FrameMeta{});
  frames.emplace_back("no fields, empty meta", std::move(no_fields_meta));
  frames.emplace_back("empty, repeated and non-ASCII names; labels and config", NamesAndMetadataFrame());
  auto one_row = samples::AllTypesFrame(1);
  frames.emplace_back("one row (bitmaps shorter than a byte)", std::move(one_row));
  // 67 is 64 + 3: a bitmap fills one 64-bit word and runs three bits into the next, or eight full
  // bytes and part of a ninth.
  auto many = samples::AllTypesFrame(67);
  frames.emplace_back("67 rows (bitmaps over several words)", std::move(many));
  return frames;
}

// The frames of the interop table, decoded together in one run of the
// independent reader.
TEST(MarshalArrow, IndependentReaderDecodesEveryFrame) {
  if (!arrow_check::NodeAvailable()) GTEST_SKIP() << "node or apache-arrow missing";
  auto frames = SampleFrames();

  // Kept in the order of frames, because the decoder's results are matched to them by index.
  std::vector<std::string> files;
  for (auto& [name, frame] : frames) {
    auto bytes = MarshalArrow(*frame);
    ASSERT_TRUE(bytes.ok()) << name << ": " << bytes.error().Message();
    SCOPED_TRACE(name);
    // CheckFileLayout returns -1 after a failed check, which differs from both expected counts, so
    // a broken layout also shows up here under the frame's name.
    EXPECT_EQ(arrow_check::CheckFileLayout(*bytes), frame->Rows() == 0 ? 0 : 1);
    files.push_back(std::move(*bytes));
  }
  json decoded = arrow_check::DecodeWithNode(files);
  // Guards the loop below, which reads decoded by the index of frames.
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i].first);
    ExpectDecodedFrame(*frames[i].second, decoded[i]);
  }
}

// The scattered form is the contiguous file cut into pieces: the same bytes
// for every sample frame and for columns large enough to be borrowed, whose
// pieces then point at the frame's own storage instead of a copy.
TEST(MarshalArrowPieces, ConcatenationIsTheContiguousFile) {
  auto frames = SampleFrames();
  // At this size a column of 8-byte values takes 240000 bytes. Which buffers should be borrowed is
  // still worked out below from their sizes, so the check follows kMinBorrowedBytes if that
  // changes.
  frames.emplace_back("30000 rows of every type (columns borrowed)", samples::AllTypesFrame(30000));
  for (auto& [name, frame] : frames) {
    SCOPED_TRACE(name);
    auto want = MarshalArrow(*frame);
    ASSERT_TRUE(want.ok()) << want.error().Message();
    auto got = MarshalArrowPieces(*frame);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->file.size(), static_cast<int64_t>(want->size()));
    // Starting from a non-empty string shows that AppendTo adds to the end and does not overwrite
    // what the caller already has.
    std::string joined = "prefix";
    got->file.AppendTo(joined);
    EXPECT_EQ(joined, "prefix" + *want);

    // Which pieces point into the frame: exactly the column buffers that
    // are Arrow's own layout (fixed-width values, text offsets and bytes) of
    // at least kMinBorrowedBytes, each as one whole piece.
    std::set<std::pair<const char*, size_t>> borrowed;
    for (auto piece : got->file.pieces()) {
      EXPECT_FALSE(piece.empty());
      // Pointer and size are stored together, so a column buffer that was cut in two, or joined
      // with its neighbour, does not count as borrowed.
      borrowed.insert({piece.data(), piece.size()});
    }
    // Tests both directions: a large buffer in Arrow's layout must appear as its own piece, and a
    // small or converted one must not. Copying too much and borrowing too much therefore both
    // fail.
    auto expect_borrowed = [&](const void* data, size_t size, bool arrow_layout, const std::string& what) {
      const bool large = static_cast<int64_t>(size) >= FilePieces::kMinBorrowedBytes;
      EXPECT_EQ(borrowed.count({static_cast<const char*>(data), size}) == 1, large && arrow_layout) << what;
    };
    for (const auto& f : frame->Fields) {
      VisitFieldType(f->Type(), [&](auto tag) {
        constexpr FieldType T = decltype(tag)::kType;
        const auto& vec = f->Typed<T>();
        // A text column has two buffers that are judged separately, so with short strings the
        // offsets can be large enough to borrow while the bytes are not.
        if constexpr (TypedVector<T>::kText) {
          expect_borrowed(vec.Offsets().data(), vec.Offsets().size_bytes(), true, f->Name + " offsets");
          expect_borrowed(vec.Bytes().data(), vec.Bytes().size(), true, f->Name + " bytes");
        } else if constexpr (TypedVector<T>::kTime) {
          // Taken as they are while the column holds nanoseconds (the samples'
          // mixed display offsets make it hold base::Time, which is converted).
          expect_borrowed(vec.Nanos().data(), vec.Nanos().size_bytes(), !vec.Wide(), f->Name);
        } else {
          const auto bytes = vec.FixedWidthBytes();
          // Bools are packed into bits, so they are written.
          const bool is_bool = NonNullableType(T) == FieldTypeBool;
          expect_borrowed(bytes.data(), bytes.size(), !is_bool, f->Name);
        }
      });
    }
  }
}

// Metadata keys are expected in alphabetical order, config, labels, tstype on a field and meta,
// name, refId on the schema, with absent ones left out. The second half changes the same frame and
// converts it again, to show that present but empty parts add their keys.
TEST(FrameToArrowTable, MetadataKeysValuesAndOrder) {
  auto frame = SpecialFloatsFrame();
  auto table = FrameToArrowTable(*frame);
  ASSERT_TRUE(table.ok()) << table.error().Message();
  const auto& cpu = table->schema.fields[0];
  EXPECT_EQ(cpu.name, "cpu");
  EXPECT_EQ(cpu.type.id, TypeId::kFloatingPoint);
  EXPECT_EQ(cpu.type.precision, Precision::kDouble);
  EXPECT_TRUE(cpu.nullable);
  ASSERT_EQ(cpu.metadata.size(), 2u);
  EXPECT_EQ(cpu.metadata[0].key, "labels");
  EXPECT_EQ(cpu.metadata[0].value, R"({"host":"a"})");
  EXPECT_EQ(cpu.metadata[1].key, "tstype");
  EXPECT_EQ(cpu.metadata[1].value, "number");
  ASSERT_EQ(table->schema.metadata.size(), 2u);
  EXPECT_EQ(table->schema.metadata[0].key, "name");
  EXPECT_EQ(table->schema.metadata[1].key, "refId");
  // refId was never set on this frame, yet its key is written with an empty value.
  EXPECT_EQ(table->schema.metadata[1].value, "");
  ASSERT_EQ(table->batches.size(), 1u);
  // Counts the appended null but not the NaN beside it, which is an ordinary value.
  EXPECT_EQ(table->batches[0].columns[0].null_count, 1);

  frame->SetMeta(FrameMeta{});
  frame->Fields[1]->Labels = Labels{};
  frame->Fields[1]->SetConfig(FieldConfig{});
  table = FrameToArrowTable(*frame);
  ASSERT_TRUE(table.ok());
  ASSERT_EQ(table->schema.metadata.size(), 3u);
  EXPECT_EQ(table->schema.metadata[0].key, "meta");
  // Taken from the second conversion. The cpu reference above points into the table that the
  // assignment replaced, so it must not be read from here on.
  const auto& md = table->schema.fields[1].metadata;
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[0].key, "config");
  EXPECT_EQ(md[0].value, "{}");
  EXPECT_EQ(md[1].key, "labels");
  EXPECT_EQ(md[1].value, "{}");
  EXPECT_EQ(md[2].key, "tstype");
}

// Checks the mapping on the table itself, so it runs without Node. Bit width and sign are
// meaningful for kInt; rows with another id expect 0 and false there. The mix of plain and
// nullable types shows that nullability changes the field's flag and not its type.
TEST(FrameToArrowTable, TypeMapping) {
  struct Case {
    FieldType type;
    TypeId id;
    int bits;
    bool is_signed;
  };
  const Case kCases[] = {
      {FieldTypeInt8, TypeId::kInt, 8, true},
      {FieldTypeNullableInt16, TypeId::kInt, 16, true},
      {FieldTypeInt32, TypeId::kInt, 32, true},
      {FieldTypeNullableInt64, TypeId::kInt, 64, true},
      {FieldTypeUint8, TypeId::kInt, 8, false},
      {FieldTypeUint16, TypeId::kInt, 16, false},
      {FieldTypeNullableUint32, TypeId::kInt, 32, false},
      {FieldTypeUint64, TypeId::kInt, 64, false},
      {FieldTypeEnum, TypeId::kInt, 16, false},
      {FieldTypeNullableEnum, TypeId::kInt, 16, false},
      {FieldTypeString, TypeId::kUtf8, 0, false},
      {FieldTypeNullableJSON, TypeId::kBinary, 0, false},
      {FieldTypeBool, TypeId::kBool, 0, false},
      {FieldTypeNullableTime, TypeId::kTimestamp, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(String(c.type));
    Frame frame;
    frame.Fields.push_back(samples::SampleField(c.type, "x", 1));
    auto table = FrameToArrowTable(frame);
    ASSERT_TRUE(table.ok());
    const auto& t = table->schema.fields[0].type;
    EXPECT_EQ(t.id, c.id);
    EXPECT_EQ(t.bit_width, c.bits);
    EXPECT_EQ(t.is_signed, c.is_signed);
    EXPECT_EQ(table->schema.fields[0].nullable, Nullable(c.type));
    if (c.id == TypeId::kTimestamp) {
      EXPECT_EQ(t.unit, TimeUnit::kNanosecond);
      // The empty zone here is what the independent reader reports as a null timezone.
      EXPECT_EQ(t.timezone, "");
    }
  }
}

TEST(MarshalArrow, TimeWithOffsetIsWrittenAsUTCNanoseconds) {
  Frame frame;
  frame.Fields.push_back(samples::SampleField(FieldTypeTime, "t", 1));
  auto table = FrameToArrowTable(frame);
  ASSERT_TRUE(table.ok());
  // In Arrow's layout a fixed-width column has its validity bitmap at index 0 and its values at
  // index 1. The length is 8 for the single int64, with no padding counted.
  const auto& buf = table->batches[0].columns[0].buffers[1];
  ASSERT_EQ(buf.length, 8);
  int64_t ns = 0;
  // A buffer either produces its bytes through fill or points at existing ones through data. Both
  // are handled, so the test does not depend on which way the time column is stored; a true result
  // from fill is an error.
  if (buf.fill) {
    ASSERT_FALSE(buf.fill(reinterpret_cast<char*>(&ns)));
  } else {
    std::memcpy(&ns, buf.data, 8);
  }
  // One nanosecond after 7200 seconds before the epoch: -7200 * 1000000000 + 1.
  EXPECT_EQ(ns, -7199999999999);
}

// A time column holding nanoseconds is taken as it is; one holding
// base::Time per row (here: made so by a second display offset) is
// converted. Both give the same file for the same instants, nulls included,
// and only the first is borrowed by the pieces.
TEST(MarshalArrow, TimeColumnsOfBothFormsGiveTheSameFile) {
  constexpr size_t kRows = 5000;  // 40000 bytes of timestamps: borrowed when taken as they are
  auto make = [](bool wide) {
    auto frame = std::make_unique<Frame>("f");
    auto field = std::make_unique<Field>("t", std::nullopt, NewVector(FieldTypeNullableTime));
    auto& vec = field->Typed<FieldTypeNullableTime>();
    for (size_t i = 0; i < kRows; ++i) {
      // Leaves rows 3, 10, 17 and so on null.
      if (i % 7 == 3) {
        vec.AppendNull();
        continue;
      }
      // The last row must not be a null one, or the second offset would never be stored. With 5000
      // rows it is row 4999, and 4999 % 7 is 1, so it is kept. The check of Wide() below catches a
      // row count that breaks this.
      const int32_t offset = wide && i == kRows - 1 ? -18000 : 3600;
      // Seconds run from -9000000000 up to -8568086400, which is inside the range of 64-bit
      // nanoseconds, and nsec reaches at most 4999 * 7919 = 39587081, less than a second. The
      // offset changes the display and not the instant, so both frames hold equal times.
      vec.Append(base::Time{static_cast<int64_t>(i) * 86400 - 9'000'000'000, static_cast<int32_t>(i * 7919), offset});
    }
    EXPECT_EQ(vec.Wide(), wide);
    frame->Fields.push_back(std::move(field));
    return frame;
  };
  auto compact = make(false);
  auto wide = make(true);
  auto want = MarshalArrow(*wide);
  ASSERT_TRUE(want.ok()) << want.error().Message();
  auto got = MarshalArrow(*compact);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, *want);

  for (const auto* frame : {compact.get(), wide.get()}) {
    const auto& vec = frame->Fields[0]->Typed<FieldTypeNullableTime>();
    auto pieces = MarshalArrowPieces(*frame);
    ASSERT_TRUE(pieces.ok());
    std::string joined;
    pieces->file.AppendTo(joined);
    EXPECT_EQ(joined, *want);
    bool borrowed = false;
    for (auto piece : pieces->file.pieces()) {
      // Looks for one piece with exactly the address and size of the column's nanosecond storage;
      // equal bytes at another address would be a copy.
      borrowed |=
          piece.data() == reinterpret_cast<const char*>(vec.Nanos().data()) && piece.size() == vec.Nanos().size_bytes();
    }
    EXPECT_EQ(borrowed, !vec.Wide());
  }
}

// Each case must fail in the same way through MarshalArrowTo, MarshalArrow and MarshalArrowPieces.
// The exact messages are part of the check, including how a column is named: by its name if it has
// one, otherwise by its index.
TEST(MarshalArrow, Failures) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Frame>()> make;
    const char* message;
  };
  // The largest 64-bit nanosecond count is 9223372036.854775807 seconds, so 9223372037 is the
  // first whole second past it. That case leaves row 0 null and sets row 1, so the error must come
  // from the value and not from the null.
  const Case kCases[] = {
      {"different lengths",
       [] {
         auto f = std::make_unique<Frame>("x");
         f->Fields.push_back(samples::SampleField(FieldTypeInt64, "a", 3));
         f->Fields.push_back(samples::SampleField(FieldTypeInt64, "b", 2));
         return f;
       },
       "frame has different field lengths, field 0 is len 3 but field 1 is len 2"},
      {"absent field",
       [] {
         auto f = std::make_unique<Frame>("x");
         f->Fields.push_back(nullptr);
         return f;
       },
       "frame's field at index 0 is nil"},
      {"time outside 64-bit nanoseconds (the zero time)",
       [] {
         auto f = std::make_unique<Frame>("x");
         f->Fields.push_back(std::make_unique<Field>("t", std::nullopt, NewVector(FieldTypeTime, 1)));
         return f;
       },
       "column \"t\" holds the time 0001-01-01T00:00:00Z, which the Arrow frame format cannot carry: it takes times "
       "from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z; cast the column to text or filter "
       "such rows out in the query"},
      {"time past 2262 in an unnamed nullable column",
       [] {
         auto f = std::make_unique<Frame>("x");
         f->Fields.push_back(samples::SampleField(FieldTypeInt64, "a", 2));
         auto t = std::make_unique<Field>("", std::nullopt, NewVector(FieldTypeNullableTime, 2));
         t->Set(1, Value(std::in_place_index<FieldTypeNullableTime>, base::Time{9'223'372'037, 0, 0}));
         f->Fields.push_back(std::move(t));
         return f;
       },
       "column 1 (unnamed) holds the time 2262-04-11T23:47:17Z, which the Arrow frame format cannot carry: it takes "
       "times from 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z; cast the column to text or "
       "filter such rows out in the query"},
      // The JSON encoders' errors are returned as they are.
      {"config that JSON cannot hold",
       [] {
         auto f = std::make_unique<Frame>("x");
         f->Fields.push_back(samples::SampleField(FieldTypeInt64, "a", 1));
         FieldConfig cfg;
         cfg.Interval = std::numeric_limits<double>::quiet_NaN();
         f->Fields[0]->SetConfig(cfg);
         return f;
       },
       "json: unsupported value: NaN"},
      {"meta that JSON cannot hold",
       [] {
         auto f = std::make_unique<Frame>("x");
         FrameMeta meta;
         QueryStat stat;
         stat.Value = std::numeric_limits<double>::infinity();
         meta.Stats.push_back(stat);
         f->SetMeta(meta);
         return f;
       },
       "json: unsupported value: +Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = c.make();
    // A failed call must leave the caller's string as it was, with no partial file appended; the
    // text put in here makes such a leftover visible.
    std::string out = "keep";
    auto err = MarshalArrowTo(*frame, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    // Ties the error's identity to its text: the two time cases must match ErrTimeOutOfRange and
    // the others must not.
    EXPECT_EQ(base::Is(err, ErrTimeOutOfRange()), err.Message().find("Arrow frame format cannot") != std::string::npos);
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(MarshalArrow(*frame).ok());
    auto pieces = MarshalArrowPieces(*frame);
    ASSERT_FALSE(pieces.ok());
    EXPECT_EQ(pieces.error().Message(), c.message);
  }
}

TEST(MarshalArrow, NullTimesNeedNoRange) {
  // A null slot's storage is never converted, whatever it holds.
  Frame frame;
  // A nullable vector made with a length starts out as nulls, so this encodes, while the plain
  // time column made the same way in the failure table holds a real out-of-range time and is
  // refused.
  frame.Fields.push_back(std::make_unique<Field>("t", std::nullopt, NewVector(FieldTypeNullableTime, 2)));
  EXPECT_TRUE(MarshalArrow(frame).ok());
}

TEST(MarshalArrow, FramesListStopsAtTheFirstError) {
  Frames frames;
  frames.push_back(std::shared_ptr<Frame>(samples::AllTypesFrame(2)));
  auto ok = MarshalArrow(frames);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0], *MarshalArrow(*frames[0]));

  // The null frame sits between two good ones, so the list as a whole must fail instead of
  // returning the frames encoded before it.
  frames.push_back(nullptr);
  frames.push_back(std::shared_ptr<Frame>(samples::AllTypesFrame(2)));
  auto bad = MarshalArrow(frames);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "frame can not be nil");
}

TEST(MarshalArrow, ConcurrentEncodingOfOneFrameGivesTheSameBytes) {
  auto frame = samples::AllTypesFrame(1000);
  const std::string want = *MarshalArrow(*frame);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes its own
  // element without a lock.
  std::vector<std::string> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // the frame is shared by reference and only read.
    threads.emplace_back([&, i] { got[i] = *MarshalArrow(*frame); });
  }
  // Joining comes before the comparison, so the results are complete when they are read and frame
  // outlives its users.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace data::arrow
