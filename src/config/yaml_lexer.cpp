#include "config/yaml_lexer.hpp"

#include <algorithm>

namespace qelm {

std::size_t YamlLexed::block_header(std::size_t content) const {
  const auto it = std::lower_bound(block_headers.begin(), block_headers.end(), content,
                                   [](const BlockHeader& h, std::size_t at) { return h.content < at; });
  return it != block_headers.end() && it->content == content ? it->header : npos;
}

namespace {

using Style = YamlLexed::Style;
constexpr std::size_t npos = YamlLexed::npos;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// "1.1" as the parser reads a version: two numbers, leading zeros allowed.
bool is_version_1_1(std::string_view v) {
  const std::size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const auto is_one = [](std::string_view n) {
    if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::size_t digit = n.find_first_not_of('0');
    return digit != std::string_view::npos && n.substr(digit) == "1";
  };
  return is_one(v.substr(0, dot)) && is_one(v.substr(dot + 1));
}

// The length of the line break at `i` under YAML 1.1 (`v11`, which adds
// NEL, LS and PS) or 1.2, 0 where there is none; CR LF is one.
std::size_t break_length(std::string_view s, std::size_t i, bool v11) {
  if (i >= s.size()) return 0;
  const char c = s[i];
  if (c == '\n') return 1;
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (!v11) return 0;
  if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x85') return 2;
  if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) return 3;
  return 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

class Lexer {
 public:
  Lexer(std::string_view s, std::size_t bound, bool with_scalars) : s_(s), bound_(bound), with_scalars_(with_scalars) {}

  YamlLexed run() {
    if (s_.starts_with(kBom)) i_ = line_start_ = kBom.size();
    if (i_ < s_.size() && (s_[i_] == '[' || s_[i_] == '{')) root_ = i_;
    while (i_ < s_.size()) line();
    if (directives_) out_.bare_directives.push_back(s_.size());  // and no document after them
    if (root_ != npos && !root_done_) out_.root_flow_extent = s_.size() - root_;
    line_ended(s_.size());
    return std::move(out_);
  }

 private:
  struct Block {
    std::size_t col;
    bool mapping;
  };
  struct Flow {
    std::size_t open;
    bool key;
  };

  std::size_t brk(std::size_t i) const { return break_length(s_, i, v11_); }
  bool at_end_or_space(std::size_t i) const { return i >= s_.size() || is_blank(s_[i]) || brk(i) != 0; }
  bool at_line_end(std::size_t i) const { return i >= s_.size() || brk(i) != 0; }
  std::size_t col(std::size_t i) const { return i - line_start_; }
  // The indentation of the collection a node here belongs to; -1 at the top.
  long parent_indent() const { return blocks_.empty() ? -1 : static_cast<long>(blocks_.back().col); }

  bool marker(std::size_t i, std::string_view m) const { return s_.substr(i, 3) == m && at_end_or_space(i + 3); }

  void skip_to_line_end() {
    while (i_ < s_.size() && brk(i_) == 0) ++i_;
  }

  // Consumes the break at `i_`: the lines of flow collections opened on the
  // line it ends are measured there.
  void take_break() {
    line_ended(i_);
    i_ += brk(i_);
    line_start_ = i_;
  }

  void line_ended(std::size_t at) {
    for (std::size_t k = first_on_line_; k < flows_.size(); ++k) {
      const Flow& f = flows_[k];
      if (f.open == root_ && !root_done_) {
        out_.root_flow_extent = at - f.open;
        root_done_ = true;
      }
      if (f.key && at - f.open > bound_) {
        candidate(f.open);
        break;
      }
    }
    first_on_line_ = flows_.size();
  }

  void candidate(std::size_t open) { out_.overlong_key_flow = std::min(out_.overlong_key_flow, open); }

