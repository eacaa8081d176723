#include "config/yaml_reader.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <yaml.h>

#include <new>
#include <optional>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "config/reader_support.hpp"
#include "core/keyed_table.hpp"
#include "core/number_text.hpp"

namespace qelm {
namespace {

constexpr std::string_view kAliasNodesSpent = "aliases expand to too many nodes";
constexpr std::string_view kAliasBytesSpent = "aliases expand to too many bytes";
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Scalars at least this long are held in strings of their own.
constexpr std::size_t kHeldText = 4096;

using Kind = YamlValue::Kind;
using Node = YamlValue::Node;
constexpr std::uint32_t kNone = YamlValue::kNone;

bool is_scalar(Kind kind) { return kind == Kind::Null || kind == Kind::Plain || kind == Kind::Quoted; }

// A mapping key node that names an entry: a scalar that is a string, and
// not replaced by a later entry of the same name.
const Node* string_key(const YamlValue& doc, std::uint32_t index) {
  if (doc.nodes[index].replaced) return nullptr;
  const Node& key = doc.resolve(index);
  return is_scalar(key.kind) && yaml_key_is_string(key.kind, doc.text(key)) ? &key : nullptr;
}

// The length of a child's key: the container's key, "." unless that is empty
// (mapping entries only), then the entry's name or the element's position.
std::size_t entry_key_size(std::size_t prefix, std::size_t name) { return (prefix == 0 ? 0 : prefix + 1) + name; }
std::size_t element_key_size(std::size_t prefix, std::uint64_t index) {
  return prefix + 1 + config_text::decimal_digits(index);
}

struct Fault {
  ErrorText description;
  std::size_t line = 0;  // from 0, as the parser counts
  std::size_t column = 0;
};

// Line and column (from 0) of the byte at `offset`, as the parser counts
// them: characters, and lines ending at LF, CR LF, CR, NEL, LS or PS.
Fault at_offset(ErrorText description, std::string_view text, std::size_t offset) {
  Fault f{std::move(description)};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const bool nel = c == 0xC2 && next(1) == 0x85;
    const bool ls_ps = c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9);
    if (c == '\n' || (c == '\r' && next(1) != '\n') || nel || ls_ps) {
      ++f.line;
      f.column = 0;
      i += nel ? 1 : ls_ps ? 2 : 0;
    } else if ((c & 0xC0) != 0x80) {
      ++f.column;
    }
  }
  return f;
}

struct Parser {
  yaml_parser_t p;
  bool ready = yaml_parser_initialize(&p) != 0;
  Parser() = default;
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

std::string_view text_of(const yaml_char_t* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : ""; }

// Builds each document from the parser's events and checks our bounds as the
// events arrive, so that faults are found in document order.
class Reader {
 public:
  Reader(const ConfigLoadLimits& limits, const std::function<void(const YamlValue&)>& on_document)
      : limits_(limits),
        alias_nodes_(limits.max_yaml_alias_nodes),
        alias_bytes_(limits.max_yaml_alias_bytes),
        on_document_(on_document) {}

  std::optional<Fault> run(std::string_view text) {
    // The parser would skip this mark itself, but it would also take other
    // first bytes for UTF-16; the text is UTF-8.
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    if (auto fault = tag_directives_fault(text)) return fault;
    Parser parser;
    if (!parser.ready) throw std::bad_alloc();
    yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      Event event;
      if (!yaml_parser_parse(&parser.p, &event.e)) return parser_fault(parser.p, text);
      mark_ = event.e.start_mark;
      if (event.e.type == YAML_STREAM_END_EVENT) return std::nullopt;
      if (!handle(event.e)) return std::move(fault_);
    }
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

