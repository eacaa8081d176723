#include "grpc/bytes_value.hpp"

#include <cstddef>

namespace qelm::grpc_wire {

namespace {

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// At most ten bytes, the tenth holding only the top bit.
bool get_varint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    std::uint8_t b = in[pos++];
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool skip(std::span<const std::uint8_t> in, std::size_t& pos, std::size_t n) {
  if (in.size() - pos < n) return false;
  pos += n;
  return true;
}

}  // namespace

std::string encode_bytes_value(std::span<const std::uint8_t> data) {
  std::string out;
  if (data.empty()) return out;
  out.reserve(data.size() + 11);
  out.push_back('\x0A');
  put_varint(out, data.size());
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_bytes_value(std::span<const std::uint8_t> message) {
  std::size_t pos = 0;
  std::size_t value_at = 0, value_len = 0;
  while (pos < message.size()) {
    std::uint64_t key = 0;
    if (!get_varint(message, pos, key)) return std::unexpected("invalid varint");
    const std::uint64_t field = key >> 3;
    const unsigned wire = static_cast<unsigned>(key & 7);
    if (field == 0) return std::unexpected("invalid tag value: 0");
    if (field == 1 && wire != 2) return std::unexpected("BytesValue.value: invalid wire type: " + std::to_string(wire));
    std::uint64_t n = 0;
    switch (wire) {
      case 0:
        if (!get_varint(message, pos, n)) return std::unexpected("invalid varint");
        break;
      case 1:
        if (!skip(message, pos, 8)) return std::unexpected("buffer underflow");
        break;
      case 5:
        if (!skip(message, pos, 4)) return std::unexpected("buffer underflow");
        break;
      case 2:
        if (!get_varint(message, pos, n)) return std::unexpected("invalid varint");
        if (n > message.size() - pos) return std::unexpected("buffer underflow");
        if (field == 1) value_at = pos, value_len = static_cast<std::size_t>(n);
        pos += static_cast<std::size_t>(n);
        break;
      default:
        return std::unexpected("invalid wire type: " + std::to_string(wire));
    }
  }
  return std::vector<std::uint8_t>(message.begin() + static_cast<std::ptrdiff_t>(value_at),
                                   message.begin() + static_cast<std::ptrdiff_t>(value_at + value_len));
}

}  // namespace qelm::grpc_wire
