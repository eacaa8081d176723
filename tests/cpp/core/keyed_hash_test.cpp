// Keys that all collide under the standard library's unseeded string hash
// must not slow the maps whose keys come from outside.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "auth/revocation.hpp"
#include "cache/backends/memory_backend.hpp"
#include "config/config.hpp"
#include "config/yaml_reader.hpp"
#include "core/hash_mix.hpp"

namespace qelm {
namespace {

// libstdc++ hashes a string of two 8-byte blocks as h = ((h0 ^ g(a)) * m ^
// g(b)) * m before its final mix, where g is a bijection and h0 depends only
// on the length. For any first block a there is a second block b that lands
// on one chosen state: every such key hashes alike.
constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr std::uint64_t kSeed = 0xc70f6907;

constexpr std::uint64_t inverse(std::uint64_t m) {
  std::uint64_t x = m;
  for (int i = 0; i < 6; ++i) x *= 2 - m * x;
  return x;
}
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
constexpr std::uint64_t g(std::uint64_t x) { return shift_mix(x * kMul) * kMul; }
constexpr std::uint64_t g_inverse(std::uint64_t y) { return shift_mix(y * inverse(kMul)) * inverse(kMul); }

std::vector<std::string> colliding_keys(std::size_t count) {
  const std::uint64_t h0 = kSeed ^ (16 * kMul);
  const std::uint64_t target = 0x0123456789abcdefULL;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t a = 0x2d79656b00000000ULL | i;  // "key-" and a counter
    const std::uint64_t h1 = (h0 ^ g(a)) * kMul;
    const std::uint64_t b = g_inverse((target * inverse(kMul)) ^ h1);
    std::string key(16, '\0');
    std::memcpy(key.data(), &a, 8);
    std::memcpy(key.data() + 8, &b, 8);
    keys.push_back(std::move(key));
  }
  return keys;
}

constexpr std::size_t kKeys = 32768;

class HashFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = colliding_keys(kKeys);
    std::unordered_set<std::size_t> std_hashes;
    for (const auto& k : keys_) std_hashes.insert(std::hash<std::string_view>{}(k));
    if (std_hashes.size() != 1) GTEST_SKIP() << "this standard library hashes strings differently";
  }

  // Unseeded, these insertions take from 20 s to a minute; keyed, milliseconds.
  template <class F>
  void expect_fast(const char* what, F&& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << what;
  }

  std::vector<std::string> keys_;
};

TEST_F(HashFlood, KeyedHashesSpreadTheKeys) {
  std::unordered_set<std::uint64_t> keyed, fast;
  for (const auto& k : keys_) {
    keyed.insert(KeyedStringHash{}(k));
    fast.insert(FastKeyedStringHash{}(k));
  }
  EXPECT_EQ(keyed.size(), kKeys);
  EXPECT_EQ(fast.size(), kKeys);
}

// The round function against the reference vectors (key and message bytes
// 0, 1, 2, ...) and against libsodium's SipHash-2-4 for every tail length.
TEST(SipHash, MatchesTheReference) {
  unsigned char key[16], text[64];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 64; ++i) text[i] = static_cast<unsigned char>(i);
  std::uint64_t k0, k1;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  EXPECT_EQ((hash_detail::siphash<2, 4>(text, 0, k0, k1)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ((hash_detail::siphash<2, 4>(text, 15, k0, k1)), 0xa129ca6149be45e5ULL);
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t n = 0; n <= sizeof text; ++n) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, text, n, key);
    std::uint64_t expected;
    std::memcpy(&expected, out, 8);
    EXPECT_EQ((hash_detail::siphash<2, 4>(text, n, k0, k1)), expected) << n;
  }
  EXPECT_NE((hash_detail::siphash<1, 3>(text, 15, k0, k1)), (hash_detail::siphash<2, 4>(text, 15, k0, k1)));
}

TEST_F(HashFlood, MemoryCacheStaysFast) {
  QELMMemoryBackend cache;
  expect_fast("memory cache", [&] {
    for (const auto& k : keys_) ASSERT_TRUE(cache.set(k, k, 60));
    for (const auto& k : keys_) ASSERT_EQ(cache.get(k).value(), k);
  });
  EXPECT_EQ(cache.keys()->size(), kKeys);
}

