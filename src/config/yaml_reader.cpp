#include "config/yaml_reader.hpp"

#include <fmt/format.h>
#include <libfyaml.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "config/config.hpp"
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
};

bool before(const Fault& a, const Fault& b) { return a.line < b.line || (a.line == b.line && a.column < b.column); }

// The first character that YAML does not allow, and its offset. The parser
// takes a NUL for the end of its input and passes control characters
// through: it only sees the text before such a character.
std::optional<std::pair<Fault, std::size_t>> non_printable(std::string_view text) {
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    const char32_t c = n == 0 ? 0xFFFF : decode_utf8(text, i, n);
    if (!is_printable(c)) {
      return std::pair{Fault{n == 0 ? std::string("invalid UTF-8")
                                    : fmt::format("non-printable character U+{:04X}", std::uint32_t{c}),
                             line, column},
                       i};
    }
    i += n;
    if (c == '\n' || (c == '\r' && (i == text.size() || text[i] != '\n'))) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::nullopt;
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

  std::optional<Fault> run(std::string_view text) {
    // A fault of the parser's or ours before that character comes first.
    const auto bad = non_printable(text);
    if (bad) text = text.substr(0, bad->second);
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
                                                FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_DISABLE_MMAP_OPT);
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
      }
      if (!bad || before(parsed, bad->first)) return parsed;
    }
    if (bad) return bad->first;
    return std::nullopt;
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
      if ((e.type == FYET_ALIAS || quoted) && mark_column_ > 1) --mark_column_;
    }
    switch (e.type) {
      case FYET_DOCUMENT_START:
        doc_ = YamlValue{};
        open_.clear();
        anchors_.clear();
        return true;
      case FYET_DOCUMENT_END:
        if (!doc_.nodes.empty()) on_document_(doc_);
        return true;
      case FYET_SCALAR:
        return scalar(e.scalar);
      case FYET_ALIAS:
        return alias(std::string(token_text(e.alias.anchor)));
      case FYET_SEQUENCE_START:
        return open(Kind::Sequence, e.sequence_start.anchor);
      case FYET_MAPPING_START:
        return open(Kind::Mapping, e.mapping_start.anchor);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        return close();
      default:
        return true;
    }
  }

  bool scalar(const fy_event_scalar_data& s) {
    const std::string_view text = token_text(s.value);
    Kind kind = Kind::Quoted;
    if (s.tag == nullptr && fy_token_scalar_style(s.value) == FYSS_PLAIN) {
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
};

bool is_yaml_float_word(std::string_view text) {
  for (std::string_view w :
       {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", "NaN", ".NaN", ".NAN"}) {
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
  return t != "true" && t != "false" && !parse_yaml_int_text(t) && !parse_f64_text(t) && !is_yaml_float_word(t);
}

}  // namespace qelm
