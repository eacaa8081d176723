// The escaper every peer text and log line goes through.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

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
}

}  // namespace
}  // namespace qelm
