#include "observability/metric.hpp"

#include <algorithm>
#include <cmath>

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
  WindowStats s;
  if (values.empty()) return s;
  // Numbers in ascending order, then every NaN: a strict weak ordering.
  const auto first_nan = std::stable_partition(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
  std::stable_sort(values.begin(), first_nan);

  s.count = values.size();
  for (double v : values) s.sum += v;
  s.min = values.front();
  s.max = values.back();
  s.avg = s.sum / static_cast<double>(s.count);
  const auto percentile = [&](double p) {
    const double r = static_cast<double>(s.count - 1) * p;
    const auto lo = static_cast<std::size_t>(std::floor(r));
    const auto hi = static_cast<std::size_t>(std::ceil(r));
    if (lo == hi) return values[lo];
    const double f = r - static_cast<double>(lo);
    return f * values[hi] + (1 - f) * values[lo];
  };
  s.p50 = percentile(0.5);
  s.p90 = percentile(0.9);
  s.p95 = percentile(0.95);
  s.p99 = percentile(0.99);
  return s;
}

namespace {

// Rotations due after `elapsed` seconds; beyond one more than the queue holds
// every further rotation leaves the window as it is.
std::uint64_t rotations_due(std::uint64_t last_rotation, std::uint64_t now) {
  const std::uint64_t elapsed = now > last_rotation ? now - last_rotation : 0;
  return std::min<std::uint64_t>(elapsed / SlidingWindow::kBucketSizeSecs, SlidingWindow::kMaxCompletedBuckets + 1);
}

}  // namespace

SlidingWindow::SlidingWindow(std::uint64_t now) : last_rotation_(now) {}

void SlidingWindow::record(std::uint64_t now, double value) {
  if (const auto k = rotations_due(last_rotation_, now); k > 0) {
    for (std::uint64_t i = 0; i < k; ++i) {
      completed_.push_back(std::move(current_));
      current_ = Bucket{};
      while (completed_.size() > kMaxCompletedBuckets) completed_.pop_front();
    }
    last_rotation_ = now;
  }
  current_.push_back(QELMMetricSample{now, value});
}

std::vector<double> SlidingWindow::live_values(std::uint64_t now) const {
  // After k rotations the buckets completed ++ [current] keep only their
  // last (31 - k), since k - 1 empty buckets follow them into the queue.
  const std::uint64_t k = rotations_due(last_rotation_, now);
  const std::size_t all = completed_.size() + 1;
  const std::size_t kept = k == 0 ? all : std::min<std::size_t>(all, kMaxCompletedBuckets + 1 - k);
  std::vector<double> values;
  const auto take = [&](const Bucket& bucket) {
    for (const auto& s : bucket)
      if (s.timestamp + kWindowSizeSecs > now) values.push_back(s.value);
  };
  for (std::size_t i = all - kept; i < completed_.size(); ++i) take(completed_[i]);
  if (kept > 0) take(current_);
  return values;
}

WindowStats SlidingWindow::stats(std::uint64_t now) const { return compute_window_stats(live_values(now)); }

QELMMetric::QELMMetric(QELMMetricConfig config, std::shared_ptr<const QELMClock> clock)
    : config_(std::move(config)), clock_(std::move(clock)), state_(now_seconds()) {}

QELMResult<void> QELMMetric::record(double value) {
  const std::uint64_t now = now_seconds();
  auto done = state_.write(kSlidingWindowLockContext, [&](State& s) {
    s.window.record(now, value);
    ++s.total_count;
    s.total_sum += value;
    s.last_value = value;
  });
  if (!done) return fail(done.error().to_error());
  return {};
}

std::uint64_t QELMMetric::total_count() const {
  return state_.read(kTotalCountLockContext, [](const State& s) { return s.total_count; }).value_or(0);
}

double QELMMetric::value() const {
  return state_
      .read(kTotalCountValueLockContext,
            [this](const State& s) {
              switch (config_.metric_type) {
                case QELMMetricType::Counter:
                  return s.total_sum;
                case QELMMetricType::Gauge:
                  return s.last_value;
                case QELMMetricType::Histogram:
                case QELMMetricType::Summary:
                  break;
              }
              return static_cast<double>(s.total_count);
            })
      .value_or(0.0);
}

WindowStats QELMMetric::stats() const {
  const std::uint64_t now = now_seconds();
  auto values = state_.read(kSlidingWindowLockContext, [&](const State& s) { return s.window.live_values(now); });
  return values ? compute_window_stats(std::move(*values)) : WindowStats{};
}

}  // namespace qelm
