// QELMMetric::record against prometheus-cpp's counter, from one thread and
// from eight on one metric; the export of one histogram of 1M samples, kept
// and after a record; the resident memory of a metric fed 10M samples.
// Ratios are printed at the end, from the medians when repeated:
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../../tests/cpp/observability/manual_clock.hpp"
#include "observability/metric.hpp"
#include "observability/metrics_registry.hpp"

#ifdef QELM_BENCH_PROMETHEUS_CPP
#include <prometheus/counter.h>
#include <prometheus/registry.h>
#endif

namespace {

using qelm::QELMMetric;
using qelm::QELMMetricConfig;
using qelm::QELMMetricType;

// Shared by all threads of one run. Thread 0 creates it before the timing loop and drops it
// afterwards; the others may use it only inside the loop, whose start and end barriers order those
// steps.
std::shared_ptr<QELMMetric> shared_metric;

template <QELMMetricType Type>
void BM_record(benchmark::State& state) {
  if (state.thread_index() == 0)
    shared_metric = std::make_shared<QELMMetric>(QELMMetricConfig{.name = "bench", .metric_type = Type});
  double v = 0;
  for (auto _ : state) {
    auto r = shared_metric->record(v);
    benchmark::DoNotOptimize(r);
    // Each thread walks through its own rising values 0, 0.5, 1 and so on, so a histogram is not
    // fed one constant.
    v += 0.5;
  }
  // The library adds up the items of all threads, so items_per_second is the joint throughput that
  // print_ratios compares between 8 threads and 1.
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared_metric.reset();
}
// The name, real time and thread count form the reported name, such as
// record/counter/real_time/threads:8. print_ratios looks these up as text, so a change here must
// be made there too.
BENCHMARK(BM_record<QELMMetricType::Counter>)->Name("record/counter")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_record<QELMMetricType::Histogram>)->Name("record/histogram")->Threads(1)->Threads(8)->UseRealTime();

#ifdef QELM_BENCH_PROMETHEUS_CPP
// Points into prom_registry, which owns the counter; both are replaced together at the start of
// each run, since the old pointer dies with the old registry.
prometheus::Counter* prom_counter;
std::shared_ptr<prometheus::Registry> prom_registry;

void BM_prometheus_cpp_increment(benchmark::State& state) {
  if (state.thread_index() == 0) {
    prom_registry = std::make_shared<prometheus::Registry>();
    prom_counter = &prometheus::BuildCounter().Name("bench").Register(*prom_registry).Add({});
  }
  for (auto _ : state) prom_counter->Increment();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_prometheus_cpp_increment)->Name("prometheus_cpp/increment")->Threads(1)->Threads(8)->UseRealTime();
#endif

