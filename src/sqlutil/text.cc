/*
 * Decodes, trims and compares UTF-8 text without using a locale. TrimSpace and KeyEqualFold read
 * runes through DecodeRune and move on by the width it reports, so an invalid byte is handled as
 * one character. TrimSpace returns a view into its input, whose bytes must outlive the result.
 */
#include "base/format.h"
#include "sqlutil/text_internal.h"

namespace sqlutil::internal {

Rune DecodeRune(std::string_view s) {
  base::DecodedRune d = base::DecodeRune(s);
  return {d.rune, static_cast<size_t>(d.size)};
}

void AppendRune(std::string& out, char32_t r) { base::AppendUTF8(out, r); }

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpaceRune(r.code)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Step back over one UTF-8 character (at most 4 bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = DecodeRune(s.substr(start));
    // For 'a' followed by U+3000 (bytes 61 E3 80 80), start stops at 1 and the decoded width is 3;
    // 1 + 3 is the size 4, so the whole space can go.
    if (start + r.width != s.size()) {
      // Not a whole character ending here: an invalid byte, never a space.
      break;
    }
    if (!IsSpaceRune(r.code)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool KeyEqualFold(std::string_view key, std::string_view field) {
  size_t i = 0;
  // The field advances by bytes but the key by rune widths: U+017F followed by "chema" is 7 bytes
  // and still matches the 6-byte "schema".
  for (char f : field) {
    if (i >= key.size()) return false;
    char lf = (f >= 'A' && f <= 'Z') ? static_cast<char>(f - 'A' + 'a') : f;
    Rune r = DecodeRune(key.substr(i));
    char32_t c = r.code;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c == 0x17F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c != static_cast<char32_t>(static_cast<unsigned char>(lf))) return false;
    i += r.width;
  }
  // Key bytes left over mean the key is longer than the field.
  return i == key.size();
}

}  // namespace sqlutil::internal
