// The logger end to end against spdlog's asynchronous file logger (blocking
// overflow policy), and the memory a burst costs. Prints one table:
//   log_compare [records]
// 1. RSS growth (peak and after) while one thread logs a burst of records.
// 2. Records per second from the first call until every record is in the
//    file, on one thread and on four, for both loggers; lines counted.

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"

namespace {

using namespace qelm;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "QELM.Bench";
constexpr const char* kMessage = "request handled path=/api/v1/items status=200 took_ms=3";

struct ScratchDir {
  fsys::path path;
  ScratchDir() {
    std::string tmpl = (fsys::temp_directory_path() / "qelm-log-compare-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

// A /proc/self/status figure in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

std::size_t count_lines(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buf[i] == '\n';
    if (!in) break;
  }
  return lines;
}

QELMLogConfig file_only() {
  QELMLogConfig c;
  c.console_enabled = false;
  c.rotate_when = "none";
  return c;
}

template <class Log>
void on_threads(int threads, std::size_t records, Log&& log) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const std::size_t share = records / threads + (static_cast<std::size_t>(t) < records % threads ? 1 : 0);
      for (std::size_t i = 0; i < share; ++i) log();
    });
  for (auto& th : pool) th.join();
}

struct Run {
  double seconds;
  std::size_t lines;
};

Run ours(int threads, std::size_t records) {
  ScratchDir dir;
  const auto start = Clock::now();
  {
    auto logger = *QELMLogger::create(file_only(), QELMFileSystem::with_root(dir.path));
    on_threads(threads, records, [&] { logger.info(kTarget, kMessage); });
  }  // the last copy: the writer writes what is left and is joined
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, count_lines(dir.path / ".qlm/logs/qlm.log")};
}

Run spdlog_async(int threads, std::size_t records) {
  ScratchDir dir;
  const fsys::path file = dir.path / "spdlog.log";
  const auto start = Clock::now();
  {
    spdlog::init_thread_pool(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    on_threads(threads, records, [&] { logger->info(kMessage); });
    logger->flush();
    logger.reset();
    sink.reset();
    spdlog::shutdown();  // joins the pool once its queue is empty; the file closes with the sink
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return {seconds, count_lines(file)};
}

template <class F>
Run best_of(int rounds, F&& f) {
  Run best{1e300, 0};
  for (int i = 0; i < rounds; ++i) {
    Run r = f();
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t records = argc > 1 ? std::stoul(argv[1]) : 1'000'000;

  // 1. Memory of a burst: peak and final RSS against the RSS before it.
  {
    ScratchDir dir;
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const long before = status_kib("VmRSS:");
    const auto start = Clock::now();
    {
      auto logger = *QELMLogger::create(file_only(), QELMFileSystem::with_root(dir.path));
      for (std::size_t i = 0; i < records; ++i) logger.info(kTarget, kMessage);
      const long during = status_kib("VmHWM:");
      fmt::print("burst of {} records on one thread: RSS growth {:.1f} MB at the peak (limit 16 MB, {:.2f} of it)\n",
                 records, (during - before) / 1024.0, (during - before) / 1024.0 / 16);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("  all {} lines in the file: {} ({:.2f} M records/s end to end)\n", records,
               count_lines(dir.path / ".qlm/logs/qlm.log") == records ? "yes" : "NO", records / seconds / 1e6);
  }

  // 2. End to end against spdlog.
  fmt::print("\n{:>8} {:>14} {:>14} {:>10} {:>12}\n", "threads", "qelm M/s", "spdlog M/s", "ratio", "lines ok");
  for (int threads : {1, 4}) {
    Run q = best_of(3, [&] { return ours(threads, records); });
    Run s = best_of(3, [&] { return spdlog_async(threads, records); });
    fmt::print("{:>8} {:>14.2f} {:>14.2f} {:>9.2f}x {:>12}\n", threads, records / q.seconds / 1e6,
               records / s.seconds / 1e6, s.seconds / q.seconds,
               (q.lines == records && s.lines == records) ? "yes" : fmt::format("NO {}/{}", q.lines, s.lines));
  }
  return 0;
}
