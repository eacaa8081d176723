// The escaper every peer text and log line goes through.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/peer_text.hpp"
#include "support/outside_text.hpp"

namespace qelm {
namespace {

TEST(PeerText, ControlsAreEscapedAndTheRestKept) {
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"nel\xc2\x85 csi\xc2\x9b end", "nel\\u0085 csi\\u009b end"},
      {"\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      // Just past C1: kept.
      {"nbsp\xc2\xa0 caf\xc3\xa9", "nbsp\xc2\xa0 caf\xc3\xa9"},
      // Not UTF-8: U+FFFD, never a raw byte.
      {"caf\xe9", "caf\xef\xbf\xbd"},
      {"\x85", "\xef\xbf\xbd"},
      {"cut\xc2", "cut\xef\xbf\xbd"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& r : rows) EXPECT_EQ(peer_text(r.in, 1024), r.out) << r.in;
}

TEST(PeerText, BoundedAtACharacterBoundary) {
  const std::string long_text(1 << 20, 'a');
  const auto out = peer_text(long_text + "\xc3\xa9", 100);
  EXPECT_EQ(out.size(), 100u);
  EXPECT_EQ(out.substr(97), "...");
  // An escape or a character is never cut in two.
  const auto e = peer_text(std::string(96, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9", 100);
  EXPECT_TRUE(is_valid_utf8(e));
  EXPECT_EQ(e, std::string(96, 'a') + "...");
  // An escape is ASCII and may be cut; a character after it is not.
  EXPECT_EQ(peer_text(std::string(95, 'a') + "\x1b\x1b", 100), std::string(95, 'a') + "\\x...");
  EXPECT_EQ(peer_text(std::string(91, 'a') + "\x1b\xc2\x85zzzz", 100), std::string(91, 'a') + "\\x1b\\u...");
  EXPECT_EQ(peer_text(std::string(94, 'a') + "\xff\xff\xff", 100), std::string(94, 'a') + "\xEF\xBF\xBD...");
  EXPECT_EQ(peer_text(std::string(95, 'a') + "\xff\xff", 100), std::string(95, 'a') + "...");
  // A text that fits exactly is not cut.
  EXPECT_EQ(peer_text(std::string(96, 'a') + "\x1b", 100), std::string(96, 'a') + "\\x1b");
  EXPECT_EQ(peer_text("abcdef", 2), "...");
}

TEST(PeerText, TheTypeAndItsUnboundedForm) {
  const PeerText t("k\x1b[31m\n\xc2\x9b\xff");
  EXPECT_EQ(t.view(), "k\\x1b[31m\\n\\u009b\xEF\xBF\xBD");
  EXPECT_EQ(fmt::format("field `{}`", t), "field `k\\x1b[31m\\n\\u009b\xEF\xBF\xBD`");
  EXPECT_EQ(PeerText(std::string(1000, 'x')).size(), kPeerTextMax);
  // Escaping an escaped text changes nothing.
  EXPECT_EQ(PeerText(t.view()).view(), t.view());
  std::string out = "head:";
  append_peer_text(out, std::string(1 << 20, '\x7f'));
  EXPECT_EQ(out.size(), 5u + 4 * (1 << 20));
}

// A reader of this test's own: the unbounded form, one unit per character
// or byte that is not part of one.
std::vector<std::string> reference_units(std::string_view in) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::string> units;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t i = 0; i < in.size();) {
    const unsigned char b = p[i];
    if (b < 0x20 || b == 0x7F) {
      units.push_back(b == '\n'   ? "\\n"
                      : b == '\r' ? "\\r"
                      : b == '\t' ? "\\t"
                                  : std::string("\\x") + kHex[b >> 4] + kHex[b & 15]);
      ++i;
      continue;
    }
    if (b < 0x80) {
      units.emplace_back(1, static_cast<char>(b));
      ++i;
      continue;
    }
    // The longest well-formed sequence here, or none.
    std::size_t n = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n != 0 && i + n <= in.size();
    std::uint32_t cp = n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      units.emplace_back("\xEF\xBF\xBD");
      ++i;
    } else if (cp <= 0x9F) {
      units.push_back(std::string("\\u00") + kHex[cp >> 4] + kHex[cp & 15]);
      i += n;
    } else {
      units.emplace_back(in.substr(i, n));
      i += n;
    }
  }
  return units;
}

// Random bytes from the alphabet where escapers go wrong, at every bound: the
// text is the reference's, or a prefix of it that ends after a whole
// character (an escape may be cut) followed by "...", within the bound, and
// fit to show.
TEST(PeerText, AgreesWithASecondReaderAtEveryBound) {
  const unsigned char alphabet[] = {'a',  '\n', 0x1b, 0x7f, 0x00, 0xC2, 0x85, 0x9f, 0xA0, 0xC3, 0xA9, 0xE2, 0x82,
                                    0xAC, 0xED, 0xA0, 0x80, 0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x90, 0xC0, 0xE0, 0xFF};
  std::mt19937 rng(74);
  for (int round = 0; round < 3000; ++round) {
    std::string in(rng() % 24, '\0');
    for (char& c : in) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    const auto units = reference_units(in);
    std::string whole;
    for (const auto& u : units) whole += u;
    ASSERT_EQ(PeerText(in, SIZE_MAX).view(), whole) << ::testing::PrintToString(in);
    for (std::size_t bound = 0; bound <= whole.size() + 1; ++bound) {
      const std::string out(PeerText(in, bound).view());
      SCOPED_TRACE(::testing::PrintToString(in) + " bound " + std::to_string(bound));
      if (whole.size() <= bound) {
        EXPECT_EQ(out, whole);
        continue;
      }
      ASSERT_TRUE(out.ends_with("...")) << out;
      EXPECT_LE(out.size(), std::max<std::size_t>(bound, 3));
      const std::string kept = out.substr(0, out.size() - 3);
      ASSERT_TRUE(whole.starts_with(kept)) << out;
      // Where the cut falls: after a unit, or inside an escape (ASCII).
      std::size_t at = 0;
      for (const auto& u : units) {
        if (at + u.size() > kept.size()) {
          EXPECT_TRUE(at == kept.size() || u[0] == '\\') << out;
          break;
        }
        at += u.size();
      }
      EXPECT_TRUE(test::fit_to_show(out, bound < 3 ? 3 : bound));
    }
  }
}

TEST(JsonString, DelAndC1EscapedOnRequest) {
  const std::string text = "a\x7f\xc2\x80\xc2\x9f\xc2\xa0\x01";
  std::string c0, all;
  ASSERT_TRUE(append_json_string(c0, text, InvalidUtf8::Refuse));
  ASSERT_TRUE(append_json_string(all, text, InvalidUtf8::Refuse, JsonControls::All));
  EXPECT_EQ(c0, "\"a\x7f\xc2\x80\xc2\x9f\xc2\xa0\\u0001\"");
  EXPECT_EQ(all, "\"a\\u007f\\u0080\\u009f\xc2\xa0\\u0001\"");
}

}  // namespace
}  // namespace qelm
