#pragma once
// Keyed hashing for maps whose keys come from outside (cache keys,
// configuration keys, revoked tokens). SipHash-2-4 under a key drawn once per
// process from the operating system's random source: keys that collide
// cannot be computed in advance, so no input makes a map degrade to a list.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qelm {

// SipHash-2-4 of `text` under the process key with `seed` folded into it.
// Different seeds give unrelated hashes.
std::uint64_t keyed_string_hash(std::string_view text, std::uint64_t seed = 0) noexcept;

// SipHash-1-3 of `text` under a second process key with `seed` folded into
// it: about twice as cheap per byte as keyed_string_hash, as hard to collide
// on purpose without the key. For hot probes of maps whose keys come from
// outside.
std::uint64_t fast_keyed_hash(std::string_view text, std::uint64_t seed = 0) noexcept;

namespace hash_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// SipHash-c-d of `len` bytes under the key (k0, k1).
template <int C, int D>
inline std::uint64_t siphash(const unsigned char* in, std::size_t len, std::uint64_t k0, std::uint64_t k1) noexcept {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  auto word = [](const unsigned char* p, std::size_t n) {  // n bytes, little-endian
    std::uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, p, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return w;
  };
  const std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = word(in + i, 8);
    v3 ^= m;
    for (int r = 0; r < C; ++r) round();
    v0 ^= m;
  }
  // The last 0-7 bytes, read by loads of fixed width: a variable-length copy
  // into a word on the stack stalls the load that reads the word back.
  auto tail = [&word](const unsigned char* p, std::size_t n) -> std::uint64_t {
    if constexpr (std::endian::native == std::endian::little) {
      if (n >= 4) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + n - 4, 4);  // overlaps `lo` by 8 - n bytes, which agree
        return lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
      }
      if (n == 0) return 0;
      return p[0] | (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
             (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
    } else {
      return word(p, n);
    }
  };
  const std::uint64_t b = (static_cast<std::uint64_t>(len) << 56) | tail(in + whole, len - whole);
  v3 ^= b;
  for (int r = 0; r < C; ++r) round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < D; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace hash_detail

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

// The same over fast_keyed_hash.
struct FastKeyedStringHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(fast_keyed_hash(text, seed));
  }
};

}  // namespace qelm
