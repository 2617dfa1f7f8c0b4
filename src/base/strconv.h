// Go's strconv parsers for decimal text: the accepted forms and the error
// texts ("strconv.ParseBool: parsing \"x\": invalid syntax") are Go's, so a
// wrapped parse error reads as the host's own messages do.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

// strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False; any
// other text fails with "strconv.ParseBool: parsing %q: invalid syntax".
Result<bool> ParseBool(std::string_view s);

// strconv.ParseInt(s, 10, bit_size): an optional sign and decimal digits.
// Fails with "strconv.ParseInt: parsing %q: invalid syntax", or with
// "...: value out of range" when the value does not fit in bit_size bits
// (8, 16, 32 or 64).
Result<int64_t> ParseInt(std::string_view s, int bit_size = 64);

// strconv.ParseUint(s, 10, bit_size): decimal digits only, no sign. Errors
// as ParseInt's, named "strconv.ParseUint".
Result<uint64_t> ParseUint(std::string_view s, int bit_size = 64);

// strconv.ParseFloat(s, 64): decimal or hexadecimal (with a binary
// exponent) text, "inf"/"infinity" with an optional sign, or "nan"; the whole
// text must be a number. An underflow rounds toward zero. Errors:
// "strconv.ParseFloat: parsing %q: invalid syntax" / "...: value out of range".
Result<double> ParseFloat(std::string_view s);

}  // namespace base
