/*
 * Decodes, checks, cuts and writes UTF-8 for the rest of the library. The sequence-length function
 * is the single judge of well-formedness: the validity check, the replacing copy and the JSON
 * writer advance by the length it returns and treat 0 as one bad byte. Output is appended to the
 * caller's string, so a caller can build one buffer from several calls. The two peer-text
 * functions only forward to the shared escaper.
 */
#include "core/utf8.hpp"

#include "core/peer_text.hpp"

namespace qelm {

// Requires i < text.size(), since the lead byte is read unchecked. The lead byte fixes the length
// and narrows the range of the second byte, which is what rules out overlong forms (E0, F0),
// surrogates (ED) and values above U+10FFFF (F4). C0, C1, F5 and above and stray continuation
// bytes give 0. For example, ED A0 80 would be U+D800 and fails because A0 exceeds 9F.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const std::size_t avail = text.size() - i;
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF)
    n = 2;
  else if (b == 0xE0)
    n = 3, lo = 0xA0;
  else if (b >= 0xE1 && b <= 0xEC)
    n = 3;
  else if (b == 0xED)
    n = 3, hi = 0x9F;
  else if (b >= 0xEE && b <= 0xEF)
    n = 3;
  else if (b == 0xF0)
    n = 4, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3)
    n = 4;
  else if (b == 0xF4)
    n = 4, hi = 0x8F;
  else
    return 0;
  // The length test must come first: it keeps p[1] and the later bytes inside the text when a
  // sequence is cut off at the end.
  if (avail < n || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return n;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // Since the text is longer than the bound, text[cut] exists. Stepping back over continuation
  // bytes lands on a character's start: "a" followed by E2 82 AC with a bound of 3 goes 3, 2, 1
  // and keeps just "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string utf8_with_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = utf8_sequence_length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not a whole presumed sequence, so a valid character right after a broken
      // one survives.
      ++i;
    }
  }
  return out;
}

void append_control_escaped(std::string& out, std::string_view text) { append_peer_text(out, text); }

std::string peer_text(std::string_view bytes, std::size_t max_bytes) { return PeerText(bytes, max_bytes).str(); }

bool append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid, JsonControls controls) {
  const unsigned char ascii_end = controls == JsonControls::All ? 0x7F : 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // A run of plain ASCII (no quote, backslash or control byte) is copied as one block.
    std::size_t end = i;
    while (end < text.size() && p[end] >= 0x20 && p[end] < ascii_end && p[end] != '"' && p[end] != '\\') ++end;
    if (end > i) {
      out.append(text.data() + i, end - i);
      i = end;
      continue;
    }
    const unsigned char b = p[i];
    if (b >= 0x80) {
      if (const std::size_t n = utf8_sequence_length(text, i)) {
        if (controls == JsonControls::All && b == 0xC2 && p[i + 1] < 0xA0) {
          out += "\\u00";
          out.push_back(kHex[p[i + 1] >> 4]);
          out.push_back(kHex[p[i + 1] & 0xF]);
          i += 2;
          continue;
        }
        out.append(text.data() + i, n);
        i += n;
        continue;
      }
      if (invalid == InvalidUtf8::Refuse) return false;
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

}  // namespace qelm
