#include "config/yaml_reader.hpp"

#include <fmt/format.h>
#include <libfyaml.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include "config/config.hpp"
#include "config/yaml_lexer.hpp"
#include "core/number_text.hpp"
#include "core/utf8.hpp"

namespace qelm {
namespace {

constexpr std::string_view kAliasNodesSpent = "aliases expand to too many nodes";
constexpr std::string_view kAliasBytesSpent = "aliases expand to too many bytes";

using Kind = YamlValue::Kind;
using Node = YamlValue::Node;
constexpr std::uint32_t kNone = YamlValue::kNone;

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

bool is_scalar(Kind kind) { return kind == Kind::Null || kind == Kind::Plain || kind == Kind::Quoted; }

// A mapping key node that names an entry: a scalar that is a string.
const Node* string_key(const YamlValue& doc, std::uint32_t index) {
  const Node& key = doc.resolve(index);
  return is_scalar(key.kind) && yaml_key_is_string(key.kind, doc.text(key)) ? &key : nullptr;
}

// The length of a child's key: the container's key, "." unless that is empty
// (mapping entries only), then the entry's name or the element's position.
std::size_t entry_key_size(std::size_t prefix, std::size_t name) { return (prefix == 0 ? 0 : prefix + 1) + name; }
std::size_t element_key_size(std::size_t prefix, std::uint64_t index) { return prefix + 1 + decimal_digits(index); }

// A YAML 1.2 printable character (tab, line breaks and the rest of c-printable).
bool is_printable(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  if (c < 0x7F) return true;
  if (c < 0xA0) return c == 0x85;
  return (c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (n == 1) return b(0);
  if (n == 2) return (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) return (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
  return (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 | (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
}

struct Fault {
  std::string description;
  int line = 0;  // from 1; 0 when unknown
  int column = 0;
  bool parser = false;  // the parser's own
};

bool before(const Fault& a, const Fault& b) { return a.line < b.line || (a.line == b.line && a.column < b.column); }

// The longest implicit key YAML allows, in characters.
constexpr std::size_t kMaxImplicitKey = 1024;
constexpr std::string_view kFlowPrefix = "--- ";
// The longest line of a flow collection that may be a key.
constexpr std::size_t kMaxKeyFlowLine = 64 * 1024;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kFilledNull = " ~";
constexpr std::string_view kTabBlockEntry = "cannot use tab for indentation of block entry";
constexpr std::string_view kDirectivesWithoutStart = "directives must be followed by \"---\"";
constexpr std::string_view kDirectiveInsideDocument = "missing explicit document end marker before directive(s)";

bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The offset after the line break at `i` (CR LF counts as one).
std::size_t skip_break(std::string_view s, std::size_t i) {
  return (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? i + 2 : i + 1;
}

// "---" or "..." alone or before a blank, or a byte order mark, opening a line.
bool document_marker(std::string_view line) {
  if (line.starts_with("\xEF\xBB\xBF")) return true;
  return (line.starts_with("---") || line.starts_with("...")) && (line.size() == 3 || is_blank(line[3]));
}

std::size_t line_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !is_break(s[i])) ++i;
  return i;
}

std::optional<char32_t> hex_value(std::string_view s, std::size_t i, std::size_t digits) {
  if (i + digits > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const char c = s[i + k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<char32_t>(d);
  }
  return v;
}

// Skips the line breaks and blank lines from `i` (at a break), and the
// next line's leading blanks: the number of breaks after the first.
std::size_t fold(std::string_view s, std::size_t& i) {
  i = skip_break(s, i);
  std::size_t empty = 0;
  for (;;) {
    std::size_t k = i;
    while (k < s.size() && is_blank(s[k])) ++k;
    if (k < s.size() && is_break(s[k])) {
      ++empty;
      i = skip_break(s, k);
      continue;
    }
    i = k;
    return empty;
  }
}

// The text of a quoted scalar from its source between the quotes: escapes
// (double quotes), "''" (single quotes), line folding and escaped line
// breaks. False on an escape that is not one.
bool decode_quoted(std::string_view s, bool double_quoted, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (is_blank(c)) {
      std::size_t j = i;
      while (j < s.size() && is_blank(s[j])) ++j;
      if (j == s.size() || !is_break(s[j])) out.append(s.substr(i, j - i));
      i = j;
    } else if (is_break(c)) {
      const std::size_t empty = fold(s, i);
      if (empty == 0) {
        out += ' ';
      } else {
        out.append(empty, '\n');
      }
    } else if (!double_quoted) {
      out += c;
      i += (c == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ? 2 : 1;
    } else if (c != '\\') {
      out += c;
      ++i;
    } else {
      if (i + 1 == s.size()) return false;
      const char e = s[i + 1];
      i += 2;
      if (is_break(e)) {
        i -= 1;
        out.append(fold(s, i), '\n');
        continue;
      }
      std::size_t digits = 0;
      switch (e) {
        case '0':
          out += '\0';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 't':
        case '\t':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'v':
          out += '\v';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'e':
          out += '\x1b';
          break;
        case ' ':
          out += ' ';
          break;
        case '"':
          out += '"';
          break;
        case '/':
          out += '/';
          break;
        case '\\':
          out += '\\';
          break;
        case 'N':
          append_utf8(out, 0x85);
          break;
        case '_':
          append_utf8(out, 0xA0);
          break;
        case 'L':
          append_utf8(out, 0x2028);
          break;
        case 'P':
          append_utf8(out, 0x2029);
          break;
        case 'x':
          digits = 2;
          break;
        case 'u':
          digits = 4;
          break;
        case 'U':
          digits = 8;
          break;
        default:
          return false;
      }
      if (digits == 0) continue;
      auto v = hex_value(s, i, digits);
      if (!v) return false;
      i += digits;
      if (*v >= 0xD800 && *v < 0xDC00 && s.substr(i, 2) == "\\u") {
        // A surrogate pair, as JSON writes one.
        const auto low = hex_value(s, i + 2, 4);
        if (low && *low >= 0xDC00 && *low < 0xE000) {
          v = 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
      }
      if ((*v >= 0xD800 && *v < 0xE000) || *v > 0x10FFFF) return false;
      append_utf8(out, *v);
    }
  }
  return true;
}

struct BlockHeader {
  bool folded = false;
  char chomp = 0;  // '-', '+' or 0 (clip)
  int indent = 0;  // 0: detected from the first line with text
};

// The text of a block scalar from its content lines, indented by `indent`
// spaces (0: as the first line with text): literal lines kept, folded lines
// joined where neither is more indented, and the final line breaks chomped.
// `indent` ends as the indentation used; `has_text` whether a line has text.
std::string decode_block(std::string_view s, const BlockHeader& h, int& indent, bool& has_text) {
  struct Line {
    std::string_view text;
    bool has_text;
    bool broken;  // ends with a line break
  };
  std::vector<Line> lines;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t e = line_end(s, i);
    lines.push_back({s.substr(i, e - i), false, e < s.size()});
    i = e < s.size() ? skip_break(s, e) : e;
  }
  if (indent <= 0) {
    // Without a line with text, as the longest line.
    std::size_t longest = 0;
    std::optional<std::size_t> found;
    for (const Line& l : lines) {
      const std::size_t spaces = l.text.find_first_not_of(' ');
      if (spaces != std::string_view::npos) {
        found = spaces;
        break;
      }
      longest = std::max(longest, l.text.size());
    }
    indent = static_cast<int>(found.value_or(longest));
  }
  const auto k = static_cast<std::size_t>(indent);
  std::size_t last = lines.size();  // the last line with text
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    const std::size_t spaces = std::min(l.text.find_first_not_of(' '), l.text.size());
    if (spaces < l.text.size() || l.text.size() > k) {
      l.text.remove_prefix(std::min(k, l.text.size()));
      l.has_text = true;
      last = i;
    }
  }
  has_text = last != lines.size();
  std::string out;
  std::size_t empty = 0;
  bool first = true;
  bool spaced_before = false;
  for (std::size_t i = 0; i < lines.size() && last != lines.size() && i <= last; ++i) {
    const Line& l = lines[i];
    if (!l.has_text) {
      ++empty;
      continue;
    }
    const bool spaced = !l.text.empty() && is_blank(l.text[0]);
    if (first) {
      out.append(empty, '\n');
    } else if (!h.folded || spaced || spaced_before) {
      out.append(empty + 1, '\n');
    } else if (empty == 0) {
      out += ' ';
    } else {
      out.append(empty, '\n');
    }
    out.append(l.text);
    first = false;
    empty = 0;
    spaced_before = spaced;
  }
  if (h.chomp == '-') return out;
  if (last != lines.size() && lines[last].broken) out += '\n';
  if (h.chomp == '+') {
    for (std::size_t i = last == lines.size() ? 0 : last + 1; i < lines.size(); ++i) {
      if (lines[i].broken) out += '\n';
    }
  }
  return out;
}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

std::string_view token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t size = 0;
  const char* text = fy_token_get_text(token, &size);
  return text ? std::string_view(text, size) : std::string_view();
}

// Builds each document from the parser's events and checks our bounds as the
// events arrive, so that faults are found in document order.
class Reader {
 public:
  Reader(const ConfigLoadLimits& limits, const std::function<void(const YamlValue&)>& on_document)
      : limits_(limits),
        alias_nodes_(limits.max_yaml_alias_nodes),
        alias_bytes_(limits.max_yaml_alias_bytes),
        on_document_(on_document) {}

  std::optional<Fault> run(std::string_view original) {
    std::string copy;
    YamlLexed lexed;
    std::string_view text = prepare(original, copy, lexed);
    std::string filled;
    if (!lexed.empty_entries.empty()) {
      text = fill_empty_entries(text, lexed.empty_entries, filled);
      lexed = lex_yaml(text, kMaxKeyFlowLine);
    }
    if (!lexed.tab_entries.empty()) {
      // A first pass over a copy in which those entries read as plain
      // scalars tells where each one is; the text goes to the parser only
      // if none is a real block entry.
      std::string probe(text);
      for (const TabEntry& e : lexed.tab_entries) probe[e.indicator] = 'x';
      Reader trial(limits_, on_document_);
      trial.copy_state(*this);
      trial.deliver_ = false;
      trial.tab_entries_ = std::move(lexed.tab_entries);
      if (auto fault = trial.parse(probe, original)) return fault;
    }
    return parse(text, original);
  }

 private:
  using TabEntry = YamlLexed::TabEntry;

  void copy_state(const Reader& r) {
    invalid_utf8_ = r.invalid_utf8_;
    shifts_ = r.shifts_;
    nulls_ = r.nulls_;
    tab_entries_ = r.tab_entries_;
  }

  // The text the parser reads: a byte order mark that starts the text or a
  // later document removed (the parser takes a later one for text), and a
  // NUL (which the parser takes for the end) made a character it skips, so
  // that what follows is still read and faults are reported in file order.
  std::string_view prepare(std::string_view text, std::string& copy, YamlLexed& lexed) {
    // The parser reads only the text before bytes that are not UTF-8.
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        invalid_utf8_ = true;
        text = text.substr(0, i);
        break;
      }
      i += n;
    }
    lexed = lex_yaml(text, kMaxKeyFlowLine);
    std::vector<std::size_t> boms = std::move(lexed.document_boms);
    if (text.starts_with(kBom)) boms.insert(boms.begin(), 0);
    if (boms.empty() && text.find('\0') == std::string_view::npos) return text;
    copy.reserve(text.size());
    std::size_t from = 0;
    for (const std::size_t at : boms) {
      copy.append(text.substr(from, at - from));
      shifts_.push_back({copy.size(), static_cast<std::ptrdiff_t>(kBom.size())});
      from = at + kBom.size();
    }
    copy.append(text.substr(from));
    for (char& c : copy)
      if (c == '\0') c = '\x01';
    lexed = lex_yaml(copy, kMaxKeyFlowLine);
    return copy;
  }

  // The parser refuses an empty entry of a sequence written at its key's
  // indentation; kFilledNull after its '-' is the same null (and counts no
  // column, so that nothing after it on the line moves).
  std::string_view fill_empty_entries(std::string_view text, const std::vector<std::size_t>& dashes, std::string& out) {
    out.reserve(text.size() + kFilledNull.size() * dashes.size());
    std::vector<Shift> shifts;
    std::size_t from = 0;
    auto earlier = shifts_.begin();
    const auto keep_earlier = [&](std::size_t upto) {
      for (; earlier != shifts_.end() && earlier->at <= upto; ++earlier)
        shifts.push_back({earlier->at + out.size() - from, earlier->delta});
    };
    for (const std::size_t dash : dashes) {
      keep_earlier(dash);
      out.append(text.substr(from, dash + 1 - from));
      from = dash + 1;
      out.append(kFilledNull);
      nulls_.push_back(out.size() - 1);
      shifts.push_back({out.size(), -static_cast<std::ptrdiff_t>(kFilledNull.size())});
    }
    keep_earlier(text.size());
    out.append(text.substr(from));
    shifts_ = std::move(shifts);
    return out;
  }

  // A flow collection that opens the text may be a mapping key, so the
  // parser holds everything up to its end (on its line) before it hands on
  // an event: memory grows with the collection, and a fault inside it
  // comes out before ours. After "--- " it can be no key; the text is read
  // so when the collection runs on its line past any key's length, and
  // again so when the parser fails, to learn whether a fault of ours comes first.
  std::optional<Fault> parse(std::string_view text, std::string_view original) {
    const bool root_flow = !text.empty() && (text[0] == '[' || text[0] == '{');
    if (root_flow && lex_yaml(text, kMaxKeyFlowLine).root_flow_extent > kMaxImplicitKey)
      return parse_prefixed(text, original);
    auto fault = parse_as_is(text, original);
    if (fault && fault->parser && root_flow) {
      Reader again(limits_, on_document_);
      again.copy_state(*this);
      again.deliver_ = false;
      auto ours = again.parse_prefixed(text, original);
      if (ours && !ours->parser && before(*ours, *fault)) return ours;
    }
    return fault;
  }

  std::optional<Fault> parse_prefixed(std::string_view text, std::string_view original) {
    prefixed_.reserve(kFlowPrefix.size() + text.size());
    prefixed_.assign(kFlowPrefix);
    prefixed_.append(text);
    prefix_ = kFlowPrefix.size();
    for (TabEntry& t : tab_entries_) t.indicator += prefix_, t.tab += prefix_;
    return parse_as_is(prefixed_, original);
  }

  std::optional<Fault> parse_as_is(std::string_view text, std::string_view original) {
    text_ = text;
    original_ = original;
    scan_pos_ = prefix_;
    lexed_ = lex_yaml(text, kMaxKeyFlowLine);
    if (const std::size_t at = lexed_.overlong_key_flow; at != YamlLexed::npos) {
      // Earlier faults of ours come first.
      if (!scan_printable(at, false)) return std::move(fault_);
      return Fault{fmt::format("flow collection that may be a key runs on past {} bytes on its line", kMaxKeyFlowLine),
                   scan_line_, scan_column_};
    }
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    diag_cfg.colorize = false;
    std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
    if (!diag) return Fault{"out of memory"};
    fy_diag_set_collect_errors(diag.get(), true);
    fy_parse_cfg cfg{};
    // Our own bound on nesting stands in for the parser's; it does not recurse.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_DEFAULT_VERSION_1_2 |
                                                FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_DISABLE_MMAP_OPT |
                                                FYPCF_DISABLE_RECYCLING);
    cfg.diag = diag.get();
    std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
    if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return Fault{"out of memory"};
    for (;;) {
      fy_event* event = fy_parser_parse(parser.get());
      if (event == nullptr) break;
      const bool ok = handle(*event);
      fy_parser_event_free(parser.get(), event);
      if (!ok) return std::move(fault_);
    }
    if (fy_parser_get_stream_error(parser.get())) {
      void* iter = nullptr;
      Fault parsed{"malformed YAML", mark_line_, mark_column_};
      if (const fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
        parsed = Fault{e->msg ? e->msg : parsed.description, e->line, e->column};
        if (parsed.line == 1) parsed.column = std::max(1, parsed.column - static_cast<int>(prefix_));
      }
      parsed.parser = true;
      // A character that YAML does not allow, up to there, comes first.
      if (!scan_printable(text_.size(), false, &parsed)) return std::move(fault_);
      return parsed;
    }
    if (!lexed_.lone_after_tab.empty()) {
      tab_fault(lexed_.lone_after_tab.front());
      return std::move(fault_);
    }
    if (!lexed_.bare_directives.empty()) {
      // Directives at the end, with no document after them.
      if (!scan_printable(lexed_.bare_directives.front(), false)) return std::move(fault_);
      return Fault{std::string(kDirectivesWithoutStart), scan_line_, scan_column_};
    }
    if (!scan_printable(text_.size(), false)) return std::move(fault_);
    if (invalid_utf8_) return Fault{"invalid UTF-8", scan_line_, scan_column_};
    return std::nullopt;
  }

