#pragma once
// One pass over YAML source that tells where its comments, scalars, flow
// collections, block structure and line breaks are, so that every check the
// reader makes beside the parser sees the text as the parser does.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qelm {

struct YamlLexed {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
  // Offsets as the parser marks a scalar: a plain one's text, a quoted
  // one's source between its quotes, a block one's content lines (from the
  // line after its header to the first line that is no content).
  struct Scalar {
    Style style;
    std::size_t start;
    std::size_t end;
  };
  struct BlockHeader {
    std::size_t content;  // where its content starts
    std::size_t header;   // its '|' or '>'
  };
  // After an explicit key anywhere earlier, a ':' followed by blanks holding a
  // tab and then an indicator ("-" before a blank, "?", ":", "|" or ">").
  struct TabEntry {
    std::size_t indicator;
    std::size_t tab;
  };

  std::vector<Scalar> scalars;  // only when asked for
  std::vector<BlockHeader> block_headers;
  std::vector<TabEntry> tab_entries;
  // A '-' or '?' alone at the end of its line after blanks holding a tab,
  // outside flow collections: YAML reads no entry or key there (those need
  // spaces before them) and neither starts a plain scalar.
  std::vector<TabEntry> lone_after_tab;
  // A '-' whose entry is empty, in a sequence written at its key's indentation.
  std::vector<std::size_t> empty_entries;
  // Byte order marks after the first byte that begin a document, as the
  // parser cannot read them.
  std::vector<std::size_t> document_boms;
  // The first content of a document whose directives have no "---" after them.
  std::vector<std::size_t> bare_directives;
  // Directives inside a document, with no "..." before them: the parser
  // ends the document there, where YAML reads on.
  std::vector<std::size_t> inner_directives;
  // The first flow collection that may be a key (none after ':' or "---"
  // on its line, also behind an anchor or tag) and runs on past the bound on its line.
  std::size_t overlong_key_flow = npos;
  // From `at` on, the text is read as YAML 1.1 or not (a "%YAML" directive's doing).
  struct Version {
    std::size_t at;
    bool v11;
  };
  std::vector<Version> versions;
  // A flow collection that opens the text: how far it runs on its first line.
  std::size_t root_flow_extent = 0;

  // The offset of the '|' or '>' of the block scalar whose content starts at `content`, or npos.
  std::size_t block_header(std::size_t content) const;
};

// Reads `text` (a leading byte order mark skipped) as the parser does, with
// `flow_bound` the longest line of a flow collection that may be a key.
YamlLexed lex_yaml(std::string_view text, std::size_t flow_bound, bool with_scalars = false);

}  // namespace qelm
