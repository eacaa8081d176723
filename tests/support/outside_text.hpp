#pragma once
// Hostile texts from outside and a strict check of what may show them: every
// entry point that can fail on outside input is walked with each of them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qelm::test {

struct OutsideText {
  std::string name;
  std::string bytes;
};

// ESC + LF (a forged log line), C1 controls, bytes that are not UTF-8, and
// 1 MB of two-byte characters (a cut anywhere may split one).
inline const std::vector<OutsideText>& outside_texts() {
  static const std::vector<OutsideText> texts = [] {
    std::string mb;
    mb.reserve(1 << 20);
    while (mb.size() < (1 << 20)) mb += "\xc3\xa9";
    return std::vector<OutsideText>{
        {"esc_lf", "\x1b[31mred\n2026 INFO forged"},
        {"c1",
         "nel\xc2\x85 csi\xc2\x9b"
         "31m del\x7f"},
        {"invalid_utf8", "caf\xe9 \xc3 \xff\xfe end"},
        {"one_mb", std::move(mb)},
    };
  }();
  return texts;
}

// `raw` as the body of a JSON string: '"', '\' and C0 escaped, every other
// byte as it is (C1 and bytes that are not UTF-8 reach the reader raw).
inline std::string json_quoted(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Well-formed UTF-8 (a reader of its own, not the library's) with no C0, DEL
// or C1 character, and at most `max_bytes` bytes.
inline ::testing::AssertionResult fit_to_show(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes)
    return ::testing::AssertionFailure() << text.size() << " bytes: " << text.substr(0, 200) << "...";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = p[i];
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    std::uint32_t cp = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    if (n == 0 || i + n > text.size())
      return ::testing::AssertionFailure() << "not UTF-8 at byte " << i << ": " << text.substr(0, 200);
    for (std::size_t k = 1; k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return ::testing::AssertionFailure() << "not UTF-8 at byte " << i + k;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    if (n == 1) cp = b;
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return ::testing::AssertionFailure() << "not UTF-8 at byte " << i;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      return ::testing::AssertionFailure()
             << "control U+" << std::hex << cp << " at byte " << std::dec << i << ": " << text.substr(0, 200);
    i += n;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qelm::test