  // The header of the block scalar whose content starts at `content`, as
  // the lexer found it: the indicator, then an indentation digit and a
  // chomping indicator in either order.
  std::optional<BlockHeader> block_header(std::size_t content) const {
    std::size_t i = lexed_.block_header(content);
    if (i == YamlLexed::npos) return std::nullopt;
    BlockHeader h{.folded = text_[i] == '>'};
    ++i;
    for (int k = 0; k < 2 && i < text_.size(); ++k, ++i) {
      if (text_[i] >= '1' && text_[i] <= '9' && h.indent == 0) {
        h.indent = text_[i] - '0';
      } else if ((text_[i] == '-' || text_[i] == '+') && h.chomp == 0) {
        h.chomp = text_[i];
      } else {
        break;
      }
    }
    return h;
  }

  // Where YAML ends a block scalar under `parent` whose content starts at
  // `content` and whose indentation its first line with text sets: before
  // the first line with text indented less (in column 0: a document marker),
  // or at the end. 0 where a line past the parser's end `stop` is neither a
  // comment nor blanks, or the first line with text is past it and not
  // indented below the parent (in column 1 at least at the top, as both
  // common parsers read it), or an empty line before it has more spaces
  // (YAML refuses that, the parser takes those for the indentation).
  std::size_t block_tail(std::size_t content, std::size_t stop, int parent) const {
    std::optional<std::size_t> indent;
    std::size_t leading = 0;  // the most spaces of an empty line before the first with text
    for (std::size_t i = content; i < text_.size();) {
      const std::size_t e = line_end(text_, i);
      const std::string_view line = text_.substr(i, e - i);
      const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
      if (!indent && spaces == line.size()) leading = std::max(leading, spaces);
      if (spaces < line.size()) {
        if (!indent) {
          if (e >= stop && (static_cast<int>(spaces) <= std::max(parent, 0) || spaces < leading)) return 0;
          indent = spaces;
        } else if (spaces < *indent || (spaces == 0 && document_marker(line))) {
          return i;
        }
        const std::size_t text = line.find_first_not_of(" \t");
        if (e >= stop && text != std::string_view::npos && line[text] != '#') return 0;
      }
      i = e < text_.size() ? skip_break(text_, e) : e;
    }
    return text_.size();
  }

