#include "core/peer_text.hpp"

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"

namespace qelm {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kMore = "...";

// Appends the escaped form of `text` while `out` stays within `limit` bytes.
// Returns true when all of it fit; otherwise `out` is cut back to at most
// `keep` bytes, after a whole character (an escape, being ASCII, may be cut).
bool append_escaped(std::string& out, std::string_view text, std::size_t limit, std::size_t keep,
                    bool bytes_form = false) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t fit = std::min(out.size(), keep);
  // After each character or escape: true while `out` is within the limit.
  auto unit_done = [&](std::size_t before, bool ascii) {
    if (out.size() <= keep)
      fit = out.size();
    else if (ascii && before <= keep)
      fit = keep;
    if (out.size() <= limit) return true;
    out.resize(fit);
    return false;
  };
  for (std::size_t i = 0; i < n;) {
    // A run of printable ASCII, which may be cut anywhere.
    std::size_t end = i;
    while (end < n && p[end] >= 0x20 && p[end] < 0x7F) ++end;
    if (end > i) {
      const std::size_t room = limit - out.size();
      const std::size_t take = std::min(end - i, room == std::numeric_limits<std::size_t>::max() ? room : room + 1);
      const std::size_t before = out.size();
      out.append(text.data() + i, take);
      if (before <= keep) fit = std::min(out.size(), keep);
      if (out.size() > limit) {
        out.resize(fit);
        return false;
      }
      i += take;
      continue;
    }
    const unsigned char b = p[i];
    const std::size_t before = out.size();
    bool ascii = true;
    if (b < 0x80 || bytes_form) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      ++i;
    } else if (const std::size_t len = utf8_sequence_length(text, i); len == 0) {
      out += kReplacement;
      ascii = false;
      ++i;
    } else if (b == 0xC2 && p[i + 1] < 0xA0) {
      // C1: U+0080-U+009F.
      out += "\\u00";
      out.push_back(kHex[p[i + 1] >> 4]);
      out.push_back(kHex[p[i + 1] & 15]);
      i += 2;
    } else {
      out.append(text.data() + i, len);
      ascii = false;
      i += len;
    }
    if (!unit_done(before, ascii)) return false;
  }
  return true;
}

}  // namespace

void append_peer_text(std::string& out, std::string_view bytes) {
  constexpr auto kNoBound = std::numeric_limits<std::size_t>::max();
  append_escaped(out, bytes, kNoBound, kNoBound);
}

PeerText::PeerText(std::string_view bytes, std::size_t max_bytes, Form form) {
  text_.reserve(std::min(bytes.size(), max_bytes));
  const std::size_t keep = max_bytes > kMore.size() ? max_bytes - kMore.size() : 0;
  if (!append_escaped(text_, bytes, max_bytes, keep, form == Form::Bytes)) text_ += kMore;
}

}  // namespace qelm
