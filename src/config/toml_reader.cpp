// TOML configuration text flattened into dotted keys.

#include "config/toml_reader.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>
#include <vector>

#include "config/reader_support.hpp"
#include "config/yaml_reader.hpp"
#include "core/number_text.hpp"

namespace qelm {
namespace {

using namespace config_text;

void flatten_toml(const toml::node& value, std::string& key, QELMConfig& out, std::size_t max_key_bytes,
                  std::optional<toml::source_position>& too_long);
bool before(const toml::source_position& a, const toml::source_position& b);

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

void QELMConfigManager::flatten_toml_value(const toml::node& value, std::string_view prefix, QELMConfig& out) {
  std::string key(prefix);
  std::optional<toml::source_position> too_long;
  flatten_toml(value, key, out, SIZE_MAX, too_long);
}

}  // namespace qelm
