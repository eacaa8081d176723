#pragma once
// The one form in which outside text (a peer's reply, a decoder's message
// that may quote its input, a token's field, a stored message, a file
// excerpt) joins an error, an exception or a log line.
//
//   r.fault(fmt::format("unknown field `{}`", PeerText(key)));
//
// UTF-8 with U+FFFD for each byte that is not part of it; C0 and DEL as \n,
// \r, \t or \x and two hexadecimal digits; C1 (U+0080-U+009F) as \u and four;
// everything else as it is. A bounded text longer than its bound is cut, never
// inside a character, and ends in "...".

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qelm {

// The bound of a quoted piece of a decoder's input (a key, a value, a number).
inline constexpr std::size_t kPeerTextMax = 256;

// Appends `bytes` escaped, without a bound (a log line's fields).
void append_peer_text(std::string& out, std::string_view bytes);

class PeerText {
 public:
  // Text: as above. Bytes: a byte string; every byte from 0x80 on is
  // escaped too, as \x and two hexadecimal digits.
  enum class Form { Text, Bytes };
  // The only way in: the escaper runs on `bytes`; the result holds at most
  // `max_bytes` bytes ("..." included; at least "..." when cut).
  explicit PeerText(std::string_view bytes, std::size_t max_bytes = kPeerTextMax, Form form = Form::Text);

  std::string_view view() const { return text_; }
  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace qelm

template <>
struct fmt::formatter<qelm::PeerText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qelm::PeerText& text, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
