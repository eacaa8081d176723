#include "observability/clock.hpp"

namespace qelm {
namespace {

class SystemClock final : public QELMClock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

template <class Unit>
std::uint64_t since_epoch(std::chrono::system_clock::time_point t) {
  const auto n = std::chrono::duration_cast<Unit>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::shared_ptr<const QELMClock> QELMClock::system() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) { return since_epoch<std::chrono::seconds>(t); }
std::uint64_t unix_millis(std::chrono::system_clock::time_point t) { return since_epoch<std::chrono::milliseconds>(t); }
std::uint64_t unix_micros(std::chrono::system_clock::time_point t) { return since_epoch<std::chrono::microseconds>(t); }

}  // namespace qelm
