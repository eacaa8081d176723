#pragma once
// Log records, their text and JSON lines, and writing a batch to the log file.
// Used by the logger's writer thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/log_context.hpp"

namespace qelm {

struct LogRecord {
  std::string target;
  std::string message;
  // Time of the log call; its timestamp text is made when the record is written.
  std::chrono::system_clock::time_point time;
  // The calling thread's log context at the time of the call, in key order.
  std::vector<std::pair<std::string, std::string>> context;
  QELMLogLevel level = QELMLogLevel::Info;

  std::string timestamp() const;
};

// The record's fields, in ascending key order, are "event" (the target),
// "level", "message", "target" and "timestamp", with the context's entries
// added or replacing fields of the same name. Every value is a text.

// Whole seconds since the epoch, ".", three digits of milliseconds, "Z";
// "0.000Z" before the epoch.
std::string timestamp_text(std::chrono::system_clock::time_point time);
std::string_view color_block(QELMLogLevel level);

// Appends lines, without their line breaks, to an output text.
class LogLineWriter {
 public:
  explicit LogLineWriter(std::string& out);
  LogLineWriter(const LogLineWriter&) = delete;
  LogLineWriter& operator=(const LogLineWriter&) = delete;

  // Fields joined with " | "; control characters in the target, the event
  // and the message are escaped so that a record stays on one line.
  void text_line(const LogRecord& record, bool color_blocks);
  // One compact JSON object, keys in ascending order; invalid UTF-8 is
  // replaced by U+FFFD.
  void json_line(const LogRecord& record);

 private:
  void quoted(std::string_view text);
  std::string& out_;
};

struct LogFileSettings {
  QELMFileSystem fs;
  std::string file_name;
  std::string rotate_when;
  std::uint64_t max_bytes = 0;
  bool json_format = false;
  bool color_blocks = true;
  bool file_enabled = true;
  bool console_enabled = false;

  static LogFileSettings from(const QELMLogConfig& config, QELMFileSystem fs);
};

// The log file: the logs directory joined with the file name ("qlm.log" when
// the name is empty).
std::filesystem::path log_file_path(const LogFileSettings& settings);

// Formats the records, copies the lines to standard error when the console is
// on, and, when the file is on, rotates the file if it has reached max_bytes
// (moving it aside as "<name>.<now in ms>", with a suffix if that exists) and
// appends the lines.
QELMResult<void> write_batch(std::span<const LogRecord> records, const LogFileSettings& settings,
                             std::chrono::system_clock::time_point now);

}  // namespace qelm
