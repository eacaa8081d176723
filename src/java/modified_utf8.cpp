/*
 * Converts between standard UTF-8 and the modified form JNI uses, where a zero byte is written C0
 * 80 and a code point above U+FFFF becomes two surrogates of three bytes each. Each direction
 * first tries a shortcut that copies the input, then walks it sequence by sequence. Malformed
 * input is not refused: U+FFFD takes its place, except that to_modified_utf8 keeps surrogates
 * already in three-byte form.
 */
#include "java/modified_utf8.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace qelm::java {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// A surrogate in its three-byte form at s[i]: ED A0..BF 80..BF. Returns the
// code unit, or 0.
std::uint32_t surrogate_at(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || byte_at(s, i) != 0xED) return 0;
  const std::uint8_t b1 = byte_at(s, i + 1), b2 = byte_at(s, i + 2);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  // ED A0 BD gives D000 | 20 << 6 | 3D = D83D. A result is at least D800, so 0 is free to mean no
  // surrogate.
  return 0xD000u | (std::uint32_t{b1 & 0x3Fu} << 6) | (b2 & 0x3Fu);
}

// Length of the invalid sequence at s[i] (where no well-formed one starts):
// the lead byte with the continuation bytes that could still follow it, so
// that each maximal ill-formed part becomes one U+FFFD.
std::size_t invalid_length(std::string_view s, std::size_t i) {
  const std::uint8_t b = byte_at(s, i);
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // The narrower ranges rule out overlong forms, surrogates and values above U+10FFFF. ED A0 80
    // therefore breaks after ED and counts as three invalid parts of one byte.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  std::size_t n = 1;
  // E2 82 41 stops at 41 and gives 2, so the 41 is kept as a character.
  while (n <= need && i + n < s.size()) {
    const std::uint8_t c = byte_at(s, i + n);
    if (n == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t n = utf8_sequence_length(bytes, i); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += kReplacement;
      i += invalid_length(bytes, i);
    }
  }
  return out;
}

void append_three(std::string& out, std::uint32_t unit) {
  out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

bool plain_ascii(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || (static_cast<unsigned char>(c) & 0x80)) return false;
  }
  return true;
}

}  // namespace

std::string to_modified_utf8(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint8_t b = byte_at(text, i);
    if (b == 0) {
      out += "\xC0\x80";
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 4) {
      const std::uint32_t cp = (std::uint32_t{b & 0x07u} << 18) | (std::uint32_t{byte_at(text, i + 1) & 0x3Fu} << 12) |
                               (std::uint32_t{byte_at(text, i + 2) & 0x3Fu} << 6) | (byte_at(text, i + 3) & 0x3Fu);
      // For U+1F600 v is F600, which splits into D83D and DE00 and is written ED A0 BD ED B8 80.
      const std::uint32_t v = cp - 0x10000;
      append_three(out, 0xD800 | (v >> 10));
      append_three(out, 0xDC00 | (v & 0x3FF));
      i += 4;
    } else if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else if (surrogate_at(text, i) != 0) {
      out.append(text.substr(i, 3));
      i += 3;
    } else {
      // One replacement per byte here: a cut-off E2 82 gives two U+FFFD, where replace_invalid
      // gives one.
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

std::string from_modified_utf8(std::string_view bytes) {
  // Valid UTF-8 holds neither C0 80 nor encoded surrogates, so there is nothing to decode.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = byte_at(bytes, i);
    if (b == 0xC0 && i + 1 < bytes.size() && byte_at(bytes, i + 1) == 0x80) {
      out.push_back('\0');
      i += 2;
      continue;
    }
    if (const std::uint32_t high = surrogate_at(bytes, i); high != 0) {
      // Past the end surrogate_at gives 0, which the next test treats as a missing low half.
      const std::uint32_t low = surrogate_at(bytes, i + 3);
      if (high >= 0xDC00 || low < 0xDC00) return replace_invalid(bytes);  // a lone surrogate
      // D83D and DE00 give 10000 + F400 + 200 = 1F600.
      const std::uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      i += 6;
      continue;
    }
    const std::size_t n = utf8_sequence_length(bytes, i);
    // The part decoded so far is dropped and the whole input is read again as plain UTF-8, so a C0
    // 80 earlier in it becomes two U+FFFD.
    if (n == 0) return replace_invalid(bytes);
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace qelm::java
