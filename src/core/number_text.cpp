/*
 * Parses whole texts into numbers and writes doubles back as text. The integer parsers strip their
 * own sign or prefix and leave the digits to one strict helper, while the floating-point parser
 * checks its grammar by hand before from_chars converts. Both formatters deal with non-finite
 * values and zero first, then reduce the magnitude to its shortest digits and a decimal point
 * position, from which either layout is built. Parsers report refusal as an empty optional.
 */
#include "core/number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qelm {
namespace {

// Unicode White_Space, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is folded, so `b` must already be lower case.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Digits only, in `base`; from_chars alone would accept a sign.
template <class T>
std::optional<T> parse_digits(std::string_view digits, int base) {
  // The sign check matters for the signed instantiation, where "0x-5" would otherwise parse as -5.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Overflow shows up in `ec`; stopping early, as on "12a", shows up in `end`.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Shortest round-trip digits of a finite, non-zero |value|:
// value = 0.d1d2...dn * 10^point.
struct Shortest {
  std::string digits;
  int point = 0;
};

Shortest shortest_digits(double magnitude) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice
  std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = text.find('e');
  Shortest out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // to_chars writes a plus sign on the exponent, which from_chars does not accept.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.point = exponent + 1;
  return out;
}

// Plain notation of 0.digits * 10^point; `min_fraction` forces ".0".
void append_plain(std::string& out, const Shortest& s, bool min_fraction) {
  const int n = static_cast<int>(s.digits.size());
  // 0.05 has digits "5" and point -1, so one zero goes between "0." and the digits.
  if (s.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.point), '0');
    out += s.digits;
  } else if (s.point >= n) {
    out += s.digits;
    // 1500 has digits "15" and point 4, so two zeros fill the places up to the point.
    out.append(static_cast<std::size_t>(s.point - n), '0');
    if (min_fraction) out += ".0";
  } else {
    out.append(s.digits, 0, static_cast<std::size_t>(s.point));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(s.point));
  }
}

// Must run before shortest_digits, which relies on finding an exponent that the text of NaN or
// infinity lacks.
std::optional<std::string> non_finite_text(double value) {
  if (std::isnan(value)) return std::string("NaN");
  if (std::isinf(value)) return std::string(value < 0 ? "-inf" : "inf");
  return std::nullopt;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // UTF-8 is self-synchronising: a whole sequence matched at either end is a
  // whole character there.
  for (bool more = true; more;) {
    // Passes repeat until one removes nothing, since a removed character may uncover another that
    // stands earlier in the list.
    more = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        more = true;
      }
    }
  }
  for (bool more = true; more;) {
    more = false;
    for (std::string_view ws : kWhiteSpace) {
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        more = true;
      }
    }
  }
  return text;
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  // Only one plus is dropped; in "++5" the second reaches parse_digits and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits<std::uint64_t>(text, 10);
}

std::optional<double> parse_f64_text(std::string_view text) {
  const char* const first = text.data();
  const char* const last = first + text.size();
  const char* p = first;
  bool negative = false;
  if (p != last && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const std::string_view body(p, static_cast<std::size_t>(last - p));
  if (equals_ignore_ascii_case(body, "inf") || equals_ignore_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign before "nan" is accepted but has no effect on the result.
  if (equals_ignore_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  const char* const int_begin = p;
  while (p != last && is_digit(*p)) ++p;
  const char* const int_end = p;
  const char* frac_begin = p;
  const char* frac_end = p;
  if (p != last && *p == '.') {
    frac_begin = ++p;
    while (p != last && is_digit(*p)) ++p;
    frac_end = p;
  }
  // A digit is needed on at least one side of the point, so "." and "e5" are refused.
  if (int_begin == int_end && frac_begin == frac_end) return std::nullopt;
  long long exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p != last && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    if (p == last || !is_digit(*p)) return std::nullopt;
    for (; p != last && is_digit(*p); ++p) {
      // The exponent stops growing once it reaches 1,000,000, which keeps it from overflowing,
      // while the loop still consumes the remaining digits.
      if (exponent < 1'000'000) exponent = exponent * 10 + (*p - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (p != last) return std::nullopt;

  // from_chars takes no "+"; the grammar above has been checked already.
  const char* const number = (first != last && *first == '+') ? first + 1 : first;
  double value = 0;
  auto [end, ec] = std::from_chars(number, last, value, std::chars_format::general);
  if (ec == std::errc() && end == last) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Beyond the double range: the decimal magnitude tells overflow from underflow.
  long long magnitude = exponent;
  // Leading zeros do not count towards the magnitude. "1e400" gives 400 + 1 = 401, hence infinity;
  // "0.001e-400" gives -400 - 2 = -402, hence zero.
  const char* d = int_begin;
  while (d != int_end && *d == '0') ++d;
  if (d != int_end) {
    magnitude += int_end - d;
  } else {
    const char* f = frac_begin;
    while (f != frac_end && *f == '0') ++f;
    magnitude -= f - frac_begin;
  }
  const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  // Negating zero keeps the written sign, so a tiny negative number becomes -0.0.
  return negative ? -result : result;
}

std::optional<std::int64_t> parse_yaml_int_text(std::string_view text) {
  // Prefixes are matched in lower case and before any sign, so "-0x10" falls through to the
  // decimal path and fails at the 'x'.
  if (text.starts_with("0x")) return parse_digits<std::int64_t>(text.substr(2), 16);
  if (text.starts_with("0o")) return parse_digits<std::int64_t>(text.substr(2), 8);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits<std::uint64_t>(text, 10);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is allowed here and becomes the
    // smallest int64. Subtracting in unsigned arithmetic avoids the signed overflow that negating
    // it would cause.
    if (*magnitude > max + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::string format_f64_json(double value) {
  if (auto text = non_finite_text(value)) return *text;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";
  const Shortest s = shortest_digits(magnitude);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    append_plain(out, s, true);
    return out;
  }
  out += s.digits.front();
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1);
  }
  // The point counts from before the first digit, while scientific notation puts it after that
  // digit. 1.5e-7 has digits "15" and point -6, so the exponent is -7.
  const int exponent = s.point - 1;
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

std::string format_f64_plain(double value) {
  if (auto text = non_finite_text(value)) return *text;
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0";
  // Length grows with the exponent, as nothing switches to scientific notation here: 1e300 takes
  // 301 characters.
  append_plain(out, shortest_digits(magnitude), false);
  return out;
}

}  // namespace qelm
