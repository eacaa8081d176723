#include "log/log_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "core/peer_text.hpp"
#include "core/utf8.hpp"
#include "log/console_notice.hpp"

namespace qelm {

namespace {

using std::chrono::system_clock;

constexpr std::array<std::string_view, 4> kColorBlocks = {
    "\xF0\x9F\x9F\xA6",  // U+1F7E6 blue
    "\xF0\x9F\x9F\xA9",  // U+1F7E9 green
    "\xF0\x9F\x9F\xA8",  // U+1F7E8 yellow
    "\xF0\x9F\x9F\xA5",  // U+1F7E5 red
};
constexpr std::string_view kSeparator = " | ";

constexpr std::string_view kEventKey = "event", kLevelKey = "level", kMessageKey = "message", kTargetKey = "target",
                           kTimestampKey = "timestamp";
constexpr std::array<std::string_view, 4> kPaddedLevelNames = {"DEBUG", "INFO ", "WARN ", "ERROR"};
constexpr std::array<std::string_view, 4> kLevelTexts = {"DEBUG", "INFO", "WARN", "ERROR"};

std::string_view level_text(QELMLogLevel level) { return kLevelTexts[static_cast<std::size_t>(level) & 3]; }

// Fields that the text line shows in their own places.
bool shown_in_place(std::string_view key) {
  return key == kLevelKey || key == kTargetKey || key == kMessageKey || key == kSpanIdField || key == kTraceIdField ||
         key == kTimestampKey;
}

// Calls f(key, value) for every field in ascending key order: the standard
// fields merged with the (sorted) context, whose entries win on equal keys.
template <class F>
void for_each_field(const LogRecordView& r, std::string_view timestamp, F&& f) {
  const std::pair<std::string_view, std::string_view> standard[] = {
      {kEventKey, r.target},  {kLevelKey, level_text(r.level)}, {kMessageKey, r.message},
      {kTargetKey, r.target}, {kTimestampKey, timestamp},
  };
  std::size_t i = 0;
  r.for_each_context([&](std::string_view key, std::string_view value) {
    for (; i < std::size(standard) && standard[i].first < key; ++i) f(standard[i].first, standard[i].second);
    if (i < std::size(standard) && standard[i].first == key) ++i;
    f(key, value);
  });
  for (; i < std::size(standard); ++i) f(standard[i].first, standard[i].second);
}

// One record packed on its own, for the single-record forms.
LogRecordBuffer packed(const LogRecord& record) {
  LogRecordBuffer buffer;
  buffer.append(record);
  return buffer;
}

// Moves `from` to `to` without replacing an existing file: renameat2 with
// RENAME_NOREPLACE, or link and unlink where the file system lacks it.
int rename_no_replace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

// Rotates the file aside when it has reached max_bytes. Only a clock before
// the epoch is an error; other failures leave the file as it is.
QELMResult<void> rotate_if_full(const std::filesystem::path& path, const LogFileSettings& s,
                                system_clock::time_point now) {
  if (!log_config_parse::rotates_by_size(s.rotate_when) || s.max_bytes == 0) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < s.max_bytes)
    return {};
  auto parent = path_parent(path.native());
  if (!parent) return {};
  auto name = path_file_name(path.native());
  std::string_view base = name && is_valid_utf8(*name) ? *name : kDefaultLogFileName;
  auto since = now.time_since_epoch();
  if (since.count() < 0) return fail(QELMError::other(fs_errors::kTimestamp + fs_errors::kClockBeforeEpoch));
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  std::filesystem::path dir = parent->empty() ? std::filesystem::path(".") : std::filesystem::path(*parent);
  std::string rotated = fmt::format("{}.{}", base, millis);
  for (int suffix = 1; suffix <= 1000; ++suffix) {
    int err = rename_no_replace(path.c_str(), (dir / rotated).c_str());
    if (err != EEXIST) break;
    rotated = fmt::format("{}.{}.{}", base, millis, suffix);
  }
  return {};
}

}  // namespace

