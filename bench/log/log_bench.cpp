// Cost of logging: one info call on the calling thread, records per second
// written to the log file, and the writer's formatting per record.
//   log_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "log/log_record.hpp"
#include "log/logger.hpp"

namespace {

using namespace qelm;

// A fresh directory for the log files, removed at exit.
struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelm-log-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& bench_root() {
  static const BenchDir dir;
  return dir.path;
}

QELMLogConfig file_only(bool json = false) {
  QELMLogConfig c;
  c.console_enabled = false;
  c.json_format = json;
  c.max_bytes = 0;  // no rotation: measure the steady path
  return c;
}

constexpr const char* kTarget = "QELM.Bench";
constexpr const char* kMessage = "request handled path=/api/v1/items status=200 took_ms=3";

std::optional<QELMLogger> shared_logger;

// Calling-thread cost of info with the file on; the writer drains in parallel.
void BM_InfoCall(benchmark::State& state) {
  if (state.thread_index() == 0)
    shared_logger = *QELMLogger::create(file_only(), QELMFileSystem::with_root(bench_root()));
  for (auto _ : state) shared_logger->info(kTarget, kMessage);
  state.SetItemsProcessed(state.iterations());
  // Untimed (after the loop's closing barrier): write what is left.
  if (state.thread_index() == 0) shared_logger.reset();
}
// Under overload (the calls outpace the writer: a full buffer makes them wait).
BENCHMARK(BM_InfoCall)->Iterations(2'000'000)->UseRealTime();
BENCHMARK(BM_InfoCall)->Iterations(500'000)->Threads(4)->UseRealTime();

// The same call while the writer keeps up: bursts of one batch, each followed
// by an untimed pause in which the writer writes it.
void BM_InfoCallSteady(benchmark::State& state) {
  auto logger = *QELMLogger::create(file_only(), QELMFileSystem::with_root(bench_root()));
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kLogBatchSize; ++i) logger.info(kTarget, kMessage);
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLogBatchSize);
  state.counters["ns_per_call"] = benchmark::Counter(double(state.iterations() * kLogBatchSize),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InfoCallSteady)->Iterations(2000);

// A record below the level: the cheapest rejection.
void BM_DebugFilteredOut(benchmark::State& state) {
  auto logger = *QELMLogger::create(file_only(), QELMFileSystem::with_root(bench_root()));
  for (auto _ : state) logger.debug(kTarget, kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugFilteredOut);

// End to end: records accepted and written to the file, per second.
void BM_InfoToDisk(benchmark::State& state) {
  const auto records = state.range(0);
  const bool json = state.range(1) != 0;
  for (auto _ : state) {
    auto logger = *QELMLogger::create(file_only(json), QELMFileSystem::with_root(bench_root()));
    for (int64_t i = 0; i < records; ++i) logger.info(kTarget, kMessage);
  }  // dropping the logger writes everything and joins the writer
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_InfoToDisk)->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// The writer's share: formatting one record as a line.
void BM_FormatLine(benchmark::State& state) {
  const bool json = state.range(0) != 0;
  LogRecordBuffer records;
  records.append(LogRecord{kTarget, kMessage, std::chrono::system_clock::now(), {}, QELMLogLevel::Info});
  std::string out;
  LogLineWriter lines(out);
  for (auto _ : state) {
    out.clear();
    records.for_each([&](const LogRecordView& record) {
      if (json)
        lines.json_line(record);
      else
        lines.text_line(record, true);
    });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1);

}  // namespace
