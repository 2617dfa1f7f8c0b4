// PostgreSQL type identifiers and the decoding of values the server sends in
// text format: the database type name reported for a column, the scan type
// recommended for it, and parsers for the kinds that are not read as text.
//
// Everything here is a pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "sql/types.h"

namespace postgres {

using Oid = unsigned int;

// Identifiers of the built-in types this layer decodes.
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kNameOid = 19;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kJsonOid = 114;
inline constexpr Oid kFloat4Oid = 700;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kBpcharOid = 1042;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kDateOid = 1082;
inline constexpr Oid kTimestampOid = 1114;
inline constexpr Oid kTimestampTZOid = 1184;
inline constexpr Oid kNumericOid = 1700;
inline constexpr Oid kJsonbOid = 3802;

// The name of a built-in type, upper-cased ("INT8", "TIMESTAMPTZ", "_INT4"),
// or the identifier in decimal for a type this layer does not know (enums,
// domains, composite and extension types).
std::string TypeName(Oid oid);

// The scan type recommended for a column of the given type. NULL is
// possible in every column, so int2 and float4 get nullable destinations
// (a holder and a pointer) like the other numeric kinds.
sql::ScanType ScanTypeFor(Oid oid);

// The natural element kind a value of the type is decoded into.
enum class DecodeKind : uint8_t {
  kText,
  kBool,
  kBytes,
  kInt16,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,  // float8 and numeric
  kDate,
  kTimestamp,
  kTimestampTZ,
};
DecodeKind DecodeKindFor(Oid oid);

// Parsers of the server's text output. Each returns false when the text is
// not of the expected form; none of them allocates.
bool ParseBool(std::string_view s, bool* out);
bool ParseInt16(std::string_view s, int16_t* out);
bool ParseInt32(std::string_view s, int32_t* out);
bool ParseInt64(std::string_view s, int64_t* out);
// Accepts decimal and exponent forms, "NaN", "Infinity" and "-Infinity".
bool ParseFloat32(std::string_view s, float* out);
bool ParseFloat64(std::string_view s, double* out);

// Result of the date/time parsers: `kInfinite` for 'infinity' and
// '-infinity', which no instant can represent.
enum class TimeParse : uint8_t { kOk, kInfinite, kMalformed };

// ISO DateStyle output: "YYYY-MM-DD[ BC]" (midnight UTC),
// "YYYY-MM-DD HH:MM:SS[.ffffff][ BC]" (UTC) and the same followed by the
// zone offset "+HH[:MM[:SS]]" for timestamptz (the instant keeps that
// offset). Years may have more than four digits.
TimeParse ParseDate(std::string_view s, base::Time* out);
TimeParse ParseTimestamp(std::string_view s, base::Time* out);
TimeParse ParseTimestampTZ(std::string_view s, base::Time* out);

// bytea in "hex" ("\x4142") or "escape" output format; false when malformed.
bool DecodeBytea(std::string_view s, sql::Bytes* out);

// `s` itself when it is valid UTF-8; otherwise a copy in `scratch` in which
// every byte that does not start a valid sequence is replaced by U+FFFD, and
// the result views `scratch`. A session switched to another client encoding
// (SQL_ASCII passes the stored bytes on unchecked) or a database of such an
// encoding can deliver any bytes, while the values go out as UTF-8 texts.
std::string_view ValidUTF8(std::string_view s, std::string& scratch);

}  // namespace postgres
