/*
 * Prepares patterns for RE2: its options, and a rewrite that walks a pattern one escape at a time
 * and widens the digit classes.
 */
#include "validation/regex.hpp"

namespace qelm::validation {

RE2::Options regex_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  return options;
}

std::string with_unicode_digits(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    // Taking the escaped character along with its backslash keeps an escaped backslash followed by
    // d from being read as a digit class.
    const char next = pattern[++i];
    if (next == 'd') {
      out += "\\p{Nd}";
    } else if (next == 'D') {
      out += "\\P{Nd}";
    } else if (next == 'Q') {
      // Quoted text runs to \E (or the end) as written.
      const std::size_t end = pattern.find("\\E", i + 1);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out += '\\';
      out.append(pattern.substr(i, stop - i));
      // In \Qd\Ex, i is 1, end 3 and stop 5; i becomes 4 and the loop's increment lands on x.
      i = stop - 1;
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return out;
}

}  // namespace qelm::validation
