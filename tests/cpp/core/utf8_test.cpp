// The escaper every peer text and log line goes through.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/peer_text.hpp"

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
