// Instants and their Go-compatible texts.
//
// An instant is seconds plus nanoseconds since the Unix epoch plus the UTC
// offset of the zone it is shown in, so every timestamp a database can
// return is representable. Durations are std::chrono::nanoseconds (signed
// 64-bit). Conversions that cannot represent a value fail, never wrap.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

struct Time {
  int64_t sec = 0;         // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;        // 0..999999999
  int32_t offset_sec = 0;  // UTC offset used for display, in seconds

  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms);
  static Time Now();
  // The same instant shown in the process's local zone (offset of that
  // instant), as Go's time.Unix(...).Local().
  Time Local() const;
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time In(int32_t offset) const { return Time{sec, nsec, offset}; }

  // Nanoseconds since the epoch; an error when out of the int64 range.
  Result<int64_t> UnixNano() const;
  // Milliseconds since the epoch (floor division; always representable).
  int64_t UnixMilli() const;
  bool IsZero() const;  // Go's zero time: 0001-01-01T00:00:00Z

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;  // saturating

  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec != b.sec) return a.sec <=> b.sec;
    return a.nsec <=> b.nsec;
  }
};

// Go's zero time (0001-01-01T00:00:00Z).
Time ZeroTime();

// time.RFC3339 (no fraction; truncated) and RFC3339Nano (up to 9 digits,
// trailing zeros removed); "Z" for offset 0, else +hh:mm.
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);
// The log timestamp: RFC 3339 with exactly six fraction digits and the
// offset ("2006-01-02T15:04:05.000000Z07:00").
std::string FormatRFC3339Micro(const Time& t);
void AppendRFC3339Micro(std::string& out, const Time& t);

// Parses RFC 3339 with an optional fraction.
Result<Time> ParseRFC3339(std::string_view s);

// Civil date of an instant at its offset.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nsec;
};
CivilTime ToCivil(const Time& t);
// Days since 1970-01-01 of a civil date (proleptic Gregorian, year 0 is
// 1 BC); negative before the epoch.
int64_t DaysFromCivil(int64_t year, int month, int day);

}  // namespace base
