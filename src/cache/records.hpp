#pragma once
// The cache's value types: a cached text with its times, the statistics
// record, the invalidation event, and the clock that expiry reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qelm {

// Now for the cache: whole seconds since the Unix epoch, 0 before it.
class QELMCacheClock {
 public:
  virtual ~QELMCacheClock() = default;
  virtual std::uint64_t now_secs() const = 0;
};

// The system clock (coarse, read without a system call where possible).
std::uint64_t system_now_secs();
const std::shared_ptr<const QELMCacheClock>& system_cache_clock();

// now + ttl, saturating instead of wrapping into the past.
inline std::uint64_t expiry_after(std::uint64_t now, std::uint64_t ttl_secs) {
  std::uint64_t at = now + ttl_secs;
  return at < now ? UINT64_MAX : at;
}

struct QELMCachedValue {
  std::optional<std::uint64_t> expires_at;     // absent: never expires
  std::optional<std::uint64_t> last_accessed;  // time of the last write or touch
  std::string value;

  // last_accessed = now; expires_at = now + ttl (saturating) when a TTL is given.
  static QELMCachedValue create(std::string value, std::optional<std::uint64_t> ttl_secs,
                                std::uint64_t now = system_now_secs());
  // Empty text, no expiry, last_accessed = now.
  static QELMCachedValue default_value(std::uint64_t now = system_now_secs());

  void touch(std::uint64_t now = system_now_secs()) { last_accessed = now; }
  // Expired exactly when expires_at is present and now >= expires_at.
  bool is_expired(std::uint64_t now = system_now_secs()) const { return expires_at && now >= *expires_at; }

  bool operator==(const QELMCachedValue&) const = default;
};

struct QELMCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t entries = 0;
  std::uint64_t memory_usage_bytes = 0;
  double avg_hit_rate = 0.0;
  std::uint64_t hit_count = 0;
  std::uint64_t miss_count = 0;
  std::uint64_t eviction_count = 0;

  static QELMCacheStats default_stats() { return {}; }
  bool operator==(const QELMCacheStats&) const = default;
};

// hits / (hits + misses), 0.0 when there were no lookups.
double hit_rate(std::uint64_t hits, std::uint64_t misses);

class QELMCacheEvent {
 public:
  enum class Tag : std::uint8_t { Invalidate = 0, InvalidatePattern = 1, Clear = 2 };

  static QELMCacheEvent invalidate(std::string key) { return QELMCacheEvent(Tag::Invalidate, std::move(key)); }
  static QELMCacheEvent invalidate_pattern(std::string pattern) {
    return QELMCacheEvent(Tag::InvalidatePattern, std::move(pattern));
  }
  static QELMCacheEvent clear() { return QELMCacheEvent(Tag::Clear, {}); }

  Tag tag() const { return tag_; }
  // The key of Invalidate, the pattern of InvalidatePattern, empty for Clear.
  const std::string& key() const { return text_; }
  const std::string& pattern() const { return text_; }

  bool operator==(const QELMCacheEvent&) const = default;

 private:
  friend class QELMCacheEventChannel;  // refills ring slots in place
  QELMCacheEvent(Tag tag, std::string text) : tag_(tag), text_(std::move(text)) {}
  Tag tag_;
  std::string text_;
};

}  // namespace qelm
