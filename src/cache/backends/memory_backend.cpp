#include "cache/backends/memory_backend.hpp"

#include <atomic>
#include <bit>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/hash_mix.hpp"

namespace qelm {
namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct alignas(64) QELMMemoryBackend::Shard {
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, QELMCachedValue, KeyHash, std::equal_to<>> map;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
};

std::size_t QELMMemoryBackend::default_shard_count() {
  const std::size_t cpus = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::bit_ceil(cpus * 4);
}

QELMMemoryBackend::QELMMemoryBackend(std::shared_ptr<const QELMCacheClock> clock)
    : clock_(std::move(clock)),
      shard_mask_(default_shard_count() - 1),
      seed_(random_hash_seed()),
      shards_(std::make_unique<Shard[]>(shard_mask_ + 1)) {}

QELMMemoryBackend::~QELMMemoryBackend() = default;

QELMMemoryBackend::Shard& QELMMemoryBackend::shard_for(std::string_view key) const {
  return shards_[mix_hash(std::hash<std::string_view>{}(key) ^ seed_) & shard_mask_];
}

std::uint64_t QELMMemoryBackend::now() const { return clock_ ? clock_->now_secs() : system_now_secs(); }

void QELMMemoryBackend::remove_if_expired(Shard& shard, std::string_view key, std::uint64_t now) {
  // The entry is tested again under the exclusive lock: a value written since
  // the shared-lock test is fresh and stays.
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it != shard.map.end() && it->second.is_expired(now)) shard.map.erase(it);
}

QELMResult<std::optional<std::string>> QELMMemoryBackend::get(std::string_view key) {
  Shard& shard = shard_for(key);
  const std::uint64_t t = now();
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) {
      lock.unlock();
      shard.misses.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (!it->second.is_expired(t)) {
      std::string value = it->second.value;
      lock.unlock();
      shard.hits.fetch_add(1, std::memory_order_relaxed);
      return value;
    }
  }
  remove_if_expired(shard, key, t);
  shard.misses.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

QELMResult<void> QELMMemoryBackend::set(std::string_view key, std::string_view value,
                                        std::optional<std::uint64_t> ttl_secs) {
  QELMCachedValue entry = QELMCachedValue::create(std::string(value), ttl_secs, now());
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it == shard.map.end())
    shard.map.emplace(std::string(key), std::move(entry));
  else
    it->second = std::move(entry);
  return {};
}

QELMResult<bool> QELMMemoryBackend::delete_key(std::string_view key) {
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return false;
  shard.map.erase(it);
  return true;
}

QELMResult<void> QELMMemoryBackend::clear() {
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    std::unique_lock lock(shards_[i].lock);
    shards_[i].map.clear();
  }
  return {};
}

QELMCacheStats QELMMemoryBackend::stats() {
  QELMCacheStats s;
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    s.hits += shards_[i].hits.load(std::memory_order_relaxed);
    s.misses += shards_[i].misses.load(std::memory_order_relaxed);
  }
  return s;
}

QELMResult<std::uint64_t> QELMMemoryBackend::cleanup_expired() {
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    Shard& shard = shards_[i];
    const std::uint64_t t = now();
    std::unique_lock lock(shard.lock);
    removed += std::erase_if(shard.map, [t](const auto& kv) { return kv.second.is_expired(t); });
  }
  return removed;
}

bool QELMMemoryBackend::exists(std::string_view key) {
  Shard& shard = shard_for(key);
  const std::uint64_t t = now();
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    if (!it->second.is_expired(t)) return true;
  }
  remove_if_expired(shard, key, t);
  return false;
}

QELMResult<std::vector<std::string>> QELMMemoryBackend::keys() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    std::shared_lock lock(shards_[i].lock);
    for (const auto& kv : shards_[i].map) out.push_back(kv.first);
  }
  return out;
}

std::optional<QELMCachedValue> QELMMemoryBackend::entry(std::string_view key) const {
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.lock);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace qelm
