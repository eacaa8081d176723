#pragma once
// Seeds and mixing for hash maps sharded by a string hash.

#include <cstddef>
#include <random>

namespace qelm {

// A seed from the operating system's random source.
inline std::size_t random_hash_seed() {
  std::random_device rd;
  return (static_cast<std::size_t>(rd()) << 32) ^ rd();
}

// Spreads a string hash so that shard choice and bucket choice differ.
inline std::size_t mix_hash(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace qelm
