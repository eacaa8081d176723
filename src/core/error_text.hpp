#pragma once
// The text of an error or a log line. It is made only of the system's own
// words (strings known when compiled), numbers, peer texts (escaped and
// bounded: core/peer_text.hpp) and other error texts:
//
//   return fail(QELMError::other(kSetFailed + PeerText(reply)));
//   return fail(QELMError::invalid_input(ErrorText::format("batch of {} is too large", n)));
//
// A std::string, a string_view or a char buffer known only at run time does
// not convert, so outside bytes cannot reach an error without being quoted.

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/peer_text.hpp"

namespace qelm {

class ErrorText;

// Words known when compiled, kept where a constant expression cannot reach
// (a table's entry, a member, a parameter) and joined to an ErrorText later.
class Words {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Words(const S& words) : words_(std::string_view(words)) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return words_; }

 private:
  std::string_view words_;
};

namespace error_text_detail {
template <class T>
concept CharLike = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;
}  // namespace error_text_detail

// What a formatted error text may hold besides its format string.
template <class T>
concept ErrorTextPart = std::same_as<std::remove_cvref_t<T>, ErrorText> ||
    std::same_as<std::remove_cvref_t<T>, Words> || std::same_as<std::remove_cvref_t<T>, PeerText> ||
    (std::is_arithmetic_v<std::remove_cvref_t<T>> && !error_text_detail::CharLike<std::remove_cvref_t<T>>);

class ErrorText {
 public:
  ErrorText() = default;
  // Words known when compiled: a literal or a constexpr string_view.
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval ErrorText(const S& words) : words_(std::string_view(words)) {}  // NOLINT(google-explicit-constructor)
  constexpr ErrorText(Words words) : words_(words.view()) {}                // NOLINT(google-explicit-constructor)
  ErrorText(PeerText text) : text_(std::move(text).str()) {}                // NOLINT(google-explicit-constructor)

  template <ErrorTextPart... Args>
  static ErrorText format(fmt::format_string<Args...> pattern, Args&&... args) {
    return ErrorText(fmt::format(pattern, std::forward<Args>(args)...), Composed{});
  }
  // The C library's words for an errno value, and a category's for a code.
  static ErrorText system_message(int err);
  static ErrorText code_message(const std::error_code& ec);

  std::string_view view() const { return text_ ? std::string_view(*text_) : words_; }
  std::string str() const& { return std::string(view()); }
  std::string str() && { return text_ ? std::move(*text_) : std::string(words_); }
  bool empty() const { return view().empty(); }

  ErrorText& operator+=(const ErrorText& more);
  friend bool operator==(const ErrorText& a, const ErrorText& b) { return a.view() == b.view(); }

 private:
  friend class QELMError;  // hands back the texts its factories were given
  struct Composed {};
  ErrorText(std::string text, Composed) : text_(std::move(text)) {}
  std::string_view words_;
  std::optional<std::string> text_;
};

std::ostream& operator<<(std::ostream& out, const ErrorText& text);

// A library's message from a buffer of `buffer_size` bytes that the library
// fills to its end and cuts there, maybe inside a character: quoted as a
// peer text of at most `max_bytes`, a cut one ending in "..." at a
// character's end.
ErrorText buffered_library_text(std::string_view said, std::size_t buffer_size, std::size_t max_bytes);

// Found for a literal joined to a PeerText too ("prefix: " + PeerText(x)).
inline ErrorText operator+(ErrorText a, const ErrorText& b) { return std::move(a += b); }

}  // namespace qelm

template <>
struct fmt::formatter<qelm::Words> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qelm::Words& words, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(words.view(), ctx);
  }
};

template <>
struct fmt::formatter<qelm::ErrorText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const qelm::ErrorText& text, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