// One histogram of 1M (or range 2) samples, recorded within one bucket (past
// 65,536 the bucket holds its reservoir) or spread over 31 buckets.
void BM_export_1m(benchmark::State& state) {
  const bool spread = state.range(0) == 1;
  // Time moves only by advance(), so the bucket a sample falls into does not depend on how fast
  // the machine records.
  auto clock = std::make_shared<qelm::test::ManualClock>();
  auto metric =
      std::make_shared<QELMMetric>(QELMMetricConfig{.name = "lat", .metric_type = QELMMetricType::Histogram}, clock);
  const int kSamples = state.range(2) > 0 ? static_cast<int>(state.range(2)) : 1'000'000;
  constexpr int kBuckets = 31;
  // The product modulo 100,003 scatters the values over 0 to 100.002 in a repeatable order: i = 13
  // gives 102,947, hence 2.944. It needs 64 bits, because 999,999 x 7919 is beyond a 32-bit int.
  for (int i = 0; i < kSamples; ++i) {
    // The + 1 rounds the share up so that no 32nd bucket opens: 1,000,000 / 31 + 1 is 32,259,
    // which moves the clock 30 times, the last at sample 967,770.
    if (spread && i > 0 && i % (kSamples / kBuckets + 1) == 0) clock->advance(std::chrono::seconds(10));
    (void)metric->record(static_cast<double>((std::int64_t{i} * 7919) % 100'003) * 0.001);
  }
  auto registry = qelm::QELMMetricsRegistry::create();
  (void)registry->register_metric(metric);
  // Range 1: 1, one record before each export, so that nothing kept is
  // reused; 2, the clock moves on a second before each export; 3, as 2 after
  // a real pause of a second (caches gone cold, as a scrape meets them).
  const bool fresh = state.range(1) == 1;
  const bool later = state.range(1) >= 2;
  const bool pause = state.range(1) == 3;
  // One export ahead of the loop, so that the first timed one already finds whatever an earlier
  // export leaves behind.
  benchmark::DoNotOptimize(registry->export_prometheus());
  for (auto _ : state) {
    // The sleep is outside the timing; the record, the clock step and the export after it are
    // inside.
    if (pause) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      state.ResumeTiming();
    }
    if (fresh) (void)metric->record(0.5);
    if (later) clock->advance(std::chrono::seconds(1));
    benchmark::DoNotOptimize(registry->export_prometheus());
  }
}
// The arguments are the spread, what happens before each export, and the sample count, where 0
// stands for the full million.
BENCHMARK(BM_export_1m)->Name("export/1M_one_bucket")->Args({0, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_1m)->Name("export/1M_31_buckets")->Args({1, 0, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_1m)->Name("export_after_record/1M_one_bucket")->Args({0, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_1m)->Name("export_after_record/1M_31_buckets")->Args({1, 1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_1m)
    ->Name("export_later_second/100k_one_bucket")
    ->Args({0, 2, 100'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_1m)
    ->Name("export_later_second/100k_31_buckets")
    ->Args({1, 2, 100'000})
    ->Unit(benchmark::kMillisecond);
// The count is fixed because every iteration really sleeps for a second: left to itself, the
// library would choose it from the short timed part and the run would take far too long.
BENCHMARK(BM_export_1m)
    ->Name("export_after_pause/100k_one_bucket")
    ->Args({0, 3, 100'000})
    ->Iterations(9)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_export_1m)
    ->Name("export_after_record/100k_one_bucket")
    ->Args({0, 1, 100'000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_1m)
    ->Name("export_after_record/100k_31_buckets")
    ->Args({1, 1, 100'000})
    ->Unit(benchmark::kMillisecond);

// Reads the first word of each line and skips the rest until VmRSS: turns up; the kernel gives
// that figure in KiB. Returns 0 if the line is not found.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

// 10M samples (or 40 x range 1) over 40 buckets (the window fills and
// rotates), one metric, read once, measured in a child process so that no
// earlier allocation is reused.
void BM_rss_10m(benchmark::State& state) {
  const auto bound = static_cast<std::size_t>(state.range(0));
  // By default 250,000 samples per bucket, well above both bounds used below, so every bucket
  // overflows its bound. An explicit count equal to the bound fills the buckets exactly.
  const int per_bucket = state.range(1) > 0 ? static_cast<int>(state.range(1)) : 10'000'000 / 40;
  for (auto _ : state) {
    // The child has its own copy of the memory, so its result has to come back through a pipe.
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    const pid_t child = fork();
    if (child == 0) {
      malloc_trim(0);  // what the parent freed must not be reused unseen
      auto clock = std::make_shared<qelm::test::ManualClock>();
      // Taken after the clock is made and before the metric, so the difference covers the metric
      // and its samples.
      const long before = rss_kib();
      QELMMetric metric(
          QELMMetricConfig{.name = "m", .metric_type = QELMMetricType::Histogram, .max_samples_per_bucket = bound},
          clock);
      const int samples = 40 * per_bucket;
      for (int i = 0; i < samples; ++i) {
        // Forty buckets are filled in turn, more than the 31 of the window, so the oldest have
        // been rotated out by the end.
        if (i > 0 && i % per_bucket == 0) clock->advance(std::chrono::seconds(10));
        (void)metric.record(i);
      }
      // Read before measuring, so that memory the metric holds on to after a read is counted as
      // well.
      benchmark::DoNotOptimize(metric.stats());
      const long growth = rss_kib() - before;
      (void)!write(fds[1], &growth, sizeof growth);
      // Skips exit handlers and the flushing of stdio buffers copied from the parent, which would
      // otherwise print the parent's pending output twice.
      _exit(0);
    }
    // The read waits for the child's figure, and waitpid then collects the finished process.
    long growth = 0;
    (void)!read(fds[0], &growth, sizeof growth);
    close(fds[0]);
    close(fds[1]);
    waitpid(child, nullptr, 0);
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024;
    // 31 buckets of `bound` values (8 bytes each).
    state.counters["bound_MiB"] = 31.0 * static_cast<double>(bound) * 8 / (1 << 20);
  }
}
// One iteration already feeds all 10M samples. bound_MiB comes to 15.5 for a bound of 65,536 and
// to about 0.97 for 4,096.
BENCHMARK(BM_rss_10m)
    ->Name("rss/10M_samples")
    ->Args({65'536, 0})
    ->Args({4'096, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Every bucket at the bound: the whole window is exact and its read keeps the
// closed buckets' merged numbers.
BENCHMARK(BM_rss_10m)->Name("rss/exact_window")->Args({65'536, 65'536})->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps every run's figures so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The library calls this for each group of finished runs. Medians and single runs are stored
  // apart, other aggregates are ignored, and the base class still prints its usual table.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        // With --benchmark_repetitions the median stands for the name.
        const auto it = r.counters.find("items_per_second");
        medians_[r.run_name.str()] = {r.GetAdjustedRealTime(), it == r.counters.end() ? 0.0 : double(it->second)};
      } else if (r.run_type == Run::RT_Iteration) {
        const auto it = r.counters.find("items_per_second");
        // Repetitions share a name, so each one overwrites the one before; the median is therefore
        // kept in its own map. Benchmarks that set no item count get a rate of 0.
        results_[r.benchmark_name()] = {r.GetAdjustedRealTime(), it == r.counters.end() ? 0.0 : double(it->second)};
        if (const auto rss = r.counters.find("rss_growth_MiB"); rss != r.counters.end())
          rss_[r.benchmark_name()] = {double(rss->second), double(r.counters.at("bound_MiB"))};
      }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nRatios\n");
    // The time is in the unit the benchmark was registered with: nanoseconds for the record runs,
    // milliseconds for the exports printed below.
    const auto ns = [&](const std::string& name) { return find(name).first; };
    const auto rate = [&](const std::string& name) { return find(name).second; };
    // A benchmark that was filtered out or not built reads as 0, and neither 0 nor the NaN of 0 /
    // 0 passes this test, so its line is left out. The wanted figure is only printed, not
    // enforced.
    const auto line = [](const char* what, double value, const char* want) {
      if (value > 0) std::printf("  %-66s %8.2f   (%s)\n", what, value, want);
    };
    // The peer's time is on top, so more is better: 20 ns against 10 ns prints 2.00.
    line("prometheus-cpp counter increment / counter record, one thread (peer / qelm)",
         ns("prometheus_cpp/increment/real_time/threads:1") / ns("record/counter/real_time/threads:1"), ">= 0.5");
    line("histogram record, 8 threads / 1 thread throughput",
         rate("record/histogram/real_time/threads:8") / rate("record/histogram/real_time/threads:1"), ">= 3");
    line("counter record, 8 threads / 1 thread throughput",
         rate("record/counter/real_time/threads:8") / rate("record/counter/real_time/threads:1"), ">= 3");
    line("prometheus-cpp increment, 8 threads / 1 thread throughput",
         rate("prometheus_cpp/increment/real_time/threads:8") / rate("prometheus_cpp/increment/real_time/threads:1"),
         "peer");
    line("export of one histogram of 1M samples in one bucket, ms", ns("export/1M_one_bucket"), "< 20");
    line("export of one histogram of 1M samples over 31 buckets, ms", ns("export/1M_31_buckets"), "< 20");
    line("record and export, one histogram of 1M samples in one bucket, ms", ns("export_after_record/1M_one_bucket"),
         "nothing kept");
    line("record and export, one histogram of 1M samples over 31 buckets, ms", ns("export_after_record/1M_31_buckets"),
         "nothing kept");
    line("export of one histogram of 100k samples in one bucket, a second later, ms",
         ns("export_later_second/100k_one_bucket"), "<= 0.01");
    line("export of one histogram of 100k samples over 31 buckets, a second later, ms",
         ns("export_later_second/100k_31_buckets"), "<= 0.01");
    line("record and export, one histogram of 100k samples in one bucket, ms",
         ns("export_after_record/100k_one_bucket"), "<= 1");
    line("record and export, one histogram of 100k samples over 31 buckets, ms",
         ns("export_after_record/100k_31_buckets"), "<= 1");
    for (const char* bound : {"65536", "4096"}) {
      const auto it = std::find_if(rss_.begin(), rss_.end(), [&](const auto& e) {
        // The prefix keeps out rss/exact_window, whose name contains 65536 too.
        return e.first.starts_with("rss/10M") && e.first.find(bound) != std::string::npos;
      });
      if (it != rss_.end())
        std::printf("  RSS growth of a metric fed 10M samples, bound %-6s %8.2f MiB (31 x bound x 8 B = %.2f MiB)\n",
                    bound, it->second.first, it->second.second);
    }
    const auto exact =
        std::find_if(rss_.begin(), rss_.end(), [](const auto& e) { return e.first.starts_with("rss/exact_window"); });
    if (exact != rss_.end())
      std::printf("  RSS growth of a metric whose 31 buckets hold 65536 samples each, read once %8.2f MiB (%.2f MiB)\n",
                  exact->second.first, exact->second.second);
  }

 private:
  // Matches by prefix because the library appends the arguments: export/1M_one_bucket finds
  // export/1M_one_bucket/0/0/0. Medians come first, then single runs; an unknown name gives zeros.
  // A name that is the start of another would make the match ambiguous.
  std::pair<double, double> find(const std::string& name) const {
    for (const auto& [key, value] : medians_)
      if (key.rfind(name, 0) == 0) return value;
    for (const auto& [key, value] : results_)
      if (key.rfind(name, 0) == 0) return value;
    return {0, 0};
  }
  std::map<std::string, std::pair<double, double>> results_;  // real time (ns, or the unit), items/s
  std::map<std::string, std::pair<double, double>> medians_;  // the same, median of the repetitions
  std::map<std::string, std::pair<double, double>> rss_;      // growth, bound (MiB)
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own options from argv, so whatever is left is unknown and ends the
  // program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the runs, as the reporter's maps are filled only while they report.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
