/*
 * Holds a WebSocket failure as a kind plus the details that kind needs, either a text or two
 * sizes. Named factories build it, and it turns into a QELMError by itself where one is expected,
 * its message made by display().
 */
#pragma once
// The WebSocket error kinds and their conversion into QELMError.

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "core/error_text.hpp"

namespace qelm {

class WSError {
 public:
  enum class Kind : std::uint8_t {
    Server,
    Session,
    Connection,
    MessageTooLarge,
    SessionNotFound,
    InvalidMessageFormat
  };

  static WSError server(ErrorText text) { return WSError(Kind::Server, std::move(text)); }
  static WSError session(ErrorText text) { return WSError(Kind::Session, std::move(text)); }
  static WSError connection(ErrorText text) { return WSError(Kind::Connection, std::move(text)); }
  static WSError message_too_large(std::uint64_t size, std::uint64_t max) {
    // The text stays empty, since display() words this kind from the two numbers.
    WSError e(Kind::MessageTooLarge, {});
    e.size_ = size;
    e.max_ = max;
    return e;
  }
  static WSError session_not_found(ErrorText text) { return WSError(Kind::SessionNotFound, std::move(text)); }
  static WSError invalid_message_format() { return WSError(Kind::InvalidMessageFormat, {}); }

  Kind kind() const { return kind_; }
  const ErrorText& text() const { return text_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t max() const { return max_; }

  // "Server error: ...", "Message too large: 5 bytes (max: 4)", ...
  ErrorText display() const;
  // QELMError::Other "WebSocket error: " + display().
  QELMError to_error() const;
  // Implicit on purpose of use: a WSError can be passed or returned as a QELMError without a call.
  operator QELMError() const { return to_error(); }

 private:
  // Private, so a kind is always set together with its details by a factory.
  WSError(Kind kind, ErrorText text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  ErrorText text_;
  // Both sizes stay 0 for kinds other than MessageTooLarge.
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace qelm
