/*
 * Scans for BEGIN markers at line starts, looks for an END marker of the same type, drops optional
 * headers and base64-decodes the rest. After a malformed candidate the scan resumes just past its
 * BEGIN marker, so a block nested inside it can still be found. The result owns its strings and
 * does not refer to the input.
 */
#include <cstdint>

#include "config/config_internal.h"

namespace config::internal {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; whitespace ignored.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean.push_back(c);
  }
  // Whole groups of four keep clean[i + j] in bounds below; unpadded input is refused.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last quantum's last two places.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = Base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100; with one pad only 0x4D and 0x61 ("Ma") are
    // written.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PEMBlock> DecodeFirstPEMBlock(std::string_view data) {
  size_t search = 0;
  while (true) {
    size_t begin = data.find(kBegin, search);
    if (begin == std::string_view::npos) return std::nullopt;
    search = begin + kBegin.size();
    // BEGIN must start a line.
    if (begin != 0 && data[begin - 1] != '\n') continue;
    size_t eol = data.find('\n', begin);
    // Without a newline from here on, no later BEGIN line can be complete either.
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view type_line = TrimRight(data.substr(begin + kBegin.size(), eol - begin - kBegin.size()));
    if (type_line.size() < kDashes.size() || type_line.substr(type_line.size() - kDashes.size()) != kDashes) continue;
    std::string type(type_line.substr(0, type_line.size() - kDashes.size()));

    std::string end_marker = std::string("\n") + std::string(kEnd) + type + std::string(kDashes);
    // Starting at eol, not after it, lets the BEGIN line's own newline match the marker's, so an
    // empty body is accepted and yields empty bytes.
    size_t end = data.find(end_marker, eol);
    if (end == std::string_view::npos) continue;
    std::string_view body = data.substr(eol + 1, end - eol - 1 + 1);

    // Optional "Key: value" header lines, ended by a blank line.
    if (size_t first_eol = body.find('\n');
        first_eol != std::string_view::npos && body.substr(0, first_eol).find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\r\n\r\n");
      if (blank == std::string_view::npos) continue;
      // The blank line left at the front is whitespace, which DecodeBase64 skips.
      body = body.substr(blank);
    }
    auto bytes = DecodeBase64(body);
    if (!bytes) continue;
    return PEMBlock{std::move(type), std::move(*bytes)};
  }
}

}  // namespace config::internal
