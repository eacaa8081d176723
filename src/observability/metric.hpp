#pragma once
// A named stream of observations with a sliding window of ten-second buckets.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "observability/clock.hpp"
#include "observability/guarded.hpp"
#include "observability/metric_window.hpp"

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
  // Samples a window bucket keeps; past it the percentiles come from a
  // uniform sample of this many (0 counts as 1).
  std::size_t max_samples_per_bucket = kDefaultMaxSamplesPerBucket;
};

// One observation. Samples carry no labels: nothing ever sets them.
struct QELMMetricSample {
  std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
  double value = 0;
};

// Count, sum, min, max, mean and the 50/90/95/99th percentiles (linear
// interpolation between neighbours) of `values`; all zero when empty. NaN
// sorts above every number, so any NaN makes `sum`, `avg` and `max` NaN.
WindowStats compute_window_stats(std::vector<double> values);

// Not thread-safe; one writer. Times are whole Unix seconds. Each bucket
// keeps at most `max_samples_per_bucket` samples (see metric_window.hpp).
class SlidingWindow {
 public:
  static constexpr std::uint64_t kWindowSizeSecs = WindowCore::kWindowSizeSecs;
  static constexpr std::uint64_t kBucketSizeSecs = WindowCore::kBucketSizeSecs;
  static constexpr std::size_t kMaxCompletedBuckets = WindowCore::kMaxCompletedBuckets;

  using Bucket = WindowBucket;

  explicit SlidingWindow(std::uint64_t now, std::size_t max_samples_per_bucket = kDefaultMaxSamplesPerBucket);

  // Rotates for the time since the last rotation, then appends the sample.
  void record(std::uint64_t now, double value);
  // Statistics of every sample in the window. Reading changes nothing and
  // never ages the window: samples leave it only by a record's rotation.
  WindowStats stats() const;
  // The kept values `stats()` is computed from, oldest bucket first.
  std::vector<double> values() const;

  const std::deque<Bucket>& completed_buckets() const { return core_.completed(); }
  const WindowPart& current_bucket() const { return current_; }
  std::uint64_t last_rotation() const { return core_.last_rotation(); }

 private:
  WindowCore core_;
  WindowPart current_;
  std::size_t bound_;
  WindowRng rng_;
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
  // Window statistics; all zero when poisoned. Kept while nothing is
  // recorded: a record after them merges only its bucket's new samples in.
  WindowStats stats() const;
  // Moves on whenever what stats() and value() give may have changed since
  // the last call (a record, with its rotation, or a poisoning); while it
  // stays the same, so do they, whatever the clock says.
  std::uint64_t version() const;

 private:
  // Records of one thread go to one stripe; readers merge the stripes.
  class SpinLock {
   public:
    void lock() {
      while (flag_.exchange(true, std::memory_order_acquire))
        while (flag_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    bool try_lock() {
      return !flag_.load(std::memory_order_relaxed) && !flag_.exchange(true, std::memory_order_acquire);
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> flag_{false};
  };
  struct alignas(64) Stripe {
    SpinLock lock;
    WindowPart part;  // this stripe's share of the current bucket
    WindowRng rng;
    std::uint64_t total_count = 0;
    double total_sum = 0;
  };

  std::uint64_t now_seconds() const { return unix_seconds(clock_->system_now()); }
  // The calling thread's stripe, locked.
  Stripe& lock_my_stripe() const;
  void rotate(std::uint64_t now);
  QELMResult<void> poisoned_error() const;

  QELMMetricConfig config_;
  std::shared_ptr<const QELMClock> clock_;
  std::size_t bound_;
  std::size_t stripe_mask_;
  std::unique_ptr<Stripe[]> stripes_;
  mutable std::mutex window_mutex_;  // closed buckets, rotation and reading
  WindowCore core_;                  // guarded by window_mutex_
  WindowRng rotate_rng_;             // guarded by window_mutex_
  std::uint64_t rotations_ = 0;      // guarded by window_mutex_
  // The statistics kept between reads, and the rotations they have seen;
  // guarded by window_mutex_.
  mutable WindowStatsCache stats_cache_;
  mutable std::uint64_t cached_rotations_ = 0;
  std::atomic<std::uint64_t> last_rotation_;
  std::atomic<bool> rotating_{false};
  std::atomic<double> last_value_{0.0};
  // Set when an update ended by an exception: records fail, reads give zero.
  std::atomic<bool> poisoned_{false};
  // Set by a record after its sample is in (only when clear, so recording
  // threads mostly just read it); version() clears it and moves on.
  mutable std::atomic<bool> changed_{false};
  mutable std::uint64_t version_ = 0;  // guarded by window_mutex_
};

}  // namespace qelm
