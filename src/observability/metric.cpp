/*
 * Collects observations into a sliding window of time buckets and gives back window statistics,
 * lifetime totals and a change counter. SlidingWindow does this for one writer with a single open
 * part. QELMMetric spreads concurrent records over locked stripes, each holding a share of the
 * open bucket; a record that finds the bucket's time over first gathers those shares and closes
 * them into the core. Where both locks are needed, window_mutex_ is taken before a stripe's lock.
 * An exception during an update poisons the metric.
 */
#include "observability/metric.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

namespace qelm {

std::string_view metric_type_name(QELMMetricType type) {
  switch (type) {
    case QELMMetricType::Counter:
      return "Counter";
    case QELMMetricType::Gauge:
      return "Gauge";
    case QELMMetricType::Histogram:
      return "Histogram";
    case QELMMetricType::Summary:
      return "Summary";
  }
  return "Counter";
}

WindowStats compute_window_stats(std::vector<double> values) {
  // Numbers in ascending order, then every NaN: a strict weak ordering.
  const auto first_nan = std::stable_partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
  std::stable_sort(values.begin(), first_nan);
  const auto numbers = static_cast<std::size_t>(first_nan - values.begin());
  return stats_of_sorted(std::span<const double>(values).first(numbers), values.size() - numbers);
}

SlidingWindow::SlidingWindow(std::uint64_t now, std::size_t max_samples_per_bucket)
    : core_(now), bound_(std::max<std::size_t>(max_samples_per_bucket, 1)), rng_(WindowRng::random_seed()) {}

void SlidingWindow::record(std::uint64_t now, double value) {
  if (core_.rotations_due(now) > 0) {
    const WindowPart* current[] = {&current_};
    core_.rotate(now, current, bound_, rng_);
    // core_.rotate() only reads the part through a const pointer, so the open bucket has to be
    // emptied here or its samples would count twice.
    current_ = WindowPart{};
  }
  current_.add(now, value, bound_, rng_);
}

std::vector<double> SlidingWindow::values() const {
  const WindowPart* current[] = {&current_};
  return core_.values(current, bound_);
}

WindowStats SlidingWindow::stats() const {
  const WindowPart* current[] = {&current_};
  return core_.stats(current, bound_);
}

namespace {

std::size_t stripe_count() {
  // hardware_concurrency() may return 0, hence the lower clamp. Rounding up to a power of two lets
  // a mask replace the modulo: 12 threads give 16 stripes and the mask 15.
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  return std::bit_ceil(n);
}

}  // namespace

QELMMetric::QELMMetric(QELMMetricConfig config, std::shared_ptr<const QELMClock> clock)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      bound_(std::max<std::size_t>(config_.max_samples_per_bucket, 1)),
      stripe_mask_(stripe_count() - 1),
      stripes_(std::make_unique<Stripe[]>(stripe_mask_ + 1)),
      core_(now_seconds()),
      rotate_rng_(WindowRng::random_seed()),
      stats_cache_(stripe_mask_ + 1),
      last_rotation_(core_.last_rotation()) {
  const std::uint64_t seed = WindowRng::random_seed();
  // The multiplier is odd, so the products differ for different i and no two stripes start from
  // the same seed.
  for (std::size_t i = 0; i <= stripe_mask_; ++i) stripes_[i].rng = WindowRng(seed + 0x632be59bd9b4e019ULL * (i + 1));
}

namespace {

// The stripe a thread writes to. Threads start spread round-robin and move on
// to another stripe whenever theirs is busy, so threads settle apart.
constexpr std::size_t kNoStripe = ~std::size_t{0};
thread_local std::size_t thread_stripe = kNoStripe;

}  // namespace

QELMMetric::Stripe& QELMMetric::lock_my_stripe() const {
  if (thread_stripe == kNoStripe) {
    static std::atomic<std::size_t> next_thread{0};
    thread_stripe = next_thread.fetch_add(1, std::memory_order_relaxed);
  }
  // One round of try_lock over the stripes. The index just keeps growing and is masked at use,
  // since one thread_local value serves every metric. If all are busy, the thread waits for the
  // stripe it started from.
  for (std::size_t tries = 0; tries <= stripe_mask_; ++tries) {
    Stripe& stripe = stripes_[thread_stripe & stripe_mask_];
    if (stripe.lock.try_lock()) return stripe;
    ++thread_stripe;
  }
  Stripe& stripe = stripes_[thread_stripe & stripe_mask_];
  stripe.lock.lock();
  return stripe;
}

QELMResult<void> QELMMetric::poisoned_error() const {
  return fail(QELMLockError{std::string(kSlidingWindowLockContext), true}.to_error());
}

// Closes the current bucket: every stripe hands over its part.
// Records that find another thread rotating go on into their stripe rather
// than wait for the closed bucket to be sorted.
void QELMMetric::rotate(std::uint64_t now) {
  if (rotating_.exchange(true, std::memory_order_acquire)) return;
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false, std::memory_order_release); }
  } done{rotating_};
  std::lock_guard window(window_mutex_);
  // Another thread may have finished this rotation between the caller's check and the lock.
  // Without a second look the new samples would be swapped out of the stripes and lost, as
  // core_.rotate() does nothing when none is due.
  if (core_.rotations_due(now) == 0) return;
  try {
    std::vector<WindowPart> parts(stripe_mask_ + 1);
    for (std::size_t i = 0; i <= stripe_mask_; ++i) {
      std::lock_guard lock(stripes_[i].lock);
      // Swapping keeps the spin lock short: the sorting follows once the stripe is free. A sample
      // added after its stripe's swap belongs to the next bucket.
      std::swap(parts[i], stripes_[i].part);
    }
    last_rotation_.store(now, std::memory_order_relaxed);
    std::vector<const WindowPart*> current;
    for (const auto& p : parts) current.push_back(&p);
    core_.rotate(now, current, bound_, rotate_rng_);
    ++rotations_;
  } catch (...) {
    poisoned_.store(true);
    changed_.store(true);
    throw;
  }
}

