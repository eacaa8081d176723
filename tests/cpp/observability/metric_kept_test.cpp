// The statistics a metric keeps between reads: equal to a recomputation,
// unchanged while nothing is recorded, and cheap to read again.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "manual_clock.hpp"
#include "observability/metric.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The figures bit for bit, negative zero apart from positive zero.
void expect_bitwise(const WindowStats& got, const WindowStats& want) {
  EXPECT_EQ(got.count, want.count);
  const double g[8] = {got.sum, got.min, got.max, got.avg, got.p50, got.p90, got.p95, got.p99};
  const double w[8] = {want.sum, want.min, want.max, want.avg, want.p50, want.p90, want.p95, want.p99};
  const char* names[8] = {"sum", "min", "max", "avg", "p50", "p90", "p95", "p99"};
  for (int i = 0; i < 8; ++i) {
    if (std::isnan(w[i]))
      EXPECT_TRUE(std::isnan(g[i])) << names[i];
    else
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g[i]), std::bit_cast<std::uint64_t>(w[i]))
          << names[i] << ": " << g[i] << " against " << w[i];
  }
}

// What a window holds, recomputed the plain way: buckets rotated as a record
// rotates them; every sample of the last 30 closed buckets and the current one.
struct WindowModel {
  std::deque<std::vector<double>> completed;
  std::vector<double> current;
  std::uint64_t last_rotation;

  void record(std::uint64_t now, double v) {
    const std::uint64_t elapsed = now > last_rotation ? now - last_rotation : 0;
    if (elapsed >= 10) {
      for (std::uint64_t i = 0; i < std::min<std::uint64_t>(elapsed / 10, 31); ++i) {
        completed.push_back(std::move(current));
        current.clear();
        while (completed.size() > 30) completed.pop_front();
      }
      last_rotation = now;
    }
    current.push_back(v);
  }
  // Computed here from the definition, sharing no code with the metric's:
  // numbers ascending (equal ones in recording order), then the NaNs; the
  // sum in that order; percentiles interpolated between the neighbours of
  // rank (count - 1) p.
  WindowStats stats() const {
    std::vector<double> sorted;
    for (const auto& b : completed) sorted.insert(sorted.end(), b.begin(), b.end());
    sorted.insert(sorted.end(), current.begin(), current.end());
    const auto numbers = static_cast<std::size_t>(
        std::stable_partition(sorted.begin(), sorted.end(), [](double v) { return !std::isnan(v); }) - sorted.begin());
    std::stable_sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(numbers));
    WindowStats s;
    s.count = sorted.size();
    if (sorted.empty()) return s;
    for (double v : sorted) s.sum += v;
    s.min = numbers > 0 ? sorted.front() : kNaN;
    s.max = sorted.back();
    s.avg = s.sum / static_cast<double>(s.count);
    const auto percentile = [&](double p) {
      const double r = static_cast<double>(sorted.size() - 1) * p;
      const auto lo = static_cast<std::size_t>(std::floor(r)), hi = static_cast<std::size_t>(std::ceil(r));
      return lo == hi ? sorted[lo] : std::lerp(sorted[lo], sorted[hi], r - std::floor(r));
    };
    s.p50 = percentile(0.5);
    s.p90 = percentile(0.9);
    s.p95 = percentile(0.95);
    s.p99 = percentile(0.99);
    return s;
  }
};

// Random windows read at random moments: the kept and merged statistics
// equal a recomputation from the samples, and stay put while nothing is
// recorded however the clock moves. Some windows have several writer threads
// (stripes); signed zeros only with one writer, whose order among equal
// values is the recording order.
TEST(KeptStatsTest, KeptStatisticsMatchARecomputationBitForBit) {
  for (int seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const bool threads = seed % 3 == 0;
    std::mt19937_64 gen(seed);
    auto clock = std::make_shared<test::ManualClock>();
    QELMMetric m(QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Histogram}, clock);
    WindowModel model{.last_rotation = clock->seconds()};
    const auto value = [&]() -> double {
      switch (gen() % 16) {
        case 0:
          return threads ? 1.0 : -0.0;
        case 1:
          return 0.0;
        case 2:
          return (gen() % 8 == 0) ? kNaN : 2.5;
        case 3:
          return (gen() % 2) ? kInf : -kInf;
        case 4:
          return static_cast<double>(gen() % 5);  // duplicates
        default: {
          const double x = std::uniform_real_distribution<double>(-1e6, 1e6)(gen);
          return gen() % 3 == 0 ? x * 1e-9 : x;  // sums that depend on the order
        }
      }
    };
    const int steps = 200 + static_cast<int>(gen() % 400);
    for (int step = 0; step < steps; ++step) {
      const auto r = gen() % 100;
      if (r < 2)
        clock->advance(std::chrono::seconds(250 + gen() % 400));  // around the window's length
      else if (r < 25)
        clock->advance(std::chrono::seconds(gen() % 25));
      const int batch = 1 + static_cast<int>(gen() % (gen() % 10 == 0 ? 300 : 4));
      std::vector<double> values;
      for (int i = 0; i < batch; ++i) values.push_back(value());
      if (threads && gen() % 4 == 0) {
        std::thread([&] {
          for (double v : values) EXPECT_TRUE(m.record(v));
        }).join();
      } else {
        for (double v : values) ASSERT_TRUE(m.record(v));
      }
      for (double v : values) model.record(clock->seconds(), v);
      if (gen() % 5 == 0) {
        const WindowStats want = model.stats();
        expect_bitwise(m.stats(), want);
        clock->advance(std::chrono::seconds(gen() % 700));  // no record: the figures stay
        expect_bitwise(m.stats(), want);
        if (testing::Test::HasFailure()) return;
      }
    }
    expect_bitwise(m.stats(), model.stats());
  }
}

// Reading an unchanged metric again, a second later each time, costs the
// same however many samples it holds: nothing is recomputed.
TEST(KeptStatsTest, UnchangedStatisticsAreReadAgainWithoutRecomputing) {
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration<double>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
  };
  // The cheapest of many reads, each after the clock moved on a second.
  const auto read_cost = [&](int samples) {
    auto clock = std::make_shared<test::ManualClock>();
    QELMMetric m(QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Histogram}, clock);
    for (int i = 0; i < samples; ++i) EXPECT_TRUE(m.record(static_cast<double>((std::int64_t{i} * 7919) % 1000)));
    const WindowStats first = m.stats();
    double best = std::numeric_limits<double>::infinity();
    for (int round = 0; round < 20; ++round) {
      clock->advance(1s);
      const auto started = cpu_now();
      const WindowStats again = m.stats();
      best = std::min(best, (cpu_now() - started).count());
      EXPECT_EQ(again.count, first.count);
      EXPECT_EQ(again.p99, first.p99);
    }
    return best;
  };
  constexpr int kSmall = 8'000, kLarge = 8 * kSmall;
  const double small = read_cost(kSmall);
  const double large = read_cost(kLarge);
  // Recomputed, 8x the samples cost 8x or more; kept, about the same.
  EXPECT_LT(large, 4 * small) << "small " << small << " s, large " << large << " s";
}

}  // namespace
}  // namespace qelm
