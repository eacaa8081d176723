/*
 * Checks how text settings become a QELMLogConfig. Each table row sets a single key in a fresh
 * QELMConfig, converts it and tests one field of the result with its own predicate. Bad values are
 * never reported as errors here: the field ends up at its default or at the nearest limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "config/config.hpp"
#include "log/log_config.hpp"

namespace qelm {
namespace {

// Builds everything anew on each call, so no row sees a key set by an earlier one.
QELMLogConfig with(std::initializer_list<std::pair<const char*, const char*>> entries) {
  QELMConfig config;
  for (auto [k, v] : entries) config.set(k, v);
  return QELMLogConfig::from_config(config);
}

TEST(QELMLogConfigFromConfig, EveryKeyRule) {
  // The baseline for the table: with no keys set, the result equals a default-constructed config.
  EXPECT_EQ(with({}), QELMLogConfig{});
  struct Case {
    const char* key;
    const char* value;
    // A predicate rather than an expected value, because the fields differ in type and NaN can
    // only be tested with isnan.
    std::function<bool(const QELMLogConfig&)> holds;
  };
  // Numbers may have spaces around them but names may not: " 0.25 " gives 0.25, while " WARN"
  // falls back to Info. Sampling is clamped to 0..1, so "5" gives 1 and "-1" gives 0, but NaN
  // passes through. For max_bytes, zero, negative, suffixed and too large values all give
  // 10485760. Keys are case-sensitive, so "LOG.LEVEL" leaves the level alone. Where a fallback
  // equals the default, as with "half", a row cannot tell a rejected value from an ignored key.
  const Case cases[] = {
      {"log.level", "warning", [](auto& c) { return c.level == QELMLogLevel::Warn; }},
      {"log.level", "Warn", [](auto& c) { return c.level == QELMLogLevel::Warn; }},
      {"log.level", "debug", [](auto& c) { return c.level == QELMLogLevel::Debug; }},
      {"log.level", "ERROR", [](auto& c) { return c.level == QELMLogLevel::Error; }},
      {"log.level", "trace", [](auto& c) { return c.level == QELMLogLevel::Info; }},
      {"log.level", " WARN", [](auto& c) { return c.level == QELMLogLevel::Info; }},
      {"log.level", "", [](auto& c) { return c.level == QELMLogLevel::Info; }},
      {"log.sampling_default", " 0.25 ", [](auto& c) { return c.sampling_default == 0.25f; }},
      {"log.sampling_default", "5", [](auto& c) { return c.sampling_default == 1.0f; }},
      {"log.sampling_default", "-1", [](auto& c) { return c.sampling_default == 0.0f; }},
      {"log.sampling_default", "inf", [](auto& c) { return c.sampling_default == 1.0f; }},
      {"log.sampling_default", "nan", [](auto& c) { return std::isnan(c.sampling_default); }},
      {"log.sampling_default", "half", [](auto& c) { return c.sampling_default == 1.0f; }},
      {"log.file_name", "app.log", [](auto& c) { return c.file_name == "app.log"; }},
      {"log.file_name", "", [](auto& c) { return c.file_name == "qlm.log"; }},
      {"log.file_format", "JSON", [](auto& c) { return c.json_format; }},
      {"log.file_format", "json ", [](auto& c) { return !c.json_format; }},
      {"log.file_format", "jsonl", [](auto& c) { return !c.json_format; }},
      {"log.rotate_when", "none", [](auto& c) { return c.rotate_when == "none"; }},
      {"log.rotate_when", "", [](auto& c) { return c.rotate_when == "size"; }},
      {"log.max_bytes", "+2048", [](auto& c) { return c.max_bytes == 2048; }},
      {"log.max_bytes", "0", [](auto& c) { return c.max_bytes == 10485760; }},
      {"log.max_bytes", "-5", [](auto& c) { return c.max_bytes == 10485760; }},
      {"log.max_bytes", "10MB", [](auto& c) { return c.max_bytes == 10485760; }},
      {"log.max_bytes", "99999999999999999999", [](auto& c) { return c.max_bytes == 10485760; }},
      {"log.max_buffered_records", "256", [](auto& c) { return c.max_buffered_records == 256; }},
      {"log.max_buffered_records", "0", [](auto& c) { return c.max_buffered_records == 65536; }},
      {"log.console_enabled", "off", [](auto& c) { return !c.console_enabled; }},
      {"log.console_enabled", "maybe", [](auto& c) { return c.console_enabled; }},
      {"log.file_enabled", "false", [](auto& c) { return !c.file_enabled; }},
      {"log.color_blocks", "false", [](auto& c) { return !c.color_blocks; }},
      {"LOG.LEVEL", "debug", [](auto& c) { return c.level == QELMLogLevel::Info; }},
  };
  // EXPECT lets the remaining rows run after a failure, and the message names the key and value of
  // the row at fault.
  for (const auto& c : cases) EXPECT_TRUE(c.holds(with({{c.key, c.value}}))) << c.key << "=\"" << c.value << '"';
}

}  // namespace
}  // namespace qelm
