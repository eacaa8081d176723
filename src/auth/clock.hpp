#pragma once
// The wall clock read by tokens, revocations and sessions, and a settable one
// for tests.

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
};

const std::shared_ptr<const QELMAuthClock>& system_auth_clock();

// now_secs() with a reading before the epoch taken as 0.
inline std::uint64_t secs_or_zero(const QELMAuthClock& clock) { return clock.now_secs().value_or(0); }

// a + b, at most 2^64 - 1.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// A clock that reads what it was last set to (tests).
class ManualAuthClock final : public QELMAuthClock {
 public:
  explicit ManualAuthClock(std::int64_t secs) : secs_(secs) {}
  std::optional<std::uint64_t> now_secs() const override {
    const std::int64_t s = secs_.load(std::memory_order_relaxed);
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
  }
  void set(std::int64_t secs) { secs_.store(secs, std::memory_order_relaxed); }
  void advance(std::int64_t secs) { secs_.fetch_add(secs, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> secs_;
};

}  // namespace qelm
