#pragma once
// Keyed hashing for maps whose keys come from outside (cache keys,
// configuration keys, revoked tokens). SipHash-2-4 under a key drawn once per
// process from the operating system's random source: keys that collide
// cannot be computed in advance, so no input makes a map degrade to a list.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qelm {

// SipHash-2-4 of `text` under the process key with `seed` folded into it.
// Different seeds give unrelated hashes.
std::uint64_t keyed_string_hash(std::string_view text, std::uint64_t seed = 0) noexcept;

// A random seed, cheap to draw: for maps whose iteration order is to differ
// from map to map.
std::uint64_t random_hash_seed() noexcept;

// The hasher of every such map; transparent, so std::string_view probes find
// std::string keys without a copy.
struct KeyedStringHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(keyed_string_hash(text, seed));
  }
};

}  // namespace qelm
