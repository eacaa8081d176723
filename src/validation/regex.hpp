#pragma once
// Regular expressions of validation, on RE2: UTF-8 text, no flags, so "^"
// and "$" are the very start and end of the value; matching is linear in the
// value's length.

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace qelm::validation {

// UTF-8, no flags, errors kept in the pattern object rather than logged.
RE2::Options regex_options();

// `pattern` with "\d" and "\D" written "\p{Nd}" and "\P{Nd}", so a decimal
// digit is any Unicode one; escaped backslashes and \Q...\E quotes are kept.
std::string with_unicode_digits(std::string_view pattern);

// Whether `re` matches somewhere in `value`.
inline bool search(const RE2& re, std::string_view value) { return RE2::PartialMatch(value, re); }

}  // namespace qelm::validation
