/*
 * Converts between instants, calendar dates and RFC 3339 text. An instant is held as whole seconds
 * since the Unix epoch, a nanosecond part from 0 to 999999999 that counts forward even before the
 * epoch, and a zone offset that affects only how it is displayed. Formatting adds the offset,
 * splits the sum into days and seconds of the day, and turns the days into a civil date. Parsing
 * runs the other way: it checks the fields, counts the days and subtracts the offset.
 */
#include "base/time.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kZeroTimeSec = -62135596800;

// Rounds toward negative infinity, where the built-in division rounds toward zero: FloorDiv(-1,
// 1000) is -1, not 0. Times before the epoch depend on this.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The partner of FloorDiv: the result takes the sign of b, so a positive b gives 0 to b-1.
// FloorMod(-1, 1000) is 999, and -1 * 1000 + 999 is -1 again.
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Civil date from days since the epoch (proleptic Gregorian, astronomical
// year numbering: year 0 is 1 BC).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Shifts the count to start at 1 March of year 0. With years starting in March, the leap day is
  // the last day of a year and needs no special case. Day 0 becomes 719468, which gives era 4, doe
  // 135080, yoe 369, doy 306 and mp 10: 1 January, still in year 1969.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year: 1969
  // becomes 1970 in the example.
  if (m <= 2) ++y;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; ParseRFC3339 checks it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Go's appendInt with a minimum width: a '-' then the zero-padded magnitude.
void AppendInt(std::string& out, int64_t v, int width) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude has no
  // signed form. The width counts digits without the sign: -5 at width 4 gives "-0005".
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[24];
  int n = sizeof buf;
  do {
    buf[--n] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (static_cast<int>(sizeof buf) - n < width) buf[--n] = '0';
  if (v < 0) buf[--n] = '-';
  out.append(buf + n, sizeof buf - n);
}

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void AppendDateTime(std::string& out, const CivilTime& c) {
  // Fast path for years that fit four digits, where each field has a fixed place in the buffer.
  // Other years go through AppendInt and may be longer or carry a minus sign.
  if (c.year >= 0 && c.year <= 9999) {
    char buf[19];
    Put2(buf, static_cast<int>(c.year / 100));
    Put2(buf + 2, static_cast<int>(c.year % 100));
    buf[4] = '-';
    Put2(buf + 5, c.month);
    buf[7] = '-';
    Put2(buf + 8, c.day);
    buf[10] = 'T';
    Put2(buf + 11, c.hour);
    buf[13] = ':';
    Put2(buf + 14, c.minute);
    buf[16] = ':';
    Put2(buf + 17, c.second);
    out.append(buf, sizeof buf);
    return;
  }
  AppendInt(out, c.year, 4);
  out.push_back('-');
  AppendInt(out, c.month, 2);
  out.push_back('-');
  AppendInt(out, c.day, 2);
  out.push_back('T');
  AppendInt(out, c.hour, 2);
  out.push_back(':');
  AppendInt(out, c.minute, 2);
  out.push_back(':');
  AppendInt(out, c.second, 2);
}

// "Z" for offset 0, else +hh:mm / -hh:mm (seconds of the offset dropped).
void AppendZone(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // Division truncates toward zero, so an offset of -30 seconds gives zone 0 and prints "+00:00",
  // while 19800 prints "+05:30".
  int32_t zone = offset / 60;
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  out.push_back(':');
  AppendInt(out, zone % 60, 2);
}

}  // namespace

Time Time::FromUnixNano(int64_t ns) {
  // Flooring keeps the nanosecond part non-negative: -1 becomes second -1 with 999999999
  // nanoseconds.
  return Time{FloorDiv(ns, kNanosPerSecond), static_cast<int32_t>(FloorMod(ns, kNanosPerSecond)), 0};
}

Time Time::FromUnixMilli(int64_t ms) {
  return Time{FloorDiv(ms, 1000), static_cast<int32_t>(FloorMod(ms, 1000) * 1000000), 0};
}

Time Time::Now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::Local() const {
  // The instant stays the same and only the offset changes. If the seconds do not fit time_t or
  // localtime_r fails, the result keeps offset 0.
  Time t{sec, nsec, 0};
  if (sec < std::numeric_limits<time_t>::min() || sec > std::numeric_limits<time_t>::max()) return t;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  if (localtime_r(&tt, &tm) != nullptr) t.offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Result<int64_t> Time::UnixNano() const {
  // The product can exceed 64 bits, so it is formed in 128 bits and checked before narrowing.
  __int128 ns = static_cast<__int128>(sec) * kNanosPerSecond + nsec;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return Errorf("time {} is out of the range of nanoseconds since the epoch", FormatRFC3339Nano(*this));
  }
  return static_cast<int64_t>(ns);
}

int64_t Time::UnixMilli() const {
  // Seconds of any instant a database returns are far from the limit; clamp
  // rather than overflow for the rest.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000 - 1;
  // kMaxSec stops a second short of the limit, which leaves room for the milliseconds added below.
  if (sec > kMaxSec) return std::numeric_limits<int64_t>::max();
  if (sec < -kMaxSec) return std::numeric_limits<int64_t>::min();
  return sec * 1000 + nsec / 1000000;
}

// Compares the instant only; the offset plays no part.
bool Time::IsZero() const { return sec == kZeroTimeSec && nsec == 0; }