  // A '-' or '?' alone after a tab, which YAML does not read (the parser
  // takes it for text or an entry): refused at the tab, as the parser
  // refuses a block entry after one.
  bool tab_fault(const TabEntry& t) {
    if (!scan_printable(t.tab, false)) return false;
    fault_ = Fault{std::string(kTabBlockEntry), scan_line_, scan_column_};
    return false;
  }

  bool is_filled_null(std::size_t at) const {
    return at >= prefix_ && std::binary_search(nulls_.begin(), nulls_.end(), at - prefix_);
  }

  // Checks the characters from where the last check ended up to `end` (or,
  // given `upto`, up to and including that position): inside quotes any but
  // the C0 controls other than tab and line breaks, elsewhere YAML's
  // printable set. False with the fault at the first that is not allowed.
  bool scan_printable(std::size_t end, bool quoted, const Fault* upto = nullptr) {
    while (scan_pos_ < end && scan_pos_ < text_.size()) {
      if (upto && (scan_line_ > upto->line || (scan_line_ == upto->line && scan_column_ > upto->column))) break;
      // A null put in for an empty entry takes no column.
      while (next_null_ < nulls_.size() && nulls_[next_null_] + prefix_ < scan_pos_) ++next_null_;
      if (next_null_ < nulls_.size() && nulls_[next_null_] + prefix_ - 1 == scan_pos_) {
        scan_pos_ += kFilledNull.size();
        continue;
      }
      const std::size_t n = utf8_sequence_length(text_, scan_pos_);
      char32_t c = n == 0 ? 0xFFFF : decode_utf8(text_, scan_pos_, n);
      const bool allowed = n != 0 && (quoted ? (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') : is_printable(c));
      if (allowed && !quoted && c == 0xFEFF) {
        fault_ = Fault{"byte order mark inside a document", scan_line_, scan_column_};
        return false;
      }
      if (!allowed) {
        if (c == 1 && original_[original_offset(scan_pos_)] == '\0') c = 0;
        fault_ = Fault{
            n == 0 ? std::string("invalid UTF-8") : fmt::format("non-printable character U+{:04X}", std::uint32_t{c}),
            scan_line_, scan_column_};
        return false;
      }
      scan_pos_ += n;
      const auto& versions = lexed_.versions;
      while (next_version_ < versions.size() && versions[next_version_].at < scan_pos_)
        v11_ = versions[next_version_++].v11;
      const bool v11_break = v11_ && (c == 0x85 || c == 0x2028 || c == 0x2029);
      if (c == '\n' || v11_break || (c == '\r' && (scan_pos_ == text_.size() || text_[scan_pos_] != '\n'))) {
        ++scan_line_;
        scan_column_ = 1;
      } else {
        ++scan_column_;
      }
    }
    return true;
  }

  std::size_t original_offset(std::size_t offset) const {
    offset -= prefix_;
    std::ptrdiff_t shift = 0;
    for (const Shift& s : shifts_) shift += s.at <= offset ? s.delta : 0;
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + shift);
  }

 private:
  struct Open {
    std::uint32_t node;
    std::uint32_t last = kNone;  // the last child so far
    std::size_t key_size;        // of the container's own key
    bool skipped;                // inserts nothing: under a key that is not a string, or a key itself
    bool mapping;
    std::uint64_t children = 0;
    std::size_t entry_key_size = 0;  // mappings: of the current entry's value
    bool entry_skipped = false;      // mappings: the current entry's key is not a string
    std::string anchor;
  };

  // Where the next node goes.
  struct Place {
    std::size_t key_size;
    bool skipped;
  };

  bool handle(const fy_event& e) {
    if (const fy_mark* m = fy_event_start_mark(const_cast<fy_event*>(&e)); m && m->line >= 0) {
      mark_line_ = m->line + 1;
      mark_column_ = m->column + 1;
      // The mark of an alias or a quoted scalar is past its '*' or its quote.
      const bool quoted = e.type == FYET_SCALAR && (fy_token_scalar_style(e.scalar.value) == FYSS_SINGLE_QUOTED ||
                                                    fy_token_scalar_style(e.scalar.value) == FYSS_DOUBLE_QUOTED);
      if (m->line == 0) mark_column_ = std::max(1, mark_column_ - static_cast<int>(prefix_));
      if ((e.type == FYET_ALIAS || quoted) && mark_column_ > 1) --mark_column_;
      event_pos_ = m->input_pos;
    }
    // The parser takes the content after directives for a document without "---".
    if (directives_pending_) return fail(kDirectivesWithoutStart);
    if (const auto& inner = lexed_.inner_directives; !inner.empty() && inner.front() <= event_pos_) {
      if (!scan_printable(inner.front(), false)) return false;
      fault_ = Fault{std::string(kDirectiveInsideDocument), scan_line_, scan_column_};
      return false;
    }
    if (const auto& lone = lexed_.lone_after_tab; !lone.empty() && lone.front().indicator <= event_pos_)
      return tab_fault(lone.front());
    const auto& bare = lexed_.bare_directives;
    if (!bare.empty() && bare.front() <= event_pos_ && e.type != FYET_STREAM_START && e.type != FYET_DOCUMENT_START)
      return fail(kDirectivesWithoutStart);
    switch (e.type) {
      case FYET_DOCUMENT_START: {
        doc_ = YamlValue{};
        open_.clear();
        anchors_.clear();
        block_columns_.clear();
        fy_document_state* state = e.document_start.document_state;
        directives_pending_ = e.document_start.implicit && state &&
                              (fy_document_state_version_explicit(state) || fy_document_state_tags_explicit(state));
        return true;
      }
      case FYET_DOCUMENT_END:
        if (deliver_ && !doc_.nodes.empty()) on_document_(doc_);
        return true;
      case FYET_SCALAR:
        return scalar(e.scalar);
      case FYET_ALIAS:
        return alias(std::string(token_text(e.alias.anchor)));
      case FYET_SEQUENCE_START:
        block_columns_.push_back(mark_column_ - 1);
        return open(Kind::Sequence, e.sequence_start.anchor);
      case FYET_MAPPING_START:
        block_columns_.push_back(mark_column_ - 1);
        return open(Kind::Mapping, e.mapping_start.anchor);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!block_columns_.empty()) block_columns_.pop_back();
        return close();
      default:
        return true;
    }
  }

