/*
 * Hashes strings under two random keys, each drawn once per process at its first use, and hands
 * out random seeds from a generator of each thread's own.
 */
#include "core/hash_mix.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <stdexcept>

namespace qelm {
namespace {

using ProcessKey = std::array<unsigned char, crypto_shorthash_KEYBYTES>;

ProcessKey make_process_key() {
  // A throw here meets the noexcept hash function that asked for the key, so the process ends
  // instead of hashing under an unset key.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  ProcessKey key;
  randombytes_buf(key.data(), key.size());
  return key;
}

const ProcessKey& process_key() {
  static const ProcessKey key = make_process_key();
  return key;
}

struct FastKey {
  std::uint64_t k0, k1;
};

FastKey make_fast_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  FastKey key;
  randombytes_buf(&key, sizeof key);
  return key;
}

const FastKey& fast_key() {
  static const FastKey key = make_fast_key();
  return key;
}

}  // namespace

std::uint64_t fast_keyed_hash(std::string_view text, std::uint64_t seed) noexcept {
  const FastKey& key = fast_key();
  return hash_detail::siphash<1, 3>(reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.k0 ^ seed,
                                    key.k1);
}

std::uint64_t keyed_string_hash(std::string_view text, std::uint64_t seed) noexcept {
  ProcessKey key = process_key();
  // Works on a copy, so the shared key stays as drawn. The seed goes in low byte first: 0x0102
  // changes key[0] by 0x02 and key[1] by 0x01, and seed 0 changes nothing.
  for (std::size_t i = 0; i < sizeof seed; ++i) key[i] ^= static_cast<unsigned char>(seed >> (8 * i));
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data());
  std::uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

std::uint64_t random_hash_seed() noexcept {
  static thread_local std::mt19937_64 generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                                std::random_device{}()};
  return generator();
}

}  // namespace qelm
