// Pieces for the JSON codecs of records that carry frames (a query
// response, say) in other modules: the string and integer writers of the
// frame codec, a pull reader over JSON text, and reading frames at the
// reader's position, so that such a record reads and writes its frames
// exactly as the frame codec does.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/frame.h"

namespace data::json {

// ---- writing ----

template <typename I>
inline void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Appends `s` as a JSON string with the same escapes as the process-wide JSON
// writer (HTML-safe, invalid UTF-8 replaced). Plain text takes a fast path.
void AppendString(std::string& out, std::string_view s);

// ---- reading ----

enum class ValueKind { kInvalid, kString, kNumber, kNull, kBool, kArray, kObject };

// A pull reader over one JSON text. Errors are sticky: after the first one
// every call fails and error() tells what happened. Nesting deeper than
// kMaxDepth fails, so no input can exhaust the stack.
class Iter {
 public:
  static constexpr int kMaxDepth = 1000;

  explicit Iter(std::string_view text) : s_(text) {}

  ValueKind WhatIsNext();
  // Consumes a null when one is next.
  bool ReadNull();
  bool ReadBool(bool& out);
  // The raw text of the next number (validated JSON number syntax).
  bool ReadNumberText(std::string_view& out);
  bool ReadString(std::string& out);
  // Skips one complete value, validating its syntax; `raw` (when given)
  // receives the exact bytes of the value.
  bool Skip(std::string_view* raw = nullptr);

  // Object and array walks: `fn` is called with the iterator positioned at
  // each member value (after its key) or element and must consume it; it
  // returns false to stop. Returns false on any error.
  template <typename Fn>
  bool ReadObject(Fn&& fn);
  template <typename Fn>
  bool ReadArray(Fn&& fn);

  // Fails unless only white space is left.
  bool ExpectEnd();
  // Skips white space and consumes `c` when it is next.
  bool NextIs(char c) {
    SkipWS();
    return Consume(c);
  }
  // Array nesting bookkeeping for callers that walk an array by hand with
  // NextIs('[') ... NextIs(']').
  bool EnterArray() { return Enter(); }
  void LeaveArray() { Leave(); }

  bool ok() const { return !err_; }
  const base::Error& error() const { return err_; }
  // Records an error "op: text" unless one is already recorded. Returns false.
  bool Fail(std::string_view op, std::string_view text);
  bool FailWith(base::Error err);
  size_t pos() const { return pos_; }
  // Bytes not read yet: an upper bound for the number of elements still to
  // come, used to bound reservations made before reading.
  size_t remaining() const { return s_.size() - pos_; }

 private:
  void SkipWS();
  bool Consume(char c);
  bool SkipValue(int depth);
  bool SkipString();
  bool SkipNumber();
  bool SkipLiteral(std::string_view lit);
  bool Enter();
  void Leave() { --depth_; }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  base::Error err_;
};

template <typename Fn>
bool Iter::ReadObject(Fn&& fn) {
  if (!ok()) return false;
  SkipWS();
  if (!Consume('{')) return Fail("ReadObject", "expected {");
  if (!Enter()) return false;
  SkipWS();
  if (Consume('}')) {
    Leave();
    return true;
  }
  std::string key;
  while (true) {
    SkipWS();
    if (!ReadString(key)) return false;
    SkipWS();
    if (!Consume(':')) return Fail("ReadObject", "expected : after object field");
    if (!fn(std::string_view(key))) return false;
    if (!ok()) return false;
    SkipWS();
    if (Consume(',')) continue;
    if (Consume('}')) break;
    return Fail("ReadObject", "expected , or } after object field");
  }
  Leave();
  return true;
}

template <typename Fn>
bool Iter::ReadArray(Fn&& fn) {
  if (!ok()) return false;
  SkipWS();
  if (!Consume('[')) return Fail("ReadArray", "expected [");
  if (!Enter()) return false;
  SkipWS();
  if (Consume(']')) {
    Leave();
    return true;
  }
  while (true) {
    if (!fn()) return false;
    if (!ok()) return false;
    SkipWS();
    if (Consume(',')) continue;
    if (Consume(']')) break;
    return Fail("ReadArray", "expected , or ] after array element");
  }
  Leave();
  return true;
}

// The compact text of a JSON document with every object's "schema" member
// first: a document object keeps no member order, and a frame's data can only
// be read after its schema. Throws nlohmann::json::other_error past
// Iter::kMaxDepth levels.
std::string DumpSchemaFirst(const nlohmann::json& j);

// Reads one frame object (or null) at the iterator's position into `frame`.
bool ReadFrame(Iter& it, Frame& frame);
// Reads an array of frame objects (an element null gives a null frame; the
// whole array null gives no frames) at the iterator's position into
// `frames`, which it clears first.
bool ReadFrames(Iter& it, Frames& frames);

}  // namespace data::json
