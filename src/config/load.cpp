// Loading: the environment and JSON, YAML and TOML files flattened into one
// store of dotted keys.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "config/config.hpp"
#include "config/yaml_reader.hpp"
#include "core/number_text.hpp"
#include "core/utf8.hpp"

extern char** environ;

namespace qelm {
namespace {

constexpr std::string_view kEnvPrefix = "QELM_";
constexpr std::string_view kEnvSeparator = "__";
constexpr std::string_view kIoFailed = "I/O operation failed: ";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

enum class FileFormat { None, Json, Yaml, Toml };

void flatten_json(const nlohmann::json& value, std::string& key, QELMConfig& out);
void flatten_toml(const toml::node& value, std::string& key, QELMConfig& out, std::size_t max_key_bytes,
                  std::optional<toml::source_position>& too_long);
bool before(const toml::source_position& a, const toml::source_position& b);

// A child's part of a flattened key: ".name" ("name" alone after the empty
// key) or ".index". Keys are built in one buffer, parts appended and cut off.
void push_name(std::string& key, std::string_view name) {
  if (!key.empty()) key += '.';
  key += name;
}

void push_index(std::string& key, std::size_t index) {
  char digits[24];
  digits[0] = '.';
  const auto end = std::to_chars(digits + 1, digits + sizeof digits, index).ptr;
  key.append(digits, end);
}

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

// The offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string key_too_long(std::uint64_t max_key_bytes) { return fmt::format("key longer than {} bytes", max_key_bytes); }

// Line and column (from 1) of the byte at `offset`; the column counts bytes,
// or with `code_points` the characters before it.
struct TextPosition {
  std::size_t line;
  std::size_t column;
};

TextPosition position_of(std::string_view text, std::size_t offset, bool code_points) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::string_view in_line = before.substr(line_start);
  const std::size_t column =
      1 + (code_points ? static_cast<std::size_t>(
                             std::count_if(in_line.begin(), in_line.end(), [](char c) { return (c & 0xC0) != 0x80; }))
                       : in_line.size());
  return {line, column};
}

// The environment variable `name` as a key, or empty when it supplies none.
std::string environment_key(std::string_view name) {
  if (!name.starts_with(kEnvPrefix)) return {};
  std::string_view rest = name.substr(kEnvPrefix.size());
  std::string key;
  key.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.substr(i, kEnvSeparator.size()) == kEnvSeparator) {
      key += '.';
      i += kEnvSeparator.size();
    } else {
      const char c = rest[i++];
      key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return key;
}

void read_environment(QELMConfig& out) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view var(*entry);
    const std::size_t eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = var.substr(0, eq);
    const std::string_view value = var.substr(eq + 1);
    // Entries that are not valid UTF-8 cannot become keys or texts: skipped.
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    std::string key = environment_key(name);
    if (!key.empty()) out.set(key, value);
  }
}

FileFormat format_of(const std::string& path) {
  const std::string ext = std::filesystem::path(path).extension().string();
  if (ext.size() < 2) return FileFormat::None;
  std::string lower = ext.substr(1);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "json") return FileFormat::Json;
  if (lower == "yaml" || lower == "yml") return FileFormat::Yaml;
  if (lower == "toml") return FileFormat::Toml;
  return FileFormat::None;
}

QELMError io_error(const std::string& path, std::string_view description) {
  return QELMError::io(fmt::format("{}{}: {}", kIoFailed, path, description));
}

