#pragma once
// What the logger suites share: a logger in a fresh directory and the lines
// of its file.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "support/temp_dir.hpp"

namespace qelm::test {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

inline std::vector<std::string> read_lines(const fsys::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a child process finds wrong, printed to its standard error; its exit
// code is whether anything was.
struct ChildChecks {
  int failed = 0;
  void expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failed;
    std::fprintf(stderr, "child: %s\n", what.c_str());
  }
};

// Polls until the file holds at least `count` lines (bounded far past a
// loaded machine's writer).
inline std::vector<std::string> wait_for_lines(const fsys::path& p, std::size_t count,
                                               std::chrono::milliseconds limit = 60s) {
  auto deadline = steady_clock::now() + limit;
  for (;;) {
    auto lines = read_lines(p);
    if (lines.size() >= count || steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(5ms);
  }
}

// The writer's interval never elapses: only the batch size or shutdown flush.
inline const QELMLogger::Clock kFrozen = [] { return steady_clock::time_point{}; };

class LoggerTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  QELMFileSystem fs = QELMFileSystem::with_root(tmp.path());
  fsys::path log_file = tmp.path() / ".qlm/logs/qlm.log";

  static QELMLogConfig quiet() {
    QELMLogConfig c;
    c.console_enabled = false;
    c.color_blocks = false;
    return c;
  }
  QELMLogger make(QELMLogConfig c = quiet(), QELMLogger::Clock clock = {}) {
    auto logger = QELMLogger::create(c, fs, std::move(clock));
    EXPECT_TRUE(logger);
    return *logger;
  }
};

}  // namespace qelm::test
