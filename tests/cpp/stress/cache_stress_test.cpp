// Threads on one memory cache: each owns some keys and shares others, while
// listing, expiry sweeps and clears run beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cache/backends/memory_backend.hpp"

namespace qelm {
namespace {

class SteppingClock final : public QELMCacheClock {
 public:
  std::uint64_t now_secs() const override { return now.load(); }
  std::atomic<std::uint64_t> now{1000};
};

TEST(CacheStress, OwnKeysReadBackExactlyAndSharedKeysNeverMixValues) {
  constexpr int kThreads = 8, kRounds = 3000, kShared = 8;
  auto clock = std::make_shared<SteppingClock>();
  QELMMemoryBackend cache(clock);
  std::atomic<int> faults{0};
  std::atomic<std::uint64_t> gets{0};
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string own = "own-" + std::to_string(t) + "-" + std::to_string(i % 16);
        const std::string value = "t" + std::to_string(t) + ":" + std::to_string(i);
        if (!cache.set(own, value, std::nullopt)) ++faults;
        auto back = cache.get(own);
        ++gets;
        if (!back || *back != value) ++faults;
        const std::string shared = "shared-" + std::to_string(i % kShared);
        // Short lifetimes, so that the sweeps below find expired entries.
        if (!cache.set(shared, shared + "=" + value, i % 3 == 0 ? std::optional<std::uint64_t>(1) : std::nullopt))
          ++faults;
        auto seen = cache.get(shared);
        ++gets;
        if (!seen || (*seen && !seen->value().starts_with(shared + "="))) ++faults;
        if (i % 7 == 0 && !cache.delete_key(shared)) ++faults;
        (void)cache.exists(own);
      }
    });
  // Sweeps, listings and a moving clock beside the writers.
  threads.emplace_back([&] {
    while (!done) {
      clock->now += 1;
      if (!cache.cleanup_expired()) ++faults;
      auto keys = cache.keys();
      if (!keys) ++faults;
      for (const auto& k : *keys)
        if (!k.starts_with("own-") && !k.starts_with("shared-")) ++faults;
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < kThreads; ++t) threads[t].join();
  done = true;
  threads.back().join();

  EXPECT_EQ(faults, 0);
  const QELMCacheStats stats = cache.stats();
  EXPECT_EQ(stats.hits + stats.misses, gets.load());
  // The last value each thread wrote to its keys is there.
  for (int t = 0; t < kThreads; ++t)
    for (int i = kRounds - 16; i < kRounds; ++i) {
      auto v = cache.get("own-" + std::to_string(t) + "-" + std::to_string(i % 16));
      ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, "t" + std::to_string(t) + ":" + std::to_string(i));
    }
  EXPECT_TRUE(cache.clear());
  EXPECT_TRUE(cache.keys()->empty());
}

}  // namespace
}  // namespace qelm
