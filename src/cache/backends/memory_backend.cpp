#include "cache/backends/memory_backend.hpp"

#include <atomic>
#include <bit>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/hash_mix.hpp"

namespace qelm {
namespace {

// A stored key keeps its keyed hash: the map never hashes a key again, not
// when it grows nor when it is probed.
struct StoredKey {
  std::string text;
  std::size_t hash;
};

// A key being looked up, with its hash.
struct Probe {
  std::string_view text;
  std::size_t hash;
};

struct StoredHash {
  using is_transparent = void;
  std::size_t operator()(const StoredKey& k) const noexcept { return k.hash; }
  std::size_t operator()(const Probe& k) const noexcept { return k.hash; }
};

struct StoredEqual {
  using is_transparent = void;
  static bool same(std::size_t ha, std::string_view a, std::size_t hb, std::string_view b) noexcept {
    return ha == hb && a == b;
  }
  bool operator()(const StoredKey& a, const StoredKey& b) const noexcept {
    return same(a.hash, a.text, b.hash, b.text);
  }
  bool operator()(const Probe& a, const StoredKey& b) const noexcept { return same(a.hash, a.text, b.hash, b.text); }
  bool operator()(const StoredKey& a, const Probe& b) const noexcept { return same(a.hash, a.text, b.hash, b.text); }
};

}  // namespace

// One exclusive lock per shard: its sections are short, and an uncontended
// mutex costs far less than either side of a reader-writer lock. The
// counters change only under the lock, so a count is a plain load and
// store; stats reads them without it.
struct alignas(64) QELMMemoryBackend::Shard {
  mutable std::mutex lock;
  std::unordered_map<StoredKey, QELMCachedValue, StoredHash, StoredEqual> map;
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};

  // Under `lock`.
  static void count(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

std::size_t QELMMemoryBackend::default_shard_count() {
  const std::size_t cpus = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::bit_ceil(cpus * 4);
}

QELMMemoryBackend::QELMMemoryBackend(std::shared_ptr<const QELMCacheClock> clock, KeyHash key_hash)
    : clock_(std::move(clock)),
      key_hash_(key_hash),
      shard_mask_(default_shard_count() - 1),
      shards_(std::make_unique<Shard[]>(shard_mask_ + 1)) {}

QELMMemoryBackend::~QELMMemoryBackend() = default;

// The high bits choose the shard; the table's buckets use the hash modulo a
// prime, so keys of one shard still spread over its buckets.
QELMMemoryBackend::Shard& QELMMemoryBackend::shard_for(std::size_t hash) const {
  return shards_[(hash >> 32) & shard_mask_];
}

std::size_t QELMMemoryBackend::hash_of(std::string_view key) const {
  return key_hash_ ? key_hash_(key) : FastKeyedStringHash{}(key);
}

std::uint64_t QELMMemoryBackend::now() const { return clock_ ? clock_->now_secs() : system_now_secs(); }

void QELMMemoryBackend::remove_if_expired(Shard& shard, std::string_view key, std::size_t hash, std::uint64_t now,
                                          bool count_miss) {
  // The entry is tested again under the lock taken anew: a value written
  // since the first test is fresh and stays.
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(Probe{key, hash});
  if (it != shard.map.end() && it->second.is_expired(now)) shard.map.erase(it);
  if (count_miss) Shard::count(shard.misses);
}

QELMResult<bool> QELMMemoryBackend::read(std::string_view key, QELMStoredTextReader use) {
  const Probe p{key, hash_of(key)};
  Shard& shard = shard_for(p.hash);
  std::uint64_t t = 0;
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.map.find(p);
    if (it == shard.map.end()) {
      Shard::count(shard.misses);
      return false;
    }
    // The clock is read only for an entry that can expire.
    if (!it->second.expires_at || !it->second.is_expired(t = now())) {
      Shard::count(shard.hits);
      auto used = use(it->second.value);
      lock.unlock();
      if (!used) return fail(std::move(used.error()));
      return true;
    }
  }
  remove_if_expired(shard, key, p.hash, t, true);
  return false;
}

QELMResult<std::optional<std::string>> QELMMemoryBackend::get(std::string_view key) {
  std::optional<std::string> value;
  auto found = read(key, [&](std::string_view text) -> QELMResult<void> {
    value.emplace(text);
    return {};
  });
  if (!found) return fail(std::move(found.error()));
  return value;
}

QELMResult<void> QELMMemoryBackend::set(std::string_view key, std::string_view value,
                                        std::optional<std::uint64_t> ttl_secs) {
  const std::uint64_t t = now();
  const Probe p{key, hash_of(key)};
  Shard& shard = shard_for(p.hash);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(p);
  if (it == shard.map.end()) {
    shard.map.emplace(StoredKey{std::string(key), p.hash}, QELMCachedValue::create(std::string(value), ttl_secs, t));
  } else {
    // The whole entry is replaced; the text reuses the old one's storage
    // unless that is far larger.
    QELMCachedValue& entry = it->second;
    if (entry.value.capacity() > 2 * value.size() + 256)
      entry.value = std::string(value);
    else
      entry.value.assign(value);
    entry.last_accessed = t;
    entry.expires_at.reset();
    if (ttl_secs) entry.expires_at = expiry_after(t, *ttl_secs);
  }
  return {};
}

QELMResult<bool> QELMMemoryBackend::delete_key(std::string_view key) {
  const Probe p{key, hash_of(key)};
  Shard& shard = shard_for(p.hash);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(p);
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
  const Probe p{key, hash_of(key)};
  Shard& shard = shard_for(p.hash);
  const std::uint64_t t = now();
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.map.find(p);
    if (it == shard.map.end()) return false;
    if (!it->second.is_expired(t)) return true;
  }
  remove_if_expired(shard, key, p.hash, t, false);
  return false;
}

QELMResult<std::vector<std::string>> QELMMemoryBackend::keys() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= shard_mask_; ++i) {
    std::unique_lock lock(shards_[i].lock);
    for (const auto& kv : shards_[i].map) out.push_back(kv.first.text);
  }
  return out;
}

std::optional<QELMCachedValue> QELMMemoryBackend::entry(std::string_view key) const {
  const Probe p{key, hash_of(key)};
  Shard& shard = shard_for(p.hash);
  std::unique_lock lock(shard.lock);
  auto it = shard.map.find(p);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace qelm