  // A document ends, and with "---" (not `prefix`) the next begins.
  void document_boundary(bool prefix) {
    blocks_.clear();
    flows_.clear();
    untracked_flows_ = 0;
    first_on_line_ = 0;
    prefix_ = prefix;
    directives_ = false;
    last_props_ = false;
  }

  // A byte order mark at `at`, a line's start, that begins a document: the
  // one before ended with "..." or only comments lie between the two, or
  // only comments lie between it and "---" or a directive.
  bool document_bom(std::size_t at) const {
    if (at == 0 || s_.substr(at, kBom.size()) != kBom) return false;
    if (prefix_ && !directives_) return true;
    for (std::size_t i = at + kBom.size();;) {
      if (i >= s_.size() || marker(i, "---") || s_[i] == '%') return true;
      while (i < s_.size() && is_blank(s_[i])) ++i;
      if (!at_line_end(i) && s_[i] != '#') return false;
      while (i < s_.size() && brk(i) == 0) ++i;
      if (i >= s_.size()) return true;
      i += brk(i);
    }
  }

  void line() {
    line_start_ = i_;
    after_value_ = false;
    node_start_ = true;
    if (i_ < s_.size() && s_[i_] == '%') {
      // The parser takes it for a directive, which outside a flow
      // collection ends a document; inside one it skips the line.
      if (flows_.empty()) {
        if (!prefix_) out_.inner_directives.push_back(i_);
        document_boundary(true);
        directive();
      } else {
        skip_to_line_end();
        if (i_ < s_.size()) take_break();
        json_like_ = false;  // nor is a ':' after it an indicator
      }
      return;
    }
    if (!flows_.empty()) {
      tokens();
      return;
    }
    if (document_bom(i_)) {
      out_.document_boms.push_back(i_);
      i_ += kBom.size();
      line_start_ = i_;
    }
    std::size_t p = i_;
    while (p < s_.size() && s_[p] == ' ') ++p;
    const std::size_t indent = p - i_;
    std::size_t q = p;
    while (q < s_.size() && is_blank(s_[q])) ++q;
    if (at_line_end(q) || s_[q] == '#') {
      i_ = q;
      skip_to_line_end();
      if (i_ < s_.size()) take_break();
      return;
    }
    if (indent == 0 && marker(i_, "---")) {
      document_boundary(false);
      doc_v11_ = pending_v11_;
      pending_v11_ = false;
      marker_seen_ = true;
      marker_line_ = line_start_;
      i_ += 3;
      after_value_ = true;
      tokens();
      return;
    }
    if (indent == 0 && marker(i_, "...")) {
      document_boundary(true);
      pending_v11_ = false;
      marker_seen_ = true;
      i_ += 3;
      tokens();
      return;
    }
    if (prefix_) {
      doc_v11_ = pending_v11_;
      pending_v11_ = false;
      if (directives_) out_.bare_directives.push_back(q);
      prefix_ = false;
      directives_ = false;
    }
    while (!blocks_.empty() && blocks_.back().col > indent) blocks_.pop_back();
    line_first_ = q;
    i_ = p;
    tokens();
  }

  void directive() {
    directives_ = true;
    if (s_.substr(i_, 5) == "%YAML" && i_ + 5 < s_.size() && is_blank(s_[i_ + 5])) {
      std::size_t v = i_ + 5;
      while (v < s_.size() && is_blank(s_[v])) ++v;
      std::size_t e = v;
      while (!at_end_or_space(e)) ++e;
      v11_ = is_version_1_1(s_.substr(v, e - v));
      pending_v11_ = v11_;
      out_.versions.push_back({i_, v11_});
    }
    skip_to_line_end();
    if (i_ < s_.size()) take_break();
  }

