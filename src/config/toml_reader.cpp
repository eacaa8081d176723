// TOML configuration text flattened into dotted keys.

#include "config/toml_reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <vector>

#include "config/reader_support.hpp"
#include "config/yaml_reader.hpp"
#include "core/keyed_table.hpp"
#include "core/number_text.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

using namespace config_text;

struct TomlFlatten;
void flatten_toml(const toml::node& value, std::string& key, TomlFlatten& to);
bool before(const toml::source_position& a, const toml::source_position& b);

// Where TOML text nests too deep for the library (which recurses once per key
// part and table level) to read it safely: a key of more than
// kMaxConfigNesting parts, or a key or value more than kMaxConfigNesting
// levels below the top table (header parts, key parts and arrays together;
// the top table is one, and a header part naming an array of tables two);
// the first key that flattens to more than `max_key_bytes`; and the entry with
// which the keys and values pass `max_output_bytes`, each counted at its
// value, where it is written: so that each is told before any fault of the
// library's further on, and before anything is built. The scan follows TOML's
// syntax exactly wherever the text is valid; at the first byte that is not,
// it stops, since the library stops there too.
class TomlShapeScan {
 public:
  struct Fault {
    ErrorText description;
    std::size_t pos;
  };

  TomlShapeScan(std::string_view text, std::uint64_t max_key_bytes, std::uint64_t max_output_bytes)
      : s_(text), max_key_bytes_(max_key_bytes), max_output_bytes_(max_output_bytes), output_(max_output_bytes) {}

