#include "observability/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace qelm {
namespace {

// The shortest round-trip digits of a finite, non-negative value: `digits`
// without a decimal point and the power of ten of the first digit.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double's scientific form
  const std::string_view text(buf, end - buf);
  const auto e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), d.exponent);
  return d;
}

// The special values shared by both forms; nullptr for a finite value.
const char* special_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return nullptr;
}

std::string positional(const Decimal& d) {
  const int point = d.exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(d.digits.size());
  if (point <= 0) return "0." + std::string(-point, '0') + d.digits;
  if (point >= n) return d.digits + std::string(point - n, '0');
  return d.digits.substr(0, point) + "." + d.digits.substr(point);
}

}  // namespace

std::string format_float_plain(double value) {
  if (const char* s = special_text(value)) return s;
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0";
  return out + positional(shortest_decimal(std::fabs(value)));
}

std::string format_float_debug(double value) {
  if (const char* s = special_text(value)) return s;
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  const double magnitude = std::fabs(value);
  const Decimal d = shortest_decimal(magnitude);
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) out += "." + d.digits.substr(1);
    return out + "e" + std::to_string(d.exponent);
  }
  std::string body = positional(d);
  if (body.find('.') == std::string::npos) body += ".0";
  return out + body;
}

}  // namespace qelm
