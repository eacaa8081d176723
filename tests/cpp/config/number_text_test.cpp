/*
 * Checks the conversions between text and numbers, along with whitespace trimming and UTF-8
 * validation, against tables of inputs and exact results. The parsers report refusal as an empty
 * optional, so accepted and refused text share one table and one loop, and the streamed text names
 * the failing row. The last test joins the two directions by parsing what both formatters write.
 */
#include "core/number_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qelm {
namespace {

constexpr auto kNone = std::nullopt;

// One leading plus and any number of leading zeros are accepted, then decimal digits only.
// 18446744073709551615 is 2^64-1 and parses; one more is refused instead of wrapping to 0. A minus
// is refused even in "-0", whose value would fit.
TEST(NumberText, ParseU64) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", kNone},
      {"99999999999999999999999", kNone},
      {"-1", kNone},
      {"-0", kNone},
      {"+", kNone},
      {"", kNone},
      {"++1", kNone},
      {"4 2", kNone},
      {" 1", kNone},
      {"0x10", kNone},
      {"1e3", kNone},
      {"1.0", kNone},
      {"1_000", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_text(c.text), c.want) << c.text;
}

// Unlike the integer parsers, values out of range are not refused: "1e400" becomes infinity and
// "1e-400" zero. A zero mantissa stays zero under a huge exponent. 9007199254740993 is 2^53+1,
// halfway between two doubles, and rounds to the even one, 9007199254740992.
TEST(NumberText, ParseF64) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1e3", 1000.0},
      {"2.5", 2.5},
      {"-2.5", -2.5},
      {"+2.5", 2.5},
      {"007", 7.0},
      {"1E-2", 0.01},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.5e+3", 1500.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0.000e999999999999999999", 0.0},
      {"123456789e99999999999999", inf},
      {"5e-324", 4.9406564584124654e-324},
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"", kNone},
      {".", kNone},
      {"e5", kNone},
      {"1e", kNone},
      {"1e+", kNone},
      {"+", kNone},
      {"-", kNone},
      {"0x1p3", kNone},
      {"0x10", kNone},
      {"infin", kNone},
      {"nan(1)", kNone},
      {" 1", kNone},
      {"1 ", kNone},
      {"1_000", kNone},
      {"1.5.2", kNone},
      {"+-1", kNone},
      {"abc", kNone},
      {"1,5", kNone},
      {"--1", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_f64_text(c.text), c.want) << c.text;
  // NaN is unequal to itself, so these spellings cannot sit in the table above. The ASSERT must
  // precede the dereference, which is undefined on an empty optional.
  for (std::string_view nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto v = parse_f64_text(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  // -0.0 == 0.0, so only the sign bit shows that the minus survives, also through underflow.
  EXPECT_TRUE(std::signbit(*parse_f64_text("-0")));
  EXPECT_TRUE(std::signbit(*parse_f64_text("-1e-400")));
}

// A sign goes with decimal digits only, and the prefixes are lower-case. "007" is decimal, while
// "0o17" is 1*8+7 = 15. 0x8000000000000000 is 2^63, one past the signed maximum, and is refused
// instead of turning negative.
TEST(NumberText, ParseYamlInt) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"0x1F", 31},
      {"0xff", 255},
      {"0o17", 15},
      {"007", 7},
      {"+5", 5},
      {"-0", 0},
      {"-12", -12},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", kNone},
      {"-9223372036854775809", kNone},
      {"0x8000000000000000", kNone},
      {"0x", kNone},
      {"0o", kNone},
      {"0o8", kNone},
      {"-0x1F", kNone},
      {"+0x1F", kNone},
      {"0x-1", kNone},
      {"0X1F", kNone},
      {"0b101", kNone},
      {"1_000", kNone},
      {"1.0", kNone},
      {"", kNone},
      {"+", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_yaml_int_text(c.text), c.want) << c.text;
}

// Only the ends are trimmed, of Unicode spaces as well as ASCII ones. U+200B is not whitespace in
// Unicode and stays. An invalid byte is kept and does not stop the space after it from being
// removed.
TEST(NumberText, TrimUnicodeSpace) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {" \t x y \r\n", "x y"},
      {"\u00A0x\u3000", "x"},
      {"\u2003\u2028x\u0085", "x"},
      {"x\u200B", "x\u200B"},
      {"   ", ""},
      {"", ""},
      {"\xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.text), c.want) << c.text;
}

TEST(NumberText, ValidUtf8) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid_utf8(""));
  // In order: a lead byte with no continuation, a byte UTF-8 never uses, an overlong NUL, an
  // encoded surrogate, and a stray continuation byte.
  for (std::string_view bad : {"\xC3", "\xFF", "\xC0\x80", "\xED\xA0\x80", "a\x80"}) EXPECT_FALSE(is_valid_utf8(bad));
}

// Whole numbers keep a ".0". The rows pin both switches to exponent form: 1e-5 is still written
// out but 9.99e-6 is not, and 9999999999999998 is written out but 1e16 is not.
TEST(NumberText, FormatJson) {
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {1000.0, "1000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234568e20, "1.2345678901234568e+20"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_json(c.value), c.want) << c.want;
}

// No exponent appears here, even for 1e-7 or 1e21, and whole numbers carry no ".0".
TEST(NumberText, FormatPlain) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view want;
  };
  const Case cases[] = {
      {2.0, "2"},
      {1000.0, "1000"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_plain(c.value), c.want) << c.want;
}

TEST(NumberText, FormatsReadBack) {
  // Equality is exact, so both formats must keep enough digits to recover the same double, from
  // the smallest subnormal to the largest finite value.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e200, 6.02214076e23, 5e-324, 1.7976931348623157e308, 12345.678}) {
    EXPECT_EQ(parse_f64_text(format_f64_json(v)), v);
    EXPECT_EQ(parse_f64_text(format_f64_plain(v)), v);
  }
}

}  // namespace
}  // namespace qelm