  std::optional<Fault> run() && {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    while (!fault_ && !target_key_) {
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

  // An array or inline table that a value opened.
  struct Open {
    Frame frame;
    std::size_t depth;
    std::size_t key_size;  // of the container
    std::size_t next = 0;  // an array's next index
  };

  // A flattened key as the scan follows it: its length, and for headers its
  // text, by which arrays of tables are found again.
  struct Key {
    std::size_t size = 0;
    std::string text;
  };

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  // A byte that may belong to a number, date or word value.
  static bool is_bare(char c) { return std::string_view(" \t\r\n#,.=[]{}\"'").find(c) == std::string_view::npos; }
  // A byte of a bare key: a key part with any other stops the scan, which
  // leaves its fault to the library.
  static bool is_bare_key(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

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

  // The text of a key part as the library decodes it, from s_[from] to
  // s_[i_], added to `key`; with `text`, its bytes are kept too.
  void add_part(Key& key, std::size_t from, bool text) const {
    std::string_view part = s_.substr(from, i_ - from);
    const bool basic = part.front() == '"';
    if (basic || part.front() == '\'') part = part.substr(1, part.size() - 2);
    // Keys are joined by flattening as push_name joins them.
    if (key.size != 0) add_byte(key, '.', text);
    for (std::size_t j = 0; j < part.size(); ++j) {
      if (!basic || part[j] != '\\' || j + 1 >= part.size()) {
        add_byte(key, part[j], text);
        continue;
      }
      const char e = part[++j];
      if (e == 'u' || e == 'U') {
        const std::size_t digits = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        if (j + digits >= part.size() ||
            std::from_chars(part.data() + j + 1, part.data() + j + 1 + digits, cp, 16).ptr !=
                part.data() + j + 1 + digits) {
          return;  // the library refuses the key
        }
        j += digits;
        std::string utf8;
        append_utf8(utf8, cp);
        for (const char c : utf8) add_byte(key, c, text);
      } else {
        static constexpr std::string_view kFrom = "btnfr\"\\", kTo = "\b\t\n\f\r\"\\";
        const std::size_t at = kFrom.find(e);
        add_byte(key, at == std::string_view::npos ? e : kTo[at], text);
      }
    }
  }

  void add_byte(Key& key, char c, bool text) const {
    ++key.size;
    if (text) key.text += c;
  }

  void add_index(Key& key, std::size_t index, bool text) const {
    char digits[24];
    digits[0] = '.';
    const auto end = std::to_chars(digits + 1, digits + sizeof digits, index).ptr;
    for (const char* c = digits; c != end; ++c) add_byte(key, *c, text);
  }

  // Whether `key` is longer than the bound; if so, the fault is at `pos`.
  bool too_long(const Key& key, std::size_t pos) {
    if (key.size <= max_key_bytes_) return false;
    fail(key_too_long(max_key_bytes_), pos);
    return true;
  }

  // A dotted key: its parts, or 0 when it is not a key. Each part is added to
  // `key`; at a header (`table_arrays`) each part that names an array of
  // tables adds the index of its last element.
  std::size_t key(Key& key, bool table_arrays = false) {
    const std::size_t start = i_;
    std::size_t parts = 0;
    table_array_parts_ = 0;
    for (;;) {
      if (i_ >= s_.size()) return 0;
      const std::size_t from = i_;
      if (s_[i_] == '"' || s_[i_] == '\'') {
        if (!string()) return 0;
      } else if (is_bare_key(s_[i_])) {
        while (i_ < s_.size() && is_bare_key(s_[i_])) ++i_;
      } else {
        return 0;
      }
      if (++parts > kMaxConfigNesting) {
        fail(ErrorText::format("key has too many parts (more than {})", kMaxConfigNesting), start);
        return 0;
      }
      add_part(key, from, table_arrays);
      if (too_long(key, from)) return 0;
      skip_space(false);
      const bool last = i_ >= s_.size() || s_[i_] != '.';
      if (table_arrays && !last) {
        if (const auto it = table_arrays_.find(key.text); it != table_arrays_.end()) {
          ++table_array_parts_;
          add_index(key, it->second - 1, true);
          if (too_long(key, from)) return 0;
        }
      }
      if (last) return parts;
      ++i_;
      skip_space(false);
    }
  }

  bool deeper_than_allowed(std::size_t depth, std::size_t pos) {
    if (depth <= kMaxConfigNesting) return false;
    fail(ErrorText::format("nesting deeper than {} levels", kMaxConfigNesting), pos);
    return true;
  }

  // "[key]" or "[[key]]".
  bool header() {
    const std::size_t bracket = i_;
    const bool array = at("[[");
    i_ += array ? 2 : 1;
    skip_space(false);
    const std::size_t start = i_;
    Key table;
    const std::size_t parts = key(table, true);
    if (parts == 0) return false;
    if (bracket == target_) target_key_ = {start, key_end(start)};
    // A part that names an array of tables is two levels: the array and its
    // last element. The table the header opens is one level below.
    header_depth_ = parts + table_array_parts_ + (array ? 1 : 0);
    if (deeper_than_allowed(header_depth_ + 1, start)) return false;
    if (!at(array ? "]]" : "]")) return false;
    if (array) {
      // A new element of the array of tables, whose index its keys carry.
      std::size_t& count = table_arrays_[table.text];
      add_index(table, count++, true);
      if (too_long(table, start)) return false;
    }
    i_ += array ? 2 : 1;
    table_ = std::move(table);
    return true;
  }

  // "key = value" below the current table.
  bool key_value() {
    std::size_t depth = 0;
    Key key{table_.size, {}};
    return member(header_depth_, depth, key) && value(depth, key.size);
  }

 public:
  // The key as written (its parts, quotes and dots) of the member whose
  // value starts at `offset`, or of the header whose bracket is there.
  static std::optional<std::string_view> key_written_at(std::string_view text, std::size_t offset) {
    TomlShapeScan scan(text, UINT64_MAX, UINT64_MAX);
    scan.target_ = offset;
    (void)std::move(scan).run();
    if (!scan.target_key_) return std::nullopt;
    return text.substr(scan.target_key_->first, scan.target_key_->second - scan.target_key_->first);
  }

 private:
  // Where a key that key() read ends, its trailing blanks left out.
  std::size_t key_end(std::size_t start) const {
    std::size_t end = i_;
    while (end > start && is_blank(s_[end - 1])) --end;
    return end;
  }

  // A value whose key lies `depth` levels down and is `key_size` bytes long;
  // the arrays and inline tables in it are followed without recursion.
  bool value(std::size_t depth, std::size_t key_size) {
    std::vector<Open> open;
    for (;;) {
      // At the start of a value.
      if (deeper_than_allowed(depth, i_) || i_ >= s_.size()) return false;
      const char c = s_[i_];
      const std::size_t from = i_;
      if (c == '"' || c == '\'') {
        if (!string() || !spend(key_size, string_size(s_.substr(from, i_ - from)), from)) return false;
      } else if ((c == '[' || c == '{') && deeper_than_allowed(depth + 1, i_)) {
        return false;
      } else if (c == '[') {
        ++i_;
        skip_space(true);
        open.push_back({Frame::Array, depth, key_size});
        if (i_ >= s_.size() || s_[i_] != ']') {
          if (!element(open.back(), key_size)) return false;
          ++depth;
          continue;
        }
        ++i_;
        open.pop_back();
      } else if (c == '{') {
        ++i_;
        skip_space(false);
        open.push_back({Frame::Table, depth, key_size});
        if (i_ >= s_.size() || s_[i_] != '}') {
          if (!inline_member(open.back(), depth, key_size)) return false;
          continue;
        }
        ++i_;
        open.pop_back();
      } else if (is_bare(c) || c == '.') {
        bare_value();
        if (!spend(key_size, bare_size(s_.substr(from, i_ - from)), from)) return false;
      } else {
        return false;
      }
      // After a whole value: close what ends here, up to the next value.
      for (;;) {
        if (open.empty()) return true;
        Open& frame = open.back();
        const bool array = frame.frame == Frame::Array;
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
          if (!inline_member(frame, depth, key_size)) return false;
          break;
        }
        // An array may end in a comma.
        if (i_ < s_.size() && s_[i_] == ']') continue;
        if (!element(frame, key_size)) return false;
        depth = frame.depth + 1;
        break;
      }
    }
  }

  // The next element of an array: its key, checked where it starts.
  bool element(Open& array, std::size_t& key_size) {
    Key key{array.key_size, {}};
    add_index(key, array.next++, false);
    key_size = key.size;
    return !too_long(key, i_);
  }

  // "key =" in an inline table.
  bool inline_member(const Open& table, std::size_t& depth, std::size_t& key_size) {
    Key key{table.key_size, {}};
    if (!member(table.depth, depth, key)) return false;
    key_size = key.size;
    return true;
  }

  // "key =" in a table `table_depth` levels down whose key is `key`; `depth`
  // becomes that of its value, and `key` its key.
  bool member(std::size_t table_depth, std::size_t& depth, Key& key) {
    const std::size_t start = i_;
    const std::size_t parts = this->key(key);
    if (parts == 0 || deeper_than_allowed(table_depth + parts, start)) return false;
    const std::size_t end = key_end(start);
    if (i_ >= s_.size() || s_[i_] != '=') return false;
    ++i_;
    skip_space(false);
    if (i_ == target_) target_key_ = {start, end};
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

  // An entry of a key `key_size` bytes long and a value stored in
  // `value_size`, counted where its value starts.
  bool spend(std::size_t key_size, std::size_t value_size, std::size_t pos) {
    if (output_.spend(key_size, value_size)) return true;
    fail(output_too_large(max_output_bytes_), pos);
    return false;
  }

  // The length of a string token once the library has decoded it.
  static std::size_t string_size(std::string_view token) {
    const char q = token.front();
    const bool multiline = token.size() >= 6 && token.starts_with(q == '"' ? "\"\"\"" : "'''");
    std::string_view body = multiline ? token.substr(3, token.size() - 6) : token.substr(1, token.size() - 2);
    // A line break right after the opening quotes is not part of the text.
    if (multiline && body.starts_with("\r\n")) {
      body.remove_prefix(2);
    } else if (multiline && body.starts_with('\n')) {
      body.remove_prefix(1);
    }
    std::size_t size = 0;
    for (std::size_t j = 0; j < body.size(); ++j) {
      const char c = body[j];
      if (c == '\r' && j + 1 < body.size() && body[j + 1] == '\n') continue;  // CR LF is read as LF
      if (q != '"' || c != '\\' || j + 1 >= body.size()) {
        ++size;
        continue;
      }
      const char e = body[++j];
      if (e == 'u' || e == 'U') {
        const std::size_t digits = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        std::from_chars(body.data() + j + 1, body.data() + std::min(body.size(), j + 1 + digits), cp, 16);
        j += digits;
        size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      } else if (e == ' ' || e == '\t' || e == '\r' || e == '\n') {
        // A backslash at the end of a line drops the white space that follows.
        while (j + 1 < body.size() && std::string_view(" \t\r\n").find(body[j + 1]) != std::string_view::npos) ++j;
      } else {
        ++size;
      }
    }
    return size;
  }

  // The length of the text a number, date, time or word is stored as (see
  // toml_scalar_text); any length for a token the library refuses.
  static std::size_t bare_size(std::string_view t) {
    if (t == "true") return 4;
    if (t == "false") return 5;
    const bool date = t.size() >= 10 && t[4] == '-' && t[7] == '-';
    const std::size_t colon = t.find(':');
    if (date || colon != std::string_view::npos) {
      std::size_t size = date ? 10 : 0;
      if (colon == std::string_view::npos) return size;
      if (date) ++size;  // "T"
      std::string_view time = t.substr(colon < 2 ? 0 : colon - 2);
      size += 8;
      time.remove_prefix(std::min<std::size_t>(8, time.size()));
      if (time.starts_with('.')) {
        std::size_t digits = 1;
        while (digits < time.size() && time[digits] >= '0' && time[digits] <= '9') ++digits;
        std::string_view fraction = time.substr(1, std::min<std::size_t>(digits - 1, 9));
        while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
        if (!fraction.empty()) size += 1 + fraction.size();
        time.remove_prefix(digits);
      }
      if (time == "Z" || time == "z" || time == "+00:00" || time == "-00:00") return size + 1;
      return size + (time.empty() ? 0 : 6);
    }
    std::string digits;
    for (const char c : t) {
      if (c != '_') digits += c;
    }
    std::string_view n = digits;
    const bool negative = n.starts_with('-');
    if (n.starts_with('+') || n.starts_with('-')) n.remove_prefix(1);
    int base = 10;
    if (n.starts_with("0x")) {
      base = 16;
    } else if (n.starts_with("0o")) {
      base = 8;
    } else if (n.starts_with("0b")) {
      base = 2;
    }
    if (base != 10) n.remove_prefix(2);
    std::uint64_t magnitude = 0;
    if (const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), magnitude, base);
        ec == std::errc{} && end == n.data() + n.size()) {
      return (negative && magnitude != 0 ? 1 : 0) + decimal_digits(magnitude);
    }
    double value = 0;
    if (n == "inf" || n == "nan") {
      value = n == "inf" ? HUGE_VAL : NAN;
    } else {
      std::from_chars(n.data(), n.data() + n.size(), value);
    }
    return format_f64_plain(negative ? -value : value).size();
  }

  void fail(ErrorText description, std::size_t pos) { fault_ = Fault{std::move(description), pos}; }

  std::string_view s_;
  std::uint64_t max_key_bytes_;
  std::uint64_t max_output_bytes_;
  OutputBudget output_;
  std::size_t table_array_parts_ = 0;  // of the last key: parts that named an array of tables
  std::size_t i_ = 0;
  std::size_t header_depth_ = 0;
  Key table_;  // of the current table
  // The arrays of tables seen so far, with their number of elements.
  KeyedMap<std::size_t> table_arrays_;
  std::optional<Fault> fault_;
  std::size_t target_ = std::string_view::npos;  // of key_written_at
  std::optional<std::pair<std::size_t, std::size_t>> target_key_;
};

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

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// The text a scalar is stored as.
std::string toml_scalar_text(const toml::node& value) {
  switch (value.type()) {
    case toml::node_type::string:
      return std::string(value.as_string()->get());
    case toml::node_type::integer:
      return std::to_string(value.as_integer()->get());
    case toml::node_type::floating_point:
      return format_f64_plain(value.as_floating_point()->get());
    case toml::node_type::boolean:
      return value.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date:
      return toml_date_text(value.as_date()->get());
    case toml::node_type::time:
      return toml_time_text(value.as_time()->get());
    case toml::node_type::date_time: {
      const toml::date_time& dt = value.as_date_time()->get();
      std::string text = toml_date_text(dt.date) + "T" + toml_time_text(dt.time);
      if (dt.offset) text += toml_offset_text(*dt.offset);
      return text;
    }
    default:
      return {};
  }
}

// Where flattening writes, and what it found past its bounds: the first key in the text longer than `max_key_bytes`,
// and the entry that passes the output bound, after which nothing more is counted.
struct TomlFlatten {
  QELMConfig* out;
  std::uint64_t max_key_bytes;
  OutputBudget output;
  std::optional<toml::source_position> too_long;
  std::optional<toml::source_position> too_much;

