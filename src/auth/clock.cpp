/*
 * Provides the process-wide system clock. Wall-clock readings from now_secs also raise latest_,
 * the high mark that latest_secs reports, while steady_secs stands apart from both.
 */
#include "auth/clock.hpp"

#include <chrono>

namespace qelm {
namespace {

class SystemAuthClock final : public QELMAuthClock {
 public:
  std::optional<std::uint64_t> now_secs() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // Tested before the conversion, which truncates toward zero: half a second before the epoch
    // would otherwise read as 0.
    if (since.count() < 0) return std::nullopt;
    const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    raise_to(latest_, secs);
    return secs;
  }
  std::uint64_t latest_secs() const override {
    // After a reading of 100, a step back to 90 still gives 100.
    return std::max(latest_.load(std::memory_order_relaxed), now_secs().value_or(0));
  }
  std::uint64_t steady_secs() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }

 private:
  mutable std::atomic<std::uint64_t> latest_{0};
};

}  // namespace

const std::shared_ptr<const QELMAuthClock>& system_auth_clock() {
  // Never destroyed: calls on other threads still copy it while an exit runs.
  static const auto* clock = new std::shared_ptr<const QELMAuthClock>(std::make_shared<SystemAuthClock>());
  return *clock;
}

}  // namespace qelm
