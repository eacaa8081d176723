#pragma once
// Log levels and the settings a logger is made from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelm {

class QELMConfig;

enum class QELMLogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(QELMLogLevel level);
// ASCII letters upper-cased, then "DEBUG", "INFO", "WARN"/"WARNING", "ERROR";
// anything else is Info.
QELMLogLevel level_from_text(std::string_view text);
// The same names after full Unicode upper-casing of the whole text (so the
// dotless i of "warn\u0131ng" upper-cases to I); anything else is Info.
QELMLogLevel level_from_unicode_text(std::string_view text);

namespace log_keys {
inline constexpr std::string_view kLevel = "log.level";
inline constexpr std::string_view kSamplingDefault = "log.sampling_default";
inline constexpr std::string_view kFileName = "log.file_name";
inline constexpr std::string_view kFileFormat = "log.file_format";
inline constexpr std::string_view kRotateWhen = "log.rotate_when";
inline constexpr std::string_view kMaxBytes = "log.max_bytes";
inline constexpr std::string_view kConsoleEnabled = "log.console_enabled";
inline constexpr std::string_view kFileEnabled = "log.file_enabled";
inline constexpr std::string_view kColorBlocks = "log.color_blocks";
inline constexpr std::string_view kMaxBufferedRecords = "log.max_buffered_records";
}  // namespace log_keys

inline constexpr std::string_view kDefaultLogFileName = "qlm.log";
inline constexpr std::string_view kRotateBySize = "size";
inline constexpr std::uint64_t kDefaultLogMaxBytes = 10485760;
inline constexpr std::uint64_t kDefaultLogMaxBufferedRecords = 65536;

// A plain value; a logger keeps its own copy.
struct QELMLogConfig {
  std::string file_name{kDefaultLogFileName};
  std::string rotate_when{kRotateBySize};
  std::uint64_t max_bytes = kDefaultLogMaxBytes;
  float sampling_default = 1.0f;
  bool console_enabled = true;
  bool file_enabled = true;
  bool json_format = false;
  bool color_blocks = true;
  QELMLogLevel level = QELMLogLevel::Info;
  // Records a logger holds for its writer; a log call that finds this many
  // waiting waits for the writer to take them (0 counts as 1).
  std::uint64_t max_buffered_records = kDefaultLogMaxBufferedRecords;

  // Reads the "log." keys; absent or rejected values keep the defaults.
  static QELMLogConfig from_config(const QELMConfig& config);

  bool operator==(const QELMLogConfig&) const = default;
};

// The text rules of from_config.
namespace log_config_parse {
// Trimmed decimal float (or inf/infinity/nan), clamped to [0, 1]; NaN stays.
std::optional<float> sampling(std::string_view text);
// Trimmed, optional "+", digits only, above 0 (also the buffer bound).
std::optional<std::uint64_t> max_bytes(std::string_view text);
bool is_json_format(std::string_view text);
// Size rotation is on for "size" in any ASCII letter case.
bool rotates_by_size(std::string_view rotate_when);
}  // namespace log_config_parse

}  // namespace qelm
