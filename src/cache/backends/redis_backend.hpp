#pragma once
// The Redis cache backend: one plain string value per key, expiry left to
// the server. Its commands run on the calling thread over a managed
// connection (net/redis_connection.hpp: the pool, reply timeouts and the
// reconnection back-off); no runtime is needed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_backend.hpp"
#include "net/redis_connection.hpp"

namespace qelm {

inline constexpr std::string_view kRedisClientErrorPrefix = "Redis client error: ";
inline constexpr std::string_view kRedisConnectionErrorPrefix = "Redis connection error: ";
inline constexpr std::string_view kRedisSetErrorPrefix = "Redis set error: ";
inline constexpr std::string_view kRedisDeleteErrorPrefix = "Redis delete error: ";
inline constexpr std::string_view kRedisKeysErrorPrefix = "Redis keys error: ";
inline constexpr std::string_view kRedisClearErrorPrefix = "Redis clear error: ";
// The part of the keyspace that `keys` and `clear` cover.
inline constexpr std::string_view kRedisCacheKeyPattern = "qelm:cache:*";

class QELMRedisBackend final : public QELMCache {
 public:
  // Parses the URL (redis://[user][:password@]host[:port][/db], or
  // unix:///path[?db=n]) and connects, retrying with back-off. The error
  // texts never contain the password.
  static QELMResult<std::shared_ptr<QELMRedisBackend>> open(std::string_view url, QELMRedisOptions options = {});
  ~QELMRedisBackend() override;

  // A miss for every failure; a stored JSON value other than a string counts
  // as an error (stats: eviction_count) and reads as nothing. Any other text
  // is returned as stored.
  QELMResult<std::optional<std::string>> get(std::string_view key) override;
  // SET, or SETEX with the lifetime (0 included: the server refuses it).
  QELMResult<void> set(std::string_view key, std::string_view value, std::optional<std::uint64_t> ttl_secs) override;
  QELMResult<bool> delete_key(std::string_view key) override;
  // Deletes the keys beginning with "qelm:cache:".
  QELMResult<void> clear() override;
  // entries = DBSIZE (0 when it fails); eviction_count = the error counter.
  QELMCacheStats stats() override;
  QELMResult<std::uint64_t> cleanup_expired() override { return std::uint64_t{0}; }
  bool exists(std::string_view key) override;
  // The keys beginning with "qelm:cache:", as the server lists them.
  QELMResult<std::vector<std::string>> keys() override;
  bool completes_without_waiting() const override { return false; }

  // `get` together with the key's remaining time to live, in one round trip.
  struct TimedValue {
    std::string value;
    std::optional<std::chrono::milliseconds> remaining;  // absent: the key has no expiry
    bool gone = false;                                   // the key expired between the two reads
  };
  std::optional<TimedValue> get_with_ttl(std::string_view key);

 private:
  struct Impl;
  explicit QELMRedisBackend(std::unique_ptr<Impl> impl);
  std::optional<TimedValue> lookup(std::string_view key, bool with_ttl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
