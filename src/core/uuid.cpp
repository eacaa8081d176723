/*
 * Makes version 4 UUIDs from the kernel's random bytes, either one per call or from a buffer that
 * serves many ids before it is refilled. Both ways share the same reader and formatter.
 */
#include "core/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qelm {
namespace {

void random_bytes(std::uint8_t* bytes, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A call may return fewer bytes than asked, so the loop continues from where it stopped.
    got += static_cast<std::size_t>(n);
  }
}

// The text form of 16 random bytes as a version 4 UUID.
std::string uuid_text(std::uint8_t* bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string new_uuid_v4() {
  std::uint8_t bytes[16];
  random_bytes(bytes, sizeof bytes);
  return uuid_text(bytes);
}

std::string UuidBatch::next() {
  // True on the first call too, as used_ starts at the end. If the read throws, used_ stays there
  // and the next call draws afresh.
  if (used_ == sizeof bytes_) {
    random_bytes(bytes_, sizeof bytes_);
    used_ = 0;
  }
  std::uint8_t* id = bytes_ + used_;
  used_ += 16;
  std::string text = uuid_text(id);
  for (std::size_t i = 0; i < 16; ++i) id[i] = 0;  // used once
  return text;
}

}  // namespace qelm
