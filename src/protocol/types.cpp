/*
 * Gives frame and protocol types their text form as views of string literals, which stay valid for
 * the whole run.
 */
#include "protocol/types.hpp"

namespace qelm {

std::string_view variant_name(QELMFrameType type) {
  switch (type) {
    case QELMFrameType::Data:
      return "Data";
    case QELMFrameType::Control:
      return "Control";
    case QELMFrameType::Heartbeat:
      return "Heartbeat";
    case QELMFrameType::Ack:
      return "Ack";
    case QELMFrameType::Error:
      break;
  }
  // Reached by Error and by values outside the enumerators.
  return "Error";
}

std::string_view variant_name(QELMProtocolType type) {
  return type == QELMProtocolType::Private ? "Private" : "Global";
}

}  // namespace qelm
