/*
 * Pins down the exact output of log formatting and batch writing. The helpers build records that
 * all carry one fixed time, so whole lines can be compared with literals, first as text and JSON
 * strings filled by LogLineWriter, then as files or stderr output produced by write_batch. The
 * file tests share a fixture that roots a QELMFileSystem in a temporary directory and derives the
 * settings from a QELMLogConfig. Within one test the files stay on disk between writes, so the
 * order of the writes matters.
 */
#include "log/log_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/outside_text.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fsys = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// 5042 ms after the epoch shows up in two forms below: "5.042Z" in formatted lines and the suffix
// 5042 in rotated file names.
const system_clock::time_point kAt5042{milliseconds(5042)};

// With no "event" entry in the context, the expected lines show the target standing in as the
// event.
LogRecord record(std::string target, std::string message, QELMLogLevel level = QELMLogLevel::Info,
                 std::vector<std::pair<std::string, std::string>> context = {}) {
  return LogRecord{std::move(target), std::move(message), kAt5042, std::move(context), level};
}

std::string text_line(const LogRecord& r, bool color) {
  std::string out;
  LogLineWriter(out).text_line(r, color);
  return out;
}

std::string json_line(const LogRecord& r) {
  std::string out;
  LogLineWriter(out).json_line(r);
  return out;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Milliseconds are padded to three digits, so 5042 gives 5 seconds and 042, and a remainder of 7
// gives 007. Times before the epoch, such as -1500 ms, are clamped to zero.
TEST(LogTimestamp, Text) {
  EXPECT_EQ(timestamp_text(kAt5042), "5.042Z");
  EXPECT_EQ(timestamp_text(system_clock::time_point{}), "0.000Z");
  EXPECT_EQ(timestamp_text(system_clock::time_point{milliseconds(1700000000007)}), "1700000000.007Z");
  EXPECT_EQ(timestamp_text(system_clock::time_point{milliseconds(-1500)}), "0.000Z");
}

// The level is padded to five characters, and the color block comes first only when color is on.
// trace_id is placed before span_id even if the context lists them the other way round, and both
// leave the trailing list, while parent_span_id stays in it. The event appears twice: bare in the
// middle and quoted at the end.
TEST(LogLines, TextLayout) {
  struct Case {
    LogRecord rec;
    bool color;
    const char* line;
  };
  const Case cases[] = {
      {record("app", "started"), false, R"(5.042Z | INFO  | app | event=app | started | event="app")"},
      {record("app", "started"), true, "\xF0\x9F\x9F\xA9 | 5.042Z | INFO  | app | event=app | started | event=\"app\""},
      {record("db", "slow", QELMLogLevel::Error), true,
       "\xF0\x9F\x9F\xA5 | 5.042Z | ERROR | db | event=db | slow | event=\"db\""},
      {record("a", "m", QELMLogLevel::Debug), false, R"(5.042Z | DEBUG | a | event=a | m | event="a")"},
      {record("a", "m", QELMLogLevel::Warn, {{"span_id", "s1"}, {"trace_id", "t1"}}), false,
       R"(5.042Z | WARN  | a | event=a | trace_id="t1" span_id="s1" | m | event="a")"},
      {record("a", "m", QELMLogLevel::Info, {{"parent_span_id", "p0"}, {"span_id", "s1"}}), false,
       R"(5.042Z | INFO  | a | event=a | span_id="s1" | m | event="a", parent_span_id="p0")"},
      {record("a", "m", QELMLogLevel::Info, {{"event", "custom"}}), false,
       R"(5.042Z | INFO  | a | event=custom | m | event="custom")"},
      // Line breaks and other control characters cannot start a forged line.
      {record("a\nb", "one\r\ntwo\x1b[0m\t", QELMLogLevel::Info), false,
       R"(5.042Z | INFO  | a\nb | event=a\nb | one\r\ntwo\x1b[0m\t | event="a\nb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_line(c.rec, c.color), c.line);
}

// Keys come out in alphabetical order whatever the context order, with the ids as ordinary keys.
// In the last case the cut-off sequence E2 82 yields two replacement characters, one for each
// byte.
TEST(LogLines, JsonLayout) {
  EXPECT_EQ(json_line(record("app", "started")),
            R"({"event":"app","level":"INFO","message":"started","target":"app","timestamp":"5.042Z"})");
  EXPECT_EQ(
      json_line(record("a", "q\"\\\x01\n", QELMLogLevel::Warn, {{"span_id", "s"}, {"trace_id", "t"}})),
      R"({"event":"a","level":"WARN","message":"q\"\\\u0001\n","span_id":"s","target":"a","timestamp":"5.042Z","trace_id":"t"})");
  // Context entries replace standard fields and sort among them.
  EXPECT_EQ(json_line(record("a", "m", QELMLogLevel::Info, {{"aa", "1"}, {"level", "custom"}, {"zz", "2"}})),
            R"({"aa":"1","event":"a","level":"custom","message":"m","target":"a","timestamp":"5.042Z","zz":"2"})");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(json_line(record("a", "bad\xff \xC3\xA9\xF0\x9F\x98\x80\b\f\x7f\xE2\x82")),
            "{\"event\":\"a\",\"level\":\"INFO\",\"message\":\"bad\xEF\xBF\xBD \xC3\xA9\xF0\x9F\x98\x80\\b\\f\\u007f"
            "\xEF\xBF\xBD\xEF\xBF\xBD\",\"target\":\"a\",\"timestamp\":\"5.042Z\"}");
}

// Outside text in any field of a record (the target, the message, the event,
// a context key or value, the ids) stays on its line, escaped, and whole.
TEST(LogLines, OutsideTextInEveryFieldIsEscapedInBothFormats) {
  EXPECT_EQ(text_line(record("t\x7f", "del\x7f nel\xc2\x85 bad\xff"), false),
            "5.042Z | INFO  | t\\x7f | event=t\\x7f | del\\x7f nel\\u0085 bad\xEF\xBF\xBD | event=\"t\\u007f\"");
  EXPECT_EQ(
      json_line(record("t\xc2\x9b", "del\x7f nel\xc2\x85")),
      R"({"event":"t\u009b","level":"INFO","message":"del\u007f nel\u0085","target":"t\u009b","timestamp":"5.042Z"})");
  for (const auto& t : test::outside_texts()) {
    const std::string& x = t.bytes;
    // The text under test is put in one position after another, so a field that skips escaping
    // fails on its own record.
    const LogRecord records[] = {
        record(x, "m"),
        record("a", x),
        record("a", "m", QELMLogLevel::Info, {{x, "v"}}),
        record("a", "m", QELMLogLevel::Info, {{"k", x}}),
        record("a", "m", QELMLogLevel::Info, {{"event", x}}),
        record("a", "m", QELMLogLevel::Info, {{"level", x}, {"span_id", x}, {"trace_id", x}}),
    };
    for (const auto& r : records) {
      for (const bool color : {false, true}) {
        const std::string line = text_line(r, color);
        EXPECT_TRUE(test::fit_to_show(line, SIZE_MAX)) << t.name;
        // Escaping may change the bytes, so the line cannot simply be searched for the text. The
        // length check catches a text that was cut short.
        EXPECT_GT(line.size(), x.size()) << t.name;
      }
      const std::string line = json_line(r);
      EXPECT_TRUE(test::fit_to_show(line, SIZE_MAX)) << t.name;
      // A strict JSON reader gets the text back (U+FFFD for what is not UTF-8).
      const auto doc = nlohmann::json::parse(line);
      // Invalid input must still give parseable JSON, but its replaced bytes can no longer equal
      // the original, so only the comparison is skipped.
      if (t.name != "invalid_utf8") {
        if (r.message == x) {
          EXPECT_EQ(doc["message"], x);
        }
        if (r.target == x) {
          EXPECT_EQ(doc["target"], x);
        }
        for (const auto& [k, v] : r.context) {
          EXPECT_TRUE(doc.contains(k)) << t.name;
          if (v == x) {
            EXPECT_EQ(doc[k], x);
          }
        }
      }
    }
  }
}

// GoogleTest builds a new fixture for each test, so no log file carries over from one test to the
// next. tmp is declared first because fs and logs are initialized from its path.
class WriteBatchTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  QELMFileSystem fs = QELMFileSystem::with_root(tmp.path());
  fsys::path logs = tmp.path() / ".qlm/logs";

  LogFileSettings settings(std::string rotate_when = "size", std::uint64_t max_bytes = 10) {
    QELMLogConfig c;
    c.color_blocks = false;
    c.console_enabled = false;
    c.rotate_when = std::move(rotate_when);
    c.max_bytes = max_bytes;
    return LogFileSettings::from(c, fs);
  }
  // The record's own time stays at kAt5042; now is passed separately, so a test can change the
  // time used for rotation without changing the line.
  QELMResult<void> write(const LogFileSettings& s, std::string msg = "m", system_clock::time_point now = kAt5042) {
    const LogRecord records[] = {record("t", std::move(msg))};
    return write_batch(records, s, now);
  }
  // Directory iteration has no fixed order, hence the sort.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(logs)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The log directory does not exist beforehand, so the write has to create it. Both lines land in
// one file despite the 10-byte limit: size is not checked between the records of a batch.
TEST_F(WriteBatchTest, AppendsLinesToTheLogFile) {
  const LogRecord records[] = {record("a", "one"), record("b", "two")};
  ASSERT_TRUE(write_batch(records, settings(), kAt5042));
  EXPECT_EQ(slurp(logs / "qlm.log"),
            "5.042Z | INFO  | a | event=a | one | event=\"a\"\n5.042Z | INFO  | b | event=b | two | event=\"b\"\n");
  EXPECT_TRUE(write_batch({}, settings(), kAt5042));
}

// Rotation looks at the size already on disk, not at what the new line would add: 10 bytes with a
// limit of 10 rotates, 9 does not. A limit of 0 turns it off, and the mode is matched without
// regard to case.
TEST_F(WriteBatchTest, RotationRules) {
  struct Case {
    const char* rotate_when;
    std::uint64_t max_bytes;
    std::size_t existing;
    bool rotates;
  };
  const Case cases[] = {
      {"size", 10, 10, true},  {"SIZE", 10, 12, true},   {"size", 10, 9, false},
      {"size", 0, 100, false}, {"none", 10, 100, false}, {"daily", 10, 100, false},
  };
  for (const auto& c : cases) {
    // A qlm.log.5042 left from the previous case would break the exact name lists and push the
    // next rotation to another suffix.
    fsys::remove_all(logs);
    fsys::create_directories(logs);
    // The temporary stream closes at the end of this statement, so the full size is on disk before
    // the write checks it.
    std::ofstream(logs / "qlm.log") << std::string(c.existing, 'x');
    ASSERT_TRUE(write(settings(c.rotate_when, c.max_bytes)));
    if (c.rotates) {
      EXPECT_EQ(names(), (std::vector<std::string>{"qlm.log", "qlm.log.5042"})) << c.rotate_when;
      EXPECT_EQ(slurp(logs / "qlm.log.5042"), std::string(c.existing, 'x'));
      EXPECT_EQ(slurp(logs / "qlm.log"), "5.042Z | INFO  | t | event=t | m | event=\"t\"\n");
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"qlm.log"}) << c.rotate_when << ' ' << c.max_bytes;
    }
  }
}

