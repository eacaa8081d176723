#include "auth/clock.hpp"

#include <chrono>

namespace qelm {
namespace {

class SystemAuthClock final : public QELMAuthClock {
 public:
  std::optional<std::uint64_t> now_secs() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
};

}  // namespace

const std::shared_ptr<const QELMAuthClock>& system_auth_clock() {
  static const std::shared_ptr<const QELMAuthClock> clock = std::make_shared<SystemAuthClock>();
  return clock;
}

}  // namespace qelm
