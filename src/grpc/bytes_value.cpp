/*
 * Writes and reads the protobuf BytesValue message, whose payload is field 1. Decoding has two
 * steps: locate_bytes_value walks the fields with Reader and finds where the payload lies, then
 * copy_range gathers it from the pieces. Offsets count over all pieces as if they were joined.
 */
#include "grpc/bytes_value.hpp"

#include <algorithm>
#include <cstring>

namespace qelm::grpc_wire {

namespace {

// Reads a message given in pieces as one run of bytes.
class Reader {
 public:
  explicit Reader(Pieces pieces) : pieces_(pieces) {
    for (auto p : pieces) left_ += p.size();
  }
  bool done() const { return left_ == 0; }
  std::size_t position() const { return pos_; }
  std::size_t left() const { return left_; }

  bool byte(std::uint8_t& b) {
    // Also bounds the loop below: while a byte is left, some piece ahead is non-empty, so stepping
    // over finished and empty pieces stops in time.
    if (left_ == 0) return false;
    while (at_ == pieces_[piece_].size()) ++piece_, at_ = 0;
    b = pieces_[piece_][at_++];
    ++pos_, --left_;
    return true;
  }
  bool skip(std::size_t n) {
    // Checked first, so a failed skip consumes nothing.
    if (n > left_) return false;
    pos_ += n, left_ -= n;
    while (n > 0) {
      const std::size_t here = std::min(n, pieces_[piece_].size() - at_);
      at_ += here, n -= here;
      if (at_ == pieces_[piece_].size() && n > 0) ++piece_, at_ = 0;
    }
    return true;
  }
  // At most ten bytes, the tenth holding only the top bit.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      std::uint8_t b = 0;
      if (!byte(b)) return false;
      if (i == 9 && b > 1) return false;
      // Low groups come first: AC 02 gives 0x2C + (2 << 7) = 300.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }

 private:
  Pieces pieces_;
  std::size_t piece_ = 0, at_ = 0;  // the next byte: pieces_[piece_][at_]
  std::size_t pos_ = 0, left_ = 0;
};

}  // namespace

// Returns the bytes written to `out`: for n = 300 they are 0A AC 02, so 3. An empty value writes
// nothing, leaving an empty message.
std::size_t put_bytes_value_head(std::size_t n, std::uint8_t* out) {
  if (n == 0) return 0;
  std::size_t len = 0;
  // Field 1 with wire type 2: (1 << 3) | 2.
  out[len++] = 0x0A;
  std::uint64_t v = n;
  while (v >= 0x80) {
    out[len++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[len++] = static_cast<std::uint8_t>(v);
  return len;
}

std::string encode_bytes_value(std::span<const std::uint8_t> data) {
  std::uint8_t head[kBytesValueMaxHead];
  const std::size_t head_len = put_bytes_value_head(data.size(), head);
  std::string out;
  out.reserve(head_len + data.size());
  out.append(reinterpret_cast<const char*>(head), head_len);
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return out;
}

std::expected<ByteRange, ErrorText> locate_bytes_value(Pieces message) {
  Reader in(message);
  ByteRange found;
  while (!in.done()) {
    std::uint64_t key = 0;
    if (!in.varint(key)) return std::unexpected(ErrorText("invalid varint"));
    const std::uint64_t field = key >> 3;
    const unsigned wire = static_cast<unsigned>(key & 7);
    if (field == 0) return std::unexpected(ErrorText("invalid tag value: 0"));
    if (field == 1 && wire != 2)
      return std::unexpected(ErrorText::format("BytesValue.value: invalid wire type: {}", wire));
    std::uint64_t n = 0;
    switch (wire) {
      case 0:
        if (!in.varint(n)) return std::unexpected(ErrorText("invalid varint"));
        break;
      case 1:
        if (!in.skip(8)) return std::unexpected(ErrorText("buffer underflow"));
        break;
      case 5:
        if (!in.skip(4)) return std::unexpected(ErrorText("buffer underflow"));
        break;
      case 2:
        if (!in.varint(n)) return std::unexpected(ErrorText("invalid varint"));
        // Compared before the casts below, so they cannot cut `n` short and the skip cannot fail.
        if (n > in.left()) return std::unexpected(ErrorText("buffer underflow"));
        // A repeated field 1 replaces the earlier range, so the last one wins.
        if (field == 1) found = {in.position(), static_cast<std::size_t>(n)};
        in.skip(static_cast<std::size_t>(n));
        break;
      default:
        return std::unexpected(ErrorText::format("invalid wire type: {}", wire));
    }
  }
  return found;
}

// `out` must have room for range.size bytes. With pieces of 4 and 6 bytes, the range {3, 4} takes
// the last byte of the first and three of the second.
void copy_range(Pieces message, ByteRange range, std::uint8_t* out) {
  std::size_t start = range.offset, n = range.size;
  for (auto p : message) {
    if (n == 0) break;
    if (start >= p.size()) {
      start -= p.size();
      continue;
    }
    const std::size_t here = std::min(n, p.size() - start);
    std::memcpy(out, p.data() + start, here);
    // Once copying has begun, each later piece is read from its start.
    out += here, n -= here, start = 0;
  }
}

std::expected<std::vector<std::uint8_t>, ErrorText> decode_bytes_value(std::span<const std::uint8_t> message) {
  // Wraps the message as a single piece so that both steps serve contiguous input too.
  const std::span<const std::uint8_t> one[] = {message};
  auto range = locate_bytes_value(one);
  if (!range) return std::unexpected(std::move(range.error()));
  std::vector<std::uint8_t> out(range->size);
  copy_range(one, *range, out.data());
  return out;
}

}  // namespace qelm::grpc_wire
