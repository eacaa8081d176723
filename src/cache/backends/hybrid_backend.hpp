#pragma once
// Two levels: a memory backend in front of a Redis backend. Reads are served
// from memory when they can be; a Redis hit is copied into memory for no
// longer than the Redis key has left to live. Writes and removals reach
// memory first, then Redis; nothing is rolled back. A copy is dropped when a
// write, removal or clear of its stripe of keys began, ended or was going
// on while it was read, so an old value never replaces a newer decision.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "cache/backends/memory_backend.hpp"
#include "cache/backends/redis_backend.hpp"

namespace qelm {

class QELMHybridBackend final : public QELMCache {
 public:
  // Fails with the Redis backend's error when Redis cannot be reached.
  static QELMResult<std::shared_ptr<QELMHybridBackend>> open(std::string_view redis_url, QELMRedisOptions options = {},
                                                             std::shared_ptr<const QELMCacheClock> clock = nullptr);
  QELMHybridBackend(std::shared_ptr<QELMMemoryBackend> memory, std::shared_ptr<QELMRedisBackend> redis);

  QELMResult<std::optional<std::string>> get(std::string_view key) override;
  QELMResult<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_secs) override;
  QELMResult<bool> delete_key(std::string_view key) override;
  QELMResult<void> clear() override;
  // Field sums; avg_hit_rate is the plain mean of the two levels' hit rates.
  QELMCacheStats stats() override;
  QELMResult<std::uint64_t> cleanup_expired() override;
  bool exists(std::string_view key) override;
  // Memory keys, then the Redis keys not already listed.
  QELMResult<std::vector<std::string>> keys() override;
  bool completes_without_waiting() const override { return false; }
  // A memory hit is at hand: it neither waits nor asks Redis.
  QELMResult<bool> read(std::string_view key, QELMStoredTextReader use) override;
  std::optional<QELMResult<bool>> read_at_hand(std::string_view key, QELMStoredTextReader use) override;
  QELMResult<bool> read_rest(std::string_view key, QELMStoredTextReader use) override;

  const std::shared_ptr<QELMMemoryBackend>& memory() const { return memory_; }
  const std::shared_ptr<QELMRedisBackend>& redis() const { return redis_; }

 private:
  struct Stripe {
    std::mutex mutex;
    std::uint64_t generation = 0;  // moves when a change starts and when it ends
    int in_flight = 0;             // changes started, not ended
  };
  static constexpr std::size_t kStripes = 64;
  Stripe& stripe_of(std::string_view key);
  // The Redis half of get, after the memory level found nothing.
  std::optional<std::string> get_from_redis(std::string_view key);
  // Marks a change of the key's stripe; `change` runs under the stripe lock.
  template <class F>
  auto changing(std::string_view key, F&& change);
  static void start_change(Stripe& s);
  static void end_change(Stripe& s);

  std::array<Stripe, kStripes> stripes_;
  std::shared_ptr<QELMMemoryBackend> memory_;
  std::shared_ptr<QELMRedisBackend> redis_;
};

}  // namespace qelm
