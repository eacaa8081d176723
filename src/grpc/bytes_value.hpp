#pragma once
// google.protobuf.BytesValue written and read by hand: the one message the
// client sends and receives.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qelm::grpc_wire {

// 0x0A, the length as a varint, the bytes; nothing at all for empty data.
std::string encode_bytes_value(std::span<const std::uint8_t> data);

// Field 1's content (the last occurrence wins); other fields are skipped.
// The error is the reason, e.g. "invalid varint".
std::expected<std::vector<std::uint8_t>, std::string> decode_bytes_value(std::span<const std::uint8_t> message);

}  // namespace qelm::grpc_wire
