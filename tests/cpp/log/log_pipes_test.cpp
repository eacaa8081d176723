// Every pipe the logger writes to: standard error (the console and the loss
// report) and a FIFO as the log file, each read in every manner. Each case
// runs in a child with SIGPIPE at its default: a fault ends or hangs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log_record.hpp"
#include "log/logger.hpp"
#include "logger_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using Manner = test::FifoReader::Manner;
using test::ChildChecks;

// What a reader got: the numbers of the whole record lines in order, the
// lines cut short, and the sum of the counts of the loss reports.
struct Read {
  std::vector<int> records;
  std::size_t torn = 0;
  std::size_t reported_lost = 0;
  std::vector<std::string> reports;
};

// A record line counts only whole: one glued to a torn line is torn.
Read parse(const std::string& text) {
  static const std::regex record(
      R"(^\d{10}\.\d{3}Z \| INFO  \| app \| event=app \| record (\d+) \| \.{120} \| event="app"$)");
  static const std::regex report(R"(^qelm: (\d+) log records lost: (.*)$)");
  Read out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (end != std::string::npos && line.ends_with('\r')) line.pop_back();  // a terminal's line end
    std::smatch m;
    if (std::regex_match(line, m, report)) {
      out.reported_lost += std::stoul(m[1]);
      out.reports.push_back(m[2]);
    } else if (end == std::string::npos || !std::regex_match(line, m, record)) {
      ++out.torn;
    } else {
      out.records.push_back(std::stoi(m[1]));
    }
  }
  return out;
}

bool in_order(const std::vector<int>& records) {
  for (std::size_t i = 1; i < records.size(); ++i)
    if (records[i] <= records[i - 1]) return false;
  return true;
}

// What the child's standard error is made: the write end of a pipe, a stream
// socket or a terminal (its reader on the other side), raw or as a shell has
// it (output processing on: "\r\n" for each line end).
enum class Kind { Pipe, Socket, Terminal, CookedTerminal, UpperCaseTerminal };