Time Time::Add(std::chrono::nanoseconds d) const {
  // Both nanosecond parts are below one second, so a single carry is enough. Adding -500 ms to a
  // part of 200000000 takes one second off and adds 500000000, giving 700000000.
  int64_t n = d.count();
  int64_t s = sec + FloorDiv(n, kNanosPerSecond);
  int64_t ns = nsec + FloorMod(n, kNanosPerSecond);
  if (ns >= kNanosPerSecond) {
    ++s;
    ns -= kNanosPerSecond;
  }
  return Time{s, static_cast<int32_t>(ns), offset_sec};
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Differences beyond the range of nanoseconds saturate at its ends instead of wrapping. Offsets
  // are ignored, since both sides count from the epoch.
  __int128 d = static_cast<__int128>(sec - other.sec) * kNanosPerSecond + (nsec - other.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Time ZeroTime() { return Time{kZeroTimeSec, 0, 0}; }

CivilTime ToCivil(const Time& t) {
  // Adding the offset first makes the day split fall at local midnight, not at UTC midnight.
  int64_t local = t.sec + t.offset_sec;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = FloorMod(local, 86400);
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = t.nsec;
  return c;
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Inverse of CivilFromDays, with the same March-based year. For 1970-01-01 the year becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and the result is 0.
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(25);
  AppendDateTime(out, ToCivil(t));
  AppendZone(out, t.offset_sec);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendDateTime(out, ToCivil(t));
  // A zero fraction prints nothing. Otherwise nine digits are filled from the right and trailing
  // zeros cut, so 120000000 prints ".12"; the nonzero test guarantees that the trimming stops.
  if (t.nsec != 0) {
    char frac[10];
    int32_t v = t.nsec;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  AppendZone(out, t.offset_sec);
  return out;
}

void AppendRFC3339Micro(std::string& out, const Time& t) {
  AppendDateTime(out, ToCivil(t));
  char frac[7];
  frac[0] = '.';
  // Truncates to microseconds and keeps all six digits: 1999 nanoseconds print as ".000001".
  int32_t us = t.nsec / 1000;
  for (int i = 6; i >= 1; --i) {
    frac[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  out.append(frac, sizeof frac);
  AppendZone(out, t.offset_sec);
}

std::string FormatRFC3339Micro(const Time& t) {
  std::string out;
  out.reserve(32);
  AppendRFC3339Micro(out, t);
  return out;
}

namespace {

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  const std::string quoted = Quote(s);
  // Quotes the input from the failing position on: "2024" fails with "" as "-". The position is
  // clamped because substr throws when it lies past the end.
  auto cannot_parse = [&](size_t pos, std::string_view elem) {
    return Errorf("parsing time {} as {}: cannot parse {} as {}", quoted, Quote(kRFC3339Layout),
                  Quote(s.substr(std::min(pos, s.size()))), Quote(elem));
  };
  auto out_of_range = [&](std::string_view what) { return Errorf("parsing time {}: {} out of range", quoted, what); };
  struct Field {
    size_t pos;
    size_t len;
    std::string_view elem;
    char sep;  // the literal after the field, 0 for none
  };
  static constexpr Field kFields[] = {
      {0, 4, "2006", '-'}, {5, 2, "01", '-'},  {8, 2, "02", 'T'},
      {11, 2, "15", ':'},  {14, 2, "04", ':'}, {17, 2, "05", 0},
  };
  int v[6];
  for (int i = 0; i < 6; ++i) {
    const Field& f = kFields[i];
    if (!Digits(s, f.pos, f.len, v[i])) return cannot_parse(f.pos, f.elem);
    // The length test must come before the index, as the text may end right after the field.
    if (f.sep != 0 && (f.pos + f.len >= s.size() || s[f.pos + f.len] != f.sep)) {
      return cannot_parse(f.pos + f.len, std::string_view(&f.sep, 1));
    }
  }
  // The month has to be checked before the day, because DaysIn uses it as an index.
  if (v[1] < 1 || v[1] > 12) return out_of_range("month");
  if (v[2] < 1 || v[2] > DaysIn(v[1], v[0])) return out_of_range("day");
  if (v[3] > 23) return out_of_range("hour");
  if (v[4] > 59) return out_of_range("minute");
  if (v[5] > 59) return out_of_range("second");

  size_t pos = 19;
  int32_t nsec = 0;
  // A dot counts as a fraction only when a digit follows; otherwise the zone check below rejects
  // it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are below a nanosecond: read and dropped.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    // Scales short fractions up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int hh, mm;
    if (!Digits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mm)) {
      return cannot_parse(pos, "Z07:00");
    }
    if (hh > 23 || mm > 59) return out_of_range("time zone offset");
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return cannot_parse(pos, "Z07:00");
  }
  if (pos != s.size()) return Errorf("parsing time {}: extra text: {}", quoted, Quote(s.substr(pos)));

  int64_t days = DaysFromCivil(v[0], v[1], v[2]);
  int64_t local = days * 86400 + v[3] * 3600 + v[4] * 60 + v[5];
  // The fields are local time, so the offset is subtracted to get the instant: 12:00:00+02:00 is
  // stored as 10:00 UTC with offset 7200.
  return Time{local - offset, nsec, offset};
}

}  // namespace base
