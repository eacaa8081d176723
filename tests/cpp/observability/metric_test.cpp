#include "observability/metric.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "manual_clock.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void expect_stats(const WindowStats& s, std::uint64_t count, std::array<double, 8> v) {
  EXPECT_EQ(s.count, count);
  const double got[8] = {s.sum, s.min, s.max, s.avg, s.p50, s.p90, s.p95, s.p99};
  const char* names[8] = {"sum", "min", "max", "avg", "p50", "p90", "p95", "p99"};
  for (int i = 0; i < 8; ++i) {
    if (std::isnan(v[i]))
      EXPECT_TRUE(std::isnan(got[i])) << names[i];
    else
      EXPECT_EQ(got[i], v[i]) << names[i];
  }
}

TEST(WindowStatsTest, ExactFigures) {
  struct Case {
    std::vector<double> values;
    std::uint64_t count;
    std::array<double, 8> expected;  // sum min max avg p50 p90 p95 p99
  };
  const Case cases[] = {
      {{}, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{7.5}, 1, {7.5, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5, 7.5}},
      {{4, 2, 1, 3}, 4, {10, 1, 4, 2.5, 2.5, 3.7, 3.8499999999999996, 3.9699999999999998}},
      // 10 + 0.99 (20 - 10), the double nearest 19.9.
      {{20, 10}, 2, {30, 10, 20, 15, 15, 19, 19.5, 19.9}},
      {{kInf, 1, -kInf}, 3, {kNaN, -kInf, kInf, kNaN, 1, kInf, kInf, kInf}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    expect_stats(compute_window_stats(c.values), c.count, c.expected);
  }
}

TEST(WindowStatsTest, NaNSortsAboveEveryNumberWhateverTheInputOrder) {
  const std::vector<std::vector<double>> orders = {
      {1, kNaN, 3, 2}, {kNaN, 3, 2, 1}, {3, 2, 1, kNaN}, {2, kNaN, 1, 3}, {kNaN, 1, 2, 3}};
  for (const auto& values : orders) {
    SCOPED_TRACE(testing::PrintToString(values));
    // Sorted: 1 2 3 NaN.
    expect_stats(compute_window_stats(values), 4, {kNaN, 1, kNaN, kNaN, 2.5, kNaN, kNaN, kNaN});
  }
  expect_stats(compute_window_stats({kNaN, kNaN}), 2, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN});
  // A large window with NaN scattered through it: a non-strict ordering
  // here is undefined behaviour in std::sort.
  std::vector<double> many;
  for (int i = 0; i < 5000; ++i) many.push_back(i % 7 == 0 ? kNaN : static_cast<double>((i * 7919) % 1000));
  const auto s = compute_window_stats(many);
  EXPECT_EQ(s.min, 0);
  EXPECT_TRUE(std::isnan(s.max));
}

// The interpolated percentile, from the sorted numbers, computed exactly
// enough in long double that its rounding to a double is within an ulp.
double reference_percentile(const std::vector<double>& sorted, double p) {
  const double r = static_cast<double>(sorted.size() - 1) * p;
  const auto lo = static_cast<std::size_t>(r);
  const std::size_t hi = std::min(lo + 1, sorted.size() - 1);
  const long double f = static_cast<long double>(r) - lo;
  const long double a = sorted[lo], b = sorted[hi];
  return static_cast<double>(a + f * (b - a));
}

// However the values lie, every percentile is one of or between its two
// neighbours (a constant series gives the constant), within an ulp of the
// exact interpolation, and the four never fall in order. Also through a
// metric whose window holds a closed bucket and the current one.
TEST(WindowStatsTest, PercentilesStayBetweenTheirNeighboursAndInOrder) {
  std::vector<std::vector<double>> series = {
      std::vector<double>(172, -758.2200803883871),
      std::vector<double>(10, 5e300),
      std::vector<double>(2, 5e-324),
      std::vector<double>(7, -0.1),
      {1.7976931348623157e308, 1.7976931348623157e308, 1.7976931348623157e308},
  };
  std::mt19937_64 gen(7);
  for (int i = 0; i < 300; ++i) {
    std::vector<double> v(2 + gen() % 60);
    const double scale = std::ldexp(1.0, static_cast<int>(gen() % 2000) - 1000);
    const double base = std::uniform_real_distribution<double>(-1, 1)(gen) * scale;
    for (auto& x : v)
      x = gen() % 3 == 0 ? base : base + std::uniform_real_distribution<double>(-1, 1)(gen) * scale * 1e-12;
    series.push_back(std::move(v));
  }
  const auto check = [](const WindowStats& s, std::vector<double> sorted) {
    std::sort(sorted.begin(), sorted.end());
    const double ps[] = {0.5, 0.9, 0.95, 0.99};
    const double got[] = {s.p50, s.p90, s.p95, s.p99};
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(testing::Message() << "p" << ps[k] << " of " << sorted.size());
      const double r = static_cast<double>(sorted.size() - 1) * ps[k];
      const double lo = sorted[static_cast<std::size_t>(r)];
      const double hi = sorted[std::min(static_cast<std::size_t>(r) + 1, sorted.size() - 1)];
      EXPECT_GE(got[k], lo);
      EXPECT_LE(got[k], hi);
      if (lo == hi) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(lo));
      }
      const double want = reference_percentile(sorted, ps[k]);
      EXPECT_GE(got[k], std::nextafter(want, -kInf));
      EXPECT_LE(got[k], std::nextafter(want, kInf));
      if (k > 0) {
        EXPECT_LE(got[k - 1], got[k]);
      }
    }
    EXPECT_GE(s.p50, s.min);
    EXPECT_LE(s.p99, s.max);
  };
  for (const auto& v : series) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << v.size() << " values from " << v.front());
    check(compute_window_stats(v), v);
    auto clock = std::make_shared<test::ManualClock>();
    QELMMetric m(QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Histogram}, clock);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i == v.size() / 2) clock->advance(10s);
      ASSERT_TRUE(m.record(v[i]));
    }
    check(m.stats(), v);
    if (testing::Test::HasFailure()) return;
  }
}