TEST_F(HashFlood, ConfigurationStaysFast) {
  QELMConfig config;
  expect_fast("configuration", [&] {
    for (const auto& k : keys_) config.set(k, "v");
    for (const auto& k : keys_) ASSERT_TRUE(config.contains(k));
  });
  EXPECT_EQ(config.len(), kKeys);
}

TEST_F(HashFlood, RevocationListStaysFast) {
  QELMJWTRevocationList list(kKeys);
  expect_fast("revocation list", [&] {
    for (const auto& k : keys_) ASSERT_TRUE(list.revoke_token(k, "user", std::nullopt, 600));
    for (const auto& k : keys_) ASSERT_TRUE(list.is_revoked(k));
  });
}

// A YAML mapping whose names all land in one window of the unseeded hash's
// table (found here as an attacker finds them offline) loads at the cost of
// one of ordinary names: the repeated-key check is on the keyed hash.
TEST(YamlRepeatedKeys, NamesCraftedForTheUnseededHashCostWhatOrdinaryNamesCost) {
  constexpr std::size_t kNames = 16384;
  constexpr std::size_t kSlots = 32768;  // the check's table for this many names
  constexpr std::size_t kWindow = 512;
  auto document = [&](bool crafted) {
    std::string text;
    std::size_t found = 0;
    for (std::uint64_t i = 0; found < kNames; ++i) {
      const std::string name = "k" + std::to_string(i);
      if (crafted && (std::hash<std::string_view>{}(name) & (kSlots - 1)) >= kWindow) continue;
      text += name + ": 1\n";
      ++found;
    }
    return text;
  };
  const std::string ordinary = document(false), crafted = document(true);
  auto cost = [](const std::string& text) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 5; ++round) {
      std::size_t documents = 0;
      const auto start = std::chrono::steady_clock::now();
      auto read = read_yaml_documents(text, ConfigLoadLimits{}, [&](const YamlValue&) { ++documents; });
      best = std::min(best, std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(read && documents == 1);
    }
    return best;
  };
  const auto plain = cost(ordinary), flood = cost(crafted);
  EXPECT_LT(flood, plain * 4) << std::chrono::duration<double>(flood).count() << " s against "
                              << std::chrono::duration<double>(plain).count() << " s";
}

TEST(KeyedStringHash, SeedsAndProcessesGiveUnrelatedHashes) {
  const std::string key = "log.level";
  EXPECT_NE(KeyedStringHash{}(key), std::hash<std::string_view>{}(key));
  EXPECT_NE(KeyedStringHash{1}(key), KeyedStringHash{2}(key));
  EXPECT_EQ(KeyedStringHash{7}(key), KeyedStringHash{7}(std::string_view(key)));

  // The process key is drawn anew by every process.
  if (const char* print = std::getenv("QELM_PRINT_KEYED_HASH")) {
    std::printf("keyed-hash=%llu-%llu\n", static_cast<unsigned long long>(KeyedStringHash{}(print)),
                static_cast<unsigned long long>(FastKeyedStringHash{}(print)));
    return;
  }
  const std::string cmd = "QELM_PRINT_KEYED_HASH=" + key + " " +
                          std::filesystem::read_symlink("/proc/self/exe").string() +
                          " --gtest_filter=KeyedStringHash.* 2>/dev/null";
  auto other_process = [&] {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    const auto at = out.find("keyed-hash=");
    return at == std::string::npos ? std::string() : out.substr(at + 11, out.find('\n', at) - at - 11);
  };
  const std::string first = other_process();
  const std::string second = other_process();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::to_string(KeyedStringHash{}(key)) + "-" + std::to_string(FastKeyedStringHash{}(key)));
  EXPECT_NE(FastKeyedStringHash{}(key), KeyedStringHash{}(key));
  EXPECT_NE(FastKeyedStringHash{1}(key), FastKeyedStringHash{2}(key));
}

}  // namespace
}  // namespace qelm
