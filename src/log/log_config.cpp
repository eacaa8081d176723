#include "log/log_config.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qelm {

namespace {

constexpr std::array<std::string_view, 4> kLevelNames = {"DEBUG", "INFO", "WARN", "ERROR"};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float grammar: digits with an optional point (at least one digit),
// then an optional exponent with at least one digit.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<float> parse_f32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  float value;
  if (equals_ignore_ascii_case(text, "inf") || equals_ignore_ascii_case(text, "infinity")) {
    value = INFINITY;
  } else if (equals_ignore_ascii_case(text, "nan")) {
    value = NAN;
  } else if (is_decimal_float(text)) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero.
      value = std::strtof(std::string(text).c_str(), nullptr);
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string_view level_name(QELMLogLevel level) { return kLevelNames[static_cast<std::size_t>(level) & 3]; }

QELMLogLevel level_from_text(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  if (upper == "DEBUG") return QELMLogLevel::Debug;
  if (upper == "WARN" || upper == "WARNING") return QELMLogLevel::Warn;
  if (upper == "ERROR") return QELMLogLevel::Error;
  return QELMLogLevel::Info;
}

namespace log_config_parse {

std::optional<float> sampling(std::string_view text) {
  auto value = parse_f32(trim(text));
  if (!value) return std::nullopt;
  if (*value < 0.0f) return 0.0f;
  if (*value > 1.0f) return 1.0f;
  return value;
}

std::optional<std::uint64_t> max_bytes(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

bool is_json_format(std::string_view text) { return equals_ignore_ascii_case(text, "json"); }

bool rotates_by_size(std::string_view rotate_when) { return equals_ignore_ascii_case(rotate_when, kRotateBySize); }

}  // namespace log_config_parse

}  // namespace qelm