// The whole file, or nullopt when nothing exists at `path` (links followed).
// Only a regular file is read, checked on the descriptor opened without
// blocking, so that a FIFO or a device can neither stall nor flood the load.
QELMResult<std::optional<std::string>> read_file(const std::string& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(io_error(path, std::strerror(errno)));
  }
  auto failed = [&](std::string_view description) {
    ::close(fd);
    return fail(io_error(path, description));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return failed(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const auto too_large = [&] { return failed(fmt::format("file larger than {} bytes", max_bytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The file may grow while it is read.
      if (content.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return failed(std::strerror(errno));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// Number tokens of JSON text in document order, and the first place where
// the nesting grows deeper than kMaxConfigNesting or a flattened key longer
// than `max_key_bytes`. Strings are skipped, keys measured as decoded.
struct JsonScan {
  struct Fault {
    std::string description;
    std::size_t pos;
  };
  std::vector<std::string_view> numbers;
  std::optional<Fault> fault;
};

// The length of the JSON string at text[i] (its quote) once decoded; `i` ends past it.
std::size_t scan_json_string(std::string_view text, std::size_t& i) {
  const auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (at + 4 > text.size() ||
        std::from_chars(text.data() + at, text.data() + at + 4, v, 16).ptr != text.data() + at + 4)
      return std::nullopt;
    return v;
  };
  std::size_t decoded = 0;
  for (++i; i < text.size() && text[i] != '"';) {
    if (text[i] != '\\') {
      ++decoded;
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == 'u') {
      const auto cp = hex4(i + 2);
      i += 6;
      if (cp && *cp >= 0xD800 && *cp < 0xDC00 && text.substr(i).starts_with("\\u")) {
        if (const auto low = hex4(i + 2); low && *low >= 0xDC00 && *low < 0xE000) {
          decoded += 4;
          i += 6;
          continue;
        }
      }
      decoded += !cp || *cp < 0x80 ? 1 : *cp < 0x800 ? 2 : 3;
    } else {
      ++decoded;
      i += 2;
    }
  }
  ++i;
  return decoded;
}

JsonScan scan_json(std::string_view text, std::uint64_t max_key_bytes = UINT64_MAX) {
  struct Frame {
    bool array;
    std::size_t key_size;  // of the container's own key
    std::uint64_t next = 0;
    bool due = true;  // a member's key, or an element, may come next
  };
  JsonScan scan;
  std::vector<Frame> frames;
  std::size_t value_key = 0;  // the key size of the value that comes next
  const auto check_key = [&](std::size_t size, std::size_t pos) {
    if (size > max_key_bytes && !scan.fault) scan.fault = JsonScan::Fault{key_too_long(max_key_bytes), pos};
  };
  for (std::size_t i = 0; i < text.size() && !scan.fault;) {
    const char c = text[i];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ':') {
      ++i;
      continue;
    }
    if (!frames.empty() && frames.back().array && frames.back().due && c != ']' && c != ',') {
      Frame& f = frames.back();
      f.due = false;
      value_key = f.key_size + 1 + decimal_digits(f.next++);
      check_key(value_key, i);
    }
    if (c == '"') {
      const std::size_t start = i;
      const std::size_t size = scan_json_string(text, i);
      if (!frames.empty() && !frames.back().array && frames.back().due) {
        frames.back().due = false;
        value_key = (frames.back().key_size == 0 ? 0 : frames.back().key_size + 1) + size;
        check_key(value_key, start);
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < text.size() && std::string_view("+-.0123456789eE").find(text[i]) != std::string_view::npos) ++i;
      scan.numbers.push_back(text.substr(start, i - start));
    } else {
      if (c == '[' || c == '{') {
        if (frames.size() >= kMaxConfigNesting) {
          scan.fault = JsonScan::Fault{fmt::format("nesting deeper than {} levels", kMaxConfigNesting), i};
        }
        frames.push_back(Frame{c == '[', value_key});
      } else if (c == ']' || c == '}') {
        if (!frames.empty()) frames.pop_back();
      } else if (c == ',') {
        if (!frames.empty()) frames.back().due = true;
      }
      ++i;
    }
  }
  return scan;
}

// "<file>: <the reader's description> at line L column C" for a fault at
// byte `byte` (from 1; 0 when the reader gave none).
QELMError json_error(const std::string& path, std::string_view text, std::string_view what, std::size_t byte) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: detail"
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  if (byte == 0) return QELMError::from_json_error(fmt::format("{}: {}", path, what), 0, 0);
  if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  const auto at = position_of(text, std::min(byte - 1, text.size()), false);
  return QELMError::from_json_error(fmt::format("{}: {}", path, what), at.line, at.column);
}

QELMError json_error(const std::string& path, std::string_view text, const nlohmann::json::exception& e) {
  const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e);
  return json_error(path, text, e.what(), pe ? std::max<std::size_t>(pe->byte, 1) : 0);
}

// The reader's first fault in a text, without building anything.
struct JsonFirstFault {
  std::string what;
  std::size_t byte = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool key(std::string&) { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::json::exception& e) {
    what = e.what();
    byte = std::max<std::size_t>(at, 1);
    return false;
  }
};

// The document parsed whole, then flattened in name order. It also tells the
// faults of a text that does not load, the first in the text first.
QELMResult<void> load_json_tree(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                                QELMConfig& out) {
  const JsonScan scan = scan_json(text, limits.max_key_bytes);
  const std::size_t end = scan.fault ? scan.fault->pos : text.size();
  // The reader takes a NUL byte for the end of the input and would drop
  // what follows it.
  if (const auto nul = text.substr(0, end).find('\0'); nul != std::string_view::npos) {
    return fail(json_error(path, text, "syntax error while parsing value - unexpected NUL byte", nul + 1));
  }
  if (scan.fault) {
    // The reader's own fault comes first when it lies before ours; cut off
    // there, the text can only end too soon at our fault.
    JsonFirstFault first;
    const std::string_view head = text.substr(0, end);
    if (!nlohmann::json::sax_parse(head.data(), head.data() + head.size(), &first) && first.byte - 1 < end) {
      return fail(json_error(path, text, first.what, first.byte));
    }
    const auto at = position_of(text, end, false);
    return fail(QELMError::from_json_error(fmt::format("{}: {}", path, scan.fault->description), at.line, at.column));
  }
  // The reader keeps "-0" as the integer 0; it is the double -0.0.
  std::size_t number = 0;
  auto fix_minus_zero = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    if (event == nlohmann::json::parse_event_t::value && value.is_number()) {
      if (number < scan.numbers.size() && scan.numbers[number] == "-0") value = -0.0;
      ++number;
    }
    return true;
  };
  try {
    const nlohmann::json doc = nlohmann::json::parse(text, fix_minus_zero);
    QELMConfigManager::flatten_json_value(doc, "", out);
  } catch (const nlohmann::json::exception& e) {
    return fail(json_error(path, text, e));
  }
  return {};
}

// JSON text flattened in one pass, in document order, into a store of its
// own. It gives up (nothing) wherever the result could differ from flattening
// the parsed tree in name order: on any fault (the tree path tells it), and
// when two paths of the document meet (one key reached twice, a name repeated
// in an object, a value and a container under one key), which name order
// settles. Paths are compared by a hash kept per level, so that no path is
// stored twice; two paths that only share a hash make it give up as well.
class JsonFlattener {
 public:
  JsonFlattener(std::string_view text, std::uint64_t max_key_bytes) : text_(text), max_key_bytes_(max_key_bytes) {
    // Every value follows a ':' or a ',', or starts an array or the text:
    // room for that many keys, so that the table never grows.
    const auto count = [&](char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); };
    out_.reserve(count(':') + count(',') + count('[') + 1);
  }

  std::optional<QELMConfig> run() && {
    // The reader takes a NUL byte for the end of the input.
    if (text_.find('\0') != std::string_view::npos) return std::nullopt;
    if (!nlohmann::json::sax_parse(text_.data(), text_.data() + text_.size(), this)) return std::nullopt;
    for (const std::uint64_t hash : value_hashes_) {
      if (container_hashes_.contains(hash)) return std::nullopt;
    }
    return std::move(out_);
  }

  // The reader's events.
  bool null() { return put(std::string()); }
  bool boolean(bool value) { return put(value ? "true" : "false"); }
  bool number_integer(std::int64_t value) {
    // The reader keeps "-0" as the integer 0; it is the double -0.0.
    const std::size_t ordinal = numbers_++;
    if (value == 0 && is_minus_zero(ordinal)) return put(format_f64_json(-0.0));
    return put(std::to_string(value));
  }
  bool number_unsigned(std::uint64_t value) {
    ++numbers_;
    return put(std::to_string(value));
  }
  bool number_float(double value, const std::string&) {
    ++numbers_;
    return put(format_f64_json(value));
  }
  // The reader allows its string to be moved from.
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    const Frame& f = frames_.back();
    path_.resize(f.prefix);
    if (f.prefix != 0) path_ += '.';
    path_ += name;
    path_hash_ = extend_hash(f.hash, f.prefix);
    return path_.size() <= max_key_bytes_;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  struct Frame {
    bool array;
    std::size_t prefix;  // the length of the container's own key in path_
    std::uint64_t hash;  // of that key
    std::size_t next = 0;
  };

  // The hash of path_, given the hash of its first `known` bytes.
  std::uint64_t extend_hash(std::uint64_t hash, std::size_t known) const {
    for (std::size_t i = known; i < path_.size(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(path_[i])) * 0x100000001B3ULL;
    }
    return hash;
  }

  // path_ becomes the key of the value that starts (an object's member
  // has set it already).
  bool begin_value() {
    if (frames_.empty() || !frames_.back().array) return path_.size() <= max_key_bytes_;
    Frame& f = frames_.back();
    path_.resize(f.prefix);
    path_ += '.';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, f.next++).ptr;
    path_.append(digits, end);
    path_hash_ = extend_hash(f.hash, f.prefix);
    return path_.size() <= max_key_bytes_;
  }

  bool put(std::string value) {
    if (!begin_value()) return false;
    value_hashes_.push_back(path_hash_);
    return out_.insert_or_assign(path_, std::move(value));
  }

  bool open(bool array) {
    if (!begin_value()) return false;
    if (frames_.size() >= kMaxConfigNesting) return false;
    // Only a member can share its name with another member of its object
    // (array elements never do); such a pair must be settled in name order.
    if (!frames_.empty() && !frames_.back().array && !container_hashes_.insert(path_hash_).second) return false;
    frames_.push_back(Frame{array, path_.size(), path_hash_});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool is_minus_zero(std::size_t ordinal) {
    if (!scanned_) {
      scanned_ = true;
      if (text_.find("-0") != std::string_view::npos) number_tokens_ = scan_json(text_).numbers;
    }
    return ordinal < number_tokens_.size() && number_tokens_[ordinal] == "-0";
  }

  std::string_view text_;
  std::uint64_t max_key_bytes_;
  QELMConfig out_;
  std::string path_;
  std::uint64_t path_hash_ = 0xCBF29CE484222325ULL;  // of the empty key (FNV-1a)
  std::vector<Frame> frames_;
  std::unordered_set<std::uint64_t> container_hashes_;
  std::vector<std::uint64_t> value_hashes_;
  std::size_t numbers_ = 0;
  bool scanned_ = false;
  std::vector<std::string_view> number_tokens_;
};

