/*
 * Turns configuration text into log levels and setting values without reporting errors. Both level
 * readers upper-case their input and hand it to one shared match, where unknown text means Info.
 * The parsers for numbers return nullopt for text they reject, which lets the caller keep its
 * default.
 */
#include "log/log_config.hpp"

#include <unicode/ucasemap.h>

#include <array>
#include <cstdint>
#include <memory>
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

// The mask keeps the index within the four names even for a value outside the enum: 5 & 3 is 1,
// "INFO".
std::string_view level_name(QELMLogLevel level) { return kLevelNames[static_cast<std::size_t>(level) & 3]; }

namespace {

QELMLogLevel level_from_upper(std::string_view upper) {
  if (upper == "DEBUG") return QELMLogLevel::Debug;
  if (upper == "WARN" || upper == "WARNING") return QELMLogLevel::Warn;
  if (upper == "ERROR") return QELMLogLevel::Error;
  return QELMLogLevel::Info;
}

}  // namespace

QELMLogLevel level_from_text(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  return level_from_upper(upper);
}

QELMLogLevel level_from_unicode_text(std::string_view text) {
  // This bound also keeps the length cast to int32_t below from losing anything.
  if (text.size() > 1024) return QELMLogLevel::Info;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  // Without a case map, ASCII upper-casing still recognises the plain names.
  if (U_FAILURE(status)) return level_from_text(text);
  char upper[64];  // an upper-cased text that does not fit is no level name
  const std::int32_t n = ucasemap_utf8ToUpper(map.get(), upper, sizeof upper, text.data(),
                                              static_cast<std::int32_t>(text.size()), &status);
  // ICU reports a result longer than the buffer as a failure status. One of exactly 64 bytes is
  // only unterminated, which does no harm since the view is built from n.
  if (U_FAILURE(status) || n < 0 || static_cast<std::size_t>(n) > sizeof upper) return QELMLogLevel::Info;
  return level_from_upper(std::string_view(upper, static_cast<std::size_t>(n)));
}

namespace log_config_parse {

std::optional<float> sampling(std::string_view text) {
  auto value = parse_f64_text(trim_unicode_space(text));
  if (!value) return std::nullopt;
  // Clamped while still a double: "-0.5" gives 0 and "1.5" gives 1. NaN fails both comparisons and
  // falls through.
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
