#pragma once
// What the readers of the three formats share: flattened keys built in one
// buffer, the key-length fault, and positions in the text.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_text.hpp"
#include "core/peer_text.hpp"

namespace qelm::config_text {

// A child's part of a flattened key: ".name" ("name" alone after the empty
// key) or ".index". Keys are built in one buffer, parts appended and cut off.
inline void push_name(std::string& key, std::string_view name) {
  if (!key.empty()) key += '.';
  key += name;
}

inline void push_index(std::string& key, std::size_t index) {
  char digits[24];
  digits[0] = '.';
  const auto end = std::to_chars(digits + 1, digits + sizeof digits, index).ptr;
  key.append(digits, end);
}

inline std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

// A file's path as every error of a load shows it: escaped as outside text,
// and cut at kMaxShownPath bytes (longer than any path a file is opened by).
inline constexpr std::size_t kMaxShownPath = 4096;
inline PeerText shown_path(std::string_view path) { return PeerText(path, kMaxShownPath); }

inline ErrorText key_too_long(std::uint64_t max_key_bytes) {
  return ErrorText::format("key longer than {} bytes", max_key_bytes);
}

inline ErrorText output_too_large(std::uint64_t max_output_bytes) {
  return ErrorText::format("keys and values longer than {} bytes in all", max_output_bytes);
}

// What a file gives, spent entry by entry: false once an entry passes the bound.
class OutputBudget {
 public:
  explicit OutputBudget(std::uint64_t max_bytes) : left_(max_bytes) {}
  bool spend(std::uint64_t key_bytes, std::uint64_t value_bytes) {
    const std::uint64_t bytes = key_bytes + value_bytes;
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  std::uint64_t left_;
};

// Line and column (from 1) of the byte at `offset`; the column counts the
// characters before it. A line ends at LF, CR LF or a lone CR; a byte-order
// mark at the start of the text is no column.
struct TextPosition {
  std::size_t line;
  std::size_t column;
};

inline TextPosition position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = text.substr(0, offset).starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t i = 0; i < offset; ++i) {
    const char c = text[i];
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  const std::string_view in_line = text.substr(line_start, offset - line_start);
  const std::size_t column = 1 + static_cast<std::size_t>(std::count_if(in_line.begin(), in_line.end(),
                                                                        [](char c) { return (c & 0xC0) != 0x80; }));
  return {line, column};
}

}  // namespace qelm::config_text