QELMResult<void> load_json(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out) {
  if (auto flat = JsonFlattener(text, limits.max_key_bytes).run()) {
    out.merge(std::move(*flat));
    return {};
  }
  return load_json_tree(path, text, limits, out);
}

// Each document is flattened once it is read; a fault in a later one fails
// the file all the same.
QELMResult<void> load_yaml(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out) {
  const auto read = read_yaml_documents(
      text, limits, [&](const YamlValue& doc) { QELMConfigManager::flatten_yaml_value(doc, "", out); });
  if (!read) return fail(QELMError::yaml_error(fmt::format("{}: {}", path, read.error())));
  return {};
}

// Where TOML text nests too deep for the library (which recurses once per key
// part and table level) to read it safely: a key of more than
// kMaxConfigNesting parts, or a key or value more than kMaxConfigNesting
// levels below the top table (header parts, key parts and arrays together).
// The scan follows TOML's syntax exactly wherever the text is valid; at the
// first byte that is not, it stops, since the library stops there too.
class TomlShapeScan {
 public:
  struct Fault {
    std::string description;
    std::size_t pos;
  };

  explicit TomlShapeScan(std::string_view text) : s_(text) {}

  std::optional<Fault> run() && {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    while (!fault_) {
      skip_space(true);
      if (i_ >= s_.size()) break;
      if (s_[i_] == '[') {
        if (!header()) break;
      } else if (!key_value()) {
        break;
      }
      if (fault_) break;
      // The rest of the line holds nothing but a comment.
      skip_space(false);
      if (i_ < s_.size() && s_[i_] != '\n') break;
    }
    return std::move(fault_);
  }

