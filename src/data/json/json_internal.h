// Internal pieces of the frame JSON codec: the frame float writer, and the
// shared writers and pull reader of json_codec.h.
#pragma once

#include <string>

#include "data/json/json_codec.h"

namespace data::json::internal {

// Appends a finite float in the frame form (unlike encoding/json's 1e-7): shortest digits that read back
// to the same value at the given precision (32 or 64 bits); plain decimal
// when the magnitude is 0 or in [1e-6, 1e21), otherwise exponent notation
// with a sign and at least two exponent digits (1e-07, 1.5e+21). The caller
// handles NaN and infinities.
void AppendFrameFloat(std::string& out, double v, int bits);

}  // namespace data::json::internal
