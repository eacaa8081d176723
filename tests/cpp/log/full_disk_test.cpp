// The log file on a full file system: a small tmpfs filled up, then freed.
// Every record that reaches the file is a whole line of its own (a torn one
// stays, a line of its own too), and the loss report counts only the records
// that are not whole in the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "log/log_record.hpp"
#include "log/logger.hpp"
#include "logger_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fsys = std::filesystem;
using std::chrono::system_clock;

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "message" of each whole JSON record, in order. A write cut short
// leaves its torn line in the file, a line of its own that is no record:
// those are counted in `torn`.
std::vector<std::string> messages_of(const std::string& text, std::size_t* torn = nullptr) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The torn line of the last write, until the next one ends it.
      if (torn) ++*torn;
      EXPECT_TRUE(torn) << "the file ends inside a line";
      break;
    }
    const std::string line = text.substr(start, end - start);
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object())
      out.push_back(json.value("message", ""));
    else if (torn)
      ++*torn;
    else
      ADD_FAILURE() << "not one record: " << line;
    start = end + 1;
  }
  return out;
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    fsys::create_directories(logs_);
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }

  // Fills the file system, then gives back about `free_bytes`.
  void fill_leaving(std::size_t free_bytes) {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, size > static_cast<off_t>(free_bytes) ? size - static_cast<off_t>(free_bytes) : 0), 0);
    ::close(fd);
  }
  void free_space() { fsys::remove(filler_); }

  LogFileSettings settings() {
    QELMLogConfig c;
    c.console_enabled = false;
    c.json_format = true;
    return LogFileSettings::from(c, fs_);
  }
  LogRecordBuffer batch(int first, int count) {
    LogRecordBuffer b;
    const std::vector<std::pair<std::string, std::string>> no_context;
    for (int i = first; i < first + count; ++i)
      b.append(QELMLogLevel::Info, "app", "record " + std::to_string(i) + std::string(60, '.'), system_clock::now(),
               no_context);
    return b;
  }
  static std::string message(int i) { return "record " + std::to_string(i) + std::string(60, '.'); }

  test::TempDir tmp_;
  fsys::path mnt_ = tmp_.path() / "mnt";
  fsys::path filler_ = mnt_ / "filler";
  QELMFileSystem fs_ = QELMFileSystem::with_root(mnt_);
  fsys::path logs_ = mnt_ / ".qlm/logs";
  fsys::path log_file_ = logs_ / "qlm.log";
  bool mounted_ = false;
};

TEST_F(FullDiskTest, ShortWriteKeepsWholeLinesAndCountsThem) {
  fill_leaving(20 * 1024);
  LogBatchWriter writer;
  const auto s = settings();
  auto failed = writer.write(batch(0, 1000), s, system_clock::now());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind(fs_errors::kAppendWrite, 0), 0u) << failed.error().message();
  const std::size_t kept = writer.written_records();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1000u);
  std::size_t torn = 0;
  auto messages = messages_of(slurp(log_file_), &torn);
  EXPECT_LE(torn, 1u);
  ASSERT_EQ(messages.size(), kept);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(messages[i], message(static_cast<int>(i)));

  // Still full: nothing more reaches the file.
  ASSERT_FALSE(writer.write(batch(1000, 50), s, system_clock::now()));
  EXPECT_EQ(writer.written_records(), 0u);

  free_space();
  ASSERT_TRUE(writer.write(batch(2000, 10), s, system_clock::now()));
  EXPECT_EQ(writer.written_records(), 10u);
  torn = 0;
  messages = messages_of(slurp(log_file_), &torn);
  EXPECT_LE(torn, 1u);
  ASSERT_EQ(messages.size(), kept + 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(messages[kept + i], message(2000 + i));
}

// A file left ending inside a line (by another writer, or one that could not
// cut it back) gets a line end before the next batch.
TEST(LogFileTest, BatchAfterATornLineStartsOnItsOwnLine) {
  test::TempDir tmp;
  const auto fs = QELMFileSystem::with_root(tmp.path());
  fsys::create_directories(tmp.path() / ".qlm/logs");
  const auto file = tmp.path() / ".qlm/logs/qlm.log";
  std::ofstream(file) << "whole\ntorn";
  QELMLogConfig c;
  c.console_enabled = false;
  c.color_blocks = false;
  const LogRecord records[] = {LogRecord{.target = "t", .message = "m", .time = system_clock::time_point{}}};
  ASSERT_TRUE(write_batch(records, LogFileSettings::from(c, fs), system_clock::time_point{}));
  ASSERT_TRUE(write_batch(records, LogFileSettings::from(c, fs), system_clock::time_point{}));
  const std::string line = "0.000Z | INFO  | t | event=t | m | event=\"t\"\n";
  EXPECT_EQ(slurp(file), "whole\ntorn\n" + line + line);
}

// Through the logger: what the file holds and what stderr reports lost add
// up to every record logged, before and after space comes back.
TEST_F(FullDiskTest, LossReportCountsOnlyRecordsMissingFromTheFile) {
  fill_leaving(20 * 1024);
  QELMLogConfig c;
  c.console_enabled = false;
  c.json_format = true;
  ::testing::internal::CaptureStderr();
  {
    auto logger = QELMLogger::create(c, fs_, test::kFrozen);
    ASSERT_TRUE(logger);
    for (int i = 0; i < 1500; ++i) logger->log_application(QELMLogLevel::Info, "app", message(i));
  }
  free_space();
  {
    auto logger = QELMLogger::create(c, fs_, test::kFrozen);
    ASSERT_TRUE(logger);
    for (int i = 1500; i < 1510; ++i) logger->log_application(QELMLogLevel::Info, "app", message(i));
  }
  const std::string report = ::testing::internal::GetCapturedStderr();
  std::size_t lost = 0;
  const std::regex lost_line(R"(qelm: (\d+) log records lost: )");
  for (auto it = std::sregex_iterator(report.begin(), report.end(), lost_line); it != std::sregex_iterator(); ++it)
    lost += std::stoul((*it)[1]);
  std::size_t torn = 0;
  const auto messages = messages_of(slurp(log_file_), &torn);
  EXPECT_LE(torn, 2u);  // one per logger
  EXPECT_GT(lost, 0u) << report;
  EXPECT_EQ(messages.size() + lost, 1510u) << report;
  ASSERT_GE(messages.size(), 10u);
  EXPECT_EQ(messages.back(), message(1509));
}

}  // namespace
}  // namespace qelm