class SlidingWindowTest : public testing::Test {
 protected:
  static constexpr std::uint64_t t0 = 1'700'000'000;
  SlidingWindow w{t0};
};

TEST_F(SlidingWindowTest, BucketIsMeasuredFromTheRecordThatRotated) {
  w.record(t0 + 0, 1);
  w.record(t0 + 9, 2);
  EXPECT_TRUE(w.completed_buckets().empty());
  w.record(t0 + 18, 3);
  ASSERT_EQ(w.completed_buckets().size(), 1u);
  EXPECT_EQ(w.completed_buckets()[0].size(), 2u);
  EXPECT_EQ(w.current_bucket().size(), 1u);
  EXPECT_EQ(w.last_rotation(), t0 + 18);
  w.record(t0 + 27, 4);  // 9 s after the rotation: same bucket
  EXPECT_EQ(w.completed_buckets().size(), 1u);
  EXPECT_EQ(w.current_bucket().size(), 2u);
}

TEST_F(SlidingWindowTest, LongPauseEmptiesTheWindow) {
  for (int i = 0; i < 40; ++i) w.record(t0 + 10 * i, i);
  EXPECT_EQ(w.completed_buckets().size(), SlidingWindow::kMaxCompletedBuckets);
  const std::uint64_t last = w.last_rotation();
  w.record(last + 600, 99);
  EXPECT_EQ(w.completed_buckets().size(), SlidingWindow::kMaxCompletedBuckets);
  for (const auto& b : w.completed_buckets()) EXPECT_TRUE(b.empty());
  expect_stats(w.stats(), 1, {99, 99, 99, 99, 99, 99, 99, 99});
}

// Reading never ages the window; a bucket leaves it at the rotation that
// makes it the 31st completed one.
TEST_F(SlidingWindowTest, OnlyARotationDropsTheOldestBucket) {
  w.record(t0, 5);
  EXPECT_EQ(w.stats().count, 1u);
  w.record(t0 + 300, 6);  // 30 rotations: the first bucket is the oldest of 30
  EXPECT_EQ(w.completed_buckets().size(), 30u);
  const WindowStats two = compute_window_stats({5, 6});
  expect_stats(w.stats(), 2, {11, 5, 6, 5.5, 5.5, two.p90, two.p95, two.p99});
  w.record(t0 + 309, 7);  // no rotation
  EXPECT_EQ(w.stats().count, 3u);
  w.record(t0 + 310, 8);  // the 31st: the bucket of 5 goes
  EXPECT_EQ(w.completed_buckets().size(), 30u);
  const auto s = w.stats();
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.min, 6);
  EXPECT_EQ(w.values(), (std::vector<double>{6, 7, 8}));
}

TEST(MetricTest, ValueFollowsTheType) {
  struct Case {
    QELMMetricType type;
    double value;
  };
  for (const auto& c : {Case{QELMMetricType::Counter, 12.5}, Case{QELMMetricType::Gauge, 7.0},
                        Case{QELMMetricType::Histogram, 3.0}, Case{QELMMetricType::Summary, 3.0}}) {
    SCOPED_TRACE(std::string(metric_type_name(c.type)));
    QELMMetric m(QELMMetricConfig{.name = "m", .metric_type = c.type});
    EXPECT_EQ(m.value(), 0.0);
    for (double v : {5.0, 0.5, 7.0}) ASSERT_TRUE(m.record(v));
    EXPECT_EQ(m.value(), c.value);
    EXPECT_EQ(m.total_count(), 3u);
  }
}