 private:
  enum class Frame : std::uint8_t { Array, Table };

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  // A byte that may belong to a bare key or to a number, date or word value.
  static bool is_bare(char c) { return std::string_view(" \t\r\n#,.=[]{}\"'").find(c) == std::string_view::npos; }

  bool at(std::string_view what) const { return s_.substr(i_).starts_with(what); }

  // Blanks, and with `lines` newlines and comments too; a comment alone is
  // skipped to its newline.
  void skip_space(bool lines) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_blank(c) || (lines && c == '\n')) {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // A string of any of the four kinds, at its quote; false when it does not end.
  bool string() {
    const char q = s_[i_];
    const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
    if (at(triple)) {
      for (i_ += 3; i_ < s_.size();) {
        if (q == '"' && s_[i_] == '\\') {
          i_ += 2;
        } else if (s_[i_] == q && at(triple)) {
          // Up to two quotes of the text may stand before the closing three.
          std::size_t run = 0;
          while (i_ + run < s_.size() && s_[i_ + run] == q && run < 5) ++run;
          i_ += run;
          return true;
        } else {
          ++i_;
        }
      }
      return false;
    }
    for (++i_; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
      if (s_[i_] == q) {
        ++i_;
        return true;
      }
      if (q == '"' && s_[i_] == '\\') ++i_;
    }
    return false;
  }

  // A dotted key: its parts, or 0 when it is not a key.
  std::size_t key() {
    const std::size_t start = i_;
    std::size_t parts = 0;
    for (;;) {
      if (i_ >= s_.size()) return 0;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        if (!string()) return 0;
      } else if (is_bare(s_[i_])) {
        while (i_ < s_.size() && is_bare(s_[i_])) ++i_;
      } else {
        return 0;
      }
      if (++parts > kMaxConfigNesting) {
        fail(fmt::format("key has too many parts (more than {})", kMaxConfigNesting), start);
        return 0;
      }
      skip_space(false);
      if (i_ >= s_.size() || s_[i_] != '.') return parts;
      ++i_;
      skip_space(false);
    }
  }

  bool deeper_than_allowed(std::size_t depth, std::size_t pos) {
    if (depth <= kMaxConfigNesting) return false;
    fail(fmt::format("nesting deeper than {} levels", kMaxConfigNesting), pos);
    return true;
  }

  // "[key]" or "[[key]]".
  bool header() {
    const bool array = at("[[");
    i_ += array ? 2 : 1;
    skip_space(false);
    const std::size_t start = i_;
    const std::size_t parts = key();
    if (parts == 0) return false;
    header_depth_ = parts + (array ? 1 : 0);
    if (deeper_than_allowed(header_depth_, start)) return false;
    if (!at(array ? "]]" : "]")) return false;
    i_ += array ? 2 : 1;
    return true;
  }

  // "key = value" below the current table.
  bool key_value() {
    std::size_t depth = 0;
    return member(header_depth_, depth) && value(depth);
  }

  // A value whose key lies `depth` levels down; the arrays and inline tables
  // in it are followed without recursion.
  bool value(std::size_t depth) {
    std::vector<std::pair<Frame, std::size_t>> open;  // each with its depth
    for (;;) {
      // At the start of a value.
      if (deeper_than_allowed(depth, i_) || i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        if (!string()) return false;
      } else if (c == '[') {
        ++i_;
        skip_space(true);
        open.emplace_back(Frame::Array, depth);
        if (i_ >= s_.size() || s_[i_] != ']') {
          ++depth;
          continue;
        }
        ++i_;
        open.pop_back();
      } else if (c == '{') {
        ++i_;
        skip_space(false);
        open.emplace_back(Frame::Table, depth);
        if (i_ >= s_.size() || s_[i_] != '}') {
          if (!member(open.back().second, depth)) return false;
          continue;
        }
        ++i_;
        open.pop_back();
      } else if (is_bare(c) || c == '.') {
        bare_value();
      } else {
        return false;
      }
      // After a whole value: close what ends here, up to the next value.
      for (;;) {
        if (open.empty()) return true;
        const auto [frame, at_depth] = open.back();
        const bool array = frame == Frame::Array;
        skip_space(array);
        if (i_ < s_.size() && s_[i_] == (array ? ']' : '}')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (i_ >= s_.size() || s_[i_] != ',') return false;
        ++i_;
        skip_space(array);
        if (!array) {
          if (!member(at_depth, depth)) return false;
          break;
        }
        // An array may end in a comma.
        if (i_ < s_.size() && s_[i_] == ']') continue;
        depth = at_depth + 1;
        break;
      }
    }
  }

  // "key =" in a table `table_depth` levels down; `depth` becomes that of
  // its value.
  bool member(std::size_t table_depth, std::size_t& depth) {
    const std::size_t start = i_;
    const std::size_t parts = key();
    if (parts == 0 || deeper_than_allowed(table_depth + parts, start)) return false;
    if (i_ >= s_.size() || s_[i_] != '=') return false;
    ++i_;
    skip_space(false);
    depth = table_depth + parts;
    return true;
  }

  // A number, date, time or word; a date and a time may stand apart by one
  // space, which no valid text has after any other value.
  void bare_value() {
    for (;;) {
      while (i_ < s_.size() && (is_bare(s_[i_]) || s_[i_] == '.')) ++i_;
      if (i_ + 1 < s_.size() && s_[i_] == ' ' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
        ++i_;
      } else {
        return;
      }
    }
  }

  void fail(std::string description, std::size_t pos) { fault_ = Fault{std::move(description), pos}; }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t header_depth_ = 0;
  std::optional<Fault> fault_;
};