QELMResult<void> QELMMetric::record(double value) {
  if (poisoned_.load(std::memory_order_relaxed)) return poisoned_error();
  const std::uint64_t now = now_seconds();
  const std::uint64_t last = last_rotation_.load(std::memory_order_relaxed);
  // The first test keeps the unsigned difference from wrapping when the clock has gone back.
  if (now > last && now - last >= WindowCore::kBucketSizeSecs) rotate(now);
  Stripe& stripe = lock_my_stripe();
  {
    std::lock_guard lock(stripe.lock, std::adopt_lock);
    try {
      stripe.part.add(now, value, bound_, stripe.rng);
    } catch (...) {
      poisoned_.store(true);
      changed_.store(true);
      throw;
    }
    ++stripe.total_count;
    stripe.total_sum += value;
  }
  if (config_.metric_type == QELMMetricType::Gauge) last_value_.store(value, std::memory_order_relaxed);
  // After the sample is in: a version() that clears the flag before this
  // reads it either sees the sample or has the flag set again.
  if (!changed_.load(std::memory_order_relaxed)) changed_.store(true, std::memory_order_release);
  return {};
}

std::uint64_t QELMMetric::version() const {
  std::lock_guard window(window_mutex_);
  // The plain load spares the write when nothing changed. However many records came in since the
  // last call, the number moves by one.
  if (changed_.load(std::memory_order_acquire) && changed_.exchange(false, std::memory_order_acq_rel)) ++version_;
  return version_;
}

std::uint64_t QELMMetric::total_count() const {
  if (poisoned_.load(std::memory_order_relaxed)) return 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i <= stripe_mask_; ++i) {
    std::lock_guard lock(stripes_[i].lock);
    count += stripes_[i].total_count;
  }
  return count;
}

double QELMMetric::value() const {
  if (poisoned_.load(std::memory_order_relaxed)) return 0.0;
  switch (config_.metric_type) {
    case QELMMetricType::Counter: {
      double sum = 0;
      for (std::size_t i = 0; i <= stripe_mask_; ++i) {
        std::lock_guard lock(stripes_[i].lock);
        if (stripes_[i].total_count > 0) sum += stripes_[i].total_sum;
      }
      return sum;
    }
    case QELMMetricType::Gauge:
      return last_value_.load(std::memory_order_relaxed);
    case QELMMetricType::Histogram:
    case QELMMetricType::Summary:
      break;
  }
  return static_cast<double>(total_count());
}

WindowStats QELMMetric::stats() const {
  if (poisoned_.load(std::memory_order_relaxed)) return {};
  std::lock_guard window(window_mutex_);
  // Must come before the take() calls: rotated() resets the state kept for each stripe, which
  // would discard what they had just collected.
  if (cached_rotations_ != rotations_) {
    stats_cache_.rotated();
    cached_rotations_ = rotations_;
  }
  // Each stripe hands over only what changed since the last read.
  for (std::size_t i = 0; i <= stripe_mask_; ++i) {
    std::lock_guard lock(stripes_[i].lock);
    stats_cache_.take(i, stripes_[i].part);
  }
  // Sorting and merging happen here, after the stripe locks are released, so a long merge does not
  // keep a stripe locked.
  return stats_cache_.stats(core_);
}

}  // namespace qelm
