/*
 * Turns the text the server sends for a value into a C++ value, and maps type identifiers to a
 * name, a reported scan type and a decode kind. Integers and floats share one template each over
 * std::from_chars; dates and timestamps share one parser, whose helpers pass a single index along
 * the text, so their order is the order of the format. Bad input is reported through the return
 * value, and callers must not use the output then. Nothing is kept between calls except constant
 * tables.
 */
#include "postgres/text_decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/format.h"

namespace postgres {
namespace {

struct TypeEntry {
  Oid oid;
  const char* name;
};

// Built-in types of the server's catalogue (pg_type rows with fixed
// identifiers), sorted by identifier.
constexpr TypeEntry kTypes[] = {
    {16, "BOOL"},
    {17, "BYTEA"},
    {18, "CHAR"},
    {19, "NAME"},
    {20, "INT8"},
    {21, "INT2"},
    {22, "INT2VECTOR"},
    {23, "INT4"},
    {24, "REGPROC"},
    {25, "TEXT"},
    {26, "OID"},
    {27, "TID"},
    {28, "XID"},
    {29, "CID"},
    {30, "OIDVECTOR"},
    {114, "JSON"},
    {142, "XML"},
    {143, "_XML"},
    {194, "PG_NODE_TREE"},
    {199, "_JSON"},
    {271, "_XID8"},
    {600, "POINT"},
    {601, "LSEG"},
    {602, "PATH"},
    {603, "BOX"},
    {604, "POLYGON"},
    {628, "LINE"},
    {629, "_LINE"},
    {650, "CIDR"},
    {651, "_CIDR"},
    {700, "FLOAT4"},
    {701, "FLOAT8"},
    {705, "UNKNOWN"},
    {718, "CIRCLE"},
    {719, "_CIRCLE"},
    {774, "MACADDR8"},
    {775, "_MACADDR8"},
    {790, "MONEY"},
    {791, "_MONEY"},
    {829, "MACADDR"},
    {869, "INET"},
    {1000, "_BOOL"},
    {1001, "_BYTEA"},
    {1002, "_CHAR"},
    {1003, "_NAME"},
    {1005, "_INT2"},
    {1006, "_INT2VECTOR"},
    {1007, "_INT4"},
    {1008, "_REGPROC"},
    {1009, "_TEXT"},
    {1010, "_TID"},
    {1011, "_XID"},
    {1012, "_CID"},
    {1013, "_OIDVECTOR"},
    {1014, "_BPCHAR"},
    {1015, "_VARCHAR"},
    {1016, "_INT8"},
    {1017, "_POINT"},
    {1018, "_LSEG"},
    {1019, "_PATH"},
    {1020, "_BOX"},
    {1021, "_FLOAT4"},
    {1022, "_FLOAT8"},
    {1027, "_POLYGON"},
    {1028, "_OID"},
    {1033, "ACLITEM"},
    {1034, "_ACLITEM"},
    {1040, "_MACADDR"},
    {1041, "_INET"},
    {1042, "BPCHAR"},
    {1043, "VARCHAR"},
    {1082, "DATE"},
    {1083, "TIME"},
    {1114, "TIMESTAMP"},
    {1115, "_TIMESTAMP"},
    {1182, "_DATE"},
    {1183, "_TIME"},
    {1184, "TIMESTAMPTZ"},
    {1185, "_TIMESTAMPTZ"},
    {1186, "INTERVAL"},
    {1187, "_INTERVAL"},
    {1231, "_NUMERIC"},
    {1263, "_CSTRING"},
    {1266, "TIMETZ"},
    {1270, "_TIMETZ"},
    {1560, "BIT"},
    {1561, "_BIT"},
    {1562, "VARBIT"},
    {1563, "_VARBIT"},
    {1700, "NUMERIC"},
    {1790, "REFCURSOR"},
    {2201, "_REFCURSOR"},
    {2202, "REGPROCEDURE"},
    {2203, "REGOPER"},
    {2204, "REGOPERATOR"},
    {2205, "REGCLASS"},
    {2206, "REGTYPE"},
    {2207, "_REGPROCEDURE"},
    {2208, "_REGOPER"},
    {2209, "_REGOPERATOR"},
    {2210, "_REGCLASS"},
    {2211, "_REGTYPE"},
    {2249, "RECORD"},
    {2275, "CSTRING"},
    {2276, "ANY"},
    {2277, "ANYARRAY"},
    {2278, "VOID"},
    {2279, "TRIGGER"},
    {2283, "ANYELEMENT"},
    {2287, "_RECORD"},
    {2949, "_TXID_SNAPSHOT"},
    {2950, "UUID"},
    {2951, "_UUID"},
    {2970, "TXID_SNAPSHOT"},
    {3220, "PG_LSN"},
    {3221, "_PG_LSN"},
    {3614, "TSVECTOR"},
    {3615, "TSQUERY"},
    {3643, "_TSVECTOR"},
    {3645, "_TSQUERY"},
    {3734, "REGCONFIG"},
    {3735, "_REGCONFIG"},
    {3769, "REGDICTIONARY"},
    {3770, "_REGDICTIONARY"},
    {3802, "JSONB"},
    {3807, "_JSONB"},
    {3904, "INT4RANGE"},
    {3905, "_INT4RANGE"},
    {3906, "NUMRANGE"},
    {3907, "_NUMRANGE"},
    {3908, "TSRANGE"},
    {3909, "_TSRANGE"},
    {3910, "TSTZRANGE"},
    {3911, "_TSTZRANGE"},
    {3912, "DATERANGE"},
    {3913, "_DATERANGE"},
    {3926, "INT8RANGE"},
    {3927, "_INT8RANGE"},
    {4072, "JSONPATH"},
    {4073, "_JSONPATH"},
    {4089, "REGNAMESPACE"},
    {4090, "_REGNAMESPACE"},
    {4096, "REGROLE"},
    {4097, "_REGROLE"},
    {4191, "REGCOLLATION"},
    {4192, "_REGCOLLATION"},
    {4451, "INT4MULTIRANGE"},
    {4532, "NUMMULTIRANGE"},
    {4533, "TSMULTIRANGE"},
    {4534, "TSTZMULTIRANGE"},
    {4535, "DATEMULTIRANGE"},
    {4536, "INT8MULTIRANGE"},
    {5038, "PG_SNAPSHOT"},
    {5039, "_PG_SNAPSHOT"},
    {5069, "XID8"},
};

// Runs at compile time. The comparison is >= so that a duplicate identifier fails the build as
// well as a misplaced one; TypeName's binary search relies on this order.
constexpr bool SortedById() {
  for (size_t i = 1; i < std::size(kTypes); ++i) {
    if (kTypes[i - 1].oid >= kTypes[i].oid) return false;
  }
  return true;
}
static_assert(SortedById(), "kTypes must be sorted by identifier");

// The whole text must be one number in the range of T: from_chars takes no leading blank or plus
// sign, the end check refuses trailing characters, and a value too wide is an error instead of
// wrapping.
template <typename T>
bool ParseInt(std::string_view s, T* out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

// "NaN", "Infinity", "-Infinity" as the server writes them; false for other
// texts.
template <typename F>
bool ParseSpecialFloat(std::string_view s, F* out) {
  if (s == "NaN") {
    *out = std::numeric_limits<F>::quiet_NaN();
  } else if (s == "Infinity") {
    *out = std::numeric_limits<F>::infinity();
  } else if (s == "-Infinity") {
    *out = -std::numeric_limits<F>::infinity();
  } else {
    return false;
  }
  return true;
}

template <typename F>
bool ParseFloat(std::string_view s, F* out) {
  if (s.empty()) return false;
  // Looks past a minus sign so that "-Infinity" is recognised too. A lone "-" gives '\0' here and
  // then fails in from_chars.
  char c = s[0] == '-' ? (s.size() > 1 ? s[1] : '\0') : s[0];
  if (c == 'N' || c == 'I') return ParseSpecialFloat(s, out);
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  // Checked before the error code: for a number out of range from_chars still points past its last
  // character, so trailing garbage is refused in that case too.
  if (p != end) return false;
  // Out of range for the target width (a numeric beyond 1.8e308): the
  // nearest representable value is an infinity.
  if (ec == std::errc::result_out_of_range) {
    bool negative = s[0] == '-';
    // from_chars reports underflow the same way: a value is tiny when its
    // exponent is negative or no digit before the point is significant.
    auto e = s.find_first_of("eE");
    // A negative exponent settles it: "1e-400" is tiny. Otherwise the digits before the point or
    // the exponent decide: "1e400" has a 1 there and becomes an infinity, while "0.000...1" has
    // only zeros and becomes 0. With neither point nor exponent the whole text is searched.
    bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (!tiny) {
      tiny = true;
      for (char ch : s.substr(0, std::min(s.find('.'), e))) {
        if (ch >= '1' && ch <= '9') tiny = false;
      }
    }
    // from_chars leaves *out unset when the value is out of range, so it is stored here. The sign
    // survives even for zero: "-1e-400" gives -0.
    if (tiny) {
      *out = negative ? -F(0) : F(0);
    } else {
      *out = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    }
    return true;
  }
  return ec == std::errc();
}

// Reads exactly `n` decimal digits at s[*i].
bool Digits(std::string_view s, size_t* i, int n, int* out) {
  if (*i + n > s.size()) return false;
  // Gathered in a local and stored only after the last digit, so a failure leaves both *i and *out
  // as they were.
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (astronomical year).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day at its very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1, and yoe is then 399, keeping it within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days from 1 March to the date. The fraction 153/5 reproduces the 31 and 30 day pattern of the
  // months: April is month 1, and (153 + 2) / 5 = 31 days precede it.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself, era is 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Expects the astronomical year, with BC already applied. The month is checked first because it
// indexes kDays.
bool ValidDate(int64_t year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  if (month == 2) {
    // Holds for zero and negative years too, since the remainder of an exact multiple is 0: year
    // 0, which is 1 BC, is a leap year.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (leap) max = 29;
  }
  return day <= max;
}

// Parses "YYYY-MM-DD" (four or more year digits) at s[*i]; the year is as
// written (BC is applied by the caller).
bool ParseYMD(std::string_view s, size_t* i, int64_t* year, int* month, int* day) {
  size_t start = *i;
  int64_t y = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
    // At most nine digits, which keeps the seconds computed later (about 3.2e16 at the largest
    // year) well inside int64_t.
    if (*i - start >= 9) return false;
    y = y * 10 + (s[*i] - '0');
    ++*i;
  }
  if (*i - start < 4 || *i >= s.size() || s[*i] != '-') return false;
  ++*i;
  if (!Digits(s, i, 2, month) || *i >= s.size() || s[*i] != '-') return false;
  ++*i;
  if (!Digits(s, i, 2, day)) return false;
  *year = y;
  return true;
}

// Parses "HH:MM:SS[.f{1,6}]" at s[*i] into seconds of the day and
// nanoseconds.
bool ParseHMS(std::string_view s, size_t* i, int64_t* secs, int32_t* nsec) {
  int h, m, sec;
  if (!Digits(s, i, 2, &h) || *i >= s.size() || s[*i] != ':') return false;
  ++*i;
  if (!Digits(s, i, 2, &m) || *i >= s.size() || s[*i] != ':') return false;
  ++*i;
  if (!Digits(s, i, 2, &sec)) return false;
  // 24:00:00 is a valid time of day on input but never appears on output of
  // a timestamp; reject anything beyond.
  if (h > 24 || m > 59 || sec > 60) return false;
  int32_t ns = 0;
  if (*i < s.size() && s[*i] == '.') {
    ++*i;
    int n = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
      // Nine digits fill the nanoseconds and still fit in int32_t; a tenth would overflow, so it
      // is refused.
      if (n == 9) return false;
      ns = ns * 10 + (s[*i] - '0');
      ++n;
      ++*i;
    }
    if (n == 0) return false;
    // Scales the fraction to nanoseconds: ".5" is read as 5 with n = 1, and eight multiplications
    // make it 500000000.
    for (int k = n; k < 9; ++k) ns *= 10;
  }
  *secs = int64_t{h} * 3600 + m * 60 + sec;
  *nsec = ns;
  return true;
}

// Parses "+HH[:MM[:SS]]" or "-HH..." at s[*i] into seconds east of UTC.
bool ParseOffset(std::string_view s, size_t* i, int32_t* offset) {
  if (*i >= s.size() || (s[*i] != '+' && s[*i] != '-')) return false;
  // Kept apart from the hours because it applies to the minutes and seconds too: "-03:30" is
  // -(10800 + 1800) = -12600.
  int sign = s[*i] == '-' ? -1 : 1;
  ++*i;
  int h = 0, m = 0, sec = 0;
  if (!Digits(s, i, 2, &h)) return false;
  if (*i < s.size() && s[*i] == ':') {
    ++*i;
    if (!Digits(s, i, 2, &m)) return false;
    if (*i < s.size() && s[*i] == ':') {
      ++*i;
      if (!Digits(s, i, 2, &sec)) return false;
    }
  }
  if (h > 23 || m > 59 || sec > 59) return false;
  *offset = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// The trailing " BC" marker; consumes it when present.
bool ConsumeBC(std::string_view s, size_t* i) {
  // Compares the entire rest of the text, so the marker counts only at the very end. *i must not
  // exceed the size, or substr throws; the parsing helpers keep to that.
  if (s.substr(*i) == " BC") {
    *i += 3;
    return true;
  }
  return false;
}

bool IsInfinity(std::string_view s) { return s == "infinity" || s == "-infinity"; }

// Says what must follow the date: nothing, a time of day, or a time of day and an offset.
enum class Shape { kDate, kTimestamp, kTimestampTZ };

TimeParse ParseDateTime(std::string_view s, Shape shape, base::Time* out) {
  // *out is not written for an infinity; the caller has to act on the returned status.
  if (IsInfinity(s)) return TimeParse::kInfinite;
  size_t i = 0;
  int64_t year;
  int month, day;
  if (!ParseYMD(s, &i, &year, &month, &day)) return TimeParse::kMalformed;
  int64_t secs = 0;
  int32_t nsec = 0, offset = 0;
  if (shape != Shape::kDate) {
    if (i >= s.size() || s[i] != ' ') return TimeParse::kMalformed;
    ++i;
    if (!ParseHMS(s, &i, &secs, &nsec)) return TimeParse::kMalformed;
    // A plain timestamp keeps offset 0 and so is read as UTC. If its text does carry an offset,
    // that stays unread and fails the end check below.
    if (shape == Shape::kTimestampTZ && !ParseOffset(s, &i, &offset)) return TimeParse::kMalformed;
  }
  // The marker comes last, after any time and offset, as in "0044-03-15 12:00:00+00 BC", so the
  // year can be corrected only now.
  bool bc = ConsumeBC(s, &i);
  if (i != s.size()) return TimeParse::kMalformed;
  if (bc) {
    if (year == 0) return TimeParse::kMalformed;
    year = 1 - year;  // 1 BC is year 0 of the proleptic calendar
  }
  // Must come after the BC correction, which changes the leap years: "0001-02-29 BC" is valid,
  // "0001-02-29" is not.
  if (!ValidDate(year, month, day)) return TimeParse::kMalformed;
  // Seconds on the local clock; the offset is subtracted to get the instant. "1970-01-01
  // 02:00:00+02" gives 7200 - 7200 = 0. A date alone means midnight, and a second of 60 runs on
  // into the next minute.
  int64_t local = DaysFromCivil(year, month, day) * 86400 + secs;
  *out = base::Time{local - offset, nsec, offset};
  return TimeParse::kOk;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TypeName(Oid oid) {
  auto it =
      std::lower_bound(std::begin(kTypes), std::end(kTypes), oid, [](const TypeEntry& e, Oid v) { return e.oid < v; });
  // lower_bound stops at the first identifier that is not smaller, which may be another type: 31
  // lands on 114. Types outside the table, such as user-defined ones, are named by their number.
  if (it != std::end(kTypes) && it->oid == oid) return it->name;
  return std::to_string(oid);
}

// Only describes the column to callers of ColumnTypes; how a value is decoded follows from
// DecodeKindFor, so a type added to one switch usually belongs in the other.
sql::ScanType ScanTypeFor(Oid oid) {
  switch (oid) {
    case kBoolOid:
      return sql::ScanType::kBool;
    case kByteaOid:
      return sql::ScanType::kBytes;
    case kInt8Oid:
      return sql::ScanType::kInt64;
    case kInt2Oid:
      return sql::ScanType::kNullInt16;
    case kInt4Oid:
      return sql::ScanType::kInt32;
    case kFloat4Oid:
      return sql::ScanType::kPtrFloat32;
    case kFloat8Oid:
    case kNumericOid:
      return sql::ScanType::kFloat64;
    case kDateOid:
    case kTimestampOid:
    case kTimestampTZOid:
      return sql::ScanType::kTime;
    default:
      return sql::ScanType::kString;
  }
}

DecodeKind DecodeKindFor(Oid oid) {
  switch (oid) {
    case kBoolOid:
      return DecodeKind::kBool;
    case kByteaOid:
      return DecodeKind::kBytes;
    case kInt8Oid:
      return DecodeKind::kInt64;
    case kInt2Oid:
      return DecodeKind::kInt16;
    case kInt4Oid:
      return DecodeKind::kInt32;
    case kFloat4Oid:
      return DecodeKind::kFloat32;
    case kFloat8Oid:
    // numeric shares the kind of float8, so code that depends on the binary layout must also look
    // at the oid, as FastAppendFor does.
    case kNumericOid:
      return DecodeKind::kFloat64;
    case kDateOid:
      return DecodeKind::kDate;
    case kTimestampOid:
      return DecodeKind::kTimestamp;
    case kTimestampTZOid:
      return DecodeKind::kTimestampTZ;
    // Types without a case of their own, unknown ones included, are passed on as text.
    default:
      return DecodeKind::kText;
  }
}

// Takes only the server's one-letter output; "true" or "1" is refused.
bool ParseBool(std::string_view s, bool* out) {
  if (s == "t") {
    *out = true;
  } else if (s == "f") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

bool ParseInt16(std::string_view s, int16_t* out) { return ParseInt(s, out); }
bool ParseInt32(std::string_view s, int32_t* out) { return ParseInt(s, out); }
bool ParseInt64(std::string_view s, int64_t* out) { return ParseInt(s, out); }
// Parsed directly as a float, so the limits are those of float: "1e39" becomes an infinity here
// but is an ordinary value for ParseFloat64.
bool ParseFloat32(std::string_view s, float* out) { return ParseFloat(s, out); }
bool ParseFloat64(std::string_view s, double* out) { return ParseFloat(s, out); }

TimeParse ParseDate(std::string_view s, base::Time* out) { return ParseDateTime(s, Shape::kDate, out); }
TimeParse ParseTimestamp(std::string_view s, base::Time* out) { return ParseDateTime(s, Shape::kTimestamp, out); }
TimeParse ParseTimestampTZ(std::string_view s, base::Time* out) { return ParseDateTime(s, Shape::kTimestampTZ, out); }

bool DecodeBytea(std::string_view s, sql::Bytes* out) {
  out->clear();
  // The prefix cannot be mistaken for the escape format, where a backslash is followed by another
  // backslash or an octal digit.
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    // An even count of digits is also what keeps s[i + 1] in range below.
    if ((s.size() - 2) % 2 != 0) return false;
    out->reserve((s.size() - 2) / 2);
    for (size_t i = 2; i < s.size(); i += 2) {
      int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
      // On failure *out keeps the bytes decoded so far.
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
  }
  // Escape format: printable bytes as themselves, "\\" for a backslash and
  // "\ooo" (three octal digits) for any other byte.
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out->push_back(static_cast<uint8_t>(s[i]));
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out->push_back('\\');
      ++i;
      continue;
    }
    if (i + 3 >= s.size()) return false;
    int v = 0;
    for (int k = 1; k <= 3; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '7') return false;
      v = v * 8 + (c - '0');
    }
    // Three octal digits reach 511, more than a byte holds: "\101" is 65, but "\400" is refused.
    if (v > 255) return false;
    out->push_back(static_cast<uint8_t>(v));
    // With the loop's own step this passes the backslash and its three digits.
    i += 3;
  }
  return true;
}

// Returns either s itself or a view of scratch, so both must outlive the result. scratch is
// written only when s holds invalid bytes.
std::string_view ValidUTF8(std::string_view s, std::string& scratch) {
  size_t i = 0;
  // ASCII needs no decoding; it is skipped eight bytes at a time.
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    // memcpy because the text may start at any address; the mask then tests the top bit of all
    // eight bytes at once, and the loop below finds the exact byte.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  size_t bad = i;
  while (bad < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(bad));
    // Size 1 marks a byte that does not decode; a replacement character really present in the text
    // is longer and passes as valid.
    if (r.rune == base::kRuneError && r.size == 1) break;
    bad += static_cast<size_t>(r.size);
  }
  if (bad == s.size()) return s;
  // Copies the valid start once; from here each undecodable byte becomes one replacement character
  // and everything else is copied unchanged.
  scratch.assign(s.substr(0, bad));
  while (bad < s.size()) {
    base::DecodedRune r = base::DecodeRune(s.substr(bad));
    if (r.rune == base::kRuneError && r.size == 1) {
      base::AppendUTF8(scratch, base::kRuneError);
    } else {
      scratch.append(s.substr(bad, static_cast<size_t>(r.size)));
    }
    bad += static_cast<size_t>(r.size);
  }
  return scratch;
}

}  // namespace postgres