QELMResult<void> load_toml(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out) {
  const auto toml_fault = [&](std::string_view description, std::size_t line, std::size_t column) {
    return fail(QELMError::toml_error(fmt::format("{}: {} at line {} column {}", path, description, line, column)));
  };
  const auto library_fault = [&](const toml::parse_error& e) {
    return toml_fault(e.description(), e.source().begin.line, e.source().begin.column);
  };
  if (auto fault = TomlShapeScan(text).run()) {
    // Lines and columns from 1, columns in code points, as the library counts them.
    const auto at = position_of(text, fault->pos, true);
    // A fault of the library's before ours comes first: the text cut off at
    // ours is safe for it, and can only end too soon there.
    try {
      (void)toml::parse(text.substr(0, fault->pos), path);
    } catch (const toml::parse_error& e) {
      if (before(e.source().begin, toml::source_position{static_cast<toml::source_index>(at.line),
                                                         static_cast<toml::source_index>(at.column)})) {
        return library_fault(e);
      }
    }
    return toml_fault(fault->description, at.line, at.column);
  }
  try {
    const toml::table doc = toml::parse(text, path);
    std::string key;
    std::optional<toml::source_position> too_long;
    flatten_toml(doc, key, out, limits.max_key_bytes, too_long);
    if (too_long) return toml_fault(key_too_long(limits.max_key_bytes), too_long->line, too_long->column);
  } catch (const toml::parse_error& e) {
    return library_fault(e);
  }
  return {};
}

