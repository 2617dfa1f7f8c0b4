// Text helpers shared by the query model and the macro engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sqlutil::internal {

// Decodes one UTF-8 character at the start of `s` (non-empty). An invalid
// or truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF decodes as U+FFFD of width 1.
struct Rune {
  char32_t code;
  size_t width;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Unicode white space (the Z categories' spaces plus \t \n \v \f \r U+0085).
bool IsSpaceRune(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case.
std::string AsciiLower(std::string_view s);

// Key comparison of JSON object keys against a field key: equal under
// simple case folding (ASCII letters, plus the long s U+017F as 's' and the
// Kelvin sign U+212A as 'k').
bool KeyEqualFold(std::string_view key, std::string_view field);

}  // namespace sqlutil::internal
