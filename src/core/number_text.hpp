#pragma once
// The number grammar of typed configuration reads and the text layouts of
// floating-point values. Every parser here takes the whole text: there is no
// partial parse, no locale and no leading white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace qelm {

// `text` without Unicode White_Space at either end (UTF-8).
std::string_view trim_unicode_space(std::string_view text);

// An optional "+" and one or more decimal digits (leading zeros allowed)
// within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_u64_text(std::string_view text);

// An optional sign, then digits with an optional fraction (".5" and "5."
// included) and an optional exponent, or "inf", "infinity", "nan" in any
// letter case. Values beyond the double range give an infinity or zero of
// the written sign.
std::optional<double> parse_f64_text(std::string_view text);

// A YAML plain integer: an optional sign and decimal digits, or "0x" and
// hexadecimal digits, or "0o" and octal digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_yaml_int_text(std::string_view text);

// Shortest text that reads back as `value`, in JSON layout: plain with at
// least one fraction digit for magnitudes in [1e-5, 1e16) ("2.0", "1000.0"),
// otherwise scientific ("1e+16", "1.5e-7"); zero is "0.0" or "-0.0".
// Not-a-number and infinities, which JSON cannot hold, give "NaN", "inf", "-inf".
std::string format_f64_json(double value);

// Shortest text that reads back as `value`, always in plain notation and
// without a point for whole values ("2", "0.0000001", "-0"); "NaN", "inf", "-inf".
std::string format_f64_plain(double value);

}  // namespace qelm
