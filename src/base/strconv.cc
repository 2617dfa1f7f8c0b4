#include "base/strconv.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/format.h"

namespace base {
namespace {

Error NumError(std::string_view fn, std::string_view s, std::string_view what) {
  std::string msg = "strconv.";
  msg.append(fn).append(": parsing ").append(Quote(s)).append(": ").append(what);
  return New(std::move(msg));
}

enum class Scan { kOK, kSyntax, kRange };

// Reads decimal digits as Go does: the first byte that is no digit is a
// syntax error, and the first digit that takes the value past `limit` a
// range error (bytes after it are not looked at).
Scan Digits(std::string_view digits, uint64_t limit, uint64_t& out) {
  if (digits.empty()) return Scan::kSyntax;
  uint64_t acc = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Scan::kSyntax;
    const auto d = static_cast<uint64_t>(c - '0');
    if (acc > (limit - d) / 10) return Scan::kRange;
    acc = acc * 10 + d;
  }
  out = acc;
  return Scan::kOK;
}

// The error of a failed scan, null after a successful one.
Error ScanError(Scan r, std::string_view fn, std::string_view s) {
  switch (r) {
    case Scan::kSyntax:
      return NumError(fn, s, "invalid syntax");
    case Scan::kRange:
      return NumError(fn, s, "value out of range");
    case Scan::kOK:
      break;
  }
  return {};
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("ParseBool", s, "invalid syntax");
}

Result<int64_t> ParseInt(std::string_view s, int bit_size) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t max = (uint64_t{1} << (bit_size - 1)) - 1;
  uint64_t mag = 0;
  if (Error err = ScanError(Digits(digits, neg ? max + 1 : max, mag), "ParseInt", s)) return err;
  if (!neg) return static_cast<int64_t>(mag);
  return mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
}

Result<uint64_t> ParseUint(std::string_view s, int bit_size) {
  const uint64_t max = bit_size >= 64 ? UINT64_MAX : (uint64_t{1} << bit_size) - 1;
  uint64_t v = 0;
  if (Error err = ScanError(Digits(s, max, v), "ParseUint", s)) return err;
  return v;
}

namespace {

Error SyntaxError(std::string_view s) { return Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(s)); }

}  // namespace

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFoldASCII(body, "inf") || EqualFoldASCII(body, "infinity")) {
    double inf = std::numeric_limits<double>::infinity();
    return neg ? -inf : inf;
  }
  if (EqualFoldASCII(body, "nan")) {
    if (body.size() != s.size()) return SyntaxError(s);  // a signed NaN is not a number
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return SyntaxError(s);
  // Underscores, "nan(...)" and "infinity"-like prefixes are not numbers
  // here; from_chars accepts a few such forms, so screen the characters.
  auto fmt = std::chars_format::general;
  std::string_view digits = body;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    fmt = std::chars_format::hex;
    if (digits.find_first_of("pP") == std::string_view::npos) return SyntaxError(s);
  }
  for (char c : digits) {
    bool ok = std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' ||
              c == '-' || c == 'p' || c == 'P';
    if (!ok) return SyntaxError(s);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  if (ec == std::errc::result_out_of_range && ptr == digits.data() + digits.size()) {
    // from_chars reports overflow and underflow alike; only overflow is an
    // error (an underflow rounds toward zero), so let strtod tell them apart.
    std::string tmp = (fmt == std::chars_format::hex ? "0x" : "") + std::string(digits);
    double d = std::strtod(tmp.c_str(), nullptr);
    if (std::isinf(d)) return Errorf("strconv.ParseFloat: parsing {}: value out of range", Quote(s));
    return neg ? -d : d;
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return SyntaxError(s);
  return neg ? -v : v;
}

}  // namespace base
