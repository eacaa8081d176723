// The log file when it is not a plain readable file, or a write is cut
// short: a FIFO with or without a reader, a file the process may only write
// to, a file size limit. Each case runs in a child: the faults end or hang
// the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "log/log_record.hpp"
#include "log/logger.hpp"
#include "logger_fixture.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fsys = std::filesystem;
using std::chrono::system_clock;
using Manner = test::FifoReader::Manner;
using test::ChildChecks;

// Records first..first+count-1, each message padded to vary the line lengths.
LogRecordBuffer batch(int first, int count) {
  LogRecordBuffer b;
  const std::vector<std::pair<std::string, std::string>> no_context;
  for (int i = first; i < first + count; ++i)
    b.append(QELMLogLevel::Info, "app", "record " + std::to_string(i) + std::string(i % 7, '.'),
             system_clock::time_point{}, no_context);
  return b;
}

// The lines the batch is written as, each with its line end.
std::vector<std::string> lines_of(const LogRecordBuffer& b) {
  std::vector<std::string> lines;
  b.for_each([&](const LogRecordView& r) {
    std::string line;
    LogLineWriter(line).text_line(r, false);
    lines.push_back(line + "\n");
  });
  return lines;
}
std::string text_of(const LogRecordBuffer& b) {
  std::string text;
  for (const auto& line : lines_of(b)) text += line;
  return text;
}

class LogFileKindsTest : public ::testing::Test {
 protected:
  LogFileSettings settings(const fsys::path& file) const {
    QELMLogConfig c;
    c.console_enabled = false;
    c.color_blocks = false;
    c.file_name = file.string();  // absolute: replaces the logs directory
    return LogFileSettings::from(c, fs);
  }

  test::TempDir tmp;
  QELMFileSystem fs = QELMFileSystem::with_root(tmp.path());
};

// A batch to a FIFO, for each manner of its reader that ends it: the batch
// fails without hanging or ending the process, counts only the lines the pipe
// took, and the next batch, to a new reader, is read whole and starts a line.
// A stalled FIFO stays open: the new reader gets what the pipe still held
// first, then a line end when that stopped inside a line.
TEST_F(LogFileKindsTest, AFifoWhoseReaderIsGoneOrStalledLosesTheBatchAndTheProcessLives) {
  struct Case {
    const char* name;
    std::optional<Manner> reader;
    std::string error;
  };
  const Case cases[] = {
      {"no reader", std::nullopt, std::string(fs_errors::kAppendOpen) + std::strerror(ENXIO)},
      {"leaves mid-batch", Manner::LeavesAfter, std::string(fs_errors::kAppendWrite) + std::strerror(EPIPE)},
      {"silent", Manner::Silent, std::string(fs_errors::kAppendWrite) + std::string(fs_errors::kReaderStalled)},
  };
  const LogRecordBuffer big = batch(0, 4000), next = batch(4000, 5);
  const std::string next_text = text_of(next);
  for (const Case& c : cases) {
    const fsys::path fifo = tmp.path() / (std::string("fifo ") + c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          ChildChecks check;
          std::optional<LogBatchWriter> kept(std::in_place);
          LogBatchWriter& writer = *kept;
          const auto s = settings(fifo);
          {
            std::optional<test::FifoReader> reader;
            if (c.reader) reader.emplace(fifo, *c.reader, 10000);
            auto written = writer.write(big, s, system_clock::time_point{});
            check.expect(!written && written.error().message() == c.error,
                         std::string(c.name) + ": " + (written ? "written" : written.error().message()));
            const std::string got = reader ? reader->finish() : std::string();
            check.expect(writer.written_records() < big.size(), "every record counted written");
            check.expect(text_of(big).rfind(got, 0) == 0, "the reader got something else");
          }
          test::FifoReader reader(fifo, Manner::Draining);
          check.expect(static_cast<bool>(writer.write(next, s, system_clock::time_point{})), "the next batch failed");
          kept.reset();  // closes the FIFO: the reader reads to its end
          const std::string got = reader.finish();
          bool whole = got.size() >= next_text.size() && got.ends_with(next_text);
          std::string held = whole ? got.substr(0, got.size() - next_text.size()) : std::string();
          if (!held.empty() && c.reader == Manner::Silent && held.back() == '\n' &&
              text_of(big)[held.size() - 1] != '\n')
            held.pop_back();  // the line end after a piece of a line
          whole = whole && (held.empty() || (c.reader == Manner::Silent && text_of(big).starts_with(held)));
          check.expect(whole, std::string(c.name) + ": the next batch read as " + got.substr(0, 200));
          return check.failed;
        },
        std::chrono::seconds(8));
    EXPECT_EQ(how, "") << c.name;
  }
}

