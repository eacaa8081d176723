#pragma once
// Text forms of 64-bit floats, both built on the shortest digits that read
// back to the same value.

#include <string>

namespace qelm {

// Positional notation, never an exponent, no fraction part when the value is
// whole: 0 -> "0", 15.0 -> "15", 2.5 -> "2.5", 1e21 -> "1000000000000000000000",
// -0.0 -> "-0", NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_float_plain(double value);

// Debugging form that always shows a fraction or an exponent: 0.1, 1.0, 0.0,
// 1e-5 (exponent below 1e-4 and from 1e16 on), -0.0, NaN, inf, -inf.
std::string format_float_debug(double value);

}  // namespace qelm