std::string timestamp_text(system_clock::time_point time) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  if (millis < 0) return "0.000Z";
  return fmt::format("{}.{:03}Z", millis / 1000, millis % 1000);
}

std::string_view color_block(QELMLogLevel level) { return kColorBlocks[static_cast<std::size_t>(level) & 3]; }

std::string LogRecord::timestamp() const { return timestamp_text(time); }

bool LogRecordView::find_context(std::string_view key, std::string_view& value) const {
  bool found = false;
  for_each_context([&](std::string_view k, std::string_view v) {
    if (!found && k == key) {
      value = v;
      found = true;
    }
  });
  return found;
}

LogRecordBuffer::LogRecordBuffer(LogRecordBuffer&& other) noexcept { swap(other); }

LogRecordBuffer& LogRecordBuffer::operator=(LogRecordBuffer&& other) noexcept {
  LogRecordBuffer taken(std::move(other));
  swap(taken);
  return *this;
}

void LogRecordBuffer::swap(LogRecordBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(used_, other.used_);
  std::swap(capacity_, other.capacity_);
  std::swap(count_, other.count_);
}

void LogRecordBuffer::clear() {
  used_ = 0;
  count_ = 0;
  if (capacity_ > kKeptBytes) {
    data_.reset();
    capacity_ = 0;
  }
}

char* LogRecordBuffer::reserve(std::size_t bytes) {
  if (capacity_ - used_ < bytes) {
    const std::size_t want = std::max({capacity_ * 2, used_ + bytes, std::size_t{4096}});
    auto grown = std::make_unique_for_overwrite<char[]>(want);
    if (used_ != 0) std::memcpy(grown.get(), data_.get(), used_);
    data_ = std::move(grown);
    capacity_ = want;
  }
  return data_.get() + used_;
}

LogLineWriter::LogLineWriter(std::string& out) : out_(out) {}

// A JSON string, DEL and C1 escaped too; invalid UTF-8 becomes U+FFFD, so the
// writer never fails.
void LogLineWriter::quoted(std::string_view text) {
  append_json_string(out_, text, InvalidUtf8::Replace, JsonControls::All);
}

std::string_view LogLineWriter::timestamp(system_clock::time_point time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  if (millis < 0) return "0.000Z";
  const std::int64_t second = millis / 1000;
  if (second != second_) {
    second_ = second;
    second_size_ = static_cast<std::size_t>(
        std::to_chars(second_text_, second_text_ + sizeof second_text_, second).ptr - second_text_);
    std::memcpy(stamp_, second_text_, second_size_);
    stamp_[second_size_] = '.';
    stamp_[second_size_ + 4] = 'Z';
  }
  const auto ms = static_cast<int>(millis % 1000);
  stamp_[second_size_ + 1] = static_cast<char>('0' + ms / 100);
  stamp_[second_size_ + 2] = static_cast<char>('0' + ms / 10 % 10);
  stamp_[second_size_ + 3] = static_cast<char>('0' + ms % 10);
  return std::string_view(stamp_, second_size_ + 5);
}

void LogLineWriter::text_line(const LogRecord& record, bool color_blocks) {
  packed(record).for_each([&](const LogRecordView& r) { text_line(r, color_blocks); });
}

void LogLineWriter::json_line(const LogRecord& record) {
  packed(record).for_each([&](const LogRecordView& r) { json_line(r); });
}

