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

namespace error_text_detail {
template <class T>
concept CharLike = std::same_as<T, char> || std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// Reads every character, which a constant expression can only where they are
// constants too (not a buffer filled at run time behind a constant address).
consteval std::string_view constant(std::string_view words) {
  for (const char c : words) (void)c;
  return words;
}

// A number as a part of a formatted text: shown as a number, never as the
// character it codes.
template <class T>
struct Number {
  T value;
};
template <class T>
using Shown = std::conditional_t<std::is_arithmetic_v<std::remove_cvref_t<T>>, Number<std::remove_cvref_t<T>>,
                                 std::remove_cvref_t<T>>;
template <class T>
decltype(auto) shown(const T& part) {
  if constexpr (std::is_arithmetic_v<T>)
    return Number<T>{part};
  else
    return (part);
}
}  // namespace error_text_detail

// Words known when compiled, kept where a constant expression cannot reach
// (a table's entry, a member, a parameter) and joined to an ErrorText later.
class Words {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval Words(const S& words)
      : words_(error_text_detail::constant(words)) {}  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return words_; }

 private:
  std::string_view words_;
};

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
  consteval ErrorText(const S& words)  // NOLINT(google-explicit-constructor)
      : words_(error_text_detail::constant(words)) {}
  constexpr ErrorText(Words words) : words_(words.view()) {}  // NOLINT(google-explicit-constructor)
  ErrorText(PeerText text) : text_(std::move(text).str()) {}  // NOLINT(google-explicit-constructor)

  // A format string known when compiled (checked then against its parts).
  template <class... Args>
  class Pattern {
   public:
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval Pattern(const S& pattern) : pattern_(pattern) {}  // NOLINT(google-explicit-constructor)
    fmt::string_view get() const { return pattern_; }

   private:
    fmt::format_string<error_text_detail::Shown<Args>...> pattern_;
  };

  template <ErrorTextPart... Args>
  static ErrorText format(Pattern<std::type_identity_t<Args>...> pattern, Args&&... args) {
    return ErrorText(fmt::vformat(pattern.get(), fmt::make_format_args(error_text_detail::shown(args)...)), Composed{});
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

template <class T>
struct fmt::formatter<qelm::error_text_detail::Number<T>> : fmt::formatter<T> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    const auto begin = ctx.begin();
    const auto end = fmt::formatter<T>::parse(ctx);
    if (end != begin && *(end - 1) == 'c') ctx.on_error("a number in an error text is shown as a number");
    return end;
  }
  template <class Context>
  auto format(const qelm::error_text_detail::Number<T>& number, Context& ctx) const {
    return fmt::formatter<T>::format(number.value, ctx);
  }
};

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
