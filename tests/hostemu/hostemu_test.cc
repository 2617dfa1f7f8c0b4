// The host emulator's own parsing: handshake lines, time arguments and the
// Arrow reader (read back what the plugin's encoder writes; survive damaged
// input).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "data/arrow/arrow.h"
#include "data/frame.h"
#include "hostemu/arrow_reader.h"
#include "hostemu/client.h"
#include "hostemu/plugin_process.h"

namespace {

using ::testing::HasSubstr;

// Each row is one line and what ParseHandshakeLine must make of it. The rows pin how strict it is:
// a unix line needs its sixth field, even if empty, while a tcp line passes with five. A seventh
// field must read exactly "true", so "false" is refused instead of being taken as not multiplexed.
// The address comes back as written, so ":50051" gains no host.
TEST(HandshakeLine, Cases) {
  struct Case {
    const char* line;
    const char* error;  // empty: accepted
    const char* address;
    bool multiplexed;
  };
  const Case kCases[] = {
      {"1|2|unix|/tmp/plugin123|grpc|", "", "/tmp/plugin123", false},
      {"1|2|unix|/tmp/plugin123|grpc||true", "", "/tmp/plugin123", true},
      {"1|2|unix|/tmp/p|grpc|MIIB", "", "/tmp/p", false},
      {"1|2|unix|/tmp/p|grpc", "has 5 fields", "", false},
      {"1|2|unix|/tmp/p|grpc||true|x", "has 8 fields", "", false},
      {"2|2|unix|/tmp/p|grpc|", "unsupported core protocol version 2", "", false},
      {"1|1|unix|/tmp/p|grpc|", "unsupported application protocol version 1", "", false},
      // A locator copy in front of a standalone server.
      {"1|2|tcp|127.0.0.1:1|grpc", "", "127.0.0.1:1", false},
      {"1|2|tcp|:50051|grpc|", "", ":50051", false},
      {"1|2|udp|127.0.0.1:1|grpc|", "unsupported network \"udp\"", "", false},
      {"1|2|unix|/tmp/p|netrpc|", "unsupported protocol \"netrpc\"", "", false},
      {"1|2|unix||grpc|", "no address", "", false},
      {"x|2|unix|/tmp/p|grpc|", "versions are not numbers", "", false},
      {"1|2|unix|/tmp/p|grpc||false", "seventh field is not true", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    auto h = hostemu::ParseHandshakeLine(c.line);
    if (*c.error == '\0') {
      ASSERT_TRUE(h.ok()) << h.error().Message();
      EXPECT_EQ(h->address, c.address);
      EXPECT_EQ(h->multiplexed, c.multiplexed);
    } else {
      // Fatal, because the next line asks for an error, which only a refused line has.
      ASSERT_FALSE(h.ok());
      // A substring match leaves the wording around the reason free to change; the reason itself,
      // with the offending value, is fixed.
      EXPECT_THAT(h.error().Message(), HasSubstr(c.error));
    }
  }
}

// Three spellings are accepted: "now" with an optional offset back, epoch milliseconds, and RFC
// 3339 with any zone. With the clock below, "now-6h" is 1767225600000 - 21600000 = 1767204000000.
TEST(TimeArgs, Cases) {
  // A fixed clock in milliseconds, equal to 2026-01-01T00:00:00Z, so the two RFC 3339 rows can be
  // compared with it directly.
  const int64_t now = 1767225600000;
  struct Case {
    const char* text;
    // No value means that the text must be refused.
    std::optional<int64_t> want;
  };
  const Case kCases[] = {
      {"now", now},
      {"now-6h", now - 6 * 3'600'000},
      {"now-90s", now - 90'000},
      {"now-1d", now - 86'400'000},
      {"1767225600123", 1767225600123},
      {"2026-01-01T00:00:00Z", now},
      {"2026-01-01T01:00:00+01:00", now},
      {"now-6x", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = hostemu::ParseTimeArg(c.text, now);
    if (c.want) {
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_EQ(*t, *c.want);
    } else {
      EXPECT_FALSE(t.ok());
    }
  }
}

// A frame with every column kind the reader knows, nulls included.
std::unique_ptr<data::Frame> SampleFrame() {
  // Every field holds three values, the count the round-trip test expects. The values sit at
  // edges: a time just before the epoch, the smallest int8, the largest uint64, a negative zero.
  // "host" must stay the second field, since its labels are looked up by index.
  auto f = data::NewFrame(
      "sample",
      data::NewField("time", std::nullopt,
                     std::vector<base::Time>{base::Time::FromUnixNano(1767225600123456789),
                                             base::Time::FromUnixNano(-1), base::Time::FromUnixNano(0)}),
      data::NewField("host", data::Labels{{"dc", "eu"}},
                     std::vector<std::optional<std::string>>{"a\"b", std::nullopt, "ä"}),
      data::NewField("i8", std::nullopt, std::vector<int8_t>{-128, 0, 127}),
      data::NewField("u64", std::nullopt,
                     std::vector<std::optional<uint64_t>>{std::nullopt, 18446744073709551615ull, 1}),
      data::NewField("f32", std::nullopt, std::vector<float>{1.5f, -0.0f, 3.25f}),
      data::NewField("f64", std::nullopt, std::vector<std::optional<double>>{0.1, std::nullopt, -2.5e300}),
      data::NewField("ok", std::nullopt, std::vector<std::optional<bool>>{true, false, std::nullopt}),
      data::NewField("doc", std::nullopt,
                     std::vector<data::RawJSON>{data::RawJSON("{}"), data::RawJSON("[1]"), data::RawJSON("null")}));
  f->SetRefID("A");
  return f;
}

TEST(ArrowReader, ReadsWhatTheEncoderWrites) {
  auto frame = SampleFrame();
  auto bytes = data::arrow::MarshalArrow(*frame);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto back = hostemu::ReadArrowFile(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->frame.Name, "sample");
  EXPECT_EQ(back->frame.RefID, "A");
  // Fatal, because the loop indexes the fields read back by the positions of the original ones.
  ASSERT_EQ(back->frame.Fields.size(), frame->Fields.size());
  for (size_t i = 0; i < frame->Fields.size(); ++i) {
    SCOPED_TRACE(frame->Fields[i]->Name);
    // The table comparison further down works on text, where two column types can look alike, so
    // types are compared on their own.
    EXPECT_EQ(back->frame.Fields[i]->Type(), frame->Fields[i]->Type());
  }
  ASSERT_TRUE(back->frame.Fields[1]->Labels.has_value());
  EXPECT_EQ(*back->frame.Fields[1]->Labels->Get("dc"), "eu");
  auto want = frame->StringTable(-1, -1);
  auto got = back->frame.StringTable(-1, -1);
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_EQ(*got, *want);
  // The row count read from the batch headers alone agrees.
  auto rows = hostemu::ArrowFileRows(*bytes);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(*rows, 3);
}

// No rows is a valid answer of 0, distinct from the error a damaged file gives.
TEST(ArrowReader, RowCountOfAnEmptyFrame) {
  auto frame = data::NewFrame("empty", data::NewField("v", std::nullopt, std::vector<int64_t>{}));
  auto bytes = data::arrow::MarshalArrow(*frame);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  auto rows = hostemu::ArrowFileRows(*bytes);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(*rows, 0);
}

TEST(ArrowReader, DamagedFilesGiveErrorsNotCrashes) {
  auto bytes = data::arrow::MarshalArrow(*SampleFrame());
  ASSERT_TRUE(bytes.ok());
  const std::string& good = *bytes;
  // Every truncation.
  for (size_t n = 0; n < good.size(); ++n) {
    // The lengths run from 0 to one byte short of the file, so empty input is covered and the
    // intact file is not.
    auto r = hostemu::ReadArrowFile(std::string_view(good).substr(0, n));
    EXPECT_FALSE(r.ok()) << "prefix of " << n << " bytes accepted";
    EXPECT_FALSE(hostemu::ArrowFileRows(std::string_view(good).substr(0, n)).ok())
        << "row count of a prefix of " << n << " bytes accepted";
  }
  // Every single byte set to 0xff: read or refuse, within bounds (the
  // sanitizer builds check the latter).
  for (size_t i = 0; i < good.size(); ++i) {
    // A fresh copy each time keeps the damage to one byte. Where that byte already was 0xff the
    // file is intact, which is one reason why success is allowed here.
    std::string bad = good;
    bad[i] = static_cast<char>(0xff);
    auto r = hostemu::ReadArrowFile(bad);
    (void)r;
    auto rows = hostemu::ArrowFileRows(bad);
    (void)rows;
  }
}

}  // namespace