// Text that is not UTF-8 fails in the form of the file's format, at the
// first bad byte; a file of no format fails the read.
QELMError invalid_utf8(const std::string& path, std::string_view text, std::size_t offset, FileFormat format) {
  switch (format) {
    case FileFormat::Json: {
      const auto at = position_of(text, offset, false);
      return QELMError::from_json_error(fmt::format("{}: {}", path, kInvalidUtf8), at.line, at.column);
    }
    case FileFormat::Yaml: {
      const auto at = position_of(text, offset, true);
      return QELMError::yaml_error(fmt::format("{}: {} at line {} column {}", path, kInvalidUtf8, at.line, at.column));
    }
    case FileFormat::Toml: {
      const auto at = position_of(text, offset, true);
      return QELMError::toml_error(fmt::format("{}: {} at line {} column {}", path, kInvalidUtf8, at.line, at.column));
    }
    case FileFormat::None:
      break;
  }
  return io_error(path, kInvalidUtf8);
}

QELMResult<void> load_file(const std::string& path, const ConfigLoadLimits& limits, QELMConfig& out) {
  auto content = read_file(path, limits.max_file_bytes);
  if (!content) return fail(std::move(content.error()));
  if (!*content) return {};
  const std::string& text = **content;
  const FileFormat format = format_of(path);
  if (const std::size_t bad = first_invalid_utf8(text); bad != std::string::npos) {
    return fail(invalid_utf8(path, text, bad, format));
  }
  switch (format) {
    case FileFormat::Json:
      return load_json(path, text, limits, out);
    case FileFormat::Yaml:
      return load_yaml(path, text, limits, out);
    case FileFormat::Toml:
      return load_toml(path, text, limits, out);
    case FileFormat::None:
      return {};
  }
  return {};
}

