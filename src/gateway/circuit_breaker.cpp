/*
 * Builds a breaker's state in one shared block and reads it back. Copies of a breaker point to the
 * same block, so they see the same state, time points and counters, while each holds its own copy
 * of the settings. The state and the two time points sit behind separate locks and the counters
 * are atomics, so values taken from several getters need not belong to one moment.
 */
#include "gateway/circuit_breaker.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace qelm {

struct QELMCircuitBreaker::Shared {
  explicit Shared(Clock::time_point now) : window_start(now) {}

  mutable std::shared_mutex last_failure_mutex;
  // Empty in a new breaker, so a reader can tell "no failure yet" from a real time.
  std::optional<Clock::time_point> last_failure_time;
  mutable std::shared_mutex window_mutex;
  Clock::time_point window_start;
  mutable std::shared_mutex state_mutex;
  QELMCircuitBreakerState state = QELMCircuitBreakerState::Closed;
  std::atomic<std::uint64_t> failure_count{0};
  std::atomic<std::uint64_t> success_count{0};
  std::atomic<std::uint64_t> consecutive_failures{0};
  std::atomic<std::uint64_t> consecutive_successes{0};
};

QELMCircuitBreaker::QELMCircuitBreaker(QELMCircuitBreakerConfig config)
    : shared_(std::make_shared<Shared>(Clock::now())), config_(config) {}

QELMCircuitBreakerState QELMCircuitBreaker::state() const {
  std::shared_lock lock(shared_->state_mutex);
  return shared_->state;
}

std::optional<QELMCircuitBreaker::Clock::time_point> QELMCircuitBreaker::last_failure_time() const {
  std::shared_lock lock(shared_->last_failure_mutex);
  return shared_->last_failure_time;
}

QELMCircuitBreaker::Clock::time_point QELMCircuitBreaker::window_start() const {
  std::shared_lock lock(shared_->window_mutex);
  return shared_->window_start;
}

std::uint64_t QELMCircuitBreaker::failure_count() const { return shared_->failure_count.load(); }
std::uint64_t QELMCircuitBreaker::success_count() const { return shared_->success_count.load(); }
std::uint64_t QELMCircuitBreaker::consecutive_failures() const { return shared_->consecutive_failures.load(); }
std::uint64_t QELMCircuitBreaker::consecutive_successes() const { return shared_->consecutive_successes.load(); }

}  // namespace qelm