  bool scalar(const fy_event_scalar_data& s) {
    const fy_scalar_style style = fy_token_scalar_style(s.value);
    const fy_mark* start = s.value ? fy_token_start_mark(s.value) : nullptr;
    const fy_mark* end = s.value ? fy_token_end_mark(s.value) : nullptr;
    const bool spanned = start && end && start->input_pos <= end->input_pos && end->input_pos <= text_.size();
    if (spanned && !scan_printable(start->input_pos, false)) return false;
    if (spanned && style == FYSS_PLAIN) {
      for (const TabEntry& t : tab_entries_) {
        if (t.indicator == start->input_pos) {
          // The check has come to the entry; the blanks before it are ASCII.
          fault_ = Fault{std::string(kTabBlockEntry), scan_line_, scan_column_ - static_cast<int>(t.indicator - t.tab)};
          return false;
        }
      }
    }
    const bool quoted = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
    std::string decoded;
    std::string_view text;
    if (quoted && spanned) {
      // The parser's own text of quoted scalars is not reliable.
      if (!decode_quoted(text_.substr(start->input_pos, end->input_pos - start->input_pos), style == FYSS_DOUBLE_QUOTED,
                         decoded)) {
        return fail("invalid escape in double-quoted scalar");
      }
      text = decoded;
    } else if ((style == FYSS_LITERAL || style == FYSS_FOLDED) && spanned) {
      // Nor is its text of block scalars.
      const auto header = block_header(start->input_pos);
      if (!header) return fail("block scalar without a header");
      const int parent = block_columns_.empty() ? -1 : block_columns_.back();
      // At the top an indicator counts from column 0, as both common parsers read it.
      int indent = header->indent > 0 ? std::max(parent, 0) + header->indent : 0;
      bool has_text = false;
      std::size_t stop = end->input_pos;
      if (header->indent == 0) {
        // Where a header starts its line the parser ends the scalar before
        // lines indented less than the indicator (at the top content in
        // column 0 also at a line indented less than the first indented
        // one), and takes the rest for comments; YAML reads on.
        if (const std::size_t tail = block_tail(start->input_pos, stop, parent); tail > stop) stop = tail;
      }
      decoded = decode_block(text_.substr(start->input_pos, stop - start->input_pos), *header, indent, has_text);
      // The parser may take lines that belong to its parent for its content.
      if (has_text && indent <= parent) return fail("block scalar content not indented below its parent");
      text = decoded;
    } else if (spanned && style == FYSS_PLAIN && is_filled_null(start->input_pos)) {
      text = {};
    } else {
      text = token_text(s.value);
    }
    Kind kind = Kind::Quoted;
    if (s.tag == nullptr && style == FYSS_PLAIN) {
      kind = (text.empty() || text == "~" || text == "null") ? Kind::Null : Kind::Plain;
    }
    const auto place = next_place();
    if (!place) return false;
    Node node{.kind = kind, .text_size = static_cast<std::uint32_t>(text.size()), .text_offset = doc_.texts.size()};
    if (text.size() > UINT32_MAX) return fail("scalar too long");
    doc_.texts += text;
    const auto index = add(node);
    if (!index) return false;
    if (s.anchor) anchors_[std::string(token_text(s.anchor))] = *index;
    if (spanned && !scan_printable(end->input_pos, quoted)) return false;
    return child_done(*index);
  }

