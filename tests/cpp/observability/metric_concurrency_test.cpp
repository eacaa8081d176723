// Threads recording into one metric while others rotate its window, read it
// and export the registry that holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include "core/number_text.hpp"
#include "manual_clock.hpp"
#include "observability/metric.hpp"
#include "observability/metrics_registry.hpp"

namespace qelm {
namespace {

constexpr int kThreads = 8;

struct Outcome {
  WindowStats stats;
  std::uint64_t total = 0;
  double value = 0;
  int exports = 0;
  std::string text;  // the export once every writer is done
};

// Each thread records `each` values; thread t records t, t + kThreads, ...
// (so together 0 .. kThreads * each - 1) while the clock moves on by 10 s
// after each twentieth of them (every sample stays in the window) and
// another thread keeps exporting and registering.
Outcome record_concurrently(std::size_t bound, int each) {
  auto clock = std::make_shared<test::ManualClock>();
  auto metric = std::make_shared<QELMMetric>(
      QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Counter, .max_samples_per_bucket = bound}, clock);
  auto registry = QELMMetricsRegistry::create();
  EXPECT_TRUE(registry->register_metric(metric));

  std::atomic<int> started{0};
  std::atomic<bool> done{false};
  Outcome run;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = registry->export_prometheus();
      EXPECT_NE(text.find("# TYPE lat counter"), std::string::npos);
      (void)metric->stats();
      (void)registry->register_metric(std::make_shared<QELMMetric>(
          QELMMetricConfig{.name = "other" + std::to_string(run.exports % 4), .metric_type = QELMMetricType::Gauge}));
      ++run.exports;
    }
  });
  // Every writer ends a period at the same record, so that each bucket
  // holds a twentieth of every thread's values however they are scheduled.
  std::barrier period(kThreads, [&]() noexcept { clock->advance(std::chrono::seconds(10)); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      ++started;
      for (int i = 0; i < each; ++i) {
        if (i % (each / 20) == 0 && i > 0) period.arrive_and_wait();
        EXPECT_TRUE(metric->record(t + i * kThreads));
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  run.stats = metric->stats();
  run.total = metric->total_count();
  run.value = metric->value();
  run.text = registry->export_prometheus();
  return run;
}

TEST(MetricConcurrencyTest, BelowTheBoundEveryRecordIsInTheExactFigures) {
  constexpr int kEach = 4'000;
  const Outcome run = record_concurrently(kDefaultMaxSamplesPerBucket, kEach);
  std::vector<double> all;
  for (int v = 0; v < kThreads * kEach; ++v) all.push_back(v);
  const WindowStats want = compute_window_stats(all);
  const WindowStats& got = run.stats;
  EXPECT_EQ(got.count, want.count);
  EXPECT_EQ(got.sum, want.sum);
  EXPECT_EQ(got.min, want.min);
  EXPECT_EQ(got.max, want.max);
  EXPECT_EQ(got.p50, want.p50);
  EXPECT_EQ(got.p90, want.p90);
  EXPECT_EQ(got.p99, want.p99);
  EXPECT_EQ(run.total, std::uint64_t{kThreads * kEach});
  EXPECT_EQ(run.value, want.sum);
  EXPECT_GT(run.exports, 0);
  // The kept export, refreshed during the records, holds the last of them.
  EXPECT_NE(run.text.find("\nlat " + format_f64_plain(want.sum) + "\n"), std::string::npos) << run.text;
}

TEST(MetricConcurrencyTest, PastTheBoundFiguresStayExactAndPercentilesClose) {
  constexpr int kEach = 20'000;
  constexpr int kN = kThreads * kEach;
  const Outcome run = record_concurrently(500, kEach);
  const double sum = static_cast<double>(kN) * (kN - 1) / 2;
  EXPECT_EQ(run.stats.count, std::uint64_t{kN});
  EXPECT_EQ(run.stats.sum, sum);
  EXPECT_EQ(run.stats.min, 0);
  EXPECT_EQ(run.stats.max, kN - 1);
  EXPECT_EQ(run.total, std::uint64_t{kN});
  // About twenty buckets of 500 kept samples each: well within 5% of kN.
  EXPECT_NEAR(run.stats.p50, 0.5 * (kN - 1), 0.05 * kN);
  EXPECT_NEAR(run.stats.p90, 0.9 * (kN - 1), 0.05 * kN);
}

}  // namespace
}  // namespace qelm