  // The tokens from `i_` to the end of its line (or past it, for a scalar
  // or flow collection that runs on).
  void tokens() {
    for (;;) {
      while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
      if (i_ >= s_.size()) return;
      if (brk(i_) != 0) {
        take_break();
        return;
      }
      const char c = s_[i_];
      const bool flow = !flows_.empty();
      // "-" or "?" alone on the line after blanks holding a tab, outside
      // flow collections: the parser mostly reads it as text.
      if (!flow && (c == '-' || c == '?') && at_line_end(i_ + 1)) {
        std::size_t blanks = i_;
        while (blanks > line_start_ && is_blank(s_[blanks - 1])) --blanks;
        const std::size_t tab = s_.find('\t', blanks);
        if (tab < i_) {
          out_.lone_after_tab.push_back({i_, tab});
          begin_node();
          plain();
          continue;
        }
      }
      // Also right after a ':' that is an indicator.
      if (c == '#' && (i_ == line_start_ || is_blank(s_[i_ - 1]) || s_[i_ - 1] == ':')) {
        skip_to_line_end();
        continue;
      }
      const bool after_props = last_props_;
      last_props_ = false;
      if (c == '"' || c == '\'') {
        begin_node();
        quoted(c);
        continue;
      }
      if ((c == '|' || c == '>') && !flow) {
        begin_node();
        block_scalar(after_props);
        return;
      }
      if (c == '[' || c == '{') {
        begin_node();
        if (flows_.size() < kMaxTracked) {
          flows_.push_back(Flow{i_, !after_value_});
        } else {
          ++untracked_flows_;
        }
        after_value_ = false;
        json_like_ = false;
        node_start_ = true;
        ++i_;
        continue;
      }
      if ((c == ']' || c == '}') && flow && untracked_flows_ > 0) {
        --untracked_flows_;
        ++i_;
        after_value_ = false;
        json_like_ = true;
        continue;
      }
      if ((c == ']' || c == '}') && flow) {
        const Flow f = flows_.back();
        flows_.pop_back();
        if (flows_.size() < first_on_line_) {
          first_on_line_ = flows_.size();
        } else {
          if (f.open == root_ && !root_done_) {
            out_.root_flow_extent = i_ + 1 - f.open;
            root_done_ = true;
          }
          if (f.key && i_ - f.open > bound_) candidate(f.open);
        }
        ++i_;
        after_value_ = false;
        json_like_ = true;
        if (flows_.empty()) node_start_ = false;
        continue;
      }
      if (c == ',' && flow) {
        ++i_;
        after_value_ = false;
        json_like_ = false;
        node_start_ = true;
        continue;
      }
      if (c == '-' && !flow && at_end_or_space(i_ + 1)) {
        block_entry();
        continue;
      }
      if (c == '?' && at_end_or_space(i_ + 1)) {
        if (!flow) open_block(col(i_), true);
        explicit_key_ = true;
        ++i_;
        after_value_ = false;
        json_like_ = flow;  // as after a complete key: the parser takes ':' next for the indicator
        node_start_ = true;
        continue;
      }
      if (c == ':' && (at_end_or_space(i_ + 1) ||
                       (flow && (json_like_ || (i_ + 1 < s_.size() && is_flow_indicator(s_[i_ + 1])))))) {
        value_indicator();
        continue;
      }
      if (c == '&' || c == '!' || c == '*') {
        // Properties keep the place: after ':' what follows is still the value.
        // Anchor names end at a flow indicator; tags at a '}', and inside a
        // flow collection at a ',' or ']' that a blank, a break or the end
        // follows.
        begin_node();
        const auto ends = [&](char d) {
          if (c != '!') return is_flow_indicator(d);
          return d == '}' || (flow && (d == ',' || d == ']') && at_end_or_space(i_ + 1));
        };
        while (!at_end_or_space(i_) && !ends(s_[i_])) ++i_;
        json_like_ = true;  // the parser takes ':' after an alias or a property as an indicator
        last_props_ = c != '*';
        continue;
      }
      begin_node();
      plain();
    }
  }

  // Only block nodes are placed: inside a flow collection the collection is
  // the node.
  void begin_node() {
    if (node_start_ && flows_.empty()) node_col_ = col(i_), node_pos_ = i_;
    node_start_ = false;
  }

