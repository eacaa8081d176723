#pragma once
// UTF-8 checks and JSON string writing shared across the library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelm {

// Length (1 to 4) of the well-formed UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of the code point `cp` (below 0x110000).
void append_utf8(std::string& out, std::uint32_t cp);

// The largest length at most `max_bytes` that ends `text` outside a UTF-8
// sequence (`text` itself when it is no longer).
std::size_t utf8_cut(std::string_view text, std::size_t max_bytes);

// `text` with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view text);

// append_peer_text (core/peer_text.hpp): UTF-8 with U+FFFD, C0, DEL and C1 escaped.
void append_control_escaped(std::string& out, std::string_view text);

// PeerText(bytes, max_bytes) as a string (core/peer_text.hpp).
std::string peer_text(std::string_view bytes, std::size_t max_bytes);

enum class InvalidUtf8 { Replace, Refuse };
// Which control characters become \u00xx: C0 only, or DEL and C1 as well.
enum class JsonControls { C0, All };

// Appends `text` as a JSON string: the two-character escapes, \u00xx for the
// other control characters, UTF-8 as it is. A byte that is not part of
// well-formed UTF-8 becomes U+FFFD (Replace) or makes the call return false
// (Refuse; `out` then holds a partial string).
bool append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid,
                        JsonControls controls = JsonControls::C0);

}  // namespace qelm
