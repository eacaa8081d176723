#pragma once
// The in-process cache backend: a sharded hash map of cached values with
// expiry checked on access. No capacity limit, no eviction.

#include <cstddef>
#include <memory>

#include "cache/cache_backend.hpp"

namespace qelm {

class QELMMemoryBackend final : public QELMCache {
 public:
  // The hash of a key text; every operation of one backend hashes with the
  // same function. It must be keyed (unpredictable from outside).
  using KeyHash = std::size_t (*)(std::string_view key);

  // `clock` is for tests; by default the system clock is read. `key_hash`:
  // by default a keyed SipHash of the process.
  explicit QELMMemoryBackend(std::shared_ptr<const QELMCacheClock> clock = nullptr, KeyHash key_hash = nullptr);
  ~QELMMemoryBackend() override;
  QELMMemoryBackend(const QELMMemoryBackend&) = delete;
  QELMMemoryBackend& operator=(const QELMMemoryBackend&) = delete;

  QELMResult<std::optional<std::string>> get(std::string_view key) override;
  QELMResult<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_secs) override;
  QELMResult<bool> delete_key(std::string_view key) override;
  QELMResult<void> clear() override;
  // Only hits and misses are counted; every other field stays 0.
  QELMCacheStats stats() override;
  QELMResult<std::uint64_t> cleanup_expired() override;
  bool exists(std::string_view key) override;
  // Every stored key, expired entries not yet removed included.
  QELMResult<std::vector<std::string>> keys() override;
  bool completes_without_waiting() const override { return true; }
  // `use` runs under the shard's lock, on the stored text itself.
  QELMResult<bool> read(std::string_view key, QELMStoredTextReader use) override;
  // Always at hand.
  std::optional<QELMResult<bool>> read_at_hand(std::string_view key, QELMStoredTextReader use) override {
    return read(key, use);
  }

  // The stored entry with its times, for inspection.
  std::optional<QELMCachedValue> entry(std::string_view key) const;

  std::size_t shard_count() const { return shard_mask_ + 1; }
  // Four per processor, rounded up to a power of two.
  static std::size_t default_shard_count();

 private:
  struct Shard;
  // Each operation hashes its key once; the hash picks the shard and probes it.
  Shard& shard_for(std::size_t hash) const;
  std::size_t hash_of(std::string_view key) const;
  std::uint64_t now() const;
  // Removes the entry if it is (still) expired; `count_miss`: counts the miss of a get.
  void remove_if_expired(Shard& shard, std::string_view key, std::size_t hash, std::uint64_t now, bool count_miss);

  std::shared_ptr<const QELMCacheClock> clock_;
  KeyHash key_hash_;
  std::size_t shard_mask_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace qelm