  // The parser checks each %TAG directive against every one before it in
  // its document: past kMaxYamlTagDirectives in one document the text is
  // refused at the first one too many, unless a fault comes before it. Only
  // a text that holds that many "%TAG" at all is scanned for them.
  std::optional<Fault> tag_directives_fault(std::string_view text) {
    std::size_t seen = 0;
    for (std::size_t at = text.find("%TAG"); at != std::string_view::npos; at = text.find("%TAG", at + 4)) {
      if (++seen > kMaxYamlTagDirectives) break;
    }
    if (seen <= kMaxYamlTagDirectives) return std::nullopt;
    Parser scanner;
    if (!scanner.ready) throw std::bad_alloc();
    yaml_parser_set_encoding(&scanner.p, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t run = 0;
    std::optional<yaml_mark_t> excess;
    while (!excess) {
      yaml_token_t token;
      if (!yaml_parser_scan(&scanner.p, &token)) {
        if (scanner.p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        return std::nullopt;  // the parse meets the same fault
      }
      const yaml_token_type_t type = token.type;
      if (type == YAML_TAG_DIRECTIVE_TOKEN) {
        if (++run > kMaxYamlTagDirectives) excess = token.start_mark;
      } else if (type != YAML_VERSION_DIRECTIVE_TOKEN) {
        run = 0;
      }
      yaml_token_delete(&token);
      if (type == YAML_STREAM_END_TOKEN) break;
    }
    if (!excess) return std::nullopt;
    Fault ours{ErrorText::format("more than {} %TAG directives in one document", kMaxYamlTagDirectives), excess->line,
               excess->column};
    // A fault before ours comes first: cut off at ours, the text can only
    // end too soon there.
    // The mark counts characters; the cut is in bytes.
    std::size_t cut = 0;
    for (std::size_t chars = 0; chars < excess->index && cut < text.size(); ++chars) {
      ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    }
    const std::function<void(const YamlValue&)> ignore = [](const YamlValue&) {};
    Reader head(limits_, ignore);
    if (auto fault = head.run(text.substr(0, cut))) {
      if (fault->line < ours.line || (fault->line == ours.line && fault->column < ours.column)) return fault;
    }
    return ours;
  }

  static Fault parser_fault(const yaml_parser_t& p, std::string_view text) {
    // A failed allocation is the caller's to handle, as everywhere else.
    if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    // libyaml's own words, quoted as a library's text is.
    const std::string_view problem = p.problem ? std::string_view(p.problem) : std::string_view("malformed YAML");
    if (p.error == YAML_READER_ERROR) {
      // Reader faults come with the byte and, for a character YAML does not allow, its value.
      ErrorText description = PeerText(problem);
      if (p.problem_value >= 0 && problem == "control characters are not allowed")
        description = ErrorText::format("non-printable character U+{:04X}", p.problem_value);
      return at_offset(std::move(description), text, p.problem_offset);
    }
    // The context's place is where the construct that failed starts, named
    // when it is not the fault's own.
    ErrorText description =
        p.context ? ErrorText::format("{} {}", PeerText(problem), PeerText(p.context)) : ErrorText(PeerText(problem));
    if (p.context && (p.context_mark.line != p.problem_mark.line || p.context_mark.column != p.problem_mark.column)) {
      description += ErrorText::format(" (from line {} column {})", p.context_mark.line + 1, p.context_mark.column + 1);
    }
    return Fault{std::move(description), p.problem_mark.line, p.problem_mark.column};
  }

  bool handle(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        doc_ = YamlValue{};
        open_.clear();
        // clear() would zero every bucket the largest document grew (and so
        // would assigning {}, which clears).
        if (anchors_.bucket_count() > 64) {
          decltype(anchors_)().swap(anchors_);
        } else {
          anchors_.clear();
        }
        return true;
      case YAML_DOCUMENT_END_EVENT:
        if (!doc_.nodes.empty()) on_document_(doc_);
        return true;
      case YAML_SCALAR_EVENT:
        return scalar(e);
      case YAML_ALIAS_EVENT:
        return alias(text_of(e.data.alias.anchor));
      case YAML_SEQUENCE_START_EVENT:
        return open(Kind::Sequence, e.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(Kind::Mapping, e.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:
        return true;
    }
  }

  bool scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    if (text.size() > UINT32_MAX) return fail("scalar too long");
    Kind kind = Kind::Quoted;
    if (s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE) {
      kind = (text.empty() || text == "~" || text == "null") ? Kind::Null : Kind::Plain;
    }
    const auto place = next_place();
    if (!place) return false;
    const std::size_t stored = stored_size(kind, text);
    if (!place->skipped && !spend_output(place->key_size, stored)) return false;
    Node node{.kind = kind,
              .text_size = static_cast<std::uint32_t>(text.size()),
              .stored_size = static_cast<std::uint32_t>(stored),
              .text_offset = doc_.texts.size()};
    // A long text goes into a string that the store can take over whole.
    if (text.size() >= kHeldText) {
      node.held = true;
      node.text_offset = doc_.held.size();
      doc_.held.emplace_back(text);
    }
    const auto index = add(node);
    if (!index) return false;
    if (!node.held && !doc_.texts.append(text.data(), text.size())) throw std::bad_alloc();
    if (s.anchor) anchors_[std::string(text_of(s.anchor))] = *index;
    return child_done(*index);
  }

  bool alias(std::string_view name) {
    const auto place = next_place();
    if (!place) return false;
    const auto it = anchors_.find(std::string(name));
    Node node{.kind = Kind::Absent};
    if (it != anchors_.end()) {
      node.kind = Kind::Alias;
      node.target = it->second;
      doc_.aliases = true;
      // What the alias brings in is checked where it lands; under a key that
      // is not a string it inserts nothing. As a key it brings in its text,
      // counted as the entry's key.
      if (is_key_place()) {
        if (!open_.back().skipped && !spend_alias_key(it->second)) return false;
      } else if (!place->skipped && !spend_alias(it->second, place->key_size)) {
        return false;
      }
    }
    const auto index = add(node);
    return index && child_done(*index);
  }

  bool open(Kind kind, const yaml_char_t* anchor) {
    if (open_.size() >= kMaxConfigNesting)
      return fail(ErrorText::format("nesting deeper than {} levels", kMaxConfigNesting));
    const auto place = next_place();
    if (!place) return false;
    const auto index = add(Node{.kind = kind});
    if (!index) return false;
    std::string name(text_of(anchor));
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
    if (done.mapping && done.children >= 4) replace_repeated_keys(done.node, done.children / 2);
    if (!done.anchor.empty()) anchors_[std::move(done.anchor)] = done.node;
    return child_done(done.node);
  }

  // Marks each entry of the mapping that a later entry of the same name
  // replaces, so that it gives nothing.
  void replace_repeated_keys(std::uint32_t mapping, std::uint64_t entries) {
    constexpr std::uint64_t kSmall = 8;
    std::vector<std::uint32_t>& keys = scratch_keys_;
    keys.clear();
    keys.reserve(entries);
    for (std::uint32_t k = doc_.nodes[mapping].first; k != kNone;) {
      const std::uint32_t v = doc_.nodes[k].next;
      if (string_key(doc_, k)) keys.push_back(k);
      k = v == kNone ? kNone : doc_.nodes[v].next;
    }
    const auto name = [&](std::uint32_t k) { return doc_.text(doc_.resolve(k)); };
    if (keys.size() <= kSmall) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = i + 1; j < keys.size(); ++j) {
          if (name(keys[i]) == name(keys[j])) {
            doc_.nodes[keys[i]].replaced = true;
            break;
          }
        }
      }
      return;
    }
    // Open addressing over the names, the last entry of each name winning.
    std::size_t capacity = 16;
    while (capacity < keys.size() * 2) capacity *= 2;
    std::vector<std::uint32_t>& slots = scratch_slots_;
    slots.assign(capacity, kNone);
    const FastKeyedStringHash hash;  // names from the file: never on an unseeded hash
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      const std::string_view n = name(*it);
      for (std::size_t slot = hash(n) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
        if (slots[slot] == kNone) {
          slots[slot] = *it;
          break;
        }
        if (name(slots[slot]) == n) {
          doc_.nodes[*it].replaced = true;
          break;
        }
      }
    }
  }

  bool is_key_place() const { return !open_.empty() && open_.back().mapping && open_.back().children % 2 == 0; }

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
    if (!doc_.nodes.append(&node, 1)) throw std::bad_alloc();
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
    return fail(config_text::key_too_long(limits_.max_key_bytes));
  }

  bool spend_output(std::uint64_t key_bytes, std::uint64_t value_bytes) {
    if (output_.spend(key_bytes, value_bytes)) return true;
    return fail(config_text::output_too_large(limits_.max_output_bytes));
  }

  // The length of the text a scalar is stored as (see yaml_scalar_text).
  static std::size_t stored_size(Kind kind, std::string_view text) {
    if (kind == Kind::Null) return 0;
    if (kind == Kind::Plain) {
      if (const auto n = parse_yaml_int_text(text)) {
        const bool negative = *n < 0;
        const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(*n) : static_cast<std::uint64_t>(*n);
        return (negative ? 1 : 0) + config_text::decimal_digits(magnitude);
      }
    }
    return text.size();
  }

  // An alias as a mapping key: one node, and the entry's key if it names one.
  bool spend_alias_key(std::uint32_t target) {
    if (alias_nodes_ == 0) return fail(kAliasNodesSpent);
    --alias_nodes_;
    const Node& key = doc_.nodes[target];
    if (!is_scalar(key.kind) || !yaml_key_is_string(key.kind, doc_.text(key))) return true;
    const std::uint64_t bytes = entry_key_size(open_.back().key_size, key.text_size);
    if (bytes > alias_bytes_) return fail(kAliasBytesSpent);
    alias_bytes_ -= bytes;
    return true;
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
        if (depth >= kMaxConfigNesting)
          return fail(ErrorText::format("nesting deeper than {} levels", kMaxConfigNesting));
        if (n.first != kNone) stack.push_back(Frame{n.first, size, depth + 1, n.kind == Kind::Mapping});
      } else if (is_scalar(n.kind)) {
        const std::uint64_t bytes = std::uint64_t{size} + n.stored_size;
        if (bytes > alias_bytes_) return fail(kAliasBytesSpent);
        alias_bytes_ -= bytes;
        if (!spend_output(size, n.stored_size)) return false;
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

  // A fault of ours, at the event being handled.
  bool fail(ErrorText description) {
    fault_ = Fault{std::move(description), mark_.line, mark_.column};
    return false;
  }

  const ConfigLoadLimits& limits_;
  std::uint64_t alias_nodes_;
  std::uint64_t alias_bytes_;
  config_text::OutputBudget output_{limits_.max_output_bytes};
  const std::function<void(const YamlValue&)>& on_document_;
  YamlValue doc_;
  std::vector<Open> open_;
  KeyedMap<std::uint32_t> anchors_;
  std::vector<std::uint32_t> scratch_keys_, scratch_slots_;  // of replace_repeated_keys
  yaml_mark_t mark_{};                                       // where the event being handled starts
  std::optional<Fault> fault_;
};

