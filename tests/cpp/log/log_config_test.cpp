/*
 * Pins the log level names, the config defaults and the parsers for single values. Unlike a
 * finished config, the sampling and max_bytes parsers return an optional, so these tests can tell
 * a rejected text from one that parses to the default value. Level parsing has no such result:
 * unknown text simply becomes Info.
 */
#include "log/log_config.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qelm {
namespace {

TEST(QELMLogLevel, NamesAndOrder) {
  EXPECT_EQ(level_name(QELMLogLevel::Debug), "DEBUG");
  EXPECT_EQ(level_name(QELMLogLevel::Info), "INFO");
  EXPECT_EQ(level_name(QELMLogLevel::Warn), "WARN");
  EXPECT_EQ(level_name(QELMLogLevel::Error), "ERROR");
  // The order matters as well as the names: levels compare by severity, from Debug up to Error.
  EXPECT_LT(QELMLogLevel::Debug, QELMLogLevel::Info);
  EXPECT_LT(QELMLogLevel::Warn, QELMLogLevel::Error);
}

TEST(QELMLogLevel, FromText) {
  // Letter case is ignored and "warning" is an alias of "warn", but nothing is trimmed, so " WARN"
  // counts as unknown.
  const std::pair<const char*, QELMLogLevel> cases[] = {
      {"debug", QELMLogLevel::Debug}, {"Info", QELMLogLevel::Info}, {"warning", QELMLogLevel::Warn},
      {"Warn", QELMLogLevel::Warn},   {"WARN", QELMLogLevel::Warn}, {"eRRor", QELMLogLevel::Error},
      {"trace", QELMLogLevel::Info},  {"", QELMLogLevel::Info},     {" WARN", QELMLogLevel::Info},
  };
  for (auto [text, level] : cases) EXPECT_EQ(level_from_text(text), level) << '"' << text << '"';
}

TEST(QELMLogConfig, Defaults) {
  QELMLogConfig c;
  EXPECT_EQ(c.file_name, "qlm.log");
  EXPECT_EQ(c.rotate_when, "size");
  EXPECT_EQ(c.max_bytes, 10485760u);
  EXPECT_EQ(c.sampling_default, 1.0f);
  EXPECT_TRUE(c.console_enabled);
  EXPECT_TRUE(c.file_enabled);
  EXPECT_FALSE(c.json_format);
  EXPECT_TRUE(c.color_blocks);
  EXPECT_EQ(c.level, QELMLogLevel::Info);
}

TEST(LogConfigParse, Sampling) {
  // Out-of-range numbers are clamped, not rejected: "1e400" is too large for a float and gives 1,
  // "1e-400" is too small and gives 0. Text that is not one complete decimal number gives nullopt,
  // which covers a bare ".", an exponent without digits and hexadecimal.
  const std::pair<const char*, std::optional<float>> cases[] = {
      {" 0.25 ", 0.25f},
      {"5", 1.0f},
      {"-1", 0.0f},
      {"inf", 1.0f},
      {"-Infinity", 0.0f},
      {"+.5", 0.5f},
      {"1e-1", 0.1f},
      {"2.", 1.0f},
      {"1e400", 1.0f},
      {"1e-400", 0.0f},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x1p-2", std::nullopt},
      {"0.5 0.5", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(log_config_parse::sampling(text), expected) << '"' << text << '"';
  // Kept out of the table because NaN never compares equal, not even to itself.
  auto nan = log_config_parse::sampling("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(LogConfigParse, MaxBytesAndFormat) {
  // The largest accepted value is 2^64 - 1, or 18446744073709551615; one more overflows and is
  // rejected instead of wrapping to 0. Zero is rejected too, and only a single leading plus is
  // allowed.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"+2048", 2048},
      {" 4096\t", 4096},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"10MB", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(log_config_parse::max_bytes(text), expected) << '"' << text << '"';
  EXPECT_TRUE(log_config_parse::is_json_format("JSON"));
  EXPECT_TRUE(log_config_parse::is_json_format("json"));
  // No trimming here, unlike the numeric parsers, so one trailing space is enough to miss the
  // match.
  EXPECT_FALSE(log_config_parse::is_json_format("json "));
  EXPECT_FALSE(log_config_parse::is_json_format("jsonl"));
  EXPECT_TRUE(log_config_parse::rotates_by_size("SIZE"));
  EXPECT_FALSE(log_config_parse::rotates_by_size("none"));
}

}  // namespace
}  // namespace qelm
