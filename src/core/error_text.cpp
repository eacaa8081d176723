/*
 * Turns messages known only at run time, from the system or from a library's buffer, into error
 * texts, and joins and prints them.
 */
#include "core/error_text.hpp"

#include <ostream>

#include "core/utf8.hpp"

namespace qelm {

ErrorText ErrorText::system_message(int err) { return ErrorText(std::system_category().message(err), Composed{}); }

ErrorText ErrorText::code_message(const std::error_code& ec) { return ErrorText(ec.message(), Composed{}); }

ErrorText& ErrorText::operator+=(const ErrorText& more) {
  // The words are only viewed, so the first append copies them into an owned string.
  if (!text_) text_.emplace(words_);
  text_->append(more.view());
  return *this;
}

std::ostream& operator<<(std::ostream& out, const ErrorText& text) { return out << text.view(); }

ErrorText buffered_library_text(std::string_view said, std::size_t buffer_size, std::size_t max_bytes) {
  const bool cut = buffer_size > 0 && said.size() == buffer_size - 1;
  if (cut) {
    // Drops a character cut in half: in "ab" E2 82, the second byte from the end leads no whole
    // sequence, so two bytes go.
    for (std::size_t back = 1; back <= 3 && back <= said.size(); ++back) {
      const auto c = static_cast<unsigned char>(said[said.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (c >= 0xC0 && utf8_sequence_length(said, said.size() - back) == 0) said.remove_suffix(back);
      break;
    }
  }
  ErrorText out = PeerText(said, max_bytes);
  if (cut && !out.view().ends_with("...")) out += "...";
  return out;
}

}  // namespace qelm