// A logger whose FIFO has no reader: its destructor ends, the records are
// reported lost, and a later logger writes to the FIFO once it has a reader.
TEST_F(LogFileKindsTest, ALoggerOnAFifoWithoutAReaderEndsAndTriesAgainLater) {
  const fsys::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fsys::path report = tmp.path() / "stderr";
  const std::string how = test::run_in_child(
      [&] {
        ChildChecks check;
        QELMLogConfig c;
        c.console_enabled = false;
        c.color_blocks = false;
        c.file_name = fifo.string();
        const int saved = ::dup(2);
        const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, 2);
        {
          auto logger = QELMLogger::create(c, fs, test::kFrozen);
          for (int i = 0; i < 3; ++i) logger->info("app", ErrorText::format("unread {}", i));
        }
        ::dup2(saved, 2);
        const std::string lost = test::slurp(report);
        check.expect(lost.find("qelm: 3 log records lost: " + std::string(fs_errors::kAppendOpen)) == 0,
                     "reported: " + lost);
        test::FifoReader reader(fifo, Manner::Draining);
        {
          auto logger = QELMLogger::create(c, fs, test::kFrozen);
          logger->info("app", "read");
        }
        const std::string got = reader.finish();
        check.expect(got.find("| app | event=app | read |") != std::string::npos && got.back() == '\n',
                     "the reader got: " + got);
        return check.failed;
      },
      std::chrono::seconds(8));
  EXPECT_EQ(how, "");
}

// A write cut short by the file size limit leaves its bytes in the file
// (another process may have appended after them): the torn line stays, a line
// of its own, and is counted lost; the next record starts on a new line.
TEST_F(LogFileKindsTest, ATornTailStaysInTheFileAsALineOfItsOwn) {
  const fsys::path file = tmp.path() / "torn.log";
  const LogRecordBuffer first = batch(0, 10), next = batch(10, 1);
  const auto lines = lines_of(first);
  const std::size_t cut = lines[0].size() + lines[1].size() + lines[2].size() + 10;
  const std::string how = test::run_in_child([&] {
    ChildChecks check;
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = cut;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    LogBatchWriter writer;
    auto written = writer.write(first, settings(file), system_clock::time_point{});
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    check.expect(!written && written.error().message() == std::string(fs_errors::kAppendWrite) + std::strerror(EFBIG),
                 written ? "written" : written.error().message());
    check.expect(writer.written_records() == 3, "written: " + std::to_string(writer.written_records()));
    // Another writer's, as if a second process: it goes by the file alone.
    check.expect(static_cast<bool>(LogBatchWriter().write(next, settings(file), system_clock::time_point{})),
                 "the next batch failed");
    return check.failed;
  });
  ASSERT_EQ(how, "");
  EXPECT_EQ(test::slurp(file), text_of(first).substr(0, cut) + "\n" + text_of(next));
}

// A log file of mode 0200 opened by a process that may not read it: a record
// starts on a line of its own after the file's torn line and after another
// writer's change, one that keeps the file's size too (a change ending in a
// line end gets one empty line after it), and one writer's batches follow
// each other with no empty line.
TEST_F(LogFileKindsTest, AWriteOnlyFileGetsEveryRecordOnALineOfItsOwn) {
  const LogRecordBuffer a = batch(0, 2), b = batch(2, 1), c = batch(3, 1);
  const std::string b_text = text_of(b);
  struct Change {
    const char* name;
    bool append;  // or write over the last bytes, keeping the size
    std::string bytes;
    std::string expected_between;  // what stands between b's and c's lines
  };
  const Change changes[] = {
      {"appended", true, "other's", b_text + "other's\n"},
      {"last bytes replaced", false, "partial", b_text.substr(0, b_text.size() - 7) + "partial\n"},
      {"last line replaced", false, "whole\n", b_text.substr(0, b_text.size() - 6) + "whole\n\n"},
  };
  for (const Change& change : changes) {
    const fsys::path file = tmp.path() / (std::string("write-only ") + change.name + ".log");
    std::ofstream(file) << "whole\ntorn";
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    const std::string how = test::run_in_child([&] {
      if (::geteuid() == 0) {
        // Root reads any file: become nobody, who owns only the file's directory and the file.
        if (::chown(tmp.path().c_str(), 65534, 65534) != 0 || ::chown(file.c_str(), 65534, 65534) != 0 ||
            ::setgid(65534) != 0 || ::setuid(65534) != 0)
          return 77;
      }
      if (::open(file.c_str(), O_RDONLY) >= 0) return 77;
      ChildChecks check;
      LogBatchWriter writer;
      const auto s = settings(file);
      check.expect(static_cast<bool>(writer.write(a, s, system_clock::time_point{})), "first batch");
      check.expect(static_cast<bool>(writer.write(b, s, system_clock::time_point{})), "second batch");
      const int other = ::open(file.c_str(), O_WRONLY | (change.append ? O_APPEND : 0));
      struct stat st;
      const off_t at = change.append || ::fstat(other, &st) != 0 ? 0 : st.st_size - off_t(change.bytes.size());
      const auto n = static_cast<ssize_t>(change.bytes.size());
      check.expect(other >= 0 && ::pwrite(other, change.bytes.data(), change.bytes.size(), at) == n,
                   "the other writer");
      ::close(other);
      check.expect(static_cast<bool>(writer.write(c, s, system_clock::time_point{})), "third batch");
      return check.failed;
    });
    if (how == "exited with 77") GTEST_SKIP() << "cannot take read access to a file away here";
    ASSERT_EQ(how, "") << change.name;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(test::slurp(file), "whole\ntorn\n" + text_of(a) + change.expected_between + text_of(c)) << change.name;
  }
}

}  // namespace
}  // namespace qelm
