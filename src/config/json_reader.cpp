// JSON configuration text flattened into dotted keys.

#include "config/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "config/reader_support.hpp"
#include "config/yaml_reader.hpp"
#include "core/hash_mix.hpp"
#include "core/number_text.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

using namespace config_text;

void flatten_json(const nlohmann::json& value, std::string& key, QELMConfig& out);

// Which number tokens of JSON text are "-0" (their ordinals among the
// numbers, ascending), and the first place where the nesting grows deeper
// than kMaxConfigNesting, a flattened key longer than `max_key_bytes`, or the
// entries together longer than `max_output_bytes`. Strings are skipped, keys
// and values measured as decoded and stored.
struct JsonScan {
  struct Fault {
    ErrorText description;
    std::size_t pos;
  };
  std::vector<std::size_t> minus_zeros;
  std::optional<Fault> fault;
};

// Number events in turn, telling which was written "-0" (the reader keeps it
// as the integer 0; it is the double -0.0).
class MinusZeros {
 public:
  explicit MinusZeros(const std::vector<std::size_t>& ordinals) : ordinals_(ordinals) {}
  bool next() {
    const std::size_t ordinal = count_++;
    if (at_ < ordinals_.size() && ordinals_[at_] == ordinal) {
      ++at_;
      return true;
    }
    return false;
  }

