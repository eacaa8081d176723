#include "log/log_record.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace qelm {

namespace {

using json = nlohmann::json;
using std::chrono::system_clock;

constexpr std::array<std::string_view, 4> kColorBlocks = {
    "\xF0\x9F\x9F\xA6",  // U+1F7E6 blue
    "\xF0\x9F\x9F\xA9",  // U+1F7E9 green
    "\xF0\x9F\x9F\xA8",  // U+1F7E8 yellow
    "\xF0\x9F\x9F\xA5",  // U+1F7E5 red
};
constexpr std::string_view kSeparator = " | ";

// Fields that the text line shows in their own places.
bool shown_in_place(const std::string& key) {
  return key == "level" || key == "target" || key == "message" || key == kSpanIdField || key == kTraceIdField ||
         key == "timestamp";
}

void dump_compact(std::string& out, const json& value) {
  out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Control characters become escapes, so one record is always one line.
void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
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
QELMResult<void> rotate_if_full(const std::filesystem::path& path, const LogFileSettings& s, system_clock::time_point now) {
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

json LogRecord::fields() const {
  json f = json::object();
  f["timestamp"] = timestamp();
  f["level"] = level_name(level);
  f["target"] = target;
  f["event"] = target;
  f["message"] = message;
  for (const auto& [key, value] : context) f[key] = value;
  return f;
}

void append_text_line(std::string& out, const LogRecord& record, bool color_blocks) {
  const json fields = record.fields();
  if (color_blocks) {
    out += color_block(record.level);
    out += kSeparator;
  }
  out += record.timestamp();
  out += kSeparator;
  fmt::format_to(std::back_inserter(out), "{:<5}", level_name(record.level));
  out += kSeparator;
  append_escaped(out, record.target);
  out += " | event=";
  auto event = fields.find("event");
  append_escaped(out, event != fields.end() && event->is_string() ? event->get_ref<const std::string&>()
                                                                  : record.target);
  auto trace = fields.find(kTraceIdField);
  auto span = fields.find(kSpanIdField);
  if (trace != fields.end() || span != fields.end()) {
    out += kSeparator;
    if (trace != fields.end()) {
      out += "trace_id=";
      dump_compact(out, *trace);
    }
    if (span != fields.end()) {
      if (trace != fields.end()) out += ' ';
      out += "span_id=";
      dump_compact(out, *span);
    }
  }
  out += kSeparator;
  append_escaped(out, record.message);
  bool first = true;
  for (const auto& [key, value] : fields.items()) {
    if (shown_in_place(key)) continue;
    out += first ? kSeparator : std::string_view(", ");
    first = false;
    append_escaped(out, key);
    out += '=';
    dump_compact(out, value);
  }
}

void append_json_line(std::string& out, const LogRecord& record) {
  json fields = record.fields();
  // Only a field the context replaced differs from the record's own value;
  // the record's values fill in what is missing.
  fields.emplace("level", level_name(record.level));
  fields.emplace("target", record.target);
  fields.emplace("message", record.message);
  fields.emplace("timestamp", record.timestamp());
  dump_compact(out, fields);
}

LogFileSettings LogFileSettings::from(const QELMLogConfig& config, QELMFileSystem fs) {
  return LogFileSettings{std::move(fs),        config.file_name,    config.rotate_when,  config.max_bytes,
                         config.json_format,   config.color_blocks, config.file_enabled, config.console_enabled};
}

std::filesystem::path log_file_path(const LogFileSettings& s) {
  return s.fs.category_dir(kCategoryLogs) / (s.file_name.empty() ? std::string(kDefaultLogFileName) : s.file_name);
}

QELMResult<void> write_batch(std::span<const LogRecord> records, const LogFileSettings& s, system_clock::time_point now) {
  if (records.empty() || (!s.file_enabled && !s.console_enabled)) return {};
  std::string text;
  text.reserve(records.size() * 160);
  for (const LogRecord& r : records) {
    if (s.json_format) append_json_line(text, r);
    else append_text_line(text, r, s.color_blocks);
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
