#include "ws/mod/ws_error.hpp"

namespace qelm {

std::string WSError::display() const {
  switch (kind_) {
    case Kind::Server:
      return "Server error: " + text_;
    case Kind::Session:
      return "Session error: " + text_;
    case Kind::Connection:
      return "Connection error: " + text_;
    case Kind::MessageTooLarge:
      return "Message too large: " + std::to_string(size_) + " bytes (max: " + std::to_string(max_) + ")";
    case Kind::SessionNotFound:
      return "Session not found: " + text_;
    case Kind::InvalidMessageFormat:
      break;
  }
  return "Invalid message format";
}

// The texts it holds are quoted where they are made.
QELMError WSError::to_error() const {
  return QELMError::other("WebSocket error: " + ErrorText::already_quoted(display()));
}

}  // namespace qelm
