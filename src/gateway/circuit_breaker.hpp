#pragma once
// The circuit breaker that the gateway and the service mesh build: a shared
// state (state, failure and window time points, four counters) and a copy of
// its settings. Built closed with zero counters; nothing records calls in it
// or moves it between states yet.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "gateway/policy.hpp"

namespace qelm {

class QELMCircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the monotonic clock once: the start of the first window.
  explicit QELMCircuitBreaker(QELMCircuitBreakerConfig config);

  const QELMCircuitBreakerConfig& config() const { return config_; }
  QELMCircuitBreakerState state() const;
  std::optional<Clock::time_point> last_failure_time() const;
  Clock::time_point window_start() const;
  std::uint64_t failure_count() const;
  std::uint64_t success_count() const;
  std::uint64_t consecutive_failures() const;
  std::uint64_t consecutive_successes() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  QELMCircuitBreakerConfig config_;
};

}  // namespace qelm
