#include "log/logger.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "logger_fixture.hpp"

namespace qelm {
namespace {

using namespace qelm::test;

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST_F(LoggerTest, InfoLineReachesTheFile) {
  auto logger = make();
  logger.debug("app", "below the level");
  logger.info("app", "started");
  auto lines = wait_for_lines(log_file, 1);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"((\d+)\.\d{3}Z \| INFO  \| app \| event=app \| started \| event="app")")))
      << lines[0];
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(std::stoll(m[1]), now, 5);
}

// A monotonic clock that moves only when told to, and counts the writer's
// reads: each check of the writer reads it once.
struct SteppedClock {
  std::atomic<std::int64_t> now_ns{1'000'000'000};
  std::atomic<int> reads{0};
  QELMLogger::Clock clock() {
    return [this] {
      reads.fetch_add(1);
      return steady_clock::time_point(std::chrono::nanoseconds(now_ns.load()));
    };
  }
  void advance(std::chrono::nanoseconds d) { now_ns += d.count(); }
  // Returns once the writer has finished a check that saw the current time.
  void wait_for_checks(int n = 2) {
    const int target = reads.load() + n;
    while (reads.load() < target) std::this_thread::sleep_for(1ms);
  }
};

// The interval runs from the writer's last write: after an idle spell a lone
// record is written without waiting for the clock to move, while records
// that follow a write soon after are batched until the interval has passed.
TEST_F(LoggerTest, LoneRecordAfterAnIdleSpellIsWrittenAtOnce) {
  SteppedClock clock;
  auto logger = make(quiet(), clock.clock());
  clock.wait_for_checks(1);  // the writer runs: its interval starts before the spell
  clock.advance(10s);
  clock.wait_for_checks();  // the writer has seen the idle spell
  logger.info("app", "alone");
  // The clock stands still from here: only the first record is due, and a
  // record that waited for the interval would never come.
  auto lines = wait_for_lines(log_file, 1);
  ASSERT_EQ(lines.size(), 1u) << "a lone record waited for the interval";
  EXPECT_NE(lines[0].find("| alone |"), std::string::npos);

  logger.info("app", "soon after");
  clock.wait_for_checks(3);
  EXPECT_EQ(read_lines(log_file).size(), 1u) << "a record right after a write is batched";
  clock.advance(kLogFlushInterval);
  lines = wait_for_lines(log_file, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("| soon after |"), std::string::npos);
}

TEST_F(LoggerTest, JsonLines) {
  auto c = quiet();
  c.json_format = true;
  auto logger = make(c);
  logger.warn("QELM.Runtime", "module=a phase=init error=x");
  auto lines = wait_for_lines(log_file, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\{"event":"QELM\.Runtime","level":"WARN","message":"module=a phase=init error=x","target":"QELM\.Runtime","timestamp":"\d+\.\d{3}Z"\})")))
      << lines[0];
}

TEST_F(LoggerTest, ThousandWaitingRecordsAreWrittenAtOnce) {
  auto logger = make(quiet(), kFrozen);
  for (int i = 0; i < 1000; ++i) logger.info("bulk", ErrorText::format("{}", i));
  auto lines = wait_for_lines(log_file, 1000);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_NE(lines.front().find("| 0 |"), std::string::npos);
  EXPECT_NE(lines.back().find("| 999 |"), std::string::npos);
}

TEST_F(LoggerTest, DroppingTheLastCopyWritesEverythingBuffered) {
  std::optional<QELMLogger> first = make(quiet(), kFrozen);
  QELMLogger copy = *first;
  for (int i = 0; i < 10; ++i) first->info("a", "from first");
  first.reset();  // the copy still feeds the same writer
  for (int i = 0; i < 5; ++i) copy.error("b", "from copy");
  EXPECT_FALSE(fsys::exists(log_file));
  { QELMLogger gone = std::move(copy); }
  auto lines = read_lines(log_file);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_NE(lines[9].find("from first"), std::string::npos);
  EXPECT_NE(lines[10].find("ERROR | b"), std::string::npos);
}

TEST_F(LoggerTest, LoggersDoNotAccumulateThreads) {
  const int before = thread_count();
  for (int i = 0; i < 20; ++i) {
    auto logger = make();
    logger.info("loop", "x");
  }
  // A writer that ends after its logger is gone shows for a moment: the count is waited for.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       thread_count() > before && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(thread_count(), before);
  EXPECT_EQ(read_lines(log_file).size(), 20u);
}

TEST_F(LoggerTest, ProcessExitWritesWhatALeakedLoggerBuffered) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this fixture's directory
  EXPECT_EXIT(
      {
        auto* leaked = new QELMLogger(make(quiet(), kFrozen));
        for (int i = 0; i < 3; ++i) leaked->info("exit", "buffered");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_lines(log_file).size(), 3u);
}

TEST_F(LoggerTest, FileSwitchOffWritesNoFile) {
  auto c = quiet();
  c.file_enabled = false;
  { make(c, kFrozen).info("app", "nowhere"); }
  EXPECT_FALSE(fsys::exists(tmp.path() / ".qlm"));
}

TEST_F(LoggerTest, RecordsCopyTheCallingThreadsContext) {
  std::optional<QELMLogger> logger = make(quiet(), kFrozen);
  LogContext::set(std::string(kTraceIdField), "t1");
  LogContext::set(std::string(kSpanIdField), "s1");
  LogContext::set(std::string(kParentSpanIdField), "p0");
  EXPECT_EQ(LogContext::get(kSpanIdField), "s1");
  EXPECT_EQ(LogContext::copy().size(), 3u);
  logger->info("app", "in span");
  std::thread([&] { logger->info("app", "other thread"); }).join();
  LogContext::remove(kParentSpanIdField);
  logger->info("app", "parent gone");
  LogContext::clear();
  EXPECT_EQ(LogContext::get(kTraceIdField), std::nullopt);
  logger.reset();
  auto lines = read_lines(log_file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"(| event=app | trace_id="t1" span_id="s1" | in span | event="app", parent_span_id="p0")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"(| event=app | other thread | event="app")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"(| trace_id="t1" span_id="s1" | parent gone | event="app")"), std::string::npos)
      << lines[2];
}

TEST_F(LoggerTest, SamplingByTarget) {
  auto c = quiet();
  c.sampling_default = 0.0f;
  std::optional<QELMLogger> logger = make(c, kFrozen);
  logger->info("error", "kept");
  logger->info("cache_miss", "kept");
  logger->info("anything", "dropped");
  logger.reset();
  EXPECT_EQ(read_lines(log_file).size(), 2u);

  const std::pair<const char*, float> rates[] = {
      {"warning", 0.8f}, {"api_request", 0.5f}, {"database_query", 0.1f}, {"cache_hit", 0.05f}, {"other", 0.25f}};
  constexpr int kDraws = 20000;
  for (auto [target, rate] : rates) {
    int kept = 0;
    for (int i = 0; i < kDraws; ++i) kept += log_sampled(target, 0.25f);
    EXPECT_NEAR(kept / double(kDraws), rate, 0.025) << target;  // more than 8 standard deviations
  }
  EXPECT_TRUE(log_sampled("Warning", 1.0f)) << "targets compare exactly";
  EXPECT_FALSE(log_sampled("x", std::nanf("")));
}

}  // namespace
}  // namespace qelm
