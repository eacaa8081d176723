// The YAML reader against libyaml: where both accept the input, every
// scalar's text in document order must be the same. And the reader's lexer
// against the parser it guards: where the reader accepts the input, the
// lexer's scalars are the parser's, in style and span.
#include <libfyaml.h>
#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/yaml_lexer.hpp"
#include "config/yaml_reader.hpp"

namespace {

std::optional<std::vector<std::string>> libyaml_scalars(const std::uint8_t* data, std::size_t size) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  yaml_parser_set_input_string(&parser, data, size);
  std::vector<std::string> out;
  bool ok = false;
  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;
    const yaml_event_type_t type = event.type;
    if (type == YAML_SCALAR_EVENT) {
      out.emplace_back(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
    }
    yaml_event_delete(&event);
    if (type == YAML_STREAM_END_EVENT) {
      ok = true;
      break;
    }
  }
  yaml_parser_delete(&parser);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> our_scalars(std::string_view text) {
  using Kind = qelm::YamlValue::Kind;
  qelm::ConfigLoadLimits limits;
  limits.max_yaml_alias_nodes = 20'000;
  limits.max_yaml_alias_bytes = 1 << 20;
  limits.max_key_bytes = 4096;
  std::vector<std::string> out;
  const auto read = qelm::read_yaml_documents(text, limits, [&](const qelm::YamlValue& doc) {
    for (const auto& n : doc.nodes) {
      if (n.kind == Kind::Null || n.kind == Kind::Plain || n.kind == Kind::Quoted) out.emplace_back(doc.text(n));
    }
  });
  if (!read) return std::nullopt;
  return out;
}

// Where YAML 1.1 (libyaml) and 1.2 read the same text differently, the
// input is not compared: an anchor or alias name with other characters than
// letters, digits, "-" and "_" (1.2 allows ":" there, for one), or a byte
// order mark after the start (1.2 allows one before each document), or "?"
// before a character that is not a blank (1.2 reads "?x" as a plain scalar
// in flow collections too), or U+0085, U+2028 or U+2029 (line breaks in 1.1
// only).
bool same_in_both_versions(std::string_view text) {
  // A tag with a flow indicator in it: 1.2 ends the tag there.
  for (std::size_t i = text.find('!'); i != std::string_view::npos; i = text.find('!', i + 1)) {
    for (std::size_t j = i + 1; j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])); ++j) {
      if (std::string_view(",[]{}").find(text[j]) != std::string_view::npos) return false;
    }
  }
  if (text.find("\xEF\xBB\xBF", 1) != std::string_view::npos) return false;
  for (std::string_view b : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.find(b) != std::string_view::npos) return false;
  }
  for (std::size_t i = text.find('?'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('?', i + 1)) {
    if (text[i + 1] != ' ' && text[i + 1] != '\t' && text[i + 1] != '\n' && text[i + 1] != '\r') return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&' && text[i] != '*') continue;
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      const unsigned char c = text[j];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}')
        break;
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
  }
  return true;
}

using Style = qelm::YamlLexed::Style;
using Scalar = qelm::YamlLexed::Scalar;

// The parser's scalars with a span (not the empty plain ones it makes for a
// missing node), or nothing when it refuses the text.
std::optional<std::vector<Scalar>> parser_scalars(std::string_view text) {
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DISABLE_DEPTH_LIMIT | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE | FYPCF_ALLOW_DUPLICATE_KEYS | FYPCF_DISABLE_MMAP_OPT |
                                              FYPCF_DISABLE_RECYCLING);
  fy_parser* parser = fy_parser_create(&cfg);
  if (parser == nullptr) return std::nullopt;
  std::vector<Scalar> out;
  if (fy_parser_set_string(parser, text.data(), text.size()) == 0) {
    while (fy_event* e = fy_parser_parse(parser)) {
      if (e->type == FYET_SCALAR && e->scalar.value) {
        const fy_mark* a = fy_token_start_mark(e->scalar.value);
        const fy_mark* b = fy_token_end_mark(e->scalar.value);
        const fy_scalar_style style = fy_token_scalar_style(e->scalar.value);
        const Style ours = style == FYSS_SINGLE_QUOTED   ? Style::SingleQuoted
                           : style == FYSS_DOUBLE_QUOTED ? Style::DoubleQuoted
                           : style == FYSS_LITERAL       ? Style::Literal
                           : style == FYSS_FOLDED        ? Style::Folded
                                                         : Style::Plain;
        if (a && b && (ours != Style::Plain || b->input_pos > a->input_pos))
          out.push_back({ours, a->input_pos, b->input_pos});
      }
      fy_parser_event_free(parser, e);
    }
  }
  const bool failed = fy_parser_get_stream_error(parser);
  fy_parser_destroy(parser);
  if (failed) return std::nullopt;
  return out;
}

void print_spans(const char* who, const std::vector<Scalar>& scalars) {
  std::fprintf(stderr, "%s:\n", who);
  for (const Scalar& s : scalars)
    std::fprintf(stderr, "  style %d [%zu, %zu)\n", static_cast<int>(s.style), s.start, s.end);
}

// Where the reader reads the text as it is (no NUL, no byte order mark but
// a leading one), the lexer and the parser agree on every scalar.
void check_lexer(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.find("\xEF\xBB\xBF", 1) != std::string_view::npos) return;
  const auto theirs = parser_scalars(text);
  if (!theirs) return;
  const auto ours = qelm::lex_yaml(text, 64 * 1024, true).scalars;
  const bool same = std::equal(
      ours.begin(), ours.end(), theirs->begin(), theirs->end(),
      [](const Scalar& a, const Scalar& b) { return a.style == b.style && a.start == b.start && a.end == b.end; });
  if (same) return;
  print_spans("lexer", ours);
  print_spans("parser", *theirs);
  std::abort();
}

// libyaml takes a top-level block scalar's content for a comment where it
// starts with '#' in column 0, and for a directive where it starts with
// '%' there; YAML reads either as text (the test suite's DK3J). Found from
// the lexer's spans (held to the parser's above), which also cover text
// that the parser accepts only with the reader's filled nulls.
bool block_starts_with_hash_or_percent_at_column_0(std::string_view text) {
  for (const Scalar& s : qelm::lex_yaml(text, 64 * 1024, true).scalars) {
    if (s.style != Style::Literal && s.style != Style::Folded) continue;
    // The first line with text, from the content's start at a line's start.
    for (std::size_t i = s.start; i < s.end;) {
      std::size_t j = i;
      while (j < s.end && text[j] == ' ') ++j;
      if (j < s.end && text[j] != '\n' && text[j] != '\r') {
        if (j == i && (text[j] == '#' || text[j] == '%')) return true;
        break;
      }
      i = j + 1;
    }
  }
  return false;
}

void print(const char* who, const std::vector<std::string>& scalars) {
  std::fprintf(stderr, "%s:\n", who);
  for (const auto& s : scalars) {
    std::fputc('[', stderr);
    for (const unsigned char c : s) {
      if (c >= 0x20 && c < 0x7F) {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputs("]\n", stderr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = our_scalars(text);
  if (!ours) return 0;
  check_lexer(text);
  if (!same_in_both_versions(text) || block_starts_with_hash_or_percent_at_column_0(text)) return 0;
  const auto theirs = libyaml_scalars(data, size);
  if (!theirs || *ours == *theirs) return 0;
  print("reader", *ours);
  print("libyaml", *theirs);
  std::abort();
}
