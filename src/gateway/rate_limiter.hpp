#pragma once
// The gateway's token-bucket rate limiter: its settings and a map from a
// client key to that client's bucket, empty when built. Nothing takes tokens
// from it yet. The sliding-window limiter is a class without state.

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/hash_mix.hpp"
#include "gateway/policy.hpp"

namespace qelm {

struct TokenBucket;  // one client's bucket; no operation creates one yet

class QELMRateLimiter {
 public:
  explicit QELMRateLimiter(QELMRateLimitConfig config) : config_(config) {}

  const QELMRateLimitConfig& config() const { return config_; }
  std::size_t bucket_count() const {
    std::shared_lock lock(buckets_mutex_);
    return buckets_.size();
  }

 private:
  mutable std::shared_mutex buckets_mutex_;
  // Client ids come from outside.
  std::unordered_map<std::string, std::shared_ptr<TokenBucket>, KeyedStringHash, std::equal_to<>> buckets_;
  QELMRateLimitConfig config_;
};

struct QELMSlidingWindowRateLimiter {};

}  // namespace qelm