void LogLineWriter::text_line(const LogRecordView& record, bool color_blocks) {
  const std::string_view timestamp = this->timestamp(record.time);
  if (color_blocks) {
    out_ += color_block(record.level);
    out_ += kSeparator;
  }
  out_ += timestamp;
  out_ += kSeparator;
  out_ += kPaddedLevelNames[static_cast<std::size_t>(record.level) & 3];
  out_ += kSeparator;
  append_peer_text(out_, record.target);
  out_ += " | event=";
  if (record.context.empty()) {
    // Only the standard fields: the extra part is the event alone.
    append_peer_text(out_, record.target);
    out_ += kSeparator;
    append_peer_text(out_, record.message);
    out_ += " | event=";
    quoted(record.target);
    return;
  }
  std::string_view event = record.target, trace, span;
  record.find_context(kEventKey, event);
  append_peer_text(out_, event);
  const bool has_trace = record.find_context(kTraceIdField, trace);
  const bool has_span = record.find_context(kSpanIdField, span);
  if (has_trace || has_span) {
    out_ += kSeparator;
    if (has_trace) {
      out_ += "trace_id=";
      quoted(trace);
    }
    if (has_span) {
      if (has_trace) out_ += ' ';
      out_ += "span_id=";
      quoted(span);
    }
  }
  out_ += kSeparator;
  append_peer_text(out_, record.message);
  bool first = true;
  for_each_field(record, timestamp, [&](std::string_view key, std::string_view value) {
    if (shown_in_place(key)) return;
    out_ += first ? kSeparator : std::string_view(", ");
    first = false;
    append_peer_text(out_, key);
    out_ += '=';
    quoted(value);
  });
}

void LogLineWriter::json_line(const LogRecordView& record) {
  const std::string_view timestamp = this->timestamp(record.time);
  if (record.context.empty()) {
    out_ += R"({"event":)";
    quoted(record.target);
    out_ += R"(,"level":")";
    out_ += level_text(record.level);
    out_ += R"(","message":)";
    quoted(record.message);
    out_ += R"(,"target":)";
    quoted(record.target);
    out_ += R"(,"timestamp":")";
    out_ += timestamp;
    out_ += R"("})";
    return;
  }
  char sep = '{';
  for_each_field(record, timestamp, [&](std::string_view key, std::string_view value) {
    out_ += sep;
    sep = ',';
    quoted(key);
    out_ += ':';
    quoted(value);
  });
  out_ += '}';
}

LogFileSettings LogFileSettings::from(const QELMLogConfig& config, QELMFileSystem fs) {
  return LogFileSettings{std::move(fs),      config.file_name,    config.rotate_when,  config.max_bytes,
                         config.json_format, config.color_blocks, config.file_enabled, config.console_enabled};
}

std::filesystem::path log_file_path(const LogFileSettings& s) {
  return s.fs.category_dir(kCategoryLogs) / (s.file_name.empty() ? std::string(kDefaultLogFileName) : s.file_name);
}

QELMResult<void> write_batch(std::span<const LogRecord> records, const LogFileSettings& s,
                             system_clock::time_point now) {
  LogRecordBuffer buffer;
  for (const LogRecord& r : records) buffer.append(r);
  return LogBatchWriter().write(buffer, s, now);
}

void LogLineEnds::add(std::string_view sent, std::size_t from, std::size_t capacity) {
  for (std::size_t i = from; i < sent.size(); ++i) {
    const void* end = std::memchr(sent.data() + i, '\n', sent.size() - i);
    if (!end) break;
    i = static_cast<std::size_t>(static_cast<const char*>(end) - sent.data());
    ends_.push_back(sent_ + i + 1);
  }
  sent_ += sent.size();
  // What lies a whole pipe back has been read.
  while (!ends_.empty() && ends_.front() + capacity <= sent_) ends_.pop_front();
}

std::pair<std::size_t, std::size_t> LogLineEnds::take_unread(std::size_t unread, std::uint64_t since) {
  const std::uint64_t read = sent_ - std::min<std::uint64_t>(sent_, unread);
  std::size_t after = 0, before = 0;
  for (auto it = ends_.rbegin(); it != ends_.rend() && *it > read; ++it) ++(*it > since ? after : before);
  ends_.clear();
  return {after, before};
}

void LogLineEnds::clear() { ends_.clear(); }

void LogBatchWriter::Target::start(std::size_t records) {
  batch = records;
  written = 0;
  earlier_lost = 0;
  batch_start = ends.sent();
}

