#pragma once
// The JSON forms of the protocol records: compact, members in a fixed order,
// byte sequences as arrays of numbers. A text that is not well-formed UTF-8
// cannot be written: the writer then gives no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/types.hpp"

namespace qelm {

// The answer to a send (no host class).
struct ProtocolResponse {
  bool success = false;
  std::uint64_t sequence_number = 0;
  std::string target_id;
  std::vector<std::uint8_t> response_data;  // the delivery record's text, or an error text
  std::uint64_t timestamp = 0;
};

// The writer's error text when a text is not well-formed UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "invalid UTF-8 in a text";

std::optional<std::string> frame_json(const QELMFrame& frame);

// The delivery record of a message: the frame's source, type and payload
// size; target, sequence number and timestamp as given.
std::optional<std::string> delivery_record_json(std::string_view target, const QELMFrame& frame, std::uint64_t sequence,
                                                std::uint64_t timestamp, QELMProtocolType protocol);

std::optional<std::string> response_json(const ProtocolResponse& response);

}  // namespace qelm
