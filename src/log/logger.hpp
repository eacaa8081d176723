#pragma once
// The logger: cheap calls that buffer records, and one writer thread per
// logger that writes them to the log file in batches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/error_text.hpp"
#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/log_context.hpp"

namespace qelm {

// The writer writes when this many records wait, or when the interval has
// passed since its last write; it checks at least every kLogWriterWakeup,
// and the first record after the interval has passed wakes it at once.
inline constexpr std::uint64_t kLogBatchSize = 1000;
inline constexpr std::chrono::milliseconds kLogFlushInterval{500};
inline constexpr std::chrono::milliseconds kLogWriterWakeup{100};

inline constexpr std::string_view kSpawnFailedPrefix = "failed to spawn thread: ";

class LoggerCore;

// Runs `wait(arg)`, a wait for room in a full buffer, e.g. with a lock of the
// caller's released around it (Python's interpreter lock).
using LogWaitAround = void (*)(void (*wait)(void*), void* arg);

// Registers the loggers' fork handlers (idempotent; done by the first
// logger too). Prepare handlers run in the reverse order of registration:
// code whose own handler waits for work that may log registers after this.
void register_logger_fork_handlers();

// Copies share one buffer and one writer thread. When the last copy goes
// away (or the process exits) the writer writes everything buffered and is
// joined.
class QELMLogger {
 public:
  // Monotonic clock of the writer's interval; injectable for tests.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static QELMResult<QELMLogger> create(const QELMLogConfig& config, QELMFileSystem fs);
  static QELMResult<QELMLogger> create(const QELMLogConfig& config, QELMFileSystem fs, Clock clock);

  // Filters by level, samples by target, stamps the record with the time and
  // the calling thread's log context and buffers it. Never fails, never
  // touches a file. When the buffer holds max_buffered_records, waits until
  // the writer has taken them (through `around` when given). The library's
  // own records: the message is an error text (core/error_text.hpp).
  void log(QELMLogLevel level, std::string_view target, const ErrorText& message) const {
    log_application(level, target, message.view(), nullptr);
  }
  void debug(std::string_view target, const ErrorText& message) const { log(QELMLogLevel::Debug, target, message); }
  void info(std::string_view target, const ErrorText& message) const { log(QELMLogLevel::Info, target, message); }
  void warn(std::string_view target, const ErrorText& message) const { log(QELMLogLevel::Warn, target, message); }
  void error(std::string_view target, const ErrorText& message) const { log(QELMLogLevel::Error, target, message); }
  // A host's log call (Python's, Java's, C's): the application's own
  // message, taken as it is; the writer escapes it as it does every field.
  void log_application(QELMLogLevel level, std::string_view target, std::string_view message,
                       LogWaitAround around = nullptr) const;

  QELMLogLevel level() const;

 private:
  explicit QELMLogger(std::shared_ptr<LoggerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<LoggerCore> core_;
};

// Rate kept for a target: the fixed rates of "error", "cache_miss",
// "warning", "api_request", "database_query" and "cache_hit", otherwise
// `sampling_default`. A record is kept when the rate exceeds a uniform draw
// from [0, 1); rates of 1 or more keep without a draw, 0 or less drop.
bool log_sampled(std::string_view target, float sampling_default);

// Writes what every logger holds and ends its writer; from then on each
// record is written by its caller before the call returns. For exits that skip the
// process's exit handlers (Python's multiprocessing children end with
// os._exit after the interpreter's threading shutdown).
void stop_all_loggers();

}  // namespace qelm