  void set(const std::string& key, const toml::node& value) {
    if (too_much) return;
    std::string text = toml_scalar_text(value);
    if (!output.spend(key.size(), text.size())) {
      too_much = value.source().begin;
      return;
    }
    out->set(key, std::move(text));
  }
};

// Tables in name order; the text's shape was checked first, which bounds the
// recursion. A key longer than the bound is not descended into.
void flatten_toml(const toml::node& value, std::string& key, TomlFlatten& to) {
  const std::size_t size = key.size();
  const auto descend = [&](const toml::node& item, const toml::source_region& where) {
    if (key.size() > to.max_key_bytes) {
      if (!to.too_long || before(where.begin, *to.too_long)) to.too_long = where.begin;
    } else {
      flatten_toml(item, key, to);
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
    case toml::node_type::none:
      break;
    default:
      to.set(key, value);
      break;
  }
}

// The offset of line `line`, column `column` (from 1, in code points), as the
// library counts them.
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (std::size_t l = 1; l < line && i < text.size(); ++i) {
    if (text[i] == '\n') ++l;
  }
  for (std::size_t c = 1; c < column && i < text.size(); ++c) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The library's description, its redefined key (which it quotes garbled,
// part of it twice) replaced by the key as the text writes it.
std::string described_once(std::string_view text, const toml::parse_error& e) {
  std::string description(e.description());
  const std::size_t redefine = description.find("cannot redefine existing ");
  if (redefine == std::string::npos) return description;
  const std::size_t open = description.find('\'', redefine);
  std::size_t close = description.rfind("' as ");
  if (close == std::string::npos || close < open) close = description.size() - 1;
  if (open == std::string::npos || close <= open || description[close] != '\'') return description;
  const auto key = TomlShapeScan::key_written_at(text, offset_of(text, e.source().begin.line, e.source().begin.column));
  if (key) description.replace(open + 1, close - open - 1, *key);
  return description;
}

// Whether the library refused a float that reads as one: it reads floats
// through a stream, which takes a failed allocation for a bad number.
bool float_read_failed(std::string_view description) {
  constexpr std::string_view kHead = "Error while parsing floating-point: '";
  constexpr std::string_view kTail = "' could not be interpreted as a value";
  if (!description.starts_with(kHead) || !description.ends_with(kTail)) return false;
  const std::string_view number = description.substr(kHead.size(), description.size() - kHead.size() - kTail.size());
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc{} && end == number.data() + number.size();
}

}  // namespace

QELMResult<void> load_toml(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out) {
  const auto toml_fault = [&](const ErrorText& description, std::size_t line, std::size_t column) {
    return fail(QELMError::toml_error(shown_path(path) +
                                      ErrorText::format(": {} at line {} column {}", description, line, column)));
  };
  // The library's descriptions quote the text ("saw '...'").
  const auto library_fault = [&](const toml::parse_error& e) {
    if (float_read_failed(e.description())) throw std::bad_alloc();
    return toml_fault(PeerText(described_once(text, e), 1024), e.source().begin.line, e.source().begin.column);
  };
  if (auto fault = TomlShapeScan(text, limits.max_key_bytes, limits.max_output_bytes).run()) {
    // Lines and columns from 1, columns in code points, as the library counts them.
    const auto at = position_of(text, fault->pos);
    // A fault of the library's before ours comes first: the text cut off at
    // ours is safe for it, and can only end too soon there, which the library
    // tells at the cut or, after a line break, at the end of the line before:
    // the same byte.
    try {
      (void)toml::parse(text.substr(0, fault->pos));
    } catch (const toml::parse_error& e) {
      if (offset_of(text, e.source().begin.line, e.source().begin.column) < fault->pos) return library_fault(e);
    }
    return toml_fault(fault->description, at.line, at.column);
  }
  try {
    // Without the path, which the library copies where it may not throw.
    const toml::table doc = toml::parse(text);
    // The scan measured the keys and entries where they are written; what
    // is built is held to the same bounds all the same.
    std::string key;
    TomlFlatten to{&out, limits.max_key_bytes, OutputBudget(limits.max_output_bytes), {}, {}};
    flatten_toml(doc, key, to);
    if (to.too_long) return toml_fault(key_too_long(limits.max_key_bytes), to.too_long->line, to.too_long->column);
    if (to.too_much) {
      return toml_fault(output_too_large(limits.max_output_bytes), to.too_much->line, to.too_much->column);
    }
  } catch (const toml::parse_error& e) {
    return library_fault(e);
  }
  return {};
}

void QELMConfigManager::flatten_toml_value(const toml::node& value, std::string_view prefix, QELMConfig& out) {
  std::string key(prefix);
  TomlFlatten to{&out, UINT64_MAX, OutputBudget(UINT64_MAX), {}, {}};
  flatten_toml(value, key, to);
}

}  // namespace qelm