  // Past this nesting the reader refuses the document before the parser
  // gets there, so deeper levels need no tracking.
  static constexpr std::size_t kMaxTracked = 1024;

  void push_block(const Block& b) {
    if (blocks_.size() < kMaxTracked) blocks_.push_back(b);
  }

  void open_block(std::size_t c, bool mapping) {
    if (blocks_.empty() || blocks_.back().col < c) push_block(Block{c, mapping});
  }

  void block_entry() {
    const std::size_t c = col(i_);
    const bool at_key_indent = !blocks_.empty() && blocks_.back().col == c && blocks_.back().mapping;
    if (at_key_indent) {
      push_block(Block{c, false});
    } else {
      open_block(c, false);
    }
    const bool compact = blocks_.size() >= 2 && !blocks_.back().mapping && blocks_.back().col == c &&
                         blocks_[blocks_.size() - 2].mapping && blocks_[blocks_.size() - 2].col == c;
    if (compact && empty_entry(c)) out_.empty_entries.push_back(i_);
    ++i_;
    after_value_ = false;
    json_like_ = false;
    node_start_ = true;
  }

  // Whether the entry of the '-' at `i_` (column `c`) has no node: only
  // blanks or a comment after it, and no line after more indented than it.
  bool empty_entry(std::size_t c) const {
    std::size_t j = i_ + 1;
    while (j < s_.size() && is_blank(s_[j])) ++j;
    if (!at_line_end(j) && !(s_[j] == '#' && is_blank(s_[j - 1]))) return false;
    for (;;) {
      while (j < s_.size() && brk(j) == 0) ++j;
      if (j >= s_.size()) return true;
      j += brk(j);
      const std::size_t start = j;
      while (j < s_.size() && s_[j] == ' ') ++j;
      std::size_t k = j;
      while (k < s_.size() && is_blank(s_[k])) ++k;
      if (at_line_end(k) || s_[k] == '#') continue;
      if (j == start && (marker(start, "---") || marker(start, "..."))) return true;
      return j - start <= c;
    }
  }

  void value_indicator() {
    if (explicit_key_) {
      std::size_t j = i_ + 1;
      std::size_t tab = npos;
      while (j < s_.size() && is_blank(s_[j])) {
        if (s_[j] == '\t' && tab == npos) tab = j;
        ++j;
      }
      if (tab != npos && j < s_.size()) {
        const char d = s_[j];
        const bool entry = d == '-' && at_end_or_space(j + 1);
        if (entry || d == '?' || d == ':' || d == '|' || d == '>') out_.tab_entries.push_back({j, tab});
      }
    }
    if (flows_.empty()) {
      // The key's column, or with no key the indicator's own.
      const std::size_t kc = node_start_ ? col(i_) : node_col_;
      if (!blocks_.empty() && blocks_.back().col == kc && !blocks_.back().mapping && blocks_.size() >= 2 &&
          blocks_[blocks_.size() - 2].mapping && blocks_[blocks_.size() - 2].col == kc) {
        blocks_.pop_back();  // a sequence at its key's indentation ends with the next key
      } else {
        open_block(kc, true);
      }
    }
    ++i_;
    after_value_ = true;
    json_like_ = false;
    node_start_ = true;
  }

  void add(Style style, std::size_t start, std::size_t end) {
    if (with_scalars_) out_.scalars.push_back({style, start, end});
  }

  void quoted(char q) {
    const std::size_t start = ++i_;
    while (i_ < s_.size()) {
      if (brk(i_) != 0) {
        take_break();
        continue;
      }
      const char c = s_[i_];
      if (c == q) {
        if (q == '\'' && i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
          i_ += 2;
          continue;
        }
        break;
      }
      if (c == '\\' && q == '"') {
        ++i_;
        if (i_ < s_.size() && brk(i_) != 0) continue;
      }
      ++i_;
    }
    add(q == '"' ? Style::DoubleQuoted : Style::SingleQuoted, start, std::min(i_, s_.size()));
    if (i_ < s_.size()) ++i_;
    after_value_ = false;
    json_like_ = true;
  }

