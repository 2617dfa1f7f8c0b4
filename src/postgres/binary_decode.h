// Decoding of values the server sends in binary form. Each decoder gives
// exactly what the text decoder gives for the text form of the same value:
// numeric goes through the digits the server would print, times keep the
// text path's errors for 'infinity', and text-like types are their text.
//
// Everything here is a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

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

// Decoders of the native forms; false when the bytes are not of the type's
// form (wrong length, a digit out of range).
bool DecodeBinaryBool(std::string_view b, bool* out);
bool DecodeBinaryInt16(std::string_view b, int16_t* out);
bool DecodeBinaryInt32(std::string_view b, int32_t* out);
bool DecodeBinaryInt64(std::string_view b, int64_t* out);
// Every NaN becomes the quiet NaN the text form "NaN" reads as.
bool DecodeBinaryFloat32(std::string_view b, float* out);
bool DecodeBinaryFloat64(std::string_view b, double* out);

// numeric as the nearest double, the same as ParseFloat64 of the server's
// text output: NaN, ±Infinity, beyond the double range ±Infinity, below it
// a zero of the sign. `text` receives the text form the server would print
// (it names the value in errors).
bool DecodeBinaryNumeric(std::string_view b, double* out, std::string* text);

// date (days since 2000-01-01) and timestamp / timestamptz (microseconds
// since 2000-01-01 00:00 UTC) as UTC instants; kInfinite for 'infinity' and
// '-infinity' (`infinite_text` then names which), kMalformed for bytes of
// another length.
TimeParse DecodeBinaryDate(std::string_view b, base::Time* out, std::string_view* infinite_text);
TimeParse DecodeBinaryTimestamp(std::string_view b, base::Time* out, std::string_view* infinite_text);

// The text of a jsonb value; false for another version byte.
bool DecodeBinaryJsonb(std::string_view b, std::string_view* text);

}  // namespace postgres