bool is_yaml_float_word(std::string_view text) {
  for (std::string_view w :
       {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}) {
    if (text == w) return true;
  }
  return false;
}

}  // namespace

void advise_huge_pages(void* block, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto start = (reinterpret_cast<std::uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

std::expected<void, ErrorText> read_yaml_documents(std::string_view text, const ConfigLoadLimits& limits,
                                                   const std::function<void(const YamlValue&)>& on_document) {
  Reader reader(limits, on_document);
  if (auto fault = reader.run(text)) {
    return std::unexpected(
        ErrorText::format("{} at line {} column {}", fault->description, fault->line + 1, fault->column + 1));
  }
  return {};
}

std::string yaml_scalar_text(Kind kind, std::string_view text) {
  if (kind == Kind::Plain) {
    if (auto n = parse_yaml_int_text(text)) return std::to_string(*n);
  }
  return kind == Kind::Null ? std::string() : std::string(text);
}

// Written as an integer, of any size.
static bool is_yaml_int_syntax(std::string_view t) {
  std::string_view digits = "0123456789";
  if (t.starts_with("0x")) {
    t.remove_prefix(2);
    digits = "0123456789abcdefABCDEF";
  } else if (t.starts_with("0o")) {
    t.remove_prefix(2);
    digits = "01234567";
  } else if (t.starts_with('+') || t.starts_with('-')) {
    t.remove_prefix(1);
  }
  return !t.empty() && t.find_first_not_of(digits) == std::string_view::npos;
}

bool yaml_key_is_string(Kind kind, std::string_view t) {
  if (kind == Kind::Quoted) return true;
  if (kind != Kind::Plain) return false;
  // The general number reader also takes "nan" and "inf" words, which YAML spells ".nan" and ".inf".
  const bool number = parse_f64_text(t) && t.find_first_of("nN") == std::string_view::npos;
  return t != "true" && t != "false" && !is_yaml_int_syntax(t) && !number && !is_yaml_float_word(t);
}

}  // namespace qelm
