// Decoding of values the server sends in binary form. Each decoder gives
// exactly what the text decoder gives for the text form of the same value:
// numeric goes through the digits the server would print, times keep the
// text path's errors for 'infinity', and text-like types are their text.
//
// Everything here is a pure function; safe from any thread.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "base/time.h"
#include "postgres/text_decode.h"
#include "sql/types.h"

namespace postgres {

// How a type's binary form is read.
enum class BinaryForm : uint8_t {
  kNone,    // no binary decoder: results holding the type come as text
  kNative,  // the type's own binary encoding, decoded by its DecodeKind
  kText,    // the binary form is the text itself (text, varchar, bpchar, name, json)
  kJsonb,   // a version byte (1) followed by the text
};
BinaryForm BinaryFormFor(Oid oid);

namespace binary_detail {

// The server's epoch for dates and times, 2000-01-01, in Unix seconds.
inline constexpr int64_t kServerEpoch = 946684800;

template <typename U>
U ReadBig(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

template <typename T>
bool ReadInt(std::string_view b, T* out) {
  using U = std::make_unsigned_t<T>;
  if (b.size() != sizeof(T)) return false;
  *out = static_cast<T>(ReadBig<U>(b.data()));
  return true;
}

template <typename F, typename U>
bool ReadFloat(std::string_view b, F* out) {
  if (b.size() != sizeof(F)) return false;
  F v = std::bit_cast<F>(ReadBig<U>(b.data()));
  *out = std::isnan(v) ? std::numeric_limits<F>::quiet_NaN() : v;
  return true;
}

}  // namespace binary_detail

// Decoders of the native forms; false when the bytes are not of the type's
// form (wrong length, a digit out of range). The fixed-width ones are inline:
// the rows call them once per value.
inline bool DecodeBinaryBool(std::string_view b, bool* out) {
  if (b.size() != 1) return false;
  *out = b[0] != 0;
  return true;
}
inline bool DecodeBinaryInt16(std::string_view b, int16_t* out) { return binary_detail::ReadInt(b, out); }
inline bool DecodeBinaryInt32(std::string_view b, int32_t* out) { return binary_detail::ReadInt(b, out); }
inline bool DecodeBinaryInt64(std::string_view b, int64_t* out) { return binary_detail::ReadInt(b, out); }
// Every NaN becomes the quiet NaN the text form "NaN" reads as.
inline bool DecodeBinaryFloat32(std::string_view b, float* out) {
  return binary_detail::ReadFloat<float, uint32_t>(b, out);
}
inline bool DecodeBinaryFloat64(std::string_view b, double* out) {
  return binary_detail::ReadFloat<double, uint64_t>(b, out);
}

// numeric as the nearest double, the same as ParseFloat64 of the server's
// text output: NaN, ±Infinity, beyond the double range ±Infinity, below it
// a zero of the sign. `text` receives the text form the server would print
// (it names the value in errors).
bool DecodeBinaryNumeric(std::string_view b, double* out, std::string* text);

// date (days since 2000-01-01) and timestamp / timestamptz (microseconds
// since 2000-01-01 00:00 UTC) as UTC instants; kInfinite for 'infinity' and
// '-infinity' (`infinite_text` then names which), kMalformed for bytes of
// another length.
inline TimeParse DecodeBinaryDate(std::string_view b, base::Time* out, std::string_view* infinite_text) {
  int32_t days;
  if (!binary_detail::ReadInt(b, &days)) return TimeParse::kMalformed;
  if (days == std::numeric_limits<int32_t>::max() || days == std::numeric_limits<int32_t>::min()) {
    *infinite_text = days > 0 ? "infinity" : "-infinity";
    return TimeParse::kInfinite;
  }
  *out = base::Time{(int64_t{days} * 86400) + binary_detail::kServerEpoch, 0, 0};
  return TimeParse::kOk;
}
inline TimeParse DecodeBinaryTimestamp(std::string_view b, base::Time* out, std::string_view* infinite_text) {
  int64_t us;
  if (!binary_detail::ReadInt(b, &us)) return TimeParse::kMalformed;
  if (us == std::numeric_limits<int64_t>::max() || us == std::numeric_limits<int64_t>::min()) {
    *infinite_text = us > 0 ? "infinity" : "-infinity";
    return TimeParse::kInfinite;
  }
  int64_t sec = us / 1000000, rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  *out = base::Time{sec + binary_detail::kServerEpoch, static_cast<int32_t>(rem * 1000), 0};
  return TimeParse::kOk;
}

// The text of a jsonb value; false for another version byte.
bool DecodeBinaryJsonb(std::string_view b, std::string_view* text);

}  // namespace postgres
