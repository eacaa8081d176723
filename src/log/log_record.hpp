#pragma once
// Log records, their text and JSON lines, and writing a batch to the log file.
// Used by the logger's writer thread.

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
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

// One record inside a LogRecordBuffer: views into the buffer.
struct LogRecordView {
  std::string_view target;
  std::string_view message;
  std::chrono::system_clock::time_point time;
  QELMLogLevel level = QELMLogLevel::Info;
  // The context's entries, packed in key order.
  std::string_view context;

  // The value of the context entry `key`, when there is one.
  bool find_context(std::string_view key, std::string_view& value) const;
  // Calls f(key, value) for each context entry in key order.
  template <class F>
  void for_each_context(F&& f) const;
};

// Records packed one after another in one block of bytes that is kept and
// reused after each batch: no allocation per record once it has grown.
class LogRecordBuffer {
 public:
  LogRecordBuffer() = default;
  LogRecordBuffer(LogRecordBuffer&&) noexcept;
  LogRecordBuffer& operator=(LogRecordBuffer&&) noexcept;

  // `context` in key order. Throws std::bad_alloc, leaving the buffer as it was.
  template <class Context>
  void append(QELMLogLevel level, std::string_view target, std::string_view message,
              std::chrono::system_clock::time_point time, const Context& context);
  void append(const LogRecord& record) {
    append(record.level, record.target, record.message, record.time, record.context);
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Forgets the records; the block stays unless it has grown past kKeptBytes.
  void clear();
  void swap(LogRecordBuffer& other) noexcept;

  // Calls f(const LogRecordView&) for each record in order.
  template <class F>
  void for_each(F&& f) const;

  static constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

 private:
  char* reserve(std::size_t bytes);

  std::unique_ptr<char[]> data_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

// Appends lines, without their line breaks, to an output text.
class LogLineWriter {
 public:
  explicit LogLineWriter(std::string& out);
  LogLineWriter(const LogLineWriter&) = delete;
  LogLineWriter& operator=(const LogLineWriter&) = delete;

  // Fields joined with " | "; the target, the event, the message and each
  // key as peer texts (UTF-8 with U+FFFD, C0, DEL and C1 escaped, not cut),
  // the other values as JSON strings, so that a record stays on one line.
  void text_line(const LogRecord& record, bool color_blocks);
  void text_line(const LogRecordView& record, bool color_blocks);
  // One compact JSON object, keys in ascending order; C0, DEL and C1 as
  // \u00xx, invalid UTF-8 replaced by U+FFFD.
  void json_line(const LogRecord& record);
  void json_line(const LogRecordView& record);

 private:
  std::string_view timestamp(std::chrono::system_clock::time_point time);
  void quoted(std::string_view text);

  std::string& out_;
  // The text of the last second stamped, reused while it lasts.
  std::int64_t second_ = -1;
  char second_text_[24] = {};
  std::size_t second_size_ = 0;
  char stamp_[32] = {};
};

// The prefix of a failed write to standard error; the cause follows.
inline constexpr std::string_view kConsoleWriteFailed = "console write failed: ";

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

// Where the record lines sent to a pipe end, in bytes sent, kept as far back
// as the pipe can hold: when its reader leaves, the unread bytes it held tell
// which records went with it.
class LogLineEnds {
 public:
  // `sent` went to the pipe; its line ends from `from` on end records.
  void add(std::string_view sent, std::size_t from, std::size_t capacity);
  std::uint64_t sent() const { return sent_; }
  // The records whose line ends are among the last `unread` bytes sent:
  // those sent after `since`, and the others. Forgets them all.
  std::pair<std::size_t, std::size_t> take_unread(std::size_t unread, std::uint64_t since);
  void clear();

 private:
  std::uint64_t sent_ = 0;
  std::deque<std::uint64_t> ends_;  // just past each line end
};

// write_batch with buffers of its own that are kept between batches; the
// lines go out in pieces of at most about kPieceBytes through one open file,
// so a large batch never has all its text in memory at once. A write cut
// short keeps the whole lines it wrote; an unfinished last line stays in the
// file (the logger never cuts a file: another writer may have appended to
// it meanwhile) and counts as lost. A batch that finds the file ending inside
// a line starts with a line end; where the last byte cannot be read (a file
// open for writing only, a pipe), the writer goes by what it left itself, and
// a write-only file that has changed since is taken to end inside a line.
// A FIFO or device stays open from batch to batch while its reader stays;
// the console is standard error, reopened for each batch, and after a write
// cut short there its next write starts with a line end too.
class LogBatchWriter {
 public:
  // The result is the file's; what the console missed is told by
  // report_losses().
  QELMResult<void> write(const LogRecordBuffer& records, const LogFileSettings& settings,
                         std::chrono::system_clock::time_point now);
  // The records of the last write whose lines are whole in the file; a
  // failed write may have put some of them there.
  std::size_t written_records() const { return file_.written; }
  // The records the last write found missing from the file: its own not
  // written, and earlier ones a FIFO's reader left unread.
  std::size_t lost_records() const { return file_.batch - std::min(file_.batch, file_.written) + file_.earlier_lost; }
  // Writes "qelm: N log records lost: " and the cause to standard error for
  // the file and for the console, after the last write. A report standard
  // error does not take is kept, and its count joins the next one.
  void report_losses(const QELMResult<void>& written);

  static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

 private:
  // One place the lines go, and what the last write got there.
  struct Target {
    QELMAppendedFile file;
    LogLineEnds ends;  // of a pipe
    std::size_t batch = 0;
    std::size_t written = 0;
    std::size_t earlier_lost = 0;
    std::uint64_t batch_start = 0;
    void start(std::size_t records);
    // Sends `text`, whose first `lead` bytes end no record; `sent` counts
    // the bytes that went.
    QELMResult<void> send(std::string_view text, std::size_t lead, std::size_t records, std::size_t& sent);
  };
  // A loss standard error has not yet taken.
  struct Unreported {
    std::size_t records = 0;
    std::string cause;
    void add(std::size_t lost, std::string_view why);
  };
  bool starts_inside_line(const QELMAppendedFile& file) const;
  QELMResult<void> open_file(const LogFileSettings& settings, std::chrono::system_clock::time_point now);
  // Standard error, opened for one batch or report.
  QELMResult<void> open_console();
  // Whether this standard error was left inside a line; what a write to it left.
  bool console_starts_inside_line() const;
  void console_wrote(std::size_t sent, char last);

  std::string text_;
  Target file_;
  Target console_;
  QELMResult<void> console_result_;
  std::optional<QELMFileEnd> console_identity_;  // of the last batch's standard error
  std::optional<QELMFileEnd> console_torn_;      // the standard error last left inside a line
  Unreported file_unreported_, console_unreported_;
  // What the last write left: whether it ended inside a line, and, when it
  // ended a line in a regular file, where that file then ended.
  bool left_inside_line_ = false;
  std::optional<QELMFileEnd> left_at_line_end_;
};

// ---- packed records -------------------------------------------------------------

namespace log_packing {
// A record: Header, the target, the message, then per context entry its two
// lengths (u32 each) and its key and value. Packed: 21 bytes.
struct [[gnu::packed]] Header {
  std::int64_t time;  // system_clock ticks
  std::uint32_t message_size;
  std::uint32_t target_size;
  std::uint32_t context_size;  // bytes of the packed context
  QELMLogLevel level;
};
inline std::uint32_t clamp32(std::size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }
}  // namespace log_packing

template <class Context>
void LogRecordBuffer::append(QELMLogLevel level, std::string_view target, std::string_view message,
                             std::chrono::system_clock::time_point time, const Context& context) {
  using namespace log_packing;
  Header h{time.time_since_epoch().count(), clamp32(message.size()), clamp32(target.size()), 0, level};
  std::size_t context_size = 0;
  for (const auto& [key, value] : context) context_size += 8 + clamp32(key.size()) + std::size_t{clamp32(value.size())};
  h.context_size = clamp32(context_size);
  if (h.context_size != context_size) return;  // a context of 4 GiB is not kept; longer texts are cut
  char* p = reserve(sizeof h + std::size_t{h.target_size} + h.message_size + context_size);
  std::memcpy(p, &h, sizeof h);
  p += sizeof h;
  std::memcpy(p, target.data(), h.target_size);
  p += h.target_size;
  std::memcpy(p, message.data(), h.message_size);
  p += h.message_size;
  for (const auto& [key, value] : context) {
    const std::uint32_t sizes[2] = {clamp32(key.size()), clamp32(value.size())};
    std::memcpy(p, sizes, sizeof sizes);
    p += sizeof sizes;
    std::memcpy(p, key.data(), sizes[0]);
    p += sizes[0];
    std::memcpy(p, value.data(), sizes[1]);
    p += sizes[1];
  }
  used_ = static_cast<std::size_t>(p - data_.get());
  ++count_;
}

template <class F>
void LogRecordBuffer::for_each(F&& f) const {
  using namespace log_packing;
  const char* p = data_.get();
  const char* const end = p + used_;
  while (p < end) {
    Header h;
    std::memcpy(&h, p, sizeof h);
    p += sizeof h;
    LogRecordView view;
    view.time = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(h.time));
    view.level = h.level;
    view.target = std::string_view(p, h.target_size);
    p += h.target_size;
    view.message = std::string_view(p, h.message_size);
    p += h.message_size;
    view.context = std::string_view(p, h.context_size);
    p += h.context_size;
    f(static_cast<const LogRecordView&>(view));
  }
}

template <class F>
void LogRecordView::for_each_context(F&& f) const {
  const char* p = context.data();
  const char* const end = p + context.size();
  while (p < end) {
    std::uint32_t sizes[2];
    std::memcpy(sizes, p, sizeof sizes);
    p += sizeof sizes;
    std::string_view key(p, sizes[0]);
    std::string_view value(p + sizes[0], sizes[1]);
    p += std::size_t{sizes[0]} + sizes[1];
    f(key, value);
  }
}

}  // namespace qelm
