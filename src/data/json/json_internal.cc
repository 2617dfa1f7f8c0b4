/*
 * Writes floats and strings as JSON text and implements the parts of the pull reader that are not
 * templates. The writers only append to the caller's string. On the reading side, WhatIsNext
 * classifies a value by its first byte, and the read and skip methods then advance pos_ over the
 * text. Once err_ is set, WhatIsNext reports kInvalid, which makes the reads that start with it
 * fail as well. Strings are validated in one pass and decoded in a second, while nested values are
 * skipped by recursion that continues the depth count of the open walks.
 */
#include "data/json/json_internal.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "base/format.h"

namespace data::json {

// ---- writing ----

void internal::AppendFrameFloat(std::string& out, double v, int bits) {
  // `v` must be finite, since the code splits the scientific form at its 'e'. 1234.5 gives
  // "1.2345e+03": digits 12345 and exp 3, so four digits go before the point. 0.00123 gives digits
  // 123 and exp -3, so two zeros follow "0.".
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double mag = std::fabs(v);
  // The limits are compared at the value's own precision: a float32 1e-6
  // (slightly below the double 1e-6) still counts as 1e-6.
  const bool exponent =
      bits == 32 ? (static_cast<float>(mag) < 1e-6f || static_cast<float>(mag) >= 1e21f) : (mag < 1e-6 || mag >= 1e21);
  // Zero is below 1e-6 as well and has to be kept out, so that it is printed plainly.
  if (mag != 0 && exponent) {
    // The shortest scientific form already has a signed exponent of at least
    // two digits.
    out.append(sci);
    return;
  }
  // Plain decimal built from the shortest digits (never from a fixed-format
  // conversion, which would print the exact binary value of large numbers).
  size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const size_t e = sci.find('e');
  char digits[32];
  size_t nd = 0;
  for (size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits[nd++] = sci[k];
  }
  int exp = 0;
  // from_chars reads a '-' but not a '+', so a plus sign is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // The sign is already written at this point, so negative zero comes out as "-0".
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  if (exp >= 0) {
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

namespace {

// Bytes the process-wide writer escapes or checks: control characters, the
// quote, the backslash, the HTML-sensitive <, > and &, and every non-ASCII
// byte (validated as UTF-8, U+2028/U+2029 escaped).
struct EscapeTable {
  bool needs[256];
  constexpr EscapeTable() : needs() {
    for (int c = 0; c < 256; ++c) {
      needs[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
    }
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Nothing is appended until the scan is over, so the first special byte can hand the whole
  // string to the slower writer with nothing to undo.
  for (unsigned char c : s) {
    if (kEscape.needs[c]) {
      base::AppendJSONString(out, s);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// ---- reading ----

void Iter::SkipWS() {
  while (pos_ < s_.size()) {
    const char c = s_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

bool Iter::Consume(char c) {
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool Iter::Enter() {
  // 1000 open levels pass and the next one fails. depth_ stays raised after that, which no longer
  // matters because the error is sticky.
  if (++depth_ > kMaxDepth) return Fail("Iter", "exceeded max depth");
  return true;
}

bool Iter::Fail(std::string_view op, std::string_view text) {
  if (!err_) err_ = base::New(std::string(op) + ": " + std::string(text));
  return false;
}

bool Iter::FailWith(base::Error err) {
  if (!err_) err_ = std::move(err);
  return false;
}

ValueKind Iter::WhatIsNext() {
  // Only white space is consumed and only one byte is examined: "nope" counts as kNull here and
  // fails later in SkipLiteral. Callers can rely on pos_ standing at the value's first byte.
  if (!ok()) return ValueKind::kInvalid;
  SkipWS();
  if (pos_ >= s_.size()) return ValueKind::kInvalid;
  switch (s_[pos_]) {
    case '"':
      return ValueKind::kString;
    case '{':
      return ValueKind::kObject;
    case '[':
      return ValueKind::kArray;
    case 'n':
      return ValueKind::kNull;
    case 't':
    case 'f':
      return ValueKind::kBool;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return ValueKind::kNumber;
    default:
      return ValueKind::kInvalid;
  }
}

bool Iter::SkipLiteral(std::string_view lit) {
  if (s_.substr(pos_, lit.size()) != lit) return Fail("Skip", "invalid literal");
  pos_ += lit.size();
  return true;
}

bool Iter::ReadNull() {
  // False has two meanings: another value is next and no error is set, or a misspelled null was
  // found and the error is recorded. Callers may simply go on, as their next read then fails.
  if (WhatIsNext() != ValueKind::kNull) return false;
  return SkipLiteral("null");
}

bool Iter::ReadBool(bool& out) {
  if (WhatIsNext() != ValueKind::kBool) return Fail("ReadBool", "expect t or f");
  if (s_[pos_] == 't') {
    out = true;
    return SkipLiteral("true");
  }
  out = false;
  return SkipLiteral("false");
}

bool Iter::SkipNumber() {
  const size_t start = pos_;
  Consume('-');
  // A leading zero ends the integer part. For 01 the number is just 0, and the caller fails at the
  // leftover 1 when it looks for a comma or bracket.
  if (Consume('0')) {
  } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  } else {
    pos_ = start;
    return Fail("ReadNumber", "invalid number");
  }
  if (Consume('.')) {
    const size_t d = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == d) return Fail("ReadNumber", "invalid number");
  }
  if (Consume('e') || Consume('E')) {
    if (!Consume('+')) Consume('-');
    const size_t d = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    if (pos_ == d) return Fail("ReadNumber", "invalid number");
  }
  return true;
}

bool Iter::ReadNumberText(std::string_view& out) {
  if (WhatIsNext() != ValueKind::kNumber) return Fail("ReadNumber", "expected number");
  const size_t start = pos_;
  if (!SkipNumber()) return false;
  out = s_.substr(start, pos_ - start);
  return true;
}

bool Iter::SkipString() {
  if (!Consume('"')) return Fail("ReadString", "expects \" or n");
  while (pos_ < s_.size()) {
    const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
    if (c == '"') return true;
    if (c < 0x20) return Fail("ReadString", "invalid control character in string");
    if (c == '\\') {
      if (pos_ >= s_.size()) break;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            return Fail("ReadString", "invalid escape char after \\u");
          }
          ++pos_;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        // strchr also finds the terminating NUL of its set, so the separate test for '\0' is what
        // refuses a backslash followed by a zero byte.
        return Fail("ReadString", "invalid escape char after \\");
      }
    }
  }
  return Fail("ReadString", "incomplete string");
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool Iter::ReadString(std::string& out) {
  out.clear();
  if (WhatIsNext() != ValueKind::kString) return Fail("ReadString", "expects \" or n");
  const size_t start = pos_;
  if (!SkipString()) return false;
  // Validated above; decode the escapes of [start+1, pos_-1).
  const std::string_view body = s_.substr(start + 1, pos_ - start - 2);
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&](size_t at) {
          uint32_t v = 0;
          for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(body[at + k]));
          return v;
        };
        uint32_t r = hex4(i + 1);
        // Leaves `i` on the last hex digit; the loop's own increment then moves to the next
        // character.
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate must be followed by an escaped low surrogate.
          if (i + 6 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u') {
            bool hex_ok = true;
            for (size_t k = 0; k < 4; ++k)
              hex_ok = hex_ok && std::isxdigit(static_cast<unsigned char>(body[i + 3 + k]));
            const uint32_t lo = hex_ok ? hex4(i + 3) : 0;
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        base::AppendUTF8(out, static_cast<char32_t>(r));
        break;
      }
      default:  // " \ /
        out.push_back(e);
        break;
    }
  }
  return true;
}

bool Iter::SkipValue(int depth) {
  // Skip passes depth_ as the starting value, so levels opened by ReadObject and ReadArray count
  // toward the same limit as the recursion.
  if (depth > kMaxDepth) return Fail("Skip", "exceeded max depth");
  switch (WhatIsNext()) {
    case ValueKind::kString:
      return SkipString();
    case ValueKind::kNumber:
      return SkipNumber();
    case ValueKind::kNull:
      return SkipLiteral("null");
    case ValueKind::kBool:
      return s_[pos_] == 't' ? SkipLiteral("true") : SkipLiteral("false");
    case ValueKind::kArray: {
      ++pos_;
      SkipWS();
      // Only here may the bracket come without a value before it; after a comma a value must
      // follow, so [1,] fails.
      if (Consume(']')) return true;
      while (true) {
        if (!SkipValue(depth + 1)) return false;
        SkipWS();
        if (Consume(',')) continue;
        if (Consume(']')) return true;
        return Fail("Skip", "expected , or ]");
      }
    }
    case ValueKind::kObject: {
      ++pos_;
      SkipWS();
      if (Consume('}')) return true;
      while (true) {
        SkipWS();
        if (!SkipString()) return false;
        SkipWS();
        if (!Consume(':')) return Fail("Skip", "expected :");
        if (!SkipValue(depth + 1)) return false;
        SkipWS();
        if (Consume(',')) continue;
        if (Consume('}')) return true;
        return Fail("Skip", "expected , or }");
      }
    }
    case ValueKind::kInvalid:
      break;
  }
  return Fail("Skip", pos_ >= s_.size() ? "unexpected end of input" : "invalid value");
}

bool Iter::Skip(std::string_view* raw) {
  if (!ok()) return false;
  SkipWS();
  // Taken after the white space, so `raw` starts at the value itself. For a string it includes the
  // quotes, with escapes still undecoded.
  const size_t start = pos_;
  if (!SkipValue(depth_)) return false;
  if (raw != nullptr) *raw = s_.substr(start, pos_ - start);
  return true;
}

bool Iter::ExpectEnd() {
  if (!ok()) return false;
  SkipWS();
  if (pos_ != s_.size()) return Fail("ReadEnd", "unexpected data after the value");
  return true;
}

}  // namespace data::json
