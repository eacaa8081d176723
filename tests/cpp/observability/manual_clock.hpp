/*
 * Wall time and monotonic time are both read from one atomic nanosecond count, so they move
 * together and other threads may read while one advances it.
 */
#pragma once
// A clock that moves only when a test moves it.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "observability/clock.hpp"

namespace qelm::test {

class ManualClock final : public QELMClock {
 public:
  explicit ManualClock(std::chrono::nanoseconds since_epoch = std::chrono::seconds(1'700'000'000))
      : now_(since_epoch.count()) {}

  std::chrono::system_clock::time_point system_now() const override {
    // system_clock may tick more coarsely than a nanosecond, hence the explicit cast.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(now_.load())));
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load()));
  }

  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }
  // Division drops the fraction: 1'700'000'009.9 s gives 1'700'000'009.
  std::uint64_t seconds() const { return static_cast<std::uint64_t>(now_.load() / 1'000'000'000); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace qelm::test
