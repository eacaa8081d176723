#include "log/log_config.hpp"

#include <array>
#include <string>

#include "core/number_text.hpp"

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
  auto value = parse_f64_text(trim_unicode_space(text));
  if (!value) return std::nullopt;
  if (*value < 0.0) return 0.0f;
  if (*value > 1.0) return 1.0f;
  return static_cast<float>(*value);  // NaN stays NaN
}

std::optional<std::uint64_t> max_bytes(std::string_view text) {
  auto value = parse_u64_text(trim_unicode_space(text));
  if (!value || *value == 0) return std::nullopt;
  return value;
}

bool is_json_format(std::string_view text) { return equals_ignore_ascii_case(text, "json"); }

bool rotates_by_size(std::string_view rotate_when) { return equals_ignore_ascii_case(rotate_when, kRotateBySize); }

}  // namespace log_config_parse

}  // namespace qelm