  bool alias(const std::string& name) {
    const auto place = next_place();
    if (!place) return false;
    const auto it = anchors_.find(name);
    Node node{.kind = Kind::Absent};
    if (it != anchors_.end()) {
      node.kind = Kind::Alias;
      node.target = it->second;
      // What the alias brings in is checked where it lands; under a key that
      // is not a string it inserts nothing.
      if (!place->skipped && !spend_alias(it->second, place->key_size)) return false;
    }
    const auto index = add(node);
    return index && child_done(*index);
  }

  bool open(Kind kind, fy_token* anchor) {
    if (open_.size() >= kMaxConfigNesting) return fail(fmt::format("nesting deeper than {} levels", kMaxConfigNesting));
    const auto place = next_place();
    if (!place) return false;
    const auto index = add(Node{.kind = kind});
    if (!index) return false;
    std::string name(token_text(anchor));
    // An alias inside the node it names finds nothing (not an earlier node of that name).
    if (!name.empty()) anchors_.erase(name);
    open_.push_back(Open{.node = *index,
                         .key_size = place->key_size,
                         .skipped = place->skipped,
                         .mapping = kind == Kind::Mapping,
                         .anchor = std::move(name)});
    return true;
  }

  bool close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    if (!done.anchor.empty()) anchors_[std::move(done.anchor)] = done.node;
    return child_done(done.node);
  }