std::string toml_date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string toml_time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::string toml_offset_text(const toml::time_offset& o) {
  if (o.minutes == 0) return "Z";
  const int m = o.minutes < 0 ? -o.minutes : o.minutes;
  return fmt::format("{}{:02}:{:02}", o.minutes < 0 ? '-' : '+', m / 60, m % 60);
}

// The JSON reader hands objects over in name order. The text was checked
// for depth (and key length) before it was parsed, which bounds the recursion.
void flatten_json(const nlohmann::json& value, std::string& key, QELMConfig& out) {
  using T = nlohmann::json::value_t;
  const std::size_t size = key.size();
  switch (value.type()) {
    case T::object:
      for (const auto& [name, item] : value.items()) {
        push_name(key, name);
        flatten_json(item, key, out);
        key.resize(size);
      }
      break;
    case T::array:
      for (std::size_t i = 0; i < value.size(); ++i) {
        push_index(key, i);
        flatten_json(value[i], key, out);
        key.resize(size);
      }
      break;
    case T::string:
      out.set(key, value.get_ref<const std::string&>());
      break;
    case T::boolean:
      out.set(key, value.get<bool>() ? "true" : "false");
      break;
    case T::null:
      out.set(key);
      break;
    case T::number_integer:
      out.set(key, std::to_string(value.get<std::int64_t>()));
      break;
    case T::number_unsigned:
      out.set(key, std::to_string(value.get<std::uint64_t>()));
      break;
    case T::number_float:
      out.set(key, format_f64_json(value.get<double>()));
      break;
    case T::binary:
    case T::discarded:
      break;
  }
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Tables in name order; the text's shape was checked first, which bounds the
// recursion. A key longer than `max_key_bytes` is not descended into; the
// first such key in the text is kept in `too_long`.
void flatten_toml(const toml::node& value, std::string& key, QELMConfig& out, std::size_t max_key_bytes,
                  std::optional<toml::source_position>& too_long) {
  const std::size_t size = key.size();
  const auto descend = [&](const toml::node& item, const toml::source_region& where) {
    if (key.size() > max_key_bytes) {
      if (!too_long || before(where.begin, *too_long)) too_long = where.begin;
    } else {
      flatten_toml(item, key, out, max_key_bytes, too_long);
    }
    key.resize(size);
  };
  switch (value.type()) {
    case toml::node_type::table:
      for (const auto& [name, item] : *value.as_table()) {
        push_name(key, name.str());
        descend(item, name.source());
      }
      break;
    case toml::node_type::array: {
      const toml::array& items = *value.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        push_index(key, i);
        descend(items[i], items[i].source());
      }
      break;
    }
    case toml::node_type::string:
      out.set(key, value.as_string()->get());
      break;
    case toml::node_type::integer:
      out.set(key, std::to_string(value.as_integer()->get()));
      break;
    case toml::node_type::floating_point:
      out.set(key, format_f64_plain(value.as_floating_point()->get()));
      break;
    case toml::node_type::boolean:
      out.set(key, value.as_boolean()->get() ? "true" : "false");
      break;
    case toml::node_type::date:
      out.set(key, toml_date_text(value.as_date()->get()));
      break;
    case toml::node_type::time:
      out.set(key, toml_time_text(value.as_time()->get()));
      break;
    case toml::node_type::date_time: {
      const toml::date_time& dt = value.as_date_time()->get();
      std::string text = toml_date_text(dt.date) + "T" + toml_time_text(dt.time);
      if (dt.offset) text += toml_offset_text(*dt.offset);
      out.set(key, std::move(text));
      break;
    }
    case toml::node_type::none:
      break;
  }
}

}  // namespace

