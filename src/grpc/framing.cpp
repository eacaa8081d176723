/*
 * Builds replies as byte strings and picks the call target out of a request's header text, with no
 * state kept between calls. find_path_line cuts the text into lines and passes those that mention
 * the path to path_rule, which splits them with fields and white_space_length. Both replies start
 * with the same head, and ok_response falls back to error_response when the payload's length needs
 * more than three bytes. lossy_utf8 stands apart from these.
 */
#include "grpc/framing.hpp"

#include <vector>

#include "core/utf8.hpp"

namespace qelm::grpc_frame {

namespace {

constexpr std::string_view kHead = "HTTP/2.0 200 OK\r\ncontent-type: application/grpc\r\n\r\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Unicode White_Space, as UTF-8.
std::size_t white_space_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // Reads 0 past the end, which matches no byte tested below, so a sequence cut off by the end of
  // the text is not taken as white space.
  auto next = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (next(1) == 0x85 || next(1) == 0xA0)) return 2;
  if (c == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && next(1) == 0x80) {
    const auto d = next(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_field = false;
  while (i < line.size()) {
    std::size_t w = white_space_length(line, i);
    if (w) {
      if (in_field) out.push_back(line.substr(start, i - start));
      in_field = false;
      i += w;
    } else {
      if (!in_field) start = i, in_field = true;
      ++i;
    }
  }
  if (in_field) out.push_back(line.substr(start));
  return out;
}

// For ":path //a/b/c" the second field is "//a/b/c"; with its leading slashes gone it splits at
// the first slash left, into "a" and "b/c". Stripping first is what keeps the service from being
// empty.
std::optional<PathTarget> path_rule(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 2) return std::nullopt;
  std::string_view p = f[1];
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return PathTarget{std::string(p.substr(0, slash)), std::string(p.substr(slash + 1))};
}

}  // namespace

std::string ok_response(std::span<const std::uint8_t> payload) {
  const std::size_t n = payload.size();
  if (n >= kMaxPayload) return error_response(kResponseTooLarge);
  std::string out;
  // 51 bytes of head, 4 of prefix and 20 of trailer, so the appends fit in one allocation.
  out.reserve(75 + n);
  out += kHead;
  out.push_back('\0');
  // Most significant byte first: 70000 goes out as 01 11 70.
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(reinterpret_cast<const char*>(payload.data()), n);
  out += "\r\ngrpc-status: 0\r\n\r\n";
  return out;
}

std::string error_response(std::string_view message) {
  std::string out;
  out.reserve(87 + message.size());
  out += kHead;
  out += "\r\ngrpc-status: 2\r\ngrpc-message: ";
  for (char c : message) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out += "\r\n\r\n";
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = utf8_sequence_length(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The maximal subpart: a lead byte and the continuation bytes it allows.
    const auto c = static_cast<unsigned char>(s[i]);
    // A byte that cannot lead a sequence wants no continuation bytes and is replaced alone.
    std::size_t want = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    // Starts past the lead byte, so each round moves forward. E2 82 41 stops at 41: one
    // replacement for the first two bytes, then "A" is kept.
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < want && j < s.size(); ++k, ++j) {
      const auto d = static_cast<unsigned char>(s[j]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 0) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) break;
    }
    out += kReplacement;
    i = j;
  }
  return out;
}

std::optional<PathTarget> find_path_line(std::string_view text) {
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(":path") == std::string_view::npos) continue;
    // A line that mentions the path but yields no target does not end the search.
    if (auto t = path_rule(line)) return t;
  }
  return std::nullopt;
}

}  // namespace qelm::grpc_frame