  void block_scalar(bool after_props) {
    const std::size_t header = i_;
    const std::size_t header_line = line_start_;
    const bool folded = s_[i_] == '>';
    ++i_;
    std::size_t explicit_indent = 0;
    for (int k = 0; k < 2 && i_ < s_.size(); ++k) {
      if (s_[i_] >= '1' && s_[i_] <= '9' && explicit_indent == 0) {
        explicit_indent = static_cast<std::size_t>(s_[i_] - '0');
      } else if (s_[i_] != '-' && s_[i_] != '+') {
        break;
      }
      ++i_;
    }
    skip_to_line_end();
    const long parent = parent_indent();
    if (i_ < s_.size()) take_break();
    const std::size_t content = i_;
    out_.block_headers.push_back({content, header});
    std::size_t indent = 0;
    if (explicit_indent > 0) {
      indent = static_cast<std::size_t>(std::max(parent, 0L)) + explicit_indent;
    } else {
      // As the first line with text, or an empty line before it with more
      // spaces (the parser takes those as the indentation).
      indent = npos;
      std::size_t spaces = 0;
      for (std::size_t j = i_; j < s_.size();) {
        std::size_t k = j;
        while (k < s_.size() && s_[k] == ' ') ++k;
        if (!at_line_end(k)) {
          indent = std::max(k - j, spaces);
          break;
        }
        spaces = std::max(spaces, k - j);
        if (k >= s_.size()) break;
        j = k + brk(k);
      }
      // At the top the parser wants the content indented as far as the
      // header, and in column 1 at least in the first document or behind a
      // property; on the line of "---" it takes any.
      // Below the top the same holds for a header that only the node's
      // properties precede on its line.
      long least = parent + 1;
      if (parent < 0 && header_line != marker_line_) {
        least = static_cast<long>(header - header_line);
        if (!marker_seen_ || after_props) least = std::max(least, 1L);
      } else if (parent >= 0 && (node_pos_ == line_first_ || node_pos_ < header_line)) {
        least = std::max(least, static_cast<long>(header - header_line));
      }
      if (indent == npos || static_cast<long>(indent) < least) indent = static_cast<std::size_t>(least);
    }
    // The parser's mark ends after the indentation of the line that ends it.
    // Content in column 0 leaves the parser's indentation open: the first
    // indented line with text sets it, or ends the scalar where an empty line
    // before had more spaces.
    std::size_t end = s_.size();
    std::size_t spaced = 0;  // the most spaces of an empty line so far
    while (i_ < s_.size()) {
      std::size_t k = i_;
      while (k < s_.size() && s_[k] == ' ') ++k;
      const bool empty = at_line_end(k);
      if ((!empty && (k - i_ < indent || (indent == 0 && k - i_ < spaced))) ||
          (k == i_ && !empty && (marker(i_, "---") || marker(i_, "...") || document_bom(i_)))) {
        end = k;
        break;
      }
      if (empty) spaced = std::max(spaced, k - i_);
      if (!empty && indent == 0) indent = k - i_;
      i_ = k;
      skip_to_line_end();
      if (i_ < s_.size()) take_break();
    }
    add(folded ? Style::Folded : Style::Literal, content, std::min(end, s_.size()));
    after_value_ = false;
    json_like_ = false;
  }

