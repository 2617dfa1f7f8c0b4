// Pieces shared by the decoder fuzz targets. A broken expectation aborts,
// which the fuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.h"
#include "postgres/text_decode.h"

namespace postgres::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// A time a decoder accepted has its fraction within a second and its
// display offset within `max_offset_sec` of UTC either way.
inline void CheckTime(TimeParse r, const base::Time& t, int32_t max_offset_sec) {
  if (r != TimeParse::kOk) return;
  Check(t.nsec >= 0 && t.nsec < 1000000000);
  Check(t.offset_sec >= -max_offset_sec && t.offset_sec <= max_offset_sec);
}

// The fuzzer's input bytes as the text the decoders take.
inline std::string_view Input(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The decoders of one wire form for the fixed-size types.
struct ScalarDecoders {
  bool (*to_bool)(std::string_view, bool*);
  bool (*to_int16)(std::string_view, int16_t*);
  bool (*to_int32)(std::string_view, int32_t*);
  bool (*to_int64)(std::string_view, int64_t*);
  bool (*to_float32)(std::string_view, float*);
  bool (*to_float64)(std::string_view, double*);
};

// Feeds `s` to every decoder of `d`. Whatever they make of it is not
// checked: they must only neither crash nor read past the input.
inline void DecodeScalars(std::string_view s, const ScalarDecoders& d) {
  bool b;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  float f;
  double f64;
  d.to_bool(s, &b);
  d.to_int16(s, &i16);
  d.to_int32(s, &i32);
  d.to_int64(s, &i64);
  d.to_float32(s, &f);
  d.to_float64(s, &f64);
}

}  // namespace postgres::fuzz
