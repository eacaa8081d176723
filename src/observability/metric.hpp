#pragma once
// A named stream of observations with a sliding window of ten-second buckets.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "observability/clock.hpp"
#include "observability/guarded.hpp"

namespace qelm {

enum class QELMMetricType : std::uint8_t { Counter = 0, Gauge = 1, Histogram = 2, Summary = 3 };

// "Counter", "Gauge", "Histogram", "Summary".
std::string_view metric_type_name(QELMMetricType type);

inline constexpr std::array<double, 11> kDefaultMetricBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                 0.5,   1.0,  2.5,   5.0,  10.0};
inline constexpr std::array<double, 4> kDefaultMetricQuantiles = {0.5, 0.9, 0.95, 0.99};

// Kept with the metric; `buckets` and `quantiles` are carried but not consulted.
struct QELMMetricConfig {
  std::string name;
  QELMMetricType metric_type = QELMMetricType::Counter;
  std::string help;
  std::vector<double> buckets{kDefaultMetricBuckets.begin(), kDefaultMetricBuckets.end()};
  std::vector<double> quantiles{kDefaultMetricQuantiles.begin(), kDefaultMetricQuantiles.end()};
};

// One observation. Samples carry no labels: nothing ever sets them.
struct QELMMetricSample {
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  double value = 0;
};

struct WindowStats {
  std::uint64_t count = 0;
  double sum = 0, min = 0, max = 0, avg = 0, p50 = 0, p90 = 0, p95 = 0, p99 = 0;
};

// Count, sum, min, max, mean and the 50/90/95/99th percentiles (linear
// interpolation between neighbours) of `values`; all zero when empty. NaN
// sorts above every number, so any NaN makes `sum`, `avg` and `max` NaN.
WindowStats compute_window_stats(std::vector<double> values);

// Not thread-safe; QELMMetric guards it. Times are whole Unix seconds.
class SlidingWindow {
 public:
  static constexpr std::uint64_t kWindowSizeSecs = 300;
  static constexpr std::uint64_t kBucketSizeSecs = 10;
  static constexpr std::size_t kMaxCompletedBuckets = 30;  // ceil(window / bucket)

  // Chunked, so a growing bucket never moves the samples it holds.
  using Bucket = std::deque<QELMMetricSample>;

  explicit SlidingWindow(std::uint64_t now);

  // Rotates for the time since the last rotation, then appends the sample.
  void record(std::uint64_t now, double value);
  // Statistics of the samples still in the window at `now`: the window ages
  // as a record at `now` would age it, and no sample older than the window
  // size counts. Reading changes nothing.
  WindowStats stats(std::uint64_t now) const;
  // The values `stats(now)` is computed from, oldest bucket first.
  std::vector<double> live_values(std::uint64_t now) const;

  const std::deque<Bucket>& completed_buckets() const { return completed_; }
  const Bucket& current_bucket() const { return current_; }
  std::uint64_t last_rotation() const { return last_rotation_; }

 private:
  std::deque<Bucket> completed_;
  Bucket current_;
  std::uint64_t last_rotation_;
};

inline constexpr std::string_view kSlidingWindowLockContext = "sliding window";
inline constexpr std::string_view kTotalCountLockContext = "total count";
inline constexpr std::string_view kTotalCountValueLockContext = "total count value";

class QELMMetric {
 public:
  explicit QELMMetric(QELMMetricConfig config, std::shared_ptr<const QELMClock> clock = QELMClock::system());

  const QELMMetricConfig& config() const { return config_; }

  // Fails only when the metric's lock was poisoned; every float is accepted.
  QELMResult<void> record(double value);
  // Observations recorded since creation; 0 when the lock is poisoned.
  std::uint64_t total_count() const;
  // The value for the metric's type: a counter the sum of everything
  // recorded, a gauge the last recorded value (0 before any), a histogram
  // and a summary their number of observations. 0.0 when poisoned.
  double value() const;
  // Window statistics at the clock's now; all zero when poisoned.
  WindowStats stats() const;

 private:
  struct State {
    explicit State(std::uint64_t now) : window(now) {}
    SlidingWindow window;
    std::uint64_t total_count = 0;
    double total_sum = 0;
    double last_value = 0;
  };

  std::uint64_t now_seconds() const { return unix_seconds(clock_->system_now()); }

  QELMMetricConfig config_;
  std::shared_ptr<const QELMClock> clock_;
  Guarded<State, std::mutex> state_;
};

}  // namespace qelm
