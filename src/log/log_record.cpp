#include "log/log_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "core/utf8.hpp"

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

const std::string kEventKey = "event", kLevelKey = "level", kMessageKey = "message", kTargetKey = "target",
                  kTimestampKey = "timestamp";
constexpr std::array<std::string_view, 4> kPaddedLevelNames = {"DEBUG", "INFO ", "WARN ", "ERROR"};
const std::array<std::string, 4> kLevelTexts = {"DEBUG", "INFO", "WARN", "ERROR"};

const std::string& level_text(QELMLogLevel level) { return kLevelTexts[static_cast<std::size_t>(level) & 3]; }

// Fields that the text line shows in their own places.
bool shown_in_place(const std::string& key) {
  return key == kLevelKey || key == kTargetKey || key == kMessageKey || key == kSpanIdField || key == kTraceIdField ||
         key == kTimestampKey;
}

const std::string* context_value(const LogRecord& r, std::string_view key) {
  for (const auto& [k, v] : r.context)
    if (k == key) return &v;
  return nullptr;
}

// Calls f(key, value) for every field in ascending key order: the standard
// fields merged with the (sorted) context, whose entries win on equal keys.
template <class F>
void for_each_field(const LogRecord& r, const std::string& timestamp, F&& f) {
  const std::pair<const std::string*, const std::string*> standard[] = {
      {&kEventKey, &r.target},  {&kLevelKey, &level_text(r.level)}, {&kMessageKey, &r.message},
      {&kTargetKey, &r.target}, {&kTimestampKey, &timestamp},
  };
  std::size_t i = 0;
  auto c = r.context.begin();
  const auto end = r.context.end();
  while (i < std::size(standard) || c != end) {
    if (c == end || (i < std::size(standard) && *standard[i].first < c->first)) {
      f(*standard[i].first, *standard[i].second);
      ++i;
    } else {
      if (i < std::size(standard) && *standard[i].first == c->first) ++i;
      f(c->first, c->second);
      ++c;
    }
  }
}

// Control characters become escapes, so one record is always one line.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
  out.append(text.data() + run, text.size() - run);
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
  if (since.count() < 0)
    return fail(QELMError::other(fmt::format("{}{}", fs_errors::kTimestamp, fs_errors::kClockBeforeEpoch)));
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

LogLineWriter::LogLineWriter(std::string& out) : out_(out) {}

// A JSON string; invalid UTF-8 becomes U+FFFD, so the writer never fails.
void LogLineWriter::quoted(std::string_view text) { append_json_string(out_, text, InvalidUtf8::Replace); }

void LogLineWriter::text_line(const LogRecord& record, bool color_blocks) {
  const std::string timestamp = record.timestamp();
  if (color_blocks) {
    out_ += color_block(record.level);
    out_ += kSeparator;
  }
  out_ += timestamp;
  out_ += kSeparator;
  out_ += kPaddedLevelNames[static_cast<std::size_t>(record.level) & 3];
  out_ += kSeparator;
  append_escaped(out_, record.target);
  out_ += " | event=";
  const std::string* event = context_value(record, kEventKey);
  append_escaped(out_, event ? *event : record.target);
  const std::string* trace = context_value(record, kTraceIdField);
  const std::string* span = context_value(record, kSpanIdField);
  if (trace || span) {
    out_ += kSeparator;
    if (trace) {
      out_ += "trace_id=";
      quoted(*trace);
    }
    if (span) {
      if (trace) out_ += ' ';
      out_ += "span_id=";
      quoted(*span);
    }
  }
  out_ += kSeparator;
  append_escaped(out_, record.message);
  bool first = true;
  for_each_field(record, timestamp, [&](const std::string& key, const std::string& value) {
    if (shown_in_place(key)) return;
    out_ += first ? kSeparator : std::string_view(", ");
    first = false;
    append_escaped(out_, key);
    out_ += '=';
    quoted(value);
  });
}

void LogLineWriter::json_line(const LogRecord& record) {
  const std::string timestamp = record.timestamp();
  char sep = '{';
  for_each_field(record, timestamp, [&](const std::string& key, const std::string& value) {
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
  if (records.empty() || (!s.file_enabled && !s.console_enabled)) return {};
  std::string text;
  text.reserve(records.size() * 160);
  LogLineWriter lines(text);
  for (const LogRecord& r : records) {
    if (s.json_format)
      lines.json_line(r);
    else
      lines.text_line(r, s.color_blocks);
    text += '\n';
  }
  if (s.console_enabled) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (!s.file_enabled) return {};
  auto path = log_file_path(s);
  if (auto rotated = rotate_if_full(path, s, now); !rotated) return rotated;
  return s.fs.append_text(path, text);
}

}  // namespace qelm
