/*
 * Defaults sit in the member initializers, so a default-constructed object and the `default_`
 * functions give the same settings. Equality compares member by member. The field tables at the
 * end pair names with descriptions and are kept by hand beside the structs.
 */
#pragma once
// Cache settings: the backend choice, the cache configuration and the
// per-entry caching policy. Plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qelm {

// The values index the name table in config.cpp, so a new or reordered enumerator needs the same
// change there.
enum class QELMCacheBackendType : std::uint8_t { Memory = 0, Redis = 1, Hybrid = 2 };

// "Memory", "Redis", "Hybrid".
std::string_view backend_type_name(QELMCacheBackendType type);
// "QELMCacheBackendType.Memory", ...
std::string_view backend_type_repr(QELMCacheBackendType type);

inline constexpr std::string_view kDefaultCacheRedisUrl = "redis://127.0.0.1:6379";

// `build_cache_backend` uses `redis_url` only when `backend_type` is Redis or Hybrid.
struct QELMCacheConfig {
  bool enabled = true;
  std::uint64_t default_ttl_secs = 3600;
  std::uint64_t max_memory_mb = 512;
  std::uint64_t cleanup_interval_secs = 300;
  QELMCacheBackendType backend_type = QELMCacheBackendType::Memory;
  std::string redis_url{kDefaultCacheRedisUrl};
  std::uint64_t redis_pool_size = 10;

  static QELMCacheConfig default_config() { return {}; }
  bool operator==(const QELMCacheConfig&) const = default;
};

struct QELMCachePolicy {
  // Whole seconds plus the nanoseconds below one second.
  struct Duration {
    // 1.5 seconds is secs = 1, nanos = 500000000. Equality compares the two fields as they are, so
    // 0 s plus 1000000000 ns would not equal 1 s.
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Duration&) const = default;
  };
  // An empty optional is distinct from a zero duration; the default is one hour.
  std::optional<Duration> ttl = Duration{3600, 0};
  bool refresh_on_access = false;
  std::optional<std::uint64_t> max_size;

  static QELMCachePolicy default_policy() { return {}; }
  bool operator==(const QELMCachePolicy&) const = default;
};

// Property documentation of the Python classes, in field order.
struct QELMFieldDoc {
  // Both members are views, so the text they name must outlive the entry; the tables below use
  // string literals.
  std::string_view name;
  std::string_view doc;
};
// The size is part of the type: a new field needs its row here and a larger count.
inline constexpr std::array<QELMFieldDoc, 7> kCacheConfigFieldDocs{{
    {"enabled", "Whether caching is enabled"},
    {"default_ttl_secs", "Default time-to-live in seconds"},
    {"max_memory_mb", "Maximum memory usage in megabytes"},
    {"cleanup_interval_secs", "Interval for cleaning up expired entries in seconds"},
    {"backend_type", "Type of cache backend to use"},
    {"redis_url", "Redis connection URL (if using Redis or Hybrid backend)"},
    {"redis_pool_size", "Redis connection pool size"},
}};
inline constexpr std::array<QELMFieldDoc, 3> kCachePolicyFieldDocs{{
    {"ttl", "Time-to-live for cache entries"},
    {"refresh_on_access", "Whether to refresh TTL on access"},
    {"max_size", "Maximum size for cached data in bytes"},
}};

}  // namespace qelm
