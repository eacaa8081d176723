#pragma once
// YAML documents as written: scalars keep their text and whether they were
// plain, so that typing follows our rules rather than the parser's.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qelm {

// Deeper nesting of JSON or YAML is refused rather than risking the stack.
inline constexpr std::size_t kMaxConfigNesting = 256;

struct YamlValue {
  enum class Kind : std::uint8_t {
    Absent,  // an alias to a node that is not complete yet
    Null,    // "~", "null" or nothing
    Plain,   // an unquoted scalar
    Quoted,  // a quoted, block or explicitly tagged scalar
    Sequence,
    Mapping,  // items: key, value, key, value, ...
  };
  Kind kind = Kind::Null;
  std::string text;
  std::vector<YamlValue> items;
};

// Every document of `text`, aliases replaced by copies. The error is the
// reader's message with its line and column. Aliases together may copy at most
// `max_alias_nodes` nodes holding at most `max_alias_bytes` bytes of text.
std::expected<std::vector<YamlValue>, std::string> read_yaml_documents(std::string_view text,
                                                                       std::uint64_t max_alias_nodes = 1'000'000,
                                                                       std::uint64_t max_alias_bytes = std::uint64_t{64}
                                                                                                       << 20);

// The text a scalar is stored as: null gives the empty text, a plain integer
// plain decimal, anything else its text as written.
std::string yaml_scalar_text(const YamlValue& scalar);

// Whether a mapping key is a string: quoted, or plain and not null, a boolean,
// an integer or a floating-point number.
bool yaml_key_is_string(const YamlValue& key);

}  // namespace qelm