QELMResult<QELMConfig> read_config_sources(const std::vector<ConfigSource>& sources, const ConfigLoadLimits& limits) {
  QELMConfig merged;
  for (const ConfigSource& source : sources) {
    if (const auto* file = std::get_if<ConfigSourceFile>(&source)) {
      if (auto r = load_file(file->path, limits, merged); !r) return fail(std::move(r.error()));
    } else {
      read_environment(merged);
    }
  }
  return merged;
}

void QELMConfigManager::flatten_json_value(const nlohmann::json& value, std::string_view prefix, QELMConfig& out) {
  std::string key(prefix);
  flatten_json(value, key, out);
}

// Without recursion: what aliases bring in may nest as deep as the reader allowed.
void QELMConfigManager::flatten_yaml_value(const YamlValue& doc, std::string_view prefix, QELMConfig& out) {
  using Kind = YamlValue::Kind;
  constexpr std::uint32_t kNone = YamlValue::kNone;
  if (doc.nodes.empty()) return;
  struct Frame {
    std::uint32_t child;
    std::size_t key_size;
    bool mapping;
    std::size_t index = 0;
  };
  std::vector<Frame> stack;
  std::string key(prefix);
  const auto visit = [&](std::uint32_t index) {
    const YamlValue::Node& n = doc.resolve(index);
    switch (n.kind) {
      case Kind::Mapping:
      case Kind::Sequence:
        if (n.first != kNone) stack.push_back(Frame{n.first, key.size(), n.kind == Kind::Mapping});
        break;
      case Kind::Null:
        out.set(key);
        break;
      case Kind::Plain:
      case Kind::Quoted:
        out.set(key, yaml_scalar_text(n.kind, doc.text(n)));
        break;
      case Kind::Absent:
      case Kind::Alias:
        break;
    }
  };
  visit(0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.child == kNone) {
      stack.pop_back();
      continue;
    }
    key.resize(f.key_size);
    std::uint32_t value = f.child;
    if (f.mapping) {
      value = doc.nodes[f.child].next;
      if (value == kNone) {
        f.child = kNone;
        continue;
      }
      const YamlValue::Node& name = doc.resolve(f.child);
      f.child = doc.nodes[value].next;
      const bool scalar = name.kind == Kind::Null || name.kind == Kind::Plain || name.kind == Kind::Quoted;
      if (!scalar || !yaml_key_is_string(name.kind, doc.text(name))) continue;
      push_name(key, doc.text(name));
    } else {
      f.child = doc.nodes[value].next;
      push_index(key, f.index++);
    }
    visit(value);  // may grow the stack: f is not used after it
  }
}

void QELMConfigManager::flatten_toml_value(const toml::node& value, std::string_view prefix, QELMConfig& out) {
  std::string key(prefix);
  std::optional<toml::source_position> too_long;
  flatten_toml(value, key, out, SIZE_MAX, too_long);
}

}  // namespace qelm