  void plain() {
    const bool flow = !flows_.empty();
    const long parent = parent_indent();
    const std::size_t start = i_;
    std::size_t end = i_;
    bool commented = false;
    for (;;) {
      while (i_ < s_.size() && brk(i_) == 0) {
        const char c = s_[i_];
        if (c == ':' && (at_end_or_space(i_ + 1) || (flow && i_ + 1 < s_.size() && is_flow_indicator(s_[i_ + 1]))))
          break;
        if (is_blank(c)) {
          ++i_;
          continue;
        }
        if (c == '#' && i_ > start && is_blank(s_[i_ - 1])) {
          commented = true;
          break;
        }
        if (flow && is_flow_indicator(c)) break;
        ++i_;
        end = i_;
      }
      if (!at_line_end(i_)) break;
      if (!continues(flow, parent)) break;
    }
    i_ = end;
    add(Style::Plain, start, end);
    after_value_ = false;
    // In a flow collection the parser takes ':' after one that a comment
    // ended as an indicator, as after a quoted scalar.
    json_like_ = flow && commented;
  }

  // At the break after a plain scalar's line: whether a later line goes on
  // with it; if so `i_` is at that line's text.
  bool continues(bool flow, long parent) {
    std::size_t j = i_;
    while (j < s_.size()) {
      j += brk(j);
      const std::size_t start = j;
      while (j < s_.size() && s_[j] == ' ') ++j;
      const std::size_t indent = j - start;
      std::size_t k = j;
      while (k < s_.size() && is_blank(s_[k])) ++k;
      if (k >= s_.size()) return false;
      if (brk(k) != 0) {
        j = k;
        continue;
      }
      // In a document that says "%YAML 1.1" the parser ends it at a directive too.
      if (indent == 0 &&
          (marker(start, "---") || marker(start, "...") || document_bom(start) || (doc_v11_ && s_[start] == '%')))
        return false;
      const char c = s_[k];
      if (c == '#') return false;
      // Tabs count here: the parser goes on after a line that starts with one.
      if (!flow && static_cast<long>(k - start) <= parent) return false;
      if (c == ':' && (at_end_or_space(k + 1) || (flow && k + 1 < s_.size() && is_flow_indicator(s_[k + 1]))))
        return false;
      if (flow && is_flow_indicator(c)) return false;
      // The breaks between are the scalar's own.
      while (i_ < start) take_break_within(start);
      i_ = k;
      return true;
    }
    return false;
  }

  void take_break_within(std::size_t limit) {
    while (i_ < limit && brk(i_) == 0) ++i_;
    if (i_ < limit) take_break();
  }

  std::string_view s_;
  std::size_t bound_;
  bool with_scalars_;
  YamlLexed out_;
  std::size_t i_ = 0;
  std::size_t line_start_ = 0;
  bool v11_ = false;          // the parser keeps the last version a "%YAML" gave
  bool pending_v11_ = false;  // the directives so far say "%YAML 1.1"
  bool doc_v11_ = false;      // this document's did
  std::vector<Block> blocks_;
  std::vector<Flow> flows_;
  std::size_t untracked_flows_ = 0;  // open beyond kMaxTracked
  std::size_t first_on_line_ = 0;    // flows_ from here were opened on this line
  std::size_t root_ = npos;
  bool root_done_ = false;
  bool explicit_key_ = false;  // earlier in the file: the parser keeps its state across documents
  bool prefix_ = true;         // before a document's content
  bool directives_ = false;
  bool after_value_ = false;        // the last token on this line is ':' or "---" (or a property after it)
  bool json_like_ = false;          // the last token is a quoted scalar, an alias or a flow collection's end
  bool node_start_ = true;          // the next token starts a node
  std::size_t node_col_ = 0;        // the column of the current node's first token
  std::size_t node_pos_ = 0;        // and where it is
  std::size_t line_first_ = 0;      // where the first token of this line is
  bool last_props_ = false;         // the last token is an anchor or a tag
  std::size_t marker_line_ = npos;  // where the line of the last "---" starts
  bool marker_seen_ = false;        // "---" or "..." came before
};

}  // namespace

YamlLexed lex_yaml(std::string_view text, std::size_t flow_bound, bool with_scalars) {
  return Lexer(text, flow_bound, with_scalars).run();
}

}  // namespace qelm