TEST(MetricTest, CountsEverythingWhileTheWindowForgets) {
  auto clock = std::make_shared<test::ManualClock>();
  QELMMetric m(QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Histogram}, clock);
  ASSERT_TRUE(m.record(1));
  ASSERT_TRUE(m.record(kNaN));
  EXPECT_TRUE(std::isnan(m.stats().sum));
  clock->advance(3600s);
  EXPECT_EQ(m.stats().count, 2u) << "reading never ages the window";
  ASSERT_TRUE(m.record(4));
  expect_stats(m.stats(), 1, {4, 4, 4, 4, 4, 4, 4, 4});
  EXPECT_EQ(m.total_count(), 3u);
  EXPECT_EQ(m.config().quantiles, std::vector<double>(kDefaultMetricQuantiles.begin(), kDefaultMetricQuantiles.end()));
}

TEST(MetricTest, ConcurrentRecordsAreAllKept) {
  QELMMetric m(QELMMetricConfig{.name = "c", .metric_type = QELMMetricType::Counter});
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) (void)m.record(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.total_count(), std::uint64_t{kThreads * kEach});
  EXPECT_EQ(m.value(), double{kThreads * kEach});
  EXPECT_EQ(m.stats().count, std::uint64_t{kThreads * kEach});
}

// ---- bounded buckets ----------------------------------------------------------------

// Values whose sum depends on the order they are added in.
std::vector<double> uneven_values(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  std::vector<double> v(n);
  for (auto& x : v) x = d(gen) * (gen() % 3 == 0 ? 1e-9 : 1);
  return v;
}

void expect_same_stats(const WindowStats& got, const WindowStats& want) {
  expect_stats(got, want.count, {want.sum, want.min, want.max, want.avg, want.p50, want.p90, want.p95, want.p99});
}

