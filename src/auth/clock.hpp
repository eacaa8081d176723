#pragma once
// The wall clock read by tokens, revocations and sessions, and a settable one
// for tests.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qelm {

class QELMAuthClock {
 public:
  virtual ~QELMAuthClock() = default;
  // Whole seconds since the Unix epoch, the fraction dropped; nothing when
  // the clock reads before the epoch.
  virtual std::optional<std::uint64_t> now_secs() const = 0;
  // The latest reading now_secs() has given, or now if later: a step back
  // of the wall clock does not lower it.
  virtual std::uint64_t latest_secs() const = 0;
  // Whole seconds of a clock that no step moves, from an arbitrary origin:
  // how much time has really passed.
  virtual std::uint64_t steady_secs() const = 0;
};

const std::shared_ptr<const QELMAuthClock>& system_auth_clock();

// now_secs() with a reading before the epoch taken as 0.
inline std::uint64_t secs_or_zero(const QELMAuthClock& clock) { return clock.now_secs().value_or(0); }

// a + b, at most 2^64 - 1.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Raises `a` to `v` when `v` is greater.
inline void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// A clock for tests: set() steps the wall clock (as an administrator or NTP
// would), advance() lets time pass (wall and steady clock alike).
class ManualAuthClock final : public QELMAuthClock {
 public:
  explicit ManualAuthClock(std::int64_t secs) : secs_(secs) {}
  std::optional<std::uint64_t> now_secs() const override {
    const std::int64_t s = secs_.load(std::memory_order_relaxed);
    if (s < 0) return std::nullopt;
    raise_to(latest_, static_cast<std::uint64_t>(s));
    return static_cast<std::uint64_t>(s);
  }
  std::uint64_t latest_secs() const override {
    return std::max(latest_.load(std::memory_order_relaxed), now_secs().value_or(0));
  }
  std::uint64_t steady_secs() const override { return steady_.load(std::memory_order_relaxed); }
  void set(std::int64_t secs) { secs_.store(secs, std::memory_order_relaxed); }
  // A negative amount steps the wall clock back; the steady clock stays.
  void advance(std::int64_t secs) {
    secs_.fetch_add(secs, std::memory_order_relaxed);
    if (secs > 0) steady_.fetch_add(static_cast<std::uint64_t>(secs), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t> secs_;
  mutable std::atomic<std::uint64_t> latest_{0};
  std::atomic<std::uint64_t> steady_{0};
};

}  // namespace qelm
