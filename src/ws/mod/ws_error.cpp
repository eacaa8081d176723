/*
 * Builds a WSError's message from its kind, and wraps that message into a QELMError, where the
 * kind survives only as wording.
 */
#include "ws/mod/ws_error.hpp"

namespace qelm {

ErrorText WSError::display() const {
  switch (kind_) {
    case Kind::Server:
      return "Server error: " + text_;
    case Kind::Session:
      return "Session error: " + text_;
    case Kind::Connection:
      return "Connection error: " + text_;
    case Kind::MessageTooLarge:
      return ErrorText::format("Message too large: {} bytes (max: {})", size_, max_);
    case Kind::SessionNotFound:
      return "Session not found: " + text_;
    case Kind::InvalidMessageFormat:
      // Leaves the switch for the return below, which also ends the function for a value outside
      // the enum.
      break;
  }
  return "Invalid message format";
}

QELMError WSError::to_error() const { return QELMError::other("WebSocket error: " + display()); }

}  // namespace qelm