  // The place of the node that starts now; a sequence element's key is checked here.
  std::optional<Place> next_place() {
    if (open_.empty()) return Place{0, false};
    const Open& o = open_.back();
    if (!o.mapping) {
      const std::size_t size = element_key_size(o.key_size, o.children);
      if (!o.skipped && !key_fits(size)) return std::nullopt;
      return Place{size, o.skipped};
    }
    if (o.children % 2 == 0) return Place{0, true};  // a key
    return Place{o.entry_key_size, o.skipped || o.entry_skipped};
  }

  std::optional<std::uint32_t> add(const Node& node) {
    if (doc_.nodes.size() >= kNone) {
      fail("too many nodes");
      return std::nullopt;
    }
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(node);
    if (!open_.empty()) {
      Open& o = open_.back();
      (o.last == kNone ? doc_.nodes[o.node].first : doc_.nodes[o.last].next) = index;
      o.last = index;
    }
    return index;
  }

  // A node is complete: a mapping learns whether the key it got names an entry.
  bool child_done(std::uint32_t index) {
    if (open_.empty()) return true;
    Open& o = open_.back();
    if (o.mapping && o.children % 2 == 0) {
      const Node* key = string_key(doc_, index);
      o.entry_skipped = key == nullptr;
      if (key) {
        o.entry_key_size = entry_key_size(o.key_size, key->text_size);
        if (!o.skipped && !key_fits(o.entry_key_size)) return false;
      }
    }
    ++o.children;
    return true;
  }

