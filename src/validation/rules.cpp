/*
 * Decides whether one text value meets a rule. A check returns nothing on a pass; on a failure it
 * hands its message and code to a shared helper that wraps them as an error. Several form rules
 * search with patterns compiled on first use, the integer rules first read the text into a value
 * or a side beyond 64 bits, and the IPv4 rule needs its pattern to match before it splits the text
 * at the dots.
 */
#include "validation/rules.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/number_text.hpp"
#include "validation/regex.hpp"
#include "validation/url.hpp"

namespace qelm::rules {
namespace {

std::optional<QELMValidationError> failed(const ErrorText& message, Words code) {
  return QELMValidationError::create(std::string(kRuleField), message, code);
}

// Each pattern is compiled once, by its first user; later ones wait for it.
const RE2& email_re() {
  static const RE2 re(kEmailPattern, validation::regex_options());
  return re;
}
const RE2& ipv4_re() {
  static const RE2 re(kIpv4Pattern, validation::regex_options());
  return re;
}
const RE2& uuid_re() {
  static const RE2 re(kUuidPattern, validation::regex_options());
  return re;
}
const RE2& base64_re() {
  static const RE2 re(kBase64Pattern, validation::regex_options());
  return re;
}
const RE2& alphanumeric_re() {
  static const RE2 re(kAlphanumericPattern, validation::regex_options());
  return re;
}
const RE2& numeric_re() {
  static const RE2 re(kNumericPattern, validation::regex_options());
  return re;
}

// An optional sign and ASCII digits: the value, or beyond 64 bits above or
// below every bound; anything else is not an integer text.
struct IntegerText {
  enum class Kind { NotInteger, Value, Above, Below } kind;
  std::int64_t value = 0;
};

IntegerText read_integer(std::string_view text) {
  using K = IntegerText::Kind;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Both the empty text and a sign standing alone end here.
  if (text.empty()) return {K::NotInteger};
  std::uint64_t magnitude = 0;
  bool beyond = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return {K::NotInteger};
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Later characters are still looked at after an overflow, so that twenty-five digits followed
    // by "x" are NotInteger and not Above.
    if (beyond) continue;
    // Tests before multiplying, as unsigned arithmetic would wrap unnoticed. With
    // 1844674407370955161 gathered, a 5 still fits (18446744073709551615) and a 6 does not.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      beyond = true;
    else
      magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // kMax + 1 is 9223372036854775808, the magnitude of the lowest int64, so that one is still a
    // Value.
    if (beyond || magnitude > kMax + 1) return {K::Below};
    // The lowest value is named outright because its magnitude has no positive int64 to negate.
    return {K::Value,
            magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude)};
  }
  if (beyond || magnitude > kMax) return {K::Above};
  return {K::Value, static_cast<std::int64_t>(magnitude)};
}

// One dotted part of a matched IPv4 text as network software reads it
// alike: ASCII digits with no leading zero ("010" is octal to inet_aton and
// URL parsers, decimal to others, so it has no one reading). Its value, or
// nothing for a part of another form.
std::optional<std::uint32_t> octet_value(std::string_view part) {
  // Three digits at most keep the result at 999 or less, and a lone "0" is accepted. The
  // comparison with 255 is left to the caller, which reports it under another code.
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<QELMValidationError> NotEmpty::check(std::string_view value) const {
  if (!trim_unicode_space(value).empty()) return std::nullopt;
  return failed(kNotEmptyMessage, "NOT_EMPTY");
}

std::optional<QELMValidationError> MinLength::check(std::string_view value) const {
  // The bound is inclusive and counted in bytes: with min_ 3, "abc" passes and "ab" fails.
  if (value.size() >= min_) return std::nullopt;
  return failed(ErrorText::format(kMinLengthMessage, min_), "MIN_LENGTH");
}

std::optional<QELMValidationError> MaxLength::check(std::string_view value) const {
  if (value.size() <= max_) return std::nullopt;
  return failed(ErrorText::format(kMaxLengthMessage, max_), "MAX_LENGTH");
}

std::optional<QELMValidationError> Email::check(std::string_view value) const {
  if (validation::search(email_re(), value)) return std::nullopt;
  return failed(kEmailMessage, "EMAIL");
}

std::optional<QELMValidationError> Url::check(std::string_view value) const {
  if (validation::is_absolute_url(value)) return std::nullopt;
  return failed(kUrlMessage, "URL");
}

std::optional<QELMValidationError> IpAddress::check(std::string_view value) const {
  // The match ensures four parts and three dots, so the loop below need not count them. It also
  // admits digits of other scripts, which octet_value then turns down.
  if (!validation::search(ipv4_re(), value)) return failed(kIpMessage, "IP_ADDRESS");
  for (std::size_t start = 0;;) {
    const std::size_t dot = value.find('.', start);
    // On the last part `dot` is npos; the oversized count makes substr stop at the end of the
    // text.
    const auto part = octet_value(value.substr(start, dot - start));
    if (!part) return failed(kIpMessage, "IP_ADDRESS");
    if (*part > 255) return failed(kIpRangeMessage, "IP_ADDRESS_RANGE");
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

std::optional<QELMValidationError> Uuid::check(std::string_view value) const {
  if (validation::search(uuid_re(), value)) return std::nullopt;
  return failed(kUuidMessage, "UUID");
}

std::optional<QELMValidationError> Base64::check(std::string_view value) const {
  if (validation::search(base64_re(), value)) return std::nullopt;
  return failed(kBase64Message, "BASE64");
}

std::optional<QELMValidationError> Alphanumeric::check(std::string_view value) const {
  if (validation::search(alphanumeric_re(), value)) return std::nullopt;
  return failed(kAlphanumericMessage, "ALPHANUMERIC");
}

std::optional<QELMValidationError> Numeric::check(std::string_view value) const {
  if (validation::search(numeric_re(), value)) return std::nullopt;
  return failed(kNumericMessage, "NUMERIC");
}

std::optional<QELMValidationError> Contains::check(std::string_view value) const {
  // An empty substring is found at position 0 of every text, so such a rule passes all values.
  if (value.find(substring_) != std::string_view::npos) return std::nullopt;
  return failed(ErrorText::format(kContainsMessage, PeerText(substring_)), "CONTAINS");
}

std::optional<QELMValidationError> Range::check(std::string_view value) const {
  const IntegerText n = read_integer(value);
  if (n.kind == IntegerText::Kind::Value && n.value >= min_ && n.value <= max_) return std::nullopt;
  return failed(ErrorText::format(kRangeMessage, min_, max_), "RANGE");
}

std::optional<QELMValidationError> MaxValue::check(std::string_view value) const {
  const IntegerText n = read_integer(value);
  // Below passes because a number under the int64 range is under max_ too; its `value` is just the
  // default 0 and must not be compared.
  if (n.kind == IntegerText::Kind::Below || (n.kind == IntegerText::Kind::Value && n.value <= max_))
    return std::nullopt;
  return failed(ErrorText::format(kMaxValueMessage, max_), "MAX_VALUE");
}

std::optional<QELMValidationError> MinValue::check(std::string_view value) const {
  const IntegerText n = read_integer(value);
  // The mirror case: a number above the int64 range exceeds min_, so "9223372036854775808" passes
  // whatever the bound is.
  if (n.kind == IntegerText::Kind::Above || (n.kind == IntegerText::Kind::Value && n.value >= min_))
    return std::nullopt;
  return failed(ErrorText::format(kMinValueMessage, min_), "MIN_VALUE");
}

}  // namespace qelm::rules
