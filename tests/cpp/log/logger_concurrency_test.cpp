// The logger under concurrency: threads logging at once, a buffer that
// fills, forks while threads log, and exits that skip the exit handlers.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "log/logger.hpp"
#include "logger_fixture.hpp"

#if defined(__SANITIZE_THREAD__)
// The fork tests start threads in children of a threaded process, which the
// thread sanitizer refuses unless told otherwise.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace qelm {
namespace {

using namespace qelm::test;

// The numbers n of the "<prefix>n" messages of each line, in file order.
std::map<std::string, std::vector<int>> sequences(const std::vector<std::string>& lines) {
  static const std::regex message(R"(\| ([a-z]+\d*)-(\d+) \|)");
  std::map<std::string, std::vector<int>> out;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, message)) out[m[1]].push_back(std::stoi(m[2]));
  }
  return out;
}

std::vector<int> iota(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

TEST_F(LoggerTest, RecordsFromManyThreadsAllArrive) {
  std::optional<QELMLogger> logger = make(quiet(), kFrozen);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) logger->info("t" + std::to_string(t), "m");
    });
  for (auto& th : threads) th.join();
  logger.reset();
  EXPECT_EQ(read_lines(log_file).size(), 10000u);
}

TEST_F(LoggerTest, ForkedChildWritesItsRecordsAtExit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  std::optional<QELMLogger> parent = make(quiet(), kFrozen);
  EXPECT_EXIT(
      {
        parent->info("child", "written by the child itself");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  parent->info("parent", "after fork");
  parent.reset();
  auto lines = read_lines(log_file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("written by the child"), std::string::npos);
  EXPECT_NE(lines[1].find("after fork"), std::string::npos);
}

// Children forked while other threads log neither hang nor repeat the
// parent's records, and write their own: every record appears exactly once.
TEST_F(LoggerTest, ForksWhileThreadsLogKeepEveryRecordOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer does not hold its allocator's lock across fork:
  // a child forked while another thread allocates can wait on it forever.
  GTEST_SKIP() << "fork with allocating threads is not safe under this AddressSanitizer";
#endif
  auto config = quiet();
  config.rotate_when = "never";  // every record stays in one file
  std::optional<QELMLogger> logger = make(config);
  std::atomic<bool> done{false};
  std::vector<int> sent(3, 0);
  std::vector<std::jthread> threads;  // joined however the test ends
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done.load() && i < 20'000; ++i) {
        logger->info("parent", ErrorText::format("p{}-{}", t, i));
        sent[t] = i + 1;
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  constexpr int kChildren = 20;
  constexpr int kChildRecords = 50;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int j = 0; j < kChildRecords; ++j) logger->info("child", ErrorText::format("c{}-{}", c, j));
      std::exit(0);
    }
    children.push_back(pid);
    std::this_thread::sleep_for(2ms);
  }
  const auto deadline = steady_clock::now() + 60s;
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "child " << pid << " hung";
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  for (auto& t : threads) t.join();
  logger.reset();

  std::map<std::string, int> seen;
  static const std::regex message(R"(\| ([pc]\d+-\d+) \|)");
  for (const auto& line : read_lines(log_file)) {
    std::smatch m;
    if (std::regex_search(line, m, message)) ++seen[m[1]];
  }
  std::size_t expected = 0;
  for (int t = 0; t < 3; ++t) {
    expected += static_cast<std::size_t>(sent[t]);
    for (int i = 0; i < sent[t]; ++i) ASSERT_EQ(seen[fmt::format("p{}-{}", t, i)], 1) << "p" << t << "-" << i;
  }
  for (int c = 0; c < kChildren; ++c) {
    for (int j = 0; j < kChildRecords; ++j) ASSERT_EQ(seen[fmt::format("c{}-{}", c, j)], 1) << "c" << c << "-" << j;
  }
  EXPECT_EQ(seen.size(), expected + kChildren * kChildRecords);
}

// A buffer of four records with a writer stuck on a full FIFO (its reader
// takes nothing for a while): the caller waits for room instead of dropping
// records, and goes on once the writer can write; every record arrives in
// order.
TEST_F(LoggerTest, FullBufferMakesTheCallerWaitAndDropsNothing) {
  const fsys::path fifo = tmp.path() / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  {
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    while (::write(filler, "filler\n", 7) == 7) {
    }
    ::close(filler);
  }
  auto config = quiet();
  config.file_name = fifo.string();
  config.max_buffered_records = 4;
  std::optional<QELMLogger> logger = make(config, kFrozen);
  constexpr int kRecords = 40;
  std::atomic<int> logged{0};
  std::thread caller([&] {
    for (int i = 0; i < kRecords; ++i) {
      logger->info("app", ErrorText::format("r-{}", i));
      logged = i + 1;
    }
  });
  // The writer holds one batch (waiting for room in the pipe, well within
  // kAppendStallTimeout) and the buffer fills behind
  // it: the caller gets that far however slowly it runs, and then stays.
  const auto until = steady_clock::now() + 60s;
  while (logged.load() < 8 && steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // a caller that did not wait would be done by now
  const int stalled = logged.load();
  EXPECT_GE(stalled, 8);
  EXPECT_LE(stalled, 12);

  std::string text;
  const auto deadline = steady_clock::now() + 60s;
  const std::string last = fmt::format("| r-{} |", kRecords - 1);
  while ((text.find(last) == std::string::npos || text.back() != '\n') && steady_clock::now() < deadline) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      text.append(buf, static_cast<std::size_t>(n));
    else
      std::this_thread::sleep_for(1ms);
  }
  caller.join();
  logger.reset();
  ::close(fd);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(sequences(lines)["r"], iota(kRecords));
}

// Threads that keep filling a small buffer: each waits its turn, and every
// record of every thread is written once, in the order of its thread.
TEST_F(LoggerTest, ThreadsWaitingOnASmallBufferKeepEveryRecordInOrder) {
  auto config = quiet();
  config.rotate_when = "none";
  config.max_buffered_records = 16;
  std::optional<QELMLogger> logger = make(config);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger->info("t", ErrorText::format("t{}-{}", t, i));
    });
  for (auto& th : threads) th.join();
  logger.reset();
  auto seen = sequences(read_lines(log_file));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[fmt::format("t{}", t)], iota(kEach)) << "thread " << t;
}

// An exit that skips the exit handlers (_exit) after stop_all_loggers: what
// was buffered is in the file, and so is what was logged after the stop.
TEST_F(LoggerTest, StopAllLoggersWritesBeforeAnExitWithoutHandlers) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        auto* leaked = new QELMLogger(make(quiet(), kFrozen));
        for (int i = 0; i < 3; ++i) leaked->info("exit", ErrorText::format("before-{}", i));
        stop_all_loggers();
        leaked->info("exit", "after-0");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto seen = sequences(read_lines(log_file));
  EXPECT_EQ(seen["before"], iota(3));
  EXPECT_EQ(seen["after"], iota(1));
}

}  // namespace
}  // namespace qelm
