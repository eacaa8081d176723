#pragma once
// Random identifiers.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelm {

// A version 4 UUID from the operating system's random source, in lower-case
// text form (36 characters).
std::string new_uuid_v4();

// The same UUIDs, their random bytes drawn from the operating system 64 ids
// at a time (one system call for many). Used by one thread at a time.
class UuidBatch {
 public:
  std::string next();

 private:
  static constexpr std::size_t kIds = 64;
  std::uint8_t bytes_[16 * kIds];
  std::size_t used_ = sizeof bytes_;
};

}  // namespace qelm