 private:
  const std::vector<std::size_t>& ordinals_;
  std::size_t count_ = 0;
  std::size_t at_ = 0;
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
      // A run of plain bytes at once.
      const std::size_t from = i;
      while (++i < text.size() && text[i] != '"' && text[i] != '\\') {
      }
      decoded += i - from;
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

// An integer too large for 64 bits, which the reader reads as a double: kept as written.
bool is_wide_integer(std::string_view number) {
  if (number.starts_with('-')) number.remove_prefix(1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// The stored length of a number written with a point and without an
// exponent, of at most 15 significant digits and from 1e-5 up (or zero): it
// reads back as itself, and is stored as written less the trailing zeros of
// its fraction (one digit kept). Nothing for any other number.
std::optional<std::size_t> plain_decimal_size(std::string_view number) {
  const std::size_t sign = number.starts_with('-') ? 1 : 0;
  const std::size_t point = number.find('.');
  if (point == std::string_view::npos || number.find_first_of("eE") != std::string_view::npos) return std::nullopt;
  const std::string_view whole = number.substr(sign, point - sign);
  std::string_view fraction = number.substr(point + 1);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
  std::size_t significant = fraction.size();
  if (whole == "0") {
    const std::size_t zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
    if (zeros == fraction.size()) return sign + 3;  // 0.0
    if (zeros >= 5) return std::nullopt;            // below 1e-5
    significant -= zeros;
  } else {
    significant += whole.size();
  }
  if (significant > 15) return std::nullopt;
  return sign + whole.size() + 1 + fraction.size();
}

// The length of the text a number token is stored as.
std::size_t stored_number_size(std::string_view number) {
  if (number == "-0") return 4;  // -0.0
  // An integer as written: JSON has no leading zeros or plus.
  if (number.find_first_of(".eE") == std::string_view::npos) return number.size();
  if (const auto size = plain_decimal_size(number)) return *size;
  // As the reader reads it (strtod: subnormals too).
  char digits[64];
  if (number.size() < sizeof digits) {
    std::memcpy(digits, number.data(), number.size());
    digits[number.size()] = '\0';
    return format_f64_json(std::strtod(digits, nullptr)).size();
  }
  return format_f64_json(std::strtod(std::string(number).c_str(), nullptr)).size();
}

JsonScan scan_json(std::string_view text, std::uint64_t max_key_bytes = UINT64_MAX,
                   std::uint64_t max_output_bytes = UINT64_MAX) {
  struct Frame {
    bool array;
    std::size_t key_size;  // of the container's own key
    std::uint64_t next = 0;
    bool due = true;  // a member's key, or an element, may come next
  };
  JsonScan scan;
  std::vector<Frame> frames;
  std::size_t numbers = 0;
  std::size_t value_key = 0;  // the key size of the value that comes next
  const auto check_key = [&](std::size_t size, std::size_t pos) {
    if (size > max_key_bytes && !scan.fault) scan.fault = JsonScan::Fault{key_too_long(max_key_bytes), pos};
  };
  OutputBudget output(max_output_bytes);
  const auto spend = [&](std::size_t value_bytes, std::size_t pos) {
    if (!output.spend(value_key, value_bytes) && !scan.fault) {
      scan.fault = JsonScan::Fault{output_too_large(max_output_bytes), pos};
    }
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
      } else {
        spend(size, start);
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      const auto number_byte = [](char b) {
        return (b >= '0' && b <= '9') || b == '.' || b == 'e' || b == 'E' || b == '+' || b == '-';
      };
      while (i < text.size() && number_byte(text[i])) ++i;
      const std::string_view number = text.substr(start, i - start);
      if (number == "-0") scan.minus_zeros.push_back(numbers);
      ++numbers;
      spend(stored_number_size(number), start);
    } else if (c >= 'a' && c <= 'z') {
      // true, false or null
      const std::size_t start = i;
      while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
      spend(c == 't' ? 4 : c == 'f' ? 5 : 0, start);
    } else {
      if (c == '[' || c == '{') {
        if (frames.size() >= kMaxConfigNesting) {
          scan.fault = JsonScan::Fault{ErrorText::format("nesting deeper than {} levels", kMaxConfigNesting), i};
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

// The reader's fault: its message, the byte it read last (from 1) and the
// token it quotes.
struct JsonFault {
  std::string what;
  std::size_t byte = 0;
  std::string token;
  bool parse_error(std::size_t at, const std::string& last_token, const nlohmann::json::exception& e) {
    what = e.what();
    byte = std::max<std::size_t>(at, 1);
    token = last_token;
    return false;
  }
};

constexpr std::size_t kTokenShown = 40;

// The token as a message shows it: its last kTokenShown bytes at most (the
// fault is at its end), the character it stops inside completed from the
// text, through the peer-text escaper.
std::string shown_token(std::string_view token, std::string_view text, std::size_t byte) {
  std::string shown;
  if (token.size() > kTokenShown) {
    std::size_t from = token.size() - kTokenShown;
    while (from < token.size() && (static_cast<unsigned char>(token[from]) & 0xC0) == 0x80) ++from;
    shown = "...";
    token.remove_prefix(from);
  }
  shown += token;
  for (std::size_t i = byte; i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++i) {
    if (!token.empty() && (static_cast<unsigned char>(token.back()) & 0x80) != 0) shown += text[i];
  }
  return peer_text(shown, 4 * kTokenShown);
}

// "<file>: <the reader's description> at line L column C", the token it
// quotes bounded.
QELMError json_error(const std::string& path, std::string_view text, const JsonFault& fault) {
  std::string_view what = fault.what;
  // "[json.exception.parse_error.101] parse error at line 1, column 2: detail"
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  std::string description(what);
  if (!fault.token.empty()) {
    const std::string quoted = "'" + fault.token + "'";
    if (const auto q = description.rfind(quoted); q != std::string::npos) {
      description.replace(q, quoted.size(), "'" + shown_token(fault.token, text, fault.byte) + "'");
    }
  }
  const auto at = position_of(text, std::min(fault.byte - 1, text.size()));
  return QELMError::from_json_error(fmt::format("{}: {}", shown_path(path), description), at.line, at.column);
}

// The reader's first fault in a text, without building anything.
struct JsonFirstFault : JsonFault {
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
};

// Empties `value` from its leaves up, allocating nothing: the library's own
// teardown of a container first reserves room for all its members, which
// fails (and, in a destructor, terminates) once memory has run out. The
// depth is the load's nesting bound.
void dismantle(nlohmann::json& value) noexcept {
  if (auto* items = value.get_ptr<nlohmann::json::array_t*>()) {
    for (auto& item : *items) dismantle(item);
    items->clear();
  } else if (auto* members = value.get_ptr<nlohmann::json::object_t*>()) {
    for (auto& member : *members) dismantle(member.second);
    members->clear();
  }
}

// The document as a tree, built in one pass (the reader's own builder with
// a callback walks the parent object at every object that closes). "-0" is
// the double -0.0 (the reader keeps it as the integer 0); an integer past 64
// bits stays its text. A repeated name replaces the earlier member whole.
class JsonTreeBuilder : public JsonFault {
 public:
  explicit JsonTreeBuilder(const std::vector<std::size_t>& minus_zeros) : minus_zeros_(minus_zeros) {}
  ~JsonTreeBuilder() { dismantle(root); }
  JsonTreeBuilder(const JsonTreeBuilder&) = delete;
  JsonTreeBuilder& operator=(const JsonTreeBuilder&) = delete;

  nlohmann::json root;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(std::int64_t value) {
    if (minus_zeros_.next()) return put(-0.0);
    return put(value);
  }
  bool number_unsigned(std::uint64_t value) {
    minus_zeros_.next();
    return put(value);
  }
  bool number_float(double value, const std::string& written) {
    minus_zeros_.next();
    return is_wide_integer(written) ? put(written) : put(value);
  }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(place(nlohmann::json::object()));
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(nlohmann::json::array()));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool key(std::string& name) {
    member_ = &(*stack_.back())[std::move(name)];
    return true;
  }

 private:
  // A container stays where it is while it is open: only the innermost grows.
  nlohmann::json* place(nlohmann::json&& value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // A repeated name: the earlier value goes without the library's
    // teardown, which allocates where it may not throw.
    dismantle(*member_);
    *member_ = std::move(value);
    return member_;
  }
  bool put(nlohmann::json value) {
    place(std::move(value));
    return true;
  }

  MinusZeros minus_zeros_;
  std::vector<nlohmann::json*> stack_;
  nlohmann::json* member_ = nullptr;
};

// The first fault of a text, before anything is built: a NUL byte (the
// reader takes it for the end of the input), the scan's, or the reader's,
// whichever comes first in the text.
std::optional<QELMError> json_refusal(const std::string& path, std::string_view text, const JsonScan& scan) {
  const std::size_t end = scan.fault ? scan.fault->pos : text.size();
  const std::size_t nul = text.substr(0, end).find('\0');
  // Cut off at the NUL or the scan's fault, the text can only end too soon there.
  JsonFirstFault first;
  const std::string_view head = text.substr(0, std::min(nul, end));
  const bool refused = !nlohmann::json::sax_parse(head.data(), head.data() + head.size(), &first);
  if (refused && first.byte - 1 < head.size()) return json_error(path, text, first);
  if (nul != std::string_view::npos) {
    return json_error(path, text, {"syntax error while parsing value - unexpected NUL byte", nul + 1, {}});
  }
  if (refused && !scan.fault) return json_error(path, text, first);
  if (!scan.fault) return std::nullopt;
  const auto at = position_of(text, end);
  return QELMError::from_json_error(fmt::format("{}: {}", shown_path(path), scan.fault->description), at.line,
                                    at.column);
}

// The document parsed whole, then flattened in name order.
QELMResult<void> load_json_tree(const std::string& path, std::string_view text, const JsonScan& scan, QELMConfig& out) {
  JsonTreeBuilder tree(scan.minus_zeros);
  if (!nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &tree)) {
    return fail(json_error(path, text, tree));
  }
  QELMConfigManager::flatten_json_value(tree.root, "", out);
  return {};
}

// JSON text flattened in one pass, in document order, into a store of its
// own. It gives up (nothing) wherever the result could differ from flattening
// the parsed tree in name order: on any fault (the tree path tells it), and
// when two paths of the document meet (one key reached twice, a name repeated
// in an object, a value and a container under one key), which name order
// settles. Paths are compared by a hash kept per level, so that no path is
// stored twice; two paths that only share a hash make it give up as well.
// The text was checked first: it is valid and within the bounds.
class JsonFlattener {
 public:
  JsonFlattener(std::string_view text, const std::vector<std::size_t>& minus_zeros)
      : text_(text), minus_zeros_(minus_zeros) {}

  std::optional<QELMConfig> run() {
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
  bool number_float(double value, const std::string& written) {
    ++numbers_;
    return put(is_wide_integer(written) ? written : format_f64_json(value));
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
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  struct Frame {
    bool array;
    std::size_t prefix;  // the length of the container's own key in path_
    std::uint64_t hash;  // of that key
    std::size_t next = 0;
  };

  // The hash of path_, given the hash of its first `known` bytes (FNV-1a
  // from a random start: a function of the text alone, however the document
  // splits it into names, and one that names made offline cannot aim at).
  std::uint64_t extend_hash(std::uint64_t hash, std::size_t known) const {
    for (std::size_t i = known; i < path_.size(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(path_[i])) * 0x100000001B3ULL;
    }
    return hash;
  }

  // path_ becomes the key of the value that starts (an object's member
  // has set it already).
  void begin_value() {
    if (frames_.empty() || !frames_.back().array) return;
    Frame& f = frames_.back();
    path_.resize(f.prefix);
    path_ += '.';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, f.next++).ptr;
    path_.append(digits, end);
    path_hash_ = extend_hash(f.hash, f.prefix);
  }

  bool put(std::string value) {
    begin_value();
    value_hashes_.push_back(path_hash_);
    return out_.insert_or_assign(path_, std::move(value));
  }

  bool open(bool array) {
    begin_value();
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

  bool is_minus_zero(std::size_t ordinal) const {
    return std::binary_search(minus_zeros_.begin(), minus_zeros_.end(), ordinal);
  }

  std::string_view text_;
  const std::vector<std::size_t>& minus_zeros_;  // ordinals among the numbers
  QELMConfig out_;
  std::string path_;
  std::uint64_t path_hash_ = random_hash_seed();  // of the empty key
  std::vector<Frame> frames_;
  std::unordered_set<std::uint64_t> container_hashes_;
  std::vector<std::uint64_t> value_hashes_;
  std::size_t numbers_ = 0;
};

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

}  // namespace

QELMResult<void> load_json(const std::string& path, std::string_view text, const ConfigLoadLimits& limits,
                           QELMConfig& out) {
  // Measured and checked whole before anything is built, so that a file
  // refused costs its text and its reading, not what it would give.
  const JsonScan scan = scan_json(text, limits.max_key_bytes, limits.max_output_bytes);
  if (auto refused = json_refusal(path, text, scan)) return fail(std::move(*refused));
  if (auto flat = JsonFlattener(text, scan.minus_zeros).run()) {
    out.merge(std::move(*flat));
    return {};
  }
  return load_json_tree(path, text, scan, out);
}

void QELMConfigManager::flatten_json_value(const nlohmann::json& value, std::string_view prefix, QELMConfig& out) {
  std::string key(prefix);
  flatten_json(value, key, out);
}

}  // namespace qelm