QELMResult<void> LogBatchWriter::Target::send(std::string_view text, std::size_t lead, std::size_t records,
                                              std::size_t& sent) {
  sent = 0;
  auto wrote = file.write(text, sent);
  const std::string_view reached = text.substr(0, sent);
  if (const std::size_t capacity = file.capacity(); capacity != 0) ends.add(reached, lead, capacity);
  if (wrote) {
    written += records;
    return wrote;
  }
  // The whole lines that reached the file count; an unfinished one stays
  // there, lost.
  written += static_cast<std::size_t>(std::count(reached.begin() + std::min(lead, sent), reached.end(), '\n'));
  if (file.reader_left()) {
    // What the pipe still held went with its reader, records of earlier batches too.
    const auto [mine, earlier] = ends.take_unread(file.unread(), batch_start);
    written -= std::min(written, mine);
    earlier_lost += earlier;
  }
  return wrote;
}

void LogBatchWriter::Unreported::add(std::size_t lost, std::string_view why) {
  records += lost;
  cause.assign(why);
}

bool LogBatchWriter::starts_inside_line(const QELMAppendedFile& file) const {
  if (auto inside = file.ends_inside_line()) return *inside;
  // The last byte cannot be read: only what this writer left is known.
  if (auto end = file.end()) return end->size != 0 && end != left_at_line_end_;
  return left_inside_line_;
}

QELMResult<void> LogBatchWriter::open_file(const LogFileSettings& s, system_clock::time_point now) {
  const std::filesystem::path path = log_file_path(s);
  if (file_.file.is_open() && file_.file.names(path)) return {};  // a FIFO or device kept open
  file_.file = QELMAppendedFile();
  file_.ends.clear();
  if (auto rotated = rotate_if_full(path, s, now); !rotated) return rotated;
  auto opened = s.fs.open_appended(path);
  if (!opened) return fail(std::move(opened.error()));
  file_.file = std::move(*opened);
  return {};
}

QELMResult<void> LogBatchWriter::open_console() {
  auto opened = QELMAppendedFile::of_descriptor(STDERR_FILENO, kConsoleWriteFailed);
  // None now (closed, say): the last one may come back, as it was left.
  if (!opened) return fail(std::move(opened.error()));
  if (opened->identity() == console_identity_) {
    console_.file = std::move(*opened);
    return {};
  }
  // Another standard error: what was sent to the last one says nothing here
  // (a line cut short there is ended should it come back).
  console_.ends.clear();
  console_.batch_start = console_.ends.sent();
  console_identity_ = opened->identity();
  console_.file = std::move(*opened);
  return {};
}

bool LogBatchWriter::console_starts_inside_line() const { return console_torn_ && console_torn_ == console_identity_; }

void LogBatchWriter::console_wrote(std::size_t sent, char last) {
  if (console_.file.reader_left() || (sent != 0 && last == '\n')) {
    if (console_torn_ == console_identity_) console_torn_.reset();  // what it did not read went with it
  } else if (sent != 0) {
    console_torn_ = console_identity_;
  }
}