TEST_F(WriteBatchTest, RotationNeverOverwritesAnEarlierRotatedFile) {
  auto s = settings("size", 1);
  ASSERT_TRUE(write(s, "first"));
  ASSERT_TRUE(write(s, "second"));  // rotates "first" to qlm.log.5042
  ASSERT_TRUE(write(s, "third"));   // same millisecond: qlm.log.5042.1
  EXPECT_EQ(names(), (std::vector<std::string>{"qlm.log", "qlm.log.5042", "qlm.log.5042.1"}));
  // Rotated files keep their names: the oldest text stays in the plain suffix and the later one
  // takes .1.
  EXPECT_NE(slurp(logs / "qlm.log.5042").find("first"), std::string::npos);
  EXPECT_NE(slurp(logs / "qlm.log.5042.1").find("second"), std::string::npos);
  EXPECT_NE(slurp(logs / "qlm.log").find("third"), std::string::npos);
}

TEST_F(WriteBatchTest, FileSwitchNameFallbackAndFailures) {
  // Must run first, since it expects that not even the .qlm directory exists, and the later writes
  // create it.
  auto off = settings();
  off.file_enabled = false;
  ASSERT_TRUE(write(off));
  EXPECT_FALSE(fsys::exists(tmp.path() / ".qlm"));

  auto unnamed = settings();
  unnamed.file_name.clear();
  ASSERT_TRUE(write(unnamed));
  EXPECT_TRUE(fsys::exists(logs / "qlm.log"));

  auto nested = settings();
  // The missing sub directory is created along with the file.
  nested.file_name = "sub/app.log";
  ASSERT_TRUE(write(nested));
  EXPECT_TRUE(fsys::exists(logs / "sub/app.log"));

  // Relies on the qlm.log left by the unnamed write above: it exceeds 1 byte, so rotation is
  // attempted, and a time of -1 ms makes that fail with an error.
  auto full = settings("size", 1);
  auto before_epoch = system_clock::time_point{milliseconds(-1)};
  auto lost = write(full, "x", before_epoch);
  ASSERT_FALSE(lost);
  // rfind with position 0 tests only for a prefix, leaving the rest of the message free.
  EXPECT_EQ(lost.error().message().rfind(fs_errors::kTimestamp, 0), 0u);

  auto blocked = settings();
  blocked.file_name = "dir_here";
  // A directory already holding the log's name makes opening it for append fail.
  fsys::create_directories(logs / "dir_here");
  auto failed = write(blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind(fs_errors::kAppendOpen, 0), 0u) << failed.error().message();
}

TEST_F(WriteBatchTest, ConsoleGetsTheSameLines) {
  auto s = settings();
  s.console_enabled = true;
  s.file_enabled = false;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write(s, "to console"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "5.042Z | INFO  | t | event=t | to console | event=\"t\"\n");
}

}  // namespace
}  // namespace qelm
