#pragma once
// The Redis cache backend: one plain string value per key, expiry left to
// the server. The backend owns its connections (hiredis, no runtime needed):
// an operation takes an idle connection, runs its command on the calling
// thread with a reply timeout and hands the connection back. After a
// connection failure the next operation connects again; failed attempts are
// spaced 200 ms, 400 ms, ... apart (7 attempts in a round), and operations
// in between fail at once instead of waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_backend.hpp"

namespace qelm {

inline constexpr std::string_view kRedisClientErrorPrefix = "Redis client error: ";
inline constexpr std::string_view kRedisConnectionErrorPrefix = "Redis connection error: ";
inline constexpr std::string_view kRedisSetErrorPrefix = "Redis set error: ";
inline constexpr std::string_view kRedisDeleteErrorPrefix = "Redis delete error: ";
inline constexpr std::string_view kRedisKeysErrorPrefix = "Redis keys error: ";
inline constexpr std::string_view kRedisClearErrorPrefix = "Redis clear error: ";
// The part of the keyspace that `keys` and `clear` cover.
inline constexpr std::string_view kRedisCacheKeyPattern = "qelm:cache:*";

inline constexpr int kRedisConnectAttempts = 7;
inline constexpr std::chrono::milliseconds kRedisFirstRetryDelay{200};

struct QELMRedisOptions {
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds reply_timeout{5000};
  // Idle connections kept for reuse; more are opened while operations overlap.
  std::size_t max_idle_connections = 10;
  // Injected by tests: the wait between connection attempts in `open`, and
  // the clock that spaces reconnection attempts later on.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The wait after failed attempt `n` (1-based): 200 ms doubled n - 1 times.
std::chrono::milliseconds redis_retry_delay(int failed_attempts);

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
