#include "core/error_text.hpp"

#include <ostream>

namespace qelm {

ErrorText ErrorText::system_message(int err) { return ErrorText(std::system_category().message(err), Composed{}); }

ErrorText ErrorText::code_message(const std::error_code& ec) { return ErrorText(ec.message(), Composed{}); }

ErrorText& ErrorText::operator+=(const ErrorText& more) {
  if (!text_) text_.emplace(words_);
  text_->append(more.view());
  return *this;
}

std::ostream& operator<<(std::ostream& out, const ErrorText& text) { return out << text.view(); }

}  // namespace qelm