  bool key_fits(std::uint64_t size) {
    if (size <= limits_.max_key_bytes) return true;
    return fail(fmt::format("key longer than {} bytes", limits_.max_key_bytes));
  }

  // Walks what the alias brings in, as flattening will, under a key of
  // `key_size` bytes: each node visited spends the node budget, each key
  // inserted its flattened length and its value's length of the byte budget;
  // the nesting and key bounds hold for the whole.
  bool spend_alias(std::uint32_t target, std::size_t key_size) {
    struct Frame {
      std::uint32_t child;
      std::size_t key_size;
      std::size_t depth;  // containers down to this one's children
      bool mapping;
      std::uint64_t index = 0;
    };
    std::vector<Frame> stack;
    const auto visit = [&](std::uint32_t index, std::size_t size, std::size_t depth) {
      if (alias_nodes_ == 0) return fail(kAliasNodesSpent);
      --alias_nodes_;
      const Node& n = doc_.resolve(index);
      if (n.kind == Kind::Sequence || n.kind == Kind::Mapping) {
        if (depth >= kMaxConfigNesting) return fail(fmt::format("nesting deeper than {} levels", kMaxConfigNesting));
        if (n.first != kNone) stack.push_back(Frame{n.first, size, depth + 1, n.kind == Kind::Mapping});
      } else if (is_scalar(n.kind)) {
        const std::uint64_t bytes = std::uint64_t{size} + n.text_size;
        if (bytes > alias_bytes_) return fail(kAliasBytesSpent);
        alias_bytes_ -= bytes;
      }
      return true;
    };
    if (!visit(target, key_size, open_.size())) return false;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.child == kNone) {
        stack.pop_back();
        continue;
      }
      std::uint32_t value = f.child;
      std::size_t size = 0;
      if (f.mapping) {
        if (alias_nodes_ == 0) return fail(kAliasNodesSpent);
        --alias_nodes_;
        const Node* key = string_key(doc_, f.child);
        value = doc_.nodes[f.child].next;
        if (value == kNone) {
          f.child = kNone;
          continue;
        }
        f.child = doc_.nodes[value].next;
        if (key == nullptr) continue;
        size = entry_key_size(f.key_size, key->text_size);
      } else {
        f.child = doc_.nodes[value].next;
        size = element_key_size(f.key_size, f.index++);
      }
      if (!key_fits(size)) return false;
      if (!visit(value, size, f.depth)) return false;
    }
    return true;
  }

  bool fail(std::string_view description) {
    if (!scan_printable(event_pos_, false)) return false;
    fault_ = Fault{std::string(description), mark_line_, mark_column_};
    return false;
  }

  const ConfigLoadLimits& limits_;
  std::uint64_t alias_nodes_;
  std::uint64_t alias_bytes_;
  const std::function<void(const YamlValue&)>& on_document_;
  YamlValue doc_;
  std::vector<Open> open_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  // The position of the last event that has one (an empty node has none).
  int mark_line_ = 1;
  int mark_column_ = 1;
  std::optional<Fault> fault_;
  std::size_t event_pos_ = 0;
  bool directives_pending_ = false;
  bool deliver_ = true;        // hands documents on
  bool invalid_utf8_ = false;  // the text is cut before bytes that are not UTF-8
  std::vector<TabEntry> tab_entries_;
  std::vector<int> block_columns_;  // of the open collections, from 0
  std::string_view text_;           // what the parser reads
  std::string_view original_;       // the file's text
  // Where the text the parser reads and the file's part: from `at` on, `delta` bytes more in the file.
  struct Shift {
    std::size_t at;
    std::ptrdiff_t delta;
  };
  std::vector<Shift> shifts_;
  std::vector<std::size_t> nulls_;  // where a null stands in for an empty entry (before any prefix)
  std::size_t next_null_ = 0;       // of nulls_, the first the check has not passed
  YamlLexed lexed_;                 // of text_
  std::string prefixed_;            // the text after kFlowPrefix, when read so
  std::size_t prefix_ = 0;          // bytes before the text in what the parser reads
  // How far the characters are checked.
  std::size_t scan_pos_ = 0;
  int scan_line_ = 1;
  bool v11_ = false;  // under YAML 1.1, which adds line breaks
  std::size_t next_version_ = 0;
  int scan_column_ = 1;
};

