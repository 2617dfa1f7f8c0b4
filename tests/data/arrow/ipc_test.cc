/*
 * Checks the Arrow file writer from several sides: exact bytes and sizes for small inputs, the
 * errors for batches that break the schema, and the values an outside reader decodes. Each test
 * builds a Schema and, where it needs rows, a RecordBatch whose columns carry a length, a null
 * count and their buffers. The batch goes to WriteFile, which appends to a string, or to
 * WriteFilePieces, whose pieces join to the same bytes. A Span refers to arrays the test owns, so
 * these must live until the write is done and the pieces are no longer read.
 */
#include "data/arrow/ipc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/arrow/arrow_check.h"

namespace data::arrow {
namespace {

// The loop variable is unsigned so that c >> 4 stays within 0 to 15; a signed char of 0xff would
// shift to a negative index. The byte 0xff gives "ff".
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One non-nullable Int64 column x = [1, 2] with schema metadata name=A: the
// bytes are fixed by the builder call order, and were checked against three
// independent readers.
TEST(IpcWriter, WorkedExampleBytes) {
  const char* kExpected =
      "4152524f57310000ffffffffb00000001000000000000a000e000600050008000a000000000104001000000000000a00"
      "0c000000080004000a0000000800000034000000010000000c00000008000c000800040008000000080000000c000000"
      "0100000041000000040000006e616d6500000000010000001400000010001400100000000f0008000000040010000000"
      "1000000018000000000000021c0000000000000008000c00080007000800000000000001400000000100000078000000"
      "ffffffff8800000014000000000000000c0016000600050008000c000c00000000030400180000001000000000000000"
      "00000a0018000c00080004000a0000001400000038000000020000000000000000000000020000000000000000000000"
      "000000000000000000000000000000001000000000000000000000000100000002000000000000000000000000000000"
      "01000000000000000200000000000000ffffffff00000000100000000c001400060008000c0010000c00000000000400"
      "38000000240000000400000001000000c000000000000000900000000000000010000000000000000000000000000a00"
      "0c000000080004000a0000000800000034000000010000000c00000008000c000800040008000000080000000c000000"
      "0100000041000000040000006e616d6500000000010000001400000010001400100000000f0008000000040010000000"
      "1000000018000000000000021c0000000000000008000c00080007000800000000000001400000000100000078000000"
      "d80000004152524f5731";
  Schema schema;
  schema.fields.push_back({"x", DataType::Int(64, true), false, {}});
  schema.metadata.push_back({"name", "A"});
  const int64_t values[] = {1, 2};
  // The null count is 0, so the validity buffer may stay empty, and two values of 8 bytes make the
  // 16 bytes of the span.
  RecordBatch batch{2, {{2, 0, {BufferSource::Empty(), BufferSource::Span(values, 16)}}}};
  std::string out;
  ASSERT_FALSE(WriteFile(schema, {&batch, 1}, out));
  // The size is asserted first, so a length change stops here with two short numbers instead of a
  // diff of 1172 hex digits.
  ASSERT_EQ(out.size(), 586u);
  EXPECT_EQ(Hex(out), kExpected);
  EXPECT_EQ(arrow_check::CheckFileLayout(out), 1);
}

TEST(IpcWriter, ZeroFieldsAndZeroRows) {
  struct Case {
    const char* name;
    Schema schema;
    size_t size;
  };
  // The field adds 290 - 146 = 144 bytes although there are no rows, because the file format holds
  // the schema twice, in the opening message and again in the footer.
  const Case kCases[] = {
      {"no fields", Schema{}, 146},
      {"one int64 field, no rows", Schema{{{"x", DataType::Int(64, true), false, {}}}, {}}, 290},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_FALSE(WriteFile(c.schema, {}, out));
    EXPECT_EQ(out.size(), c.size);
    // The expected result follows the number of record batches: 0 here, where the batch list is
    // empty, and 1 in the tests that write one batch.
    EXPECT_EQ(arrow_check::CheckFileLayout(out), 0);
  }
}

TEST(IpcWriter, AppendsToExistingContent) {
  std::string out = "prefix";
  ASSERT_FALSE(WriteFile(Schema{}, {}, out));
  EXPECT_EQ(out.substr(0, 6), "prefix");
  // The total is the 146 bytes of the "no fields" case plus the prefix. Six is not a multiple of
  // 8, so padding counted from the start of the string instead of the start of the file could
  // change it.
  EXPECT_EQ(out.size(), 6u + 146u);
}

// The pieces join to the bytes WriteFile writes; a span of at least
// kMinBorrowedBytes stays where it is, smaller ones and filled buffers are
// copied, and a failing fill fails the whole file.
TEST(IpcWriter, PiecesJoinToTheFile) {
  Schema schema;
  schema.fields.push_back({"big", DataType::Int(64, true), true, {}});
  schema.fields.push_back({"small", DataType::Int(32, true), false, {}});
  schema.fields.push_back({"filled", DataType::Int(64, true), false, {}});
  // At 8 bytes a row the big column just reaches the borrowing limit, while the small column, at 4
  // bytes a row, has half of it and must be copied.
  const int64_t rows = FilePieces::kMinBorrowedBytes / 8;
  std::vector<int64_t> big(static_cast<size_t>(rows));
  std::vector<int32_t> small(static_cast<size_t>(rows));
  // Both columns get the same numbers, starting -7, -4, -1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = small[i] = static_cast<int32_t>(i * 3) - 7;
  // The bitmap has one bit per row, lowest bit first, and a set bit means the row is valid.
  // Clearing bit 0 agrees with the null count of 1 given for the big column below.
  std::vector<uint8_t> bitmap(static_cast<size_t>(BitmapBytes(rows)), 0xff);
  bitmap[0] = 0xfe;  // row 0 is null
  // Only the third column's source varies, so the good and the failing batch are otherwise equal.
  // The spans point into big, small and bitmap, which must not be resized while a batch or its
  // pieces are in use.
  auto batch_with = [&](BufferSource filled) {
    return RecordBatch{
        rows,
        {{rows, 1, {BufferSource::Span(bitmap.data(), BitmapBytes(rows)), BufferSource::Span(big.data(), rows * 8)}},
         {rows, 0, {BufferSource::Empty(), BufferSource::Span(small.data(), rows * 4)}},
         {rows, 0, {BufferSource::Empty(), std::move(filled)}}}};
  };
  // The callback must give the same bytes on every run, since both WriteFile and WriteFilePieces
  // fill from this one batch. It copies exactly the announced rows * 8 bytes.
  const RecordBatch batch =
      batch_with(BufferSource::Fill(rows * 8, [&](char* d) { std::memcpy(d, big.data(), big.size() * 8); }));
  std::string want;
  ASSERT_FALSE(WriteFile(schema, {&batch, 1}, want));
  auto got = WriteFilePieces(schema, {&batch, 1});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::string joined;
  got->AppendTo(joined);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(got->size(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(arrow_check::CheckFileLayout(joined), 1);
  // Owned bytes up to the big column, the column itself, owned bytes after.
  ASSERT_EQ(got->pieces().size(), 3u);
  // Comparing addresses, not contents, is what proves that the column was not copied.
  EXPECT_EQ(got->pieces()[1].data(), reinterpret_cast<const char*>(big.data()));
  EXPECT_EQ(got->pieces()[1].size(), big.size() * 8);

  // The shape of this batch is valid, so the error can only come from the callback, and its text
  // must reach the caller with nothing added.
  const RecordBatch failing = batch_with(BufferSource::Fill(rows * 8, [](char*) { return base::New("no values"); }));
  auto err = WriteFilePieces(schema, {&failing, 1});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "no values");
}

// The schema has one nullable Int32 column, so a batch needs one column with two buffers, validity
// and values. Each case breaks one rule, and the message names the batch and, where there is one,
// the column.
TEST(IpcWriter, RejectsBatchesThatDoNotMatchTheSchema) {
  Schema schema;
  schema.fields.push_back({"x", DataType::Int(32, true), true, {}});
  const int32_t v[] = {1, 2, 3};
  const uint8_t bitmap[] = {0b101};
  struct Case {
    const char* name;
    RecordBatch batch;
    const char* message;
  };
  // Three Int32 values take 12 bytes. The short column has 8 bytes for its own length of 2, so it
  // is consistent in itself and only disagrees with the batch. The case with null count 4 has a
  // bitmap, so the missing bitmap cannot be the reason it fails. The last buffer claims 12 bytes
  // but has neither a pointer nor a fill function.
  const Case kCases[] = {
      {"column count", RecordBatch{3, {}}, "record batch 0: 0 columns for 1 fields"},
      {"column length", RecordBatch{3, {{2, 0, {BufferSource::Empty(), BufferSource::Span(v, 8)}}}},
       "record batch 0: column 0 has length 2, batch has 3"},
      {"buffer count", RecordBatch{3, {{3, 0, {BufferSource::Span(v, 12)}}}},
       "record batch 0: column 0 has 1 buffers, its type needs 2"},
      {"nulls without bitmap", RecordBatch{3, {{3, 1, {BufferSource::Empty(), BufferSource::Span(v, 12)}}}},
       "record batch 0: column 0 has nulls but no validity bitmap"},
      {"null count above length", RecordBatch{3, {{3, 4, {BufferSource::Span(bitmap, 1), BufferSource::Span(v, 12)}}}},
       "record batch 0: column 0 has null count 4 for length 3"},
      {"buffer without content", RecordBatch{3, {{3, 0, {BufferSource::Empty(), BufferSource{12, nullptr, {}}}}}},
       "record batch 0: column 0 has a buffer without content"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A rejected batch must leave the caller's string as it was, without even the start of a file.
    std::string out = "keep";
    auto err = WriteFile(schema, {&c.batch, 1}, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(out, "keep");
    auto pieces = WriteFilePieces(schema, {&c.batch, 1});
    ASSERT_FALSE(pieces.ok());
    EXPECT_EQ(pieces.error().Message(), c.message);
  }
}

// Every type the writer supports, with nulls, decoded by the Node reader.
TEST(IpcWriter, IndependentReaderDecodesEveryType) {
  if (!arrow_check::NodeAvailable()) GTEST_SKIP() << "node or apache-arrow missing";
  Schema schema;
  schema.metadata = {{"k", "v"}, {"empty", ""}};
  schema.fields = {
      {"i8", DataType::Int(8, true), true, {{"m", "1"}}},
      {"u64", DataType::Int(64, false), false, {}},
      {"f32", DataType::Float(Precision::kSingle), false, {}},
      {"s", DataType::Utf8(), true, {}},
      {"b", DataType::Bool(), true, {}},
      {"t", DataType::Timestamp(TimeUnit::kNanosecond), false, {}},
      {"bin", DataType::Binary(), true, {}},
  };
  const int8_t i8[] = {-1, 0, 7};
  // Bits 0 and 2 are set, so row 1 is null and the 0 stored there in i8 must not show up in the
  // decoded values.
  const uint8_t valid_101[] = {0b101};
  const uint64_t u64[] = {0, 18446744073709551615ull, 5};
  const float f32[] = {1.5f, -0.0f, 3.25f};
  // Three rows need four offsets, 16 bytes. Row r spans from offset r to offset r + 1: "ab" is 0
  // to 2, row 1 is empty and null, "c" is 2 to 3.
  const int32_t s_off[] = {0, 2, 2, 3};
  const char* s_data = "abc";
  // Bools are packed one bit per row, so row 0 is true and row 2 is false; row 1 is hidden by the
  // validity bitmap.
  const uint8_t b_vals[] = {0b001};
  const int64_t t[] = {-7199999999999, 0, 1700000000123456789};
  const int32_t bin_off[] = {0, 2, 2, 2};
  // Rows 1 and 2 of the binary column both have the empty range 2 to 2. Only the bitmap tells them
  // apart: row 1 is an empty value, row 2 is null.
  const uint8_t bin_valid[] = {0b011};
  const uint8_t bin_data[] = {1, 2};
  // Buffers come in a fixed order: validity, then offsets for the types of variable length, then
  // the values.
  RecordBatch batch{
      3,
      {
          {3, 1, {BufferSource::Span(valid_101, 1), BufferSource::Span(i8, 3)}},
          {3, 0, {BufferSource::Empty(), BufferSource::Span(u64, 24)}},
          {3, 0, {BufferSource::Empty(), BufferSource::Span(f32, 12)}},
          {3,
           1,
           {BufferSource::Span(valid_101, 1), BufferSource::Span(s_off, 16),
            BufferSource::Fill(3, [&](char* d) { std::memcpy(d, s_data, 3); })}},
          {3, 1, {BufferSource::Span(valid_101, 1), BufferSource::Span(b_vals, 1)}},
          {3, 0, {BufferSource::Empty(), BufferSource::Span(t, 24)}},
          {3, 1, {BufferSource::Span(bin_valid, 1), BufferSource::Span(bin_off, 16), BufferSource::Span(bin_data, 2)}},
      }};
  std::string out;
  ASSERT_FALSE(WriteFile(schema, {&batch, 1}, out));
  EXPECT_EQ(arrow_check::CheckFileLayout(out), 1);
  auto j = arrow_check::DecodeWithNode({out});
  ASSERT_EQ(j.size(), 1u);
  const auto& d = j[0];
  // The message reads d["error"] only when the assertion fails, and so only when the key exists;
  // reading a missing key of a const json object is undefined.
  ASSERT_FALSE(d.contains("error")) << d["error"];
  EXPECT_EQ(d["schemaMetadata"], nlohmann::json({{"k", "v"}, {"empty", ""}}));
  EXPECT_EQ(d["numRows"], 3);
  EXPECT_EQ(d["numRecordBatches"], 1);
  const auto& f = d["fields"];
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0]["type"], "Int8");
  EXPECT_EQ(f[0]["nullable"], true);
  EXPECT_EQ(f[0]["metadata"], nlohmann::json({{"m", "1"}}));
  EXPECT_EQ(f[0]["values"], nlohmann::json::parse(R"([-1,null,7])"));
  EXPECT_EQ(f[1]["type"], "Uint64");
  EXPECT_EQ(f[1]["nullable"], false);
  // The reader's 64-bit values are compared as strings, since a JavaScript number cannot hold
  // 18446744073709551615 exactly.
  EXPECT_EQ(f[1]["values"], nlohmann::json::parse(R"(["0","18446744073709551615","5"])"));
  EXPECT_EQ(f[2]["type"], "Float32");
  EXPECT_EQ(f[2]["values"], nlohmann::json::parse(R"([1.5,-0.0,3.25])"));
  EXPECT_EQ(f[3]["type"], "Utf8");
  EXPECT_EQ(f[3]["values"], nlohmann::json::parse(R"(["ab",null,"c"])"));
  EXPECT_EQ(f[4]["type"], "Bool");
  EXPECT_EQ(f[4]["values"], nlohmann::json::parse(R"([true,null,false])"));
  EXPECT_EQ(f[5]["type"], "Timestamp<NANOSECOND>");
  // The first value is two hours before the epoch plus one nanosecond, so a loss of precision or a
  // wrong sign would show in its last digits.
  EXPECT_EQ(f[5]["values"], nlohmann::json::parse(R"(["-7199999999999","0","1700000000123456789"])"));
  EXPECT_EQ(f[6]["type"], "Binary");
  EXPECT_EQ(f[6]["values"], nlohmann::json::parse(R"(["0102","",null])"));
}

}  // namespace
}  // namespace data::arrow
