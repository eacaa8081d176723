#pragma once
// google.protobuf.BytesValue written and read by hand: the one message the
// client sends and receives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error_text.hpp"

namespace qelm::grpc_wire {

// The longest head of a BytesValue: the key byte and a ten-byte varint.
inline constexpr std::size_t kBytesValueMaxHead = 11;

// Writes the head of a BytesValue holding n bytes (0x0A, then n as a
// varint; nothing for n == 0) to `out`, which has room for
// kBytesValueMaxHead bytes; returns its length.
std::size_t put_bytes_value_head(std::size_t n, std::uint8_t* out);

// 0x0A, the length as a varint, the bytes; nothing at all for empty data.
std::string encode_bytes_value(std::span<const std::uint8_t> data);

// A message as the transport holds it: pieces, read in order.
using Pieces = std::span<const std::span<const std::uint8_t>>;

// Where field 1's content lies in the message, counted from its start.
struct ByteRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Field 1's content (the last occurrence wins; other fields are skipped;
// none at all gives an empty range). The error is the reason, e.g.
// "invalid varint".
std::expected<ByteRange, ErrorText> locate_bytes_value(Pieces message);
// Copies `range` of the message to `out` (range.size bytes).
void copy_range(Pieces message, ByteRange range, std::uint8_t* out);

// locate_bytes_value and copy_range on a message in one piece.
std::expected<std::vector<std::uint8_t>, ErrorText> decode_bytes_value(std::span<const std::uint8_t> message);

}  // namespace qelm::grpc_wire
