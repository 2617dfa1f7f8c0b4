/*
 * Maps type oids to a binary form and decodes binary numeric and jsonb values. A numeric is
 * rebuilt as decimal text from its base-10000 digits, and that text is then parsed to give the
 * double, so both results come from the same digits. Malformed input makes the decoders return
 * false.
 */
#include "postgres/binary_decode.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace postgres {
namespace {

using binary_detail::ReadBig;

constexpr uint16_t kNumericPos = 0x0000;
constexpr uint16_t kNumericNeg = 0x4000;
constexpr uint16_t kNumericNaN = 0xC000;
constexpr uint16_t kNumericPInf = 0xD000;
constexpr uint16_t kNumericNInf = 0xF000;

// Appends the decimal digits of one base-10000 digit; leading zeros are left
// out when `lead` is set.
void AppendDigitGroup(std::string& s, int dig, bool lead) {
  bool put = !lead;
  for (int div : {1000, 100, 10}) {
    int d = dig / div;
    dig -= d * div;
    put = put || d > 0;
    if (put) s.push_back(static_cast<char>('0' + d));
  }
  // Pushed unconditionally, so a zero group with `lead` still gives "0"; 45 gives "45" with `lead`
  // and "0045" without.
  s.push_back(static_cast<char>('0' + dig));
}

}  // namespace

BinaryForm BinaryFormFor(Oid oid) {
  switch (oid) {
    case kBoolOid:
    case kByteaOid:
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid:
    case kDateOid:
    case kTimestampOid:
    case kTimestampTZOid:
      return BinaryForm::kNative;
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
    case kJsonOid:
      return BinaryForm::kText;
    case kJsonbOid:
      return BinaryForm::kJsonb;
    default:
      return BinaryForm::kNone;
  }
}

bool DecodeBinaryNumeric(std::string_view b, double* out, std::string* text) {
  text->clear();
  if (b.size() < 8) return false;
  int ndigits = static_cast<int16_t>(ReadBig<uint16_t>(b.data()));
  int weight = static_cast<int16_t>(ReadBig<uint16_t>(b.data() + 2));
  uint16_t sign = ReadBig<uint16_t>(b.data() + 4);
  int dscale = static_cast<int16_t>(ReadBig<uint16_t>(b.data() + 6));
  // The sign test on ndigits comes first, so the conversion to size_t never sees a negative count.
  if (ndigits < 0 || dscale < 0 || b.size() != 8 + 2 * static_cast<size_t>(ndigits)) return false;
  switch (sign) {
    case kNumericNaN:
      text->assign("NaN");
      break;
    case kNumericPInf:
      text->assign("Infinity");
      break;
    case kNumericNInf:
      text->assign("-Infinity");
      break;
    case kNumericPos:
    case kNumericNeg:
      break;
    default:
      return false;
  }
  if (!text->empty()) return ndigits == 0 && ParseFloat64(*text, out);

  auto digit = [&](int d, int* v) {
    // Positions outside the stored digits count as zero groups, before the first one as well as
    // after the last.
    if (d < 0 || d >= ndigits) {
      *v = 0;
      return true;
    }
    *v = static_cast<int16_t>(ReadBig<uint16_t>(b.data() + 8 + 2 * d));
    return *v >= 0 && *v <= 9999;
  };
  // The digits as the server prints them: the integer part without leading
  // zeros, then exactly `dscale` digits after the point (cut, not rounded).
  std::string& s = *text;
  if (sign == kNumericNeg) s.push_back('-');
  int d;
  if (weight < 0) {
    // Weight -2 starts at d = -1, so a single digit 5000 with dscale 5 gives groups 0000 and 5000,
    // cut to "0.00005".
    d = weight + 1;
    s.push_back('0');
  } else {
    for (d = 0; d <= weight; ++d) {
      int v;
      if (!digit(d, &v)) return false;
      AppendDigitGroup(s, v, d == 0);
    }
  }
  if (dscale > 0) {
    s.push_back('.');
    // Groups add four characters at a time and may overshoot, so the resize trims to this length:
    // dscale 2 with group 8900 leaves "89".
    size_t end = s.size() + static_cast<size_t>(dscale);
    for (int i = 0; i < dscale; ++d, i += 4) {
      int v;
      if (!digit(d, &v)) return false;
      AppendDigitGroup(s, v, false);
    }
    s.resize(end);
  }
  // Digits that the print cuts off must still be valid ones.
  for (int k = std::max(d, 0); k < ndigits; ++k) {
    int v;
    if (!digit(k, &v)) return false;
  }
  return ParseFloat64(s, out);
}

bool DecodeBinaryJsonb(std::string_view b, std::string_view* text) {
  // The leading byte must be 1; `text` then points into the storage behind `b` and is valid only
  // as long as that is.
  if (b.empty() || b[0] != 1) return false;
  *text = b.substr(1);
  return true;
}

}  // namespace postgres
