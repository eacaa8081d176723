#pragma once
// Debug text forms: texts quoted so that their boundaries and special
// characters stay visible.

#include <span>
#include <string>
#include <string_view>

namespace qelm {

// Appends `text` (UTF-8) in quoted form: "...", with \\, \", \0, \t, \r, \n
// and \u{hex} for grapheme extenders, control, format, surrogate, private
// use, unassigned and separator characters other than U+0020. A byte that
// is not part of valid UTF-8 is shown as \x followed by two hex digits.
void append_quoted(std::string& out, std::string_view text);
std::string quote_debug(std::string_view text);

// ["a", "b"]
std::string quoted_list(std::span<const std::string> texts);

}  // namespace qelm
