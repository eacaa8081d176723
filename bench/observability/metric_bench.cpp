// QELMMetric::record on one shared metric, from one thread and from several.

#include <benchmark/benchmark.h>

#include <memory>

#include "observability/metric.hpp"
#include "observability/metrics_registry.hpp"

namespace {

std::shared_ptr<qelm::QELMMetric> shared_metric;

void BM_record(benchmark::State& state) {
  if (state.thread_index() == 0)
    shared_metric = std::make_shared<qelm::QELMMetric>(
        qelm::QELMMetricConfig{.name = "bench", .metric_type = qelm::QELMMetricType::Histogram});
  double v = 0;
  for (auto _ : state) {
    auto r = shared_metric->record(v);
    benchmark::DoNotOptimize(r);
    v += 0.5;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) shared_metric.reset();
}
BENCHMARK(BM_record)->Threads(1)->Threads(8)->UseRealTime();

// Export of a registry holding ten histograms of 1000 samples each.
void BM_export(benchmark::State& state) {
  auto registry = qelm::QELMMetricsRegistry::create();
  for (int i = 0; i < 10; ++i) {
    auto m = std::make_shared<qelm::QELMMetric>(
        qelm::QELMMetricConfig{.name = "m" + std::to_string(i), .metric_type = qelm::QELMMetricType::Histogram});
    for (int j = 0; j < 1000; ++j) (void)m->record(j * 0.25);
    (void)registry->register_metric(m);
  }
  for (auto _ : state) benchmark::DoNotOptimize(registry->export_prometheus());
}
BENCHMARK(BM_export);

}  // namespace

BENCHMARK_MAIN();
