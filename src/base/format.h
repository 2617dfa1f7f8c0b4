// Go-compatible text formatting: the texts the host reads (numbers, quoted
// strings, durations, header keys) follow Go's formatting rules exactly.
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// strconv.FormatFloat(v, fmt, prec, bitsize). fmt is one of 'g', 'e', 'f';
// prec -1 means the shortest text that reads back to the same value (for a
// float32 when bitsize is 32). Specials: "NaN", "+Inf", "-Inf"; "-0".
std::string FormatFloat(double v, char fmt = 'g', int prec = -1, int bitsize = 64);

// The encoding/json text of a float (bitsize 64 or 32). NaN and infinities
// have no JSON form: the caller decides (they return "null" here).
std::string JSONFloat(double v, int bitsize = 64);

// Appends the encoding/json quoted form of `s` (HTML-safe: < > & as \u003c
// \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8 as \ufffd).
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// True when a and b are equal ignoring ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// strconv.Quote (%q of a string).
std::string Quote(std::string_view s);

// time.Duration.String: "1.5s", "1h0m0s", "999ns", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// textproto.CanonicalMIMEHeaderKey: "content-type" -> "Content-Type"; keys
// with bytes outside the token set are returned unchanged.
std::string CanonicalMIMEHeaderKey(std::string_view key);

// Standard base64 with padding, and unpadded (RawStdEncoding).
std::string Base64Encode(std::string_view data, bool pad = true);

// UTF-8 decoding as utf8.DecodeRuneInString: an invalid or truncated
// sequence, a surrogate, an overlong form or a value above U+10FFFF decodes
// as {kRuneError, 1}; an empty input as {kRuneError, 0}.
inline constexpr char32_t kRuneError = 0xFFFD;
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values out of range).
void AppendUTF8(std::string& out, char32_t r);

// A JSON decoder's message without the excerpt of the input it quotes
// ("; last read: '...'" and what follows): the input may hold a password or
// other credentials, and such messages reach error texts and log lines.
std::string WithoutInputExcerpt(std::string_view decoder_message);

// strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r);

}  // namespace base