TEST(BoundedWindowTest, UpToTheBoundEveryFigureIsExact) {
  constexpr std::uint64_t t0 = 1'700'000'000;
  constexpr std::size_t kBound = 64;
  struct Case {
    const char* name;
    std::vector<std::size_t> per_bucket;  // samples recorded in each successive bucket
    bool with_nan;
  };
  const Case cases[] = {
      {"one bucket at the bound", {kBound}, false},
      {"several buckets, each at or below the bound", {kBound, 3, kBound, 40, kBound}, false},
      {"ten times the bound in the window", std::vector<std::size_t>(10, kBound), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlidingWindow w(t0, kBound);
    std::vector<double> all;
    std::uint64_t t = t0;
    std::uint64_t seed = 1;
    for (std::size_t n : c.per_bucket) {
      auto values = uneven_values(n, seed++);
      if (c.with_nan) values[n / 2] = kNaN;
      for (std::size_t i = 0; i < values.size(); ++i) w.record(t + i % 9, values[i]);  // several seconds per bucket
      all.insert(all.end(), values.begin(), values.end());
      t += 10;
    }
    expect_same_stats(w.stats(), compute_window_stats(all));
  }
}

TEST(BoundedWindowTest, PastTheBoundCountSumMinMaxStayExact) {
  constexpr std::uint64_t t0 = 1'700'000'000;
  constexpr std::size_t kBound = 100;
  SlidingWindow w(t0, kBound);
  double sum = 0;
  for (int i = 0; i < 10'000; ++i) {
    const double v = (i * 7919) % 10'000;  // 0..9999, each once, in scrambled order
    w.record(t0 + i / 1000, v);
    sum += v;
  }
  w.record(t0 + 5, kNaN);
  ASSERT_EQ(w.current_bucket().size(), kBound);  // memory stays at the bound
  auto s = w.stats();
  EXPECT_EQ(s.count, 10'001u);
  EXPECT_TRUE(std::isnan(s.sum));
  EXPECT_TRUE(std::isnan(s.max));
  EXPECT_EQ(s.min, 0);

  // The next bucket closes this one at the bound; its figures stay exact.
  w.record(t0 + 10, 20'000);
  ASSERT_EQ(w.completed_buckets().size(), 1u);
  EXPECT_EQ(w.completed_buckets()[0].size(), kBound);
  s = w.stats();
  EXPECT_EQ(s.count, 10'002u);
  EXPECT_EQ(s.min, 0);
  EXPECT_TRUE(std::isnan(s.max));

  // The rotation that makes it the 31st closed bucket drops it whole.
  w.record(t0 + 310, 30'000);
  s = w.stats();
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.sum, 50'000);
  EXPECT_EQ(s.min, 20'000);
  EXPECT_EQ(s.max, 30'000);
}

TEST(BoundedWindowTest, PercentilesPastTheBoundFollowTheDistribution) {
  // Uniform 0..N-1: the p-th percentile is (N - 1) p. The estimate from a
  // uniform sample of 2000 has a standard error of sqrt(p (1 - p) / 2000) N;
  // 5.5 of them fail falsely about once in 10^7 runs.
  constexpr std::uint64_t t0 = 1'700'000'000;
  constexpr std::size_t kBound = 2'000;
  constexpr int kN = 40'000;
  const auto tolerance = [&](double p) { return 5.5 * std::sqrt(p * (1 - p) / kBound) * kN; };
  SlidingWindow w(t0, kBound);
  double sum = 0;
  for (int i = 0; i < kN; ++i) {
    const double v = (std::int64_t{i} * 7919) % kN;
    w.record(t0, v);
    sum += v;
  }
  auto s = w.stats();
  EXPECT_EQ(s.count, std::uint64_t{kN});
  EXPECT_EQ(s.sum, sum);
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.max, kN - 1);
  EXPECT_EQ(s.avg, sum / kN);
  for (auto [got, p] : {std::pair{s.p50, 0.5}, {s.p90, 0.9}, {s.p95, 0.95}, {s.p99, 0.99}})
    EXPECT_NEAR(got, (kN - 1) * p, tolerance(p)) << "p" << p;

  // A later bucket below the bound with values kN .. kN + 3999: a kept
  // sample stands for as many samples as its bucket saw per kept one, so the
  // median stays in the first bucket and p95 falls in the second.
  for (int i = 0; i < 4'000; ++i) w.record(t0 + 10, kN + i);
  s = w.stats();
  EXPECT_EQ(s.count, std::uint64_t{kN + 4'000});
  EXPECT_NEAR(s.p50, 0.5 * (kN + 4'000), tolerance(0.5));
  EXPECT_NEAR(s.p95, 0.95 * (kN + 4'000), tolerance(0.5));
}

std::vector<std::uint64_t> bits_of(std::span<const double> values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// A part kept sorted from its changes equals the part sorted afresh, through
// appends, reservoir replacements and replacement logs that overflow between
// reads.
TEST(BoundedWindowTest, SortedPartFollowsAppendsAndReplacements) {
  constexpr std::size_t kBound = 64;
  std::mt19937_64 gen(7);
  WindowPart part;
  WindowRng rng(11);
  SortedPart sorted;
  int reads = 0;
  for (int i = 0; i < 20'000; ++i) {
    const auto r = gen() % 12;
    const double v = r == 0 ? kNaN : r == 1 ? ((gen() % 2) ? 0.0 : -0.0) : static_cast<double>(gen() % 40) - 20;
    part.add(1'700'000'000 + i / 1000, v, kBound, rng);
    if (i >= 200 && gen() % 400 != 0) continue;
    ++reads;
    ASSERT_TRUE(sorted.take(part));
    EXPECT_FALSE(sorted.take(part)) << "nothing changed";
    sorted.apply();
    const WindowPart* one[] = {&part};
    WindowRng unused;
    const WindowBucket fresh(one, kBound, unused);
    ASSERT_EQ(bits_of(sorted.values()), bits_of(fresh.values())) << "after record " << i;
    ASSERT_EQ(sorted.number_count(), fresh.number_count());
    EXPECT_EQ(sorted.figures().count, part.seen());
    EXPECT_EQ(sorted.sampled(), i + 1 > static_cast<int>(kBound));
  }
  EXPECT_GT(reads, 220);
}

TEST(BoundedWindowTest, MetricTakesItsBoundFromItsConfiguration) {
  auto clock = std::make_shared<test::ManualClock>();
  QELMMetric m(QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Histogram, .max_samples_per_bucket = 0},
               clock);
  EXPECT_EQ(QELMMetricConfig{}.max_samples_per_bucket, 65'536u);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(m.record(i));
  const auto s = m.stats();  // a bound of 0 keeps one sample
  EXPECT_EQ(s.count, 100u);
  EXPECT_EQ(s.sum, 5050);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.max, 100);
  EXPECT_GE(s.p50, 1);
  EXPECT_LE(s.p50, 100);
  EXPECT_EQ(m.total_count(), 100u);
}

TEST(GuardedTest, WriterEndingByExceptionPoisonsTheLock) {
  Guarded<int> g(1);
  EXPECT_EQ(g.read("value", [](const int& v) { return v; }), 1);
  EXPECT_THROW((void)g.write("value",
                             [](int& v) {
                               v = 2;
                               throw std::runtime_error("half-way");
                             }),
               std::runtime_error);
  const auto read = g.read("value for reading", [](const int& v) { return v; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (QELMLockError{"value for reading", true}));
  const auto write = g.write("value", [](int&) {});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().to_error().message(), "Invalid state: Lock error: Lock poisoned during acquisition: value");
}

}  // namespace
}  // namespace qelm
