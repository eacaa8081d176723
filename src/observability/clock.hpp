#pragma once
// The clocks observability reads: wall time for samples and spans, monotonic
// time for rates. Injectable so that windows and rates can be tested without
// sleeping.

#include <chrono>
#include <cstdint>
#include <memory>

namespace qelm {

class QELMClock {
 public:
  virtual ~QELMClock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // The real clocks of the machine; one shared instance.
  static std::shared_ptr<const QELMClock> system();
};

// Whole units since the Unix epoch, truncated; a time before the epoch is 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);
std::uint64_t unix_micros(std::chrono::system_clock::time_point t);

}  // namespace qelm