QELMResult<void> LogBatchWriter::write(const LogRecordBuffer& records, const LogFileSettings& s,
                                       system_clock::time_point now) {
  file_.start(s.file_enabled ? records.size() : 0);
  console_.start(s.console_enabled ? records.size() : 0);
  console_result_ = {};
  if (records.empty() || (!s.file_enabled && !s.console_enabled)) return {};
  QELMResult<void> result;
  bool to_file = s.file_enabled;
  if (to_file) {
    result = open_file(s, now);
    to_file = result.has_value();
  }
  bool to_console = s.console_enabled;
  if (to_console) {
    console_result_ = open_console();
    to_console = console_result_.has_value();
  }
  if (to_console && console_starts_inside_line()) {
    // The same line rule as the file's: a line cut short there is ended first.
    std::size_t sent = 0;
    console_result_ = console_.send("\n", 1, 0, sent);
    console_wrote(sent, '\n');
    to_console = console_result_.has_value();
  }
  text_.clear();
  text_.reserve(kPieceBytes + kPieceBytes / 8);

  // Every record starts on a line of its own: after a line cut short, the
  // batch begins with a line end.
  std::size_t lead = 0;
  if (to_file && starts_inside_line(file_.file)) {
    text_ += '\n';
    lead = 1;
  }
  std::size_t piece_records = 0;
  auto send_piece = [&] {
    std::size_t sent = 0;
    if (to_console) {
      const std::string_view lines = std::string_view(text_).substr(lead);
      auto shown = console_.send(lines, 0, piece_records, sent);
      console_wrote(sent, sent != 0 ? lines[sent - 1] : '\n');
      if (!shown) {
        console_result_ = std::move(shown);
        to_console = false;  // the rest of the batch is lost to it
      }
    }
    if (to_file) {
      auto wrote = file_.send(text_, lead, piece_records, sent);
      if (sent > 0) {
        left_inside_line_ = text_[sent - 1] != '\n';
        left_at_line_end_ = left_inside_line_ ? std::nullopt : file_.file.end_of_writes();
      }
      if (file_.file.reader_left()) left_inside_line_ = false;  // what it did not read went with it
      if (!wrote) {
        // The next batch starts on a new line; the rest of this one is lost.
        result = std::move(wrote);
        to_file = false;
      }
    }
    text_.clear();
    lead = 0;
    piece_records = 0;
  };
  LogLineWriter lines(text_);
  records.for_each([&](const LogRecordView& r) {
    if (!to_file && !to_console) return;  // every target failed: the rest is lost with them
    if (s.json_format)
      lines.json_line(r);
    else
      lines.text_line(r, s.color_blocks);
    text_ += '\n';
    ++piece_records;
    if (text_.size() >= kPieceBytes) send_piece();
  });
  if (piece_records > 0) send_piece();
  if (text_.capacity() > 2 * kPieceBytes) std::string().swap(text_);  // after one huge record
  console_.file = QELMAppendedFile();
  // A regular file is opened anew for each batch (it may be rotated or
  // replaced); a FIFO or device stays open while its reader stays.
  if (file_.file.is_regular() || file_.file.reader_left()) file_.file = QELMAppendedFile();
  return result;
}

void LogBatchWriter::report_losses(const QELMResult<void>& written) {
  if (lost_records() != 0) file_unreported_.add(lost_records(), written ? std::string() : written.error().message());
  const std::size_t console_lost = console_.batch - std::min(console_.batch, console_.written) + console_.earlier_lost;
  const bool console_failed = !console_result_;
  if (console_failed || console_lost != 0)
    console_unreported_.add(console_lost, console_failed ? console_result_.error().message() : std::string());
  if (file_unreported_.records == 0 && console_unreported_.records == 0) return;
  // Standard error just failed the console: it would fail the report too.
  if (console_failed) return;
  std::string report;
  for (Unreported* loss : {&file_unreported_, &console_unreported_})
    if (loss->records != 0) report += fmt::format("qelm: {} log records lost: {}\n", loss->records, loss->cause);
  if (!open_console()) return;
  if (console_starts_inside_line()) report.insert(0, 1, '\n');
  std::size_t sent = 0;
  const bool taken = console_.file.write(report, sent).has_value();
  console_wrote(sent, sent != 0 ? report[sent - 1] : '\n');
  console_.ends.add(std::string_view(report).substr(0, sent), report.size(), console_.file.capacity());
  console_.file = QELMAppendedFile();
  if (!taken) return;
  file_unreported_ = {};
  console_unreported_ = {};
}

}  // namespace qelm

namespace qelm {

void write_console_notice(const ErrorText& line) noexcept {
  try {
    auto console = QELMAppendedFile::of_descriptor(STDERR_FILENO, kConsoleWriteFailed);
    if (!console) return;
    std::string text;
    text.reserve(line.view().size() + 1);
    text.append(line.view()).push_back('\n');
    std::size_t written = 0;
    (void)console->write(text, written);
  } catch (...) {
  }
}

}  // namespace qelm
