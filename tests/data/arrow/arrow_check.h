// Test helpers for Arrow IPC files: a structural check of the file layout
// (magic, footer, blocks, message framing, alignment) that a strict reader
// enforces, and a bridge to the independent Node.js decoder.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace arrow_check {

inline int32_t ReadI32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

struct Block {
  int64_t offset;
  int32_t meta;
  int32_t pad;
  int64_t body;
};

// Checks the invariants every reader relies on and returns the number of
// record batches listed in the footer (-1 after a failed check).
inline int CheckFileLayout(const std::string& f) {
  namespace fb = flatbuffers;
  if (f.size() < 16 + 8) {
    ADD_FAILURE() << "file too short: " << f.size();
    return -1;
  }
  EXPECT_EQ(f.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(f.substr(f.size() - 6), "ARROW1");
  const int32_t footer_len = ReadI32(f, f.size() - 10);
  if (footer_len <= 0 || static_cast<size_t>(footer_len) > f.size() - 16) {
    ADD_FAILURE() << "bad footer length " << footer_len;
    return -1;
  }
  const size_t footer_start = f.size() - 10 - footer_len;
  EXPECT_EQ(footer_start % 8, 0u);
  EXPECT_EQ(ReadI32(f, footer_start - 8), -1) << "EOS marker";
  EXPECT_EQ(ReadI32(f, footer_start - 4), 0) << "EOS marker";

  auto* footer = fb::GetRoot<fb::Table>(f.data() + footer_start);
  EXPECT_EQ(footer->GetField<int16_t>(4, 0), 4) << "footer version V5";
  EXPECT_NE(footer->GetPointer<const fb::Table*>(6), nullptr) << "footer schema";
  auto* blocks = footer->GetPointer<const fb::Vector<const Block*>*>(10);
  if (blocks == nullptr) {
    ADD_FAILURE() << "footer without recordBatches";
    return -1;
  }
  // The schema message right after the magic.
  EXPECT_EQ(ReadI32(f, 8), -1);
  const int32_t schema_len = ReadI32(f, 12);
  EXPECT_EQ(schema_len % 8, 0);
  auto* schema_msg = fb::GetRoot<fb::Table>(f.data() + 16);
  EXPECT_EQ(schema_msg->GetField<uint8_t>(6, 0), 1) << "schema message header type";
  EXPECT_EQ(schema_msg->GetField<int16_t>(4, 0), 4);

  size_t expected_pos = 16 + schema_len;
  for (const Block* b : *blocks) {
    EXPECT_EQ(static_cast<size_t>(b->offset), expected_pos) << "batches follow each other";
    EXPECT_EQ(b->offset % 8, 0);
    EXPECT_EQ(b->meta % 8, 0);
    EXPECT_EQ(b->body % 8, 0);
    EXPECT_LE(static_cast<size_t>(b->offset + b->meta + b->body), footer_start - 8);
    EXPECT_EQ(ReadI32(f, b->offset), -1);
    EXPECT_EQ(ReadI32(f, b->offset + 4), b->meta - 8);
    auto* msg = fb::GetRoot<fb::Table>(f.data() + b->offset + 8);
    EXPECT_EQ(msg->GetField<uint8_t>(6, 0), 3) << "record batch header type";
    EXPECT_EQ(msg->GetField<int16_t>(4, 0), 4);
    EXPECT_EQ(msg->GetField<int64_t>(10, 0), b->body);
    auto* rb = msg->GetPointer<const fb::Table*>(8);
    struct Buf {
      int64_t offset, length;
    };
    auto* buffers = rb->GetPointer<const fb::Vector<const Buf*>*>(8);
    for (const Buf* buf : *buffers) {
      EXPECT_EQ(buf->offset % 8, 0);
      EXPECT_LE(buf->offset + buf->length, b->body);
    }
    expected_pos = b->offset + b->meta + b->body;
  }
  EXPECT_EQ(expected_pos, footer_start - 8) << "EOS right after the last batch";
  return static_cast<int>(blocks->size());
}

inline std::string InteropDir() {
  const char* src = std::getenv("KV_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/interop";
}

// True when node and the decoder's package are available.
inline bool NodeAvailable() {
  if (std::system("node --version > /dev/null 2>&1") != 0) return false;
  return std::filesystem::exists(InteropDir() + "/node_modules/apache-arrow");
}

// Writes each file to a temporary directory, runs the Node decoder on all of
// them at once and returns its description array.
inline nlohmann::json DecodeWithNode(const std::vector<std::string>& files) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kv-arrow-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::create_directories(dir);
  std::string cmd = "node " + InteropDir() + "/arrow_decode.js";
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path p = dir / ("f" + std::to_string(i) + ".arrow");
    std::ofstream(p, std::ios::binary).write(files[i].data(), static_cast<std::streamsize>(files[i].size()));
    cmd += " " + p.string();
  }
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run node";
    return {};
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = ::pclose(pipe);
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << out;
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

}  // namespace arrow_check