// The child's standard error made the writing side of a `kind`, read in one
// manner, or with its reader gone from the start; finish() puts the old one
// back and returns what was read.
class StderrPipe {
 public:
  explicit StderrPipe(std::optional<Manner> manner, std::size_t leave_after = 0, Kind kind = Kind::Pipe) {
    int p[2] = {-1, -1};  // read, write
    bool made = false;
    if (kind == Kind::Pipe) made = ::pipe2(p, O_CLOEXEC) == 0;
    if (kind == Kind::Socket && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0) made = true;
    if (kind == Kind::Terminal || kind == Kind::CookedTerminal || kind == Kind::UpperCaseTerminal) {
      p[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      made = p[0] >= 0 && ::grantpt(p[0]) == 0 && ::unlockpt(p[0]) == 0 &&
             (p[1] = ::open(::ptsname(p[0]), O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0;
      termios raw;
      if (made && kind == Kind::Terminal && ::tcgetattr(p[1], &raw) == 0) {
        ::cfmakeraw(&raw);  // lines as written, no CR added
        ::tcsetattr(p[1], TCSANOW, &raw);
      }
      termios upper;
      if (made && kind == Kind::UpperCaseTerminal && ::tcgetattr(p[1], &upper) == 0) {
        upper.c_oflag |= OPOST | OLCUC;  // lower case shown upper
        ::tcsetattr(p[1], TCSANOW, &upper);
      }
    }
    if (!made) std::abort();
    saved_ = ::dup(2);
    ::dup2(p[1], 2);
    ::close(p[1]);
    if (manner)
      reader_.emplace(p[0], *manner, leave_after);
    else
      ::close(p[0]);
  }
  // A silent reader reads from now on; returns once it has read all there was.
  void release_and_wait_until_read() {
    reader_->release();
    const auto deadline = steady_clock::now() + 30s;
    for (int unread = 1; unread > 0 && steady_clock::now() < deadline;) {
      if (::ioctl(2, FIONREAD, &unread) != 0) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    return reader_ ? reader_->finish() : std::string();
  }
  ~StderrPipe() { finish(); }

 private:
  int saved_ = -1;
  std::optional<test::FifoReader> reader_;
};

// Lines long enough that a batch of 1000 is more than a pipe holds.
std::string message(int i) { return "record " + std::to_string(i) + " | " + std::string(120, '.'); }

class LogPipesTest : public ::testing::Test {
 protected:
  QELMLogConfig config(bool console, const fsys::path& file) const {
    QELMLogConfig c;
    c.console_enabled = console;
    c.color_blocks = false;
    c.file_name = file.string();  // absolute: replaces the logs directory
    return c;
  }
  static void log_records(const QELMLogger& logger, int first, int count) {
    for (int i = first; i < first + count; ++i) logger.log_application(QELMLogLevel::Info, "app", message(i));
  }

  test::TempDir tmp;
  QELMFileSystem fs = QELMFileSystem::with_root(tmp.path());
  fsys::path file = tmp.path() / "app.log";
};

// The console on a pipe, for every manner of its reader, on a socket and on
// a terminal: the process lives and ends (a silent reader costs one
// no-progress bound per batch), the file holds every record, and the reader
// gets whole records in order; one that reads all of it gets them all and no
// loss report. A process that may not reopen its standard error (another
// user's pipe or terminal) waits for room in the shared one and writes no
// more than that room, so no write outlasts the no-progress bound.
TEST_F(LogPipesTest, ConsoleOnAPipeNeverEndsOrHangsTheProcess) {
  struct Case {
    const char* name;
    std::optional<Manner> manner;
    std::size_t leave_after = 0;
    bool gets_all = false;
    Kind kind = Kind::Pipe;
    bool other_user = false;
  };
  const Case cases[] = {
      {"reader gone", std::nullopt},
      {"leaves mid-way", Manner::LeavesAfter, 50000},
      {"never reads", Manner::Silent},
      {"drains", Manner::Draining, 0, true},
      {"drips", Manner::Dripping, 0, true},
      {"socket, reader gone", std::nullopt, 0, false, Kind::Socket},
      {"socket, never reads", Manner::Silent, 0, false, Kind::Socket},
      {"socket, drains", Manner::Draining, 0, true, Kind::Socket},
      {"terminal, never reads", Manner::Silent, 0, false, Kind::Terminal},
      {"terminal, drains", Manner::Draining, 0, true, Kind::Terminal},
      {"another user's, never reads", Manner::Silent, 0, false, Kind::Pipe, true},
      {"another user's, drains", Manner::Draining, 0, true, Kind::Pipe, true},
      {"cooked terminal, drains", Manner::Draining, 0, true, Kind::CookedTerminal},
      {"another user's raw terminal, never reads", Manner::Silent, 0, false, Kind::Terminal, true},
      {"another user's terminal, never reads", Manner::Silent, 0, false, Kind::CookedTerminal, true},
      {"another user's terminal, drains", Manner::Draining, 0, true, Kind::CookedTerminal, true},
  };
  constexpr int kRecords = 3000;
  for (const Case& c : cases) {
    const fsys::path log = tmp.path() / (std::string(c.name) + ".log");
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          StderrPipe err(c.manner, c.leave_after, c.kind);
          if (c.other_user) {
            // The pipe stays root's: nobody cannot open it again.
            if (::geteuid() != 0 || ::chown(tmp.path().c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0)
              return 77;
          }
          {
            auto logger = QELMLogger::create(config(true, log), fs, test::kFrozen);
            log_records(*logger, 0, kRecords);
          }
          const Read got = parse(err.finish());
          ChildChecks check;
          const Read in_file = parse(test::slurp(log));
          check.expect(in_file.records.size() == kRecords && in_order(in_file.records),
                       std::string(c.name) + ": the file holds " + std::to_string(in_file.records.size()));
          check.expect(in_order(got.records) && got.torn <= 1, std::string(c.name) + ": the pipe's lines are torn");
          if (c.gets_all)
            check.expect(got.records.size() == kRecords && got.torn == 0 && got.reports.empty(),
                         std::string(c.name) + ": the pipe got " + std::to_string(got.records.size()));
          return check.failed;
        },
        40s);
    if (how == "exited with 77") continue;  // not root: no other user to become
    EXPECT_EQ(how, "") << c.name;
  }
}

// A console whose reader takes nothing until the writer has given up, then
// reads on: the records it missed are reported once it reads again, and the
// report counts exactly the records missing from what it read.
TEST_F(LogPipesTest, ConsoleLossIsReportedWhenTheReaderReadsAgain) {
  const std::string how = test::run_in_child(
      [&] {
        std::signal(SIGPIPE, SIG_DFL);
        ChildChecks check;
        StderrPipe err(Manner::Silent);
        {
          auto logger = QELMLogger::create(config(true, file), fs, test::kFrozen);
          log_records(*logger, 0, 1000);
          // The file is written after the console has given up.
          test::wait_for_lines(file, 1000, 30s);
          err.release_and_wait_until_read();
          log_records(*logger, 1000, 1000);
        }
        const Read got = parse(err.finish());
        check.expect(parse(test::slurp(file)).records.size() == 2000, "the file lacks records");
        check.expect(!got.reports.empty() && got.reports.back() == std::string(kConsoleWriteFailed) +
                                                                       std::string(fs_errors::kReaderStalled),
                     "reports: " + (got.reports.empty() ? std::string("none") : got.reports.back()));
        check.expect(
            got.reported_lost > 0 && got.records.size() + got.reported_lost == 2000,
            "read " + std::to_string(got.records.size()) + ", reported lost " + std::to_string(got.reported_lost));
        check.expect(in_order(got.records) && got.torn <= 1, "the lines read are torn");
        check.expect(!got.records.empty() && got.records.back() == 1999, "the second batch was not read");
        return check.failed;
      },
      40s);
  EXPECT_EQ(how, "");
}

// A batch cut short inside a line, then standard error closed for a batch
// and the same pipe put back: the next line still starts on a line of its
// own, and what was lost is counted exactly.
TEST_F(LogPipesTest, ALineCutShortStaysEndedAcrossAClosedStandardError) {
  const std::string how = test::run_in_child(
      [&] {
        std::signal(SIGPIPE, SIG_DFL);
        ChildChecks check;
        StderrPipe err(Manner::Silent);
        {
          auto logger = QELMLogger::create(config(true, file), fs, test::kFrozen);
          log_records(*logger, 0, 1000);  // fills the pipe and stops inside a line
          test::wait_for_lines(file, 1000, 30s);
          const int saved = ::dup(2);
          ::close(2);
          log_records(*logger, 1000, 1000);
          test::wait_for_lines(file, 2000, 30s);
          ::dup2(saved, 2);
          ::close(saved);
          err.release_and_wait_until_read();
          log_records(*logger, 2000, 1000);
        }
        const Read got = parse(err.finish());
        check.expect(got.torn <= 1 && in_order(got.records), "torn lines: " + std::to_string(got.torn));
        check.expect(
            got.records.size() + got.reported_lost == 3000,
            "read " + std::to_string(got.records.size()) + ", reported lost " + std::to_string(got.reported_lost));
        check.expect(!got.records.empty() && got.records.back() == 2999, "the last batch was not read");
        return check.failed;
      },
      60s);
  EXPECT_EQ(how, "");
}

// The program closes standard error while the logger writes: the log file
// opened next never takes its place (/dev/null does), so the console never
// copies the lines into the file (it fails while there is no standard
// error), and the file holds each record once.
TEST_F(LogPipesTest, AClosedStandardErrorNeverBecomesTheLogFile) {
  const std::string how = test::run_in_child(
      [&] {
        StderrPipe err(Manner::Draining);
        {
          auto logger = QELMLogger::create(config(true, file), fs, test::kFrozen);
          log_records(*logger, 0, 1000);
          test::wait_for_lines(file, 1000, 30s);
          ::close(2);
          log_records(*logger, 1000, 2000);
        }
        struct stat fd2, null;
        const bool fd2_null = ::fstat(2, &fd2) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(fd2.st_mode) &&
                              fd2.st_rdev == null.st_rdev;
        err.finish();
        ChildChecks check;
        const Read in_file = parse(test::slurp(file));
        check.expect(in_file.records.size() == 3000 && in_order(in_file.records) && in_file.torn == 0,
                     "the file holds " + std::to_string(in_file.records.size()) + " records");
        check.expect(fd2_null, "descriptor 2 is not the /dev/null that stands in for it");
        return check.failed;
      },
      40s);
  EXPECT_EQ(how, "");
}

// Standard error closed (and standard output too) while the logger writes:
// a file the file system writes for the program (an atomic write's temporary
// file, the run summary's say, or a copy's target) never takes descriptor 2,
// so the console never writes log lines into it.
TEST_F(LogPipesTest, AClosedStandardErrorNeverBecomesAFileTheProgramWrites) {
  struct Case {
    const char* name;
    bool close_output;
  };
  for (const Case c : {Case{"atomic write, fd 2 closed", false}, Case{"copy, fds 1 and 2 closed", true}}) {
    const std::string how = test::run_in_child(
        [&] {
          ChildChecks check;
          StderrPipe err(Manner::Draining);
          std::optional<QELMLogger> logger(*QELMLogger::create(config(true, file), fs, test::kFrozen));
          const std::string text(4096, 'x');
          const fsys::path source = tmp.path() / "source.txt";
          if (!fs.atomic_write_text(source, text)) return 2;
          std::atomic<bool> stop{false};
          std::thread writer([&] {
            for (int i = 0; !stop.load(); i = (i + 1) % 100000)
              logger->log_application(QELMLogLevel::Info, "app", message(i));
          });
          ::close(2);
          if (c.close_output) ::close(1);
          const fsys::path target = tmp.path() / "target.txt";
          std::string differs;
          const auto deadline = steady_clock::now() + 10s;
          for (int i = 0; i < 300 && differs.empty() && steady_clock::now() < deadline; ++i) {
            const auto made = c.close_output ? fs.copy_file(source, target) : fs.atomic_write_text(target, text);
            auto back = fs.read_text(target);
            if (!made || !back) {
              differs = "failed";
            } else if (*back != text) {
              differs = "round " + std::to_string(i) + ": " + std::to_string(back->size()) + " bytes";
            }
          }
          stop = true;
          writer.join();
          logger.reset();
          err.finish();
          check.expect(differs.empty(), std::string(c.name) + ": the file holds log lines, " + differs);
          return check.failed;
        },
        60s);
    EXPECT_EQ(how, "") << c.name;
  }
}

// Standard error switched, while the console writes, between a regular file
// and a pipe whose reader has gone: each batch is written as what it was
// written into asks, so the pipe never raises SIGPIPE.
TEST_F(LogPipesTest, AStandardErrorSwitchedWhileTheConsoleWritesNeverEndsTheProcess) {
  const std::string how = test::run_in_child(
      [&] {
        std::signal(SIGPIPE, SIG_DFL);
        const int file_fd = ::open((tmp.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        int gone[2];
        if (file_fd < 0 || ::pipe2(gone, O_CLOEXEC) != 0) return 2;
        ::close(gone[0]);
        std::atomic<bool> stop{false};
        std::thread switcher([&] {
          for (int i = 0; !stop.load(); ++i) ::dup2(i % 2 ? gone[1] : file_fd, 2);
        });
        {
          auto logger = QELMLogger::create(config(true, file), fs, test::kFrozen);
          for (int round = 0; round < 50; ++round) {
            log_records(*logger, round * 1000, 1000);
            test::wait_for_lines(file, (round + 1) * 1000, 30s);
          }
        }
        stop = true;
        switcher.join();
        return 0;
      },
      120s);
  EXPECT_EQ(how, "");
}

// Write calls of this process so far.
std::uint64_t write_calls() {
  std::ifstream io("/proc/self/io");
  for (std::string word; io >> word;) {
    std::uint64_t n = 0;
    if (word == "syscw:" && io >> n) return n;
  }
  return 0;
}

// Lower case shown upper maps each byte to one: a terminal that may not be
// reopened takes the same pieces with OLCUC as without, not a byte a write.
TEST_F(LogPipesTest, AnUpperCaseTerminalTakesTheSamePiecesAsAnyTerminal) {
  constexpr int kRecords = 2000;
  auto calls = [&](Kind kind) -> std::optional<std::uint64_t> {
    const fsys::path count = tmp.path() / "calls";
    const std::string how = test::run_in_child(
        [&] {
          StderrPipe err(Manner::Draining, 0, kind);
          if (::geteuid() != 0 || ::chown(tmp.path().c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
              ::setuid(65534) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0)
            return 77;
          const std::uint64_t before = write_calls();
          {
            auto logger = QELMLogger::create(config(true, tmp.path() / "upper.log"), fs, test::kFrozen);
            log_records(*logger, 0, kRecords);
          }
          const std::uint64_t made = write_calls() - before;
          const std::string got = err.finish();
          std::ofstream(count) << made;
          return std::count(got.begin(), got.end(), '\n') == kRecords ? 0 : 1;  // every line reached it
        },
        60s);
    if (how == "exited with 77") return std::nullopt;
    EXPECT_EQ(how, "");
    std::uint64_t n = 0;
    std::ifstream(count) >> n;
    return n;
  };
  const auto plain = calls(Kind::CookedTerminal);
  if (!plain) GTEST_SKIP() << "not root: no other user to become";
  const auto upper = calls(Kind::UpperCaseTerminal);
  ASSERT_TRUE(upper && *plain > 0);
  EXPECT_LT(*upper, *plain * 2) << *upper << " write calls against " << *plain;
}

// The loss report of a FIFO log file without a reader, with the console off,
// on a standard error whose reader is gone, never reads or reads.
TEST_F(LogPipesTest, LossReportOnAPipeNeverEndsTheProcess) {
  const fsys::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string expected =
      "qelm: 3 log records lost: " + std::string(fs_errors::kAppendOpen) + std::strerror(ENXIO) + "\n";
  const std::optional<Manner> manners[] = {std::nullopt, Manner::Silent, Manner::Draining};
  for (const auto& manner : manners) {
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          StderrPipe err(manner);
          {
            auto logger = QELMLogger::create(config(false, fifo), fs, test::kFrozen);
            log_records(*logger, 0, 3);
          }
          const std::string got = err.finish();
          if (manner == Manner::Draining && got != expected) {
            std::fprintf(stderr, "child: reported %s", got.c_str());
            return 1;
          }
          return 0;
        },
        20s);
    EXPECT_EQ(how, "") << (manner ? static_cast<int>(*manner) : -1);
  }
}

// A FIFO log file: one reader that reads to the end (as cat does) gets every
// batch, since the FIFO stays open while it reads; one that leaves gets whole
// lines, and what it did not read, the pipe's unread bytes included, is
// reported lost to the record.
TEST_F(LogPipesTest, AFifoStaysOpenForItsReaderAndCountsWhatItDidNotRead) {
  struct Case {
    const char* name;
    Manner manner;
    std::size_t leave_after;
  };
  const Case cases[] = {
      {"drains", Manner::Draining, 0},
      {"drips", Manner::Dripping, 0},
      {"leaves after 100 KiB", Manner::LeavesAfter, 100 * 1024},
      {"leaves after 300 KiB", Manner::LeavesAfter, 300 * 1024},
  };
  constexpr int kRecords = 4000;
  for (const Case& c : cases) {
    const fsys::path fifo = tmp.path() / (std::string("fifo ") + c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fsys::path report = tmp.path() / (std::string("report ") + c.name);
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          ChildChecks check;
          const int saved = ::dup(2);
          const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          ::dup2(out, 2);
          std::string text;
          {
            test::FifoReader reader(fifo, c.manner, c.leave_after);
            {
              auto logger = QELMLogger::create(config(false, fifo), fs, test::kFrozen);
              log_records(*logger, 0, kRecords);
            }
            text = reader.finish();
          }
          ::dup2(saved, 2);
          const Read got = parse(text);
          const Read reported = parse(test::slurp(report));
          check.expect(in_order(got.records) && got.torn <= 1, std::string(c.name) + ": the lines read are torn");
          check.expect(got.records.size() + reported.reported_lost == kRecords,
                       std::string(c.name) + ": read " + std::to_string(got.records.size()) + ", reported lost " +
                           std::to_string(reported.reported_lost));
          if (c.manner != Manner::LeavesAfter)
            check.expect(got.records.size() == kRecords, std::string(c.name) + ": a batch was lost");
          return check.failed;
        },
        40s);
    EXPECT_EQ(how, "") << c.name;
  }
}

}  // namespace
}  // namespace qelm