bool is_yaml_float_word(std::string_view text) {
  for (std::string_view w :
       {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}) {
    if (text == w) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> read_yaml_documents(std::string_view text, const ConfigLoadLimits& limits,
                                                     const std::function<void(const YamlValue&)>& on_document) {
  Reader reader(limits, on_document);
  if (auto fault = reader.run(text)) {
    if (fault->line <= 0) return std::unexpected(std::move(fault->description));
    return std::unexpected(fmt::format("{} at line {} column {}", fault->description, fault->line, fault->column));
  }
  return {};
}

std::string yaml_scalar_text(Kind kind, std::string_view text) {
  if (kind == Kind::Plain) {
    if (auto n = parse_yaml_int_text(text)) return std::to_string(*n);
  }
  return kind == Kind::Null ? std::string() : std::string(text);
}

bool yaml_key_is_string(Kind kind, std::string_view t) {
  if (kind == Kind::Quoted) return true;
  if (kind != Kind::Plain) return false;
  // The general number reader also takes "nan" and "inf" words, which YAML spells ".nan" and ".inf".
  const bool number = parse_f64_text(t) && t.find_first_of("nN") == std::string_view::npos;
  return t != "true" && t != "false" && !parse_yaml_int_text(t) && !number && !is_yaml_float_word(t);
}

}  // namespace qelm
