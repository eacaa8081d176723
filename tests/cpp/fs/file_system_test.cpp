/*
 * Exercises QELMFileSystem, the path and JSON helpers and QELMAppendedFile against real files,
 * links, pipes and sockets. Tests that need a tree get a fixture with its own temporary directory,
 * whose project root does not exist until a call under test or the test itself creates it.
 * Failures are mostly recognised by the fs_errors prefix of their message, which names the step
 * that failed, so these tests also pin the order of steps inside a call. The last two tests run
 * their body in a child process, because a SIGPIPE or an endless write would otherwise take the
 * test runner down; the child reports what went wrong as bits in its return value.
 */
#include "fs/file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/outside_text.hpp"
#include "support/temp_dir.hpp"

namespace qelm {
namespace {

namespace fsys = std::filesystem;
using path = fsys::path;

// A file that cannot be opened reads as an empty string, which the reader thread of the
// concurrency test relies on before the first write lands.
std::string slurp(const path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces existing content but creates no parent directory and reports no failure, so the
// directory must exist beforehand.
void spit(const path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Looks at the entries of this one directory and not below it, so callers pass the directory that
// holds the target. The iterator throws if the directory does not exist.
std::vector<std::string> tmp_leftovers(const path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fsys::directory_iterator(dir))
    if (starts_with(e.path().filename().string(), ".tmp_")) found.push_back(e.path().filename().string());
  return found;
}

// Members are initialized in the order they are declared, and each later one builds on an earlier:
// root needs tmp, fs and app need root. Reordering them would read a path before it is
// constructed.
class FileSystemTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  path root = tmp.path() / "proj";
  QELMFileSystem fs = QELMFileSystem::with_root(root);
  path app = root / ".qlm";
};

TEST(PathParts, ParentAndFileName) {
  // An empty parent and no parent are different results: "a.txt" has the parent "", while "/" and
  // "" have none. Doubled and trailing slashes and a trailing "." are skipped, a leading "." is
  // kept, and a path ending in ".." has a parent but no file name.
  struct Case {
    const char* path;
    std::optional<std::string_view> parent, name;
  };
  const Case cases[] = {
      {"a.txt", "", "a.txt"},
      {"a/b/c.txt", "a/b", "c.txt"},
      {"a//b", "a", "b"},
      {"a/b/", "a", "b"},
      {"/a", "/", "a"},
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a/..", "a", std::nullopt},
      {"..", "", std::nullopt},
      {"a/b/.", "a", "b"},
      {"./a", ".", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_parent(c.path), c.parent) << c.path;
    EXPECT_EQ(path_file_name(c.path), c.name) << c.path;
  }
}

TEST_F(FileSystemTest, ConstructionTouchesNothing) {
  EXPECT_EQ(fs.project_root(), root);
  EXPECT_EQ(fs.app_dir(), app);
  EXPECT_FALSE(fsys::exists(root));
  // An empty root leaves the application directory relative, so it depends on the current
  // directory at the time of use.
  EXPECT_EQ(QELMFileSystem::with_root("").app_dir(), path(".qlm"));
  auto cwd = QELMFileSystem::new_auto_root();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->project_root(), fsys::current_path());
  EXPECT_EQ(cwd->app_dir(), fsys::current_path() / ".qlm");
  // A relative setting is resolved against the current directory, and it replaces the .qlm
  // directory instead of containing it.
  std::string custom = "data/app";
  auto configured = QELMFileSystem::from_app_data_root(&custom);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->app_dir(), fsys::current_path() / "data/app");
}

TEST_F(FileSystemTest, CategoryDirectoriesAreCreated) {
  const std::pair<path (QELMFileSystem::*)() const, const char*> getters[] = {
      {&QELMFileSystem::get_logs_dir, "logs"},
      {&QELMFileSystem::get_temp_dir, "tmp"},
      {&QELMFileSystem::get_cache_dir, "cache"},
      {&QELMFileSystem::get_reports_dir, "reports"},
      {&QELMFileSystem::get_observability_dir, "observability"},
  };
  for (auto [getter, name] : getters) {
    // The getter creates the directory as a side effect; the fixture has made nothing up to here.
    path dir = (fs.*getter)();
    EXPECT_EQ(dir, app / name);
    EXPECT_TRUE(fsys::is_directory(dir)) << name;
  }
}

TEST_F(FileSystemTest, CategoryDirCreationFailureIsIgnored) {
  fsys::create_directories(app);
  // A regular file in the place of the directory makes its creation fail. The getter still returns
  // the path, so a caller learns of the problem when it first uses it.
  spit(app / "logs", "not a directory");
  EXPECT_EQ(fs.get_logs_dir(), app / "logs");
}

TEST_F(FileSystemTest, CategoryPaths) {
  struct Case {
    const char* category;
    const char* input;
    path expected;
    path created;  // a directory that must exist afterwards
  };
  // Category names are case-sensitive: "Logs" and "other" are not known, and their files land
  // directly in the application directory. Subdirectories of the input are kept and created.
  const Case ensure_cases[] = {
      {"logs", "a/b/c.txt", app / "logs/a/b/c.txt", app / "logs/a/b"},
      {"logs", "c.txt", app / "logs/c.txt", app / "logs"},
      {"Logs", "x.txt", app / "x.txt", app},
      {"other", "d/x.txt", app / "d/x.txt", app / "d"},
  };
  for (const auto& c : ensure_cases) {
    auto got = fs.ensure_category_path(c.category, c.input);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(*got, c.expected);
    EXPECT_TRUE(fsys::is_directory(c.created)) << c.created;
  }
  // Unlike ensure_category_path, this keeps just the last component of the input, so "/etc/passwd"
  // becomes reports/passwd. With no file name to keep, the result ends in a slash, and
  // std::filesystem::path treats "cache/" and "cache" as unequal.
  const Case normalize_cases[] = {
      {"cache", "x/y/z.json", app / "cache/z.json", app / "cache"},
      {"cache", "..", app / "cache/", app / "cache"},
      {"cache", "", app / "cache/", app / "cache"},
      {"reports", "/etc/passwd", app / "reports/passwd", app / "reports"},
  };
  for (const auto& c : normalize_cases) {
    EXPECT_EQ(fs.normalize_under_category(c.category, c.input), c.expected) << c.input;
    EXPECT_TRUE(fsys::is_directory(c.created));
  }
}

TEST_F(FileSystemTest, CategoryPathsCannotEscape) {
  // "a/.." would resolve to the logs directory itself and is refused all the same: the check goes
  // by the components, not by where the path ends up.
  for (const char* bad : {"/etc/passwd", "../x", "a/../../x", "a/.."}) {
    auto got = fs.ensure_category_path("logs", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), QELMError::invalid_input(fs_errors::kPathEscapes + PeerText(bad)));
  }
  // The refused path is the caller's input (a name from a request, maybe):
  // quoted escaped and bounded.
  for (const auto& t : test::outside_texts()) {
    SCOPED_TRACE(t.name);
    auto got = fs.ensure_category_path("logs", "../" + t.bytes);
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    EXPECT_TRUE(text.starts_with(std::string(fs_errors::kPathEscapes) + "../")) << text.substr(0, 200);
    EXPECT_TRUE(test::fit_to_show(text, 512));
  }
}

TEST_F(FileSystemTest, SafeMkdirAndEnsureParentDir) {
  // An empty path succeeds and comes back unchanged, which lets ensure_parent_dir handle a bare
  // file name.
  EXPECT_EQ(fs.safe_mkdir(""), path(""));
  auto made = fs.safe_mkdir(root / "x/y");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, root / "x/y");
  EXPECT_TRUE(fs.safe_mkdir(root / "x/y")) << "existing directory";

  EXPECT_EQ(fs.ensure_parent_dir("a.txt"), path(""));
  // "/" and "" have no parent, so the project root stands in for it; "a.txt" above has the empty
  // parent and gets that back.
  EXPECT_EQ(fs.ensure_parent_dir("/"), root);
  EXPECT_EQ(fs.ensure_parent_dir(""), root);
  EXPECT_EQ(fs.ensure_parent_dir(root / "p/q/file.txt"), root / "p/q");
  EXPECT_TRUE(fsys::is_directory(root / "p/q"));

  // A regular file cannot have children, so this fails whatever the user's permissions are, even
  // for root.
  spit(root / "blocker", "");
  auto blocked = fs.safe_mkdir(root / "blocker/sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(starts_with(blocked.error().message(), fs_errors::kSafeMkdir)) << blocked.error().message();
}

TEST_F(FileSystemTest, AtomicWritesReplaceWholeAndLeaveNoTemporaryFile) {
  path target = root / "out/report.json";
  ASSERT_TRUE(fs.atomic_write_text(target, "first version, longer"));
  EXPECT_EQ(slurp(target), "first version, longer");
  // The second text is shorter on purpose: overwriting in place without truncating would leave the
  // tail of the first.
  ASSERT_TRUE(fs.atomic_write_text(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{'\n'}};
  ASSERT_TRUE(fs.atomic_write_bytes(target, bytes));
  // The length is given because the data starts with a NUL, at which a plain C string would end.
  EXPECT_EQ(slurp(target), std::string("\0\xff\n", 3));
  EXPECT_TRUE(tmp_leftovers(root / "out").empty());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileSystemTest, FailedAtomicWriteRemovesItsTemporaryFile) {
  // A file cannot be renamed over a directory, so the call gets as far as its last step, with the
  // temporary file already written. That is the point at which cleanup matters.
  fsys::create_directories(root / "target_is_dir");
  auto text = fs.atomic_write_text(root / "target_is_dir", "x");
  ASSERT_FALSE(text);
  EXPECT_TRUE(starts_with(text.error().message(), fs_errors::kTextRename)) << text.error().message();
  const std::byte b[] = {std::byte{1}};
  auto bytes = fs.atomic_write_bytes(root / "target_is_dir", b);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(starts_with(bytes.error().message(), fs_errors::kBytesRename)) << bytes.error().message();
  EXPECT_TRUE(tmp_leftovers(root).empty());

  // Here the parent is a regular file, so the call already fails while making the directory,
  // before the rename.
  spit(tmp.path() / "file", "");
  auto no_parent = fs.atomic_write_text(tmp.path() / "file/x.txt", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_TRUE(starts_with(no_parent.error().message(), fs_errors::kSafeMkdir));
}

TEST_F(FileSystemTest, ConcurrentAtomicWritersLeaveOneWholeVersion) {
  path target = root / "shared.txt";
  constexpr int kWriters = 4, kRounds = 50;
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer has its own letter and length: 'a' 4096 bytes, 'b' 5096, 'c' 6096, 'd' 7096.
      // The first byte of a read thus tells the exact size to expect, and a mixed or cut version
      // shows up in either the length or the letters.
      std::string content(4096 + w * 1000, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i)
        if (!fs.atomic_write_text(target, content)) failed = true;
    });
  }
  std::thread reader([&] {
    while (!done) {
      std::string seen = slurp(target);
      if (seen.empty()) continue;  // not written yet
      char c = seen[0];
      bool whole = seen.size() == static_cast<std::size_t>(4096 + (c - 'a') * 1000) &&
                   seen.find_first_not_of(c) == std::string::npos;
      if (!whole) failed = true;
    }
  });
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader keeps checking during the whole time they run;
  // joining the reader first would wait for ever.
  done = true;
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(tmp_leftovers(root).empty());
}

TEST_F(FileSystemTest, TextHelpersAndTheirErrors) {
  path file = root / "dir/a.txt";
  ASSERT_TRUE(fs.append_text(file, "a"));
  ASSERT_TRUE(fs.append_text(file, "b"));
  EXPECT_EQ(fs.read_text(file), std::string("ab"));

  // The byte 0xff cannot occur in UTF-8, so the file opens and reads but is refused as text.
  spit(root / "bad.txt", "ok\xff");
  struct Case {
    QELMResult<std::string> result;
    std::string_view prefix;
    std::string_view tail;
  };
  // The reads run while this array is built, so the files they need must exist by now. A directory
  // can be opened for reading on Linux and fails at the read, hence kReadRead for it; opening it
  // for appending fails at once, as checked below.
  Case cases[] = {
      {fs.read_text(root / "missing.txt"), fs_errors::kReadOpen, ""},
      {fs.read_text(root / "bad.txt"), fs_errors::kReadRead, fs_errors::kNotUtf8},
      {fs.read_text(root / "dir"), fs_errors::kReadRead, ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind(), QELMErrorKind::Other);
    EXPECT_TRUE(starts_with(c.result.error().message(), c.prefix)) << c.result.error().message();
    if (!c.tail.empty()) {
      EXPECT_EQ(c.result.error().message(), std::string(c.prefix) + std::string(c.tail));
    }
  }
  auto append_dir = fs.append_text(root / "dir", "x");
  ASSERT_FALSE(append_dir);
  EXPECT_TRUE(starts_with(append_dir.error().message(), fs_errors::kAppendOpen));
  EXPECT_FALSE(fs.exists(""));
  EXPECT_TRUE(fs.exists(file));
}

TEST_F(FileSystemTest, JsonIsStoredPrettyAndSorted) {
  path file = root / "doc.json";
  // The input covers the rules in one go: keys are sorted, the last of two equal keys wins (x is
  // 2, not 1.5), empty containers stay on one line, and é is stored as it is while the line break
  // is escaped.
  ASSERT_TRUE(fs.write_json(file, R"({"b": 1, "a": [], "c": {"y": "é\n", "x": 1.5, "x": 2}, "d": {}})"));
  const std::string stored =
      "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {\n    \"x\": 2,\n    \"y\": \"é\\n\"\n  },\n  \"d\": {}\n}";
  EXPECT_EQ(slurp(file), stored);
  EXPECT_EQ(fs.read_json(file), stored);

  auto bad = fs.write_json(root / "bad.json", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QELMErrorKind::InvalidInput);
  // The text is parsed before anything is written, so invalid input leaves no file behind.
  EXPECT_FALSE(fs.exists(root / "bad.json"));

  // A valid value followed by more text is an error too, not a value with the rest ignored.
  spit(root / "broken.json", "[1] x");
  auto unreadable = fs.read_json(root / "broken.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(starts_with(unreadable.error().message(), fs_errors::kJsonRead));

  // Nesting is accepted up to 128 levels and refused from 129.
  std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(pretty_json(deep_ok));
  EXPECT_FALSE(pretty_json(too_deep));
}

// The JSON library's message quotes what it last read, maybe one byte of a
// character: it is shown as a peer text, cut after 512 bytes.
TEST(PrettyJson, AnOutsideTextInTheReadersMessageIsEscapedAndBounded) {
  // The character é takes two bytes and the parser stops after the first, 0xC3. That half
  // character is shown as U+FFFD, the three bytes EF BF BD in the expected text.
  auto cut = pretty_json("[\xc3\xa9]");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(),
            "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
            "invalid literal; last read: '[\xEF\xBF\xBD'");
  for (const auto& t : test::outside_texts()) {
    // The text is placed bare, inside raw quotes, as a proper string in an unclosed array, as a
    // key without its colon, and in an unclosed string, so that the parser stops at different
    // places. Some of these may be valid JSON and are skipped below.
    const std::string documents[] = {"[" + t.bytes + "]", "[\"" + t.bytes + "\"]", "[" + test::json_quoted(t.bytes),
                                     "{" + test::json_quoted(t.bytes) + " 1}", "[\"" + t.bytes};
    for (const auto& doc : documents) {
      auto r = pretty_json(doc);
      if (r) continue;
      EXPECT_TRUE(test::fit_to_show(r.error().text(), 512)) << t.name;
    }
  }
}

TEST_F(FileSystemTest, CopyAndRemove) {
  path src = root / "src.txt";
  ASSERT_TRUE(fs.atomic_write_text(src, "new"));
  ASSERT_TRUE(fs.atomic_write_text(root / "dst.txt", "old content"));
  ASSERT_TRUE(fs.copy_file(src, root / "dst.txt"));
  EXPECT_EQ(slurp(root / "dst.txt"), "new");
  ASSERT_TRUE(fs.copy_file(src, root / "made/dst.txt"));
  EXPECT_EQ(slurp(root / "made/dst.txt"), "new");

  auto missing = fs.copy_file(root / "nope.txt", root / "made2/x.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(starts_with(missing.error().message(), fs_errors::kCopy));
  // The destination's directory is made before the copy is tried, and it stays when the copy
  // fails.
  EXPECT_TRUE(fsys::is_directory(root / "made2"));

  // Removing what is not there counts as success, so cleanup can be repeated. A path of the wrong
  // kind is an error in both functions, as the checks below show.
  EXPECT_TRUE(fs.remove_file(root / "nope.txt"));
  EXPECT_TRUE(fs.remove_dir_all(root / "nope"));
  ASSERT_TRUE(fs.remove_file(src));
  EXPECT_FALSE(fs.exists(src));
  auto not_dir = fs.remove_dir_all(root / "dst.txt");
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(starts_with(not_dir.error().message(), fs_errors::kRemoveDirAll));
  auto dir_as_file = fs.remove_file(root / "made");
  ASSERT_FALSE(dir_as_file);
  EXPECT_TRUE(starts_with(dir_as_file.error().message(), fs_errors::kRemoveFile));
}

TEST_F(FileSystemTest, RemoveDirAllDoesNotFollowLinks) {
  path outside = tmp.path() / "outside";
  fsys::create_directories(outside / "keep");
  spit(outside / "keep/file.txt", "keep me");
  fsys::create_directories(root / "tree/a/b");
  spit(root / "tree/a/b/f.txt", "x");
  // Links inside the tree, to a directory and to a file, and one link passed as the argument
  // itself: in each case the link must go and its target stay.
  fsys::create_directory_symlink(outside, root / "tree/a/link");
  fsys::create_symlink(outside / "keep/file.txt", root / "tree/file_link");
  fsys::create_directory_symlink(outside, root / "top_link");

  ASSERT_TRUE(fs.remove_dir_all(root / "tree"));
  EXPECT_FALSE(fsys::exists(root / "tree"));
  ASSERT_TRUE(fs.remove_dir_all(root / "top_link"));
  // Asks about the link itself; a plain exists would follow it and report on the target.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "top_link")));
  EXPECT_EQ(slurp(outside / "keep/file.txt"), "keep me");
}

// append_text to a FIFO, for each manner of its reader, in a child with the
// default SIGPIPE action: the call never waits for a reader that is not
// there, nor for ever on one that stopped reading, and a reader that leaves
// fails it with EPIPE instead of ending the process.
TEST_F(FileSystemTest, AppendToAFifoNeverHangsNorEndsTheProcess) {
  using Manner = test::FifoReader::Manner;
  struct Case {
    const char* name;
    std::optional<Manner> reader;  // none: no reader at all
    std::string error;             // empty: the whole text arrives
  };
  // Opening a FIFO for writing without blocking fails with ENXIO when nobody has it open for
  // reading.
  const std::string open_failed = std::string(fs_errors::kAppendOpen) + std::strerror(ENXIO);
  const std::string broken = std::string(fs_errors::kAppendWrite) + std::strerror(EPIPE);
  const std::string stalled = std::string(fs_errors::kAppendWrite) + std::string(fs_errors::kReaderStalled);
  const Case cases[] = {
      {"no reader", std::nullopt, open_failed}, {"draining", Manner::Draining, ""},
      {"dripping", Manner::Dripping, ""},       {"leaves mid-write", Manner::LeavesAfter, broken},
      {"silent", Manner::Silent, stalled},
  };
  std::string text;
  // 256 KiB is more than a Linux pipe holds by default (64 KiB), so the call cannot finish without
  // a reader that takes data. Numbered lines make lost or repeated parts visible in the
  // comparison.
  for (int i = 0; text.size() < 256 * 1024; ++i) text += "line " + std::to_string(i) + "\n";
  fsys::create_directories(root);
  for (const Case& c : cases) {
    const path fifo = root / (std::string("fifo ") + c.name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string how = test::run_in_child(
        [&] {
          // An ignored SIGPIPE is inherited by child processes and would hide a missing
          // protection, so the default action, which ends the process, is set explicitly.
          std::signal(SIGPIPE, SIG_DFL);
          std::optional<test::FifoReader> reader;
          if (c.reader) reader.emplace(fifo, *c.reader, 10000);
          const auto t0 = std::chrono::steady_clock::now();
          auto appended = fs.append_text(fifo, text);
          const auto took = std::chrono::steady_clock::now() - t0;
          const std::string got = reader ? reader->finish() : std::string();
          const std::string error = appended ? std::string() : appended.error().message();
          int failed = 0;
          if (error != c.error) failed |= 1, std::fprintf(stderr, "%s: error \"%s\"\n", c.name, error.c_str());
          // After a failure the reader may hold part of the text, but it must be an unbroken
          // beginning of it. The bits add up: 3 means both a wrong error and wrong data.
          if (c.error.empty() ? got != text : text.rfind(got, 0) != 0)
            failed |= 2, std::fprintf(stderr, "%s: the reader got %zu bytes\n", c.name, got.size());
          // A call that waited for ever would be killed at the child's limit.
          if (took > kAppendStallTimeout + std::chrono::seconds(20)) failed |= 4;
          return failed;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(how, "") << c.name;
  }
}

// A handle on an inherited descriptor (a program's standard error), a pipe or
// a socket, whose reader is gone or reads nothing: the write fails with the
// handle's text, and the program's descriptor flags, signal mask and pending
// signals are as they were.
TEST_F(FileSystemTest, AHandleOnADescriptorFailsItsWritesAndLeavesTheProgramAlone) {
  struct Case {
    const char* name;
    bool socket;
    bool reader_gone;
    std::string error;
  };
  const std::string broken = std::string("x: ") + std::strerror(EPIPE);
  const std::string stalled = "x: " + std::string(fs_errors::kReaderStalled);
  const Case cases[] = {
      {"pipe, reader gone", false, true, broken},
      {"pipe, silent", false, false, stalled},
      {"socket, reader gone", true, true, broken},
      {"socket, silent", true, false, stalled},
  };
  // 1 MiB exceeds the default buffers of a pipe and a local socket, so a silent reader really does
  // stall the write.
  const std::string text(1 << 20, 'x');
  for (const Case& c : cases) {
    const std::string how = test::run_in_child(
        [&] {
          std::signal(SIGPIPE, SIG_DFL);
          int p[2];
          // 10 cannot be confused with a test result, since the bits 1, 2 and 4 add up to 7 at
          // most.
          if ((c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, p) : ::pipe(p)) != 0) return 10;
          if (c.reader_gone) ::close(p[0]);
          std::string error;
          {
            // The inner block destroys the handle before the checks below, so they see the state
            // the program is left with, including what the destructor does.
            auto handle = QELMAppendedFile::of_descriptor(p[1], "x: ");
            std::size_t written = 0;
            auto wrote = handle ? handle->write(text, written) : fail(handle.error());
            error = wrote ? std::string("written") : wrote.error().message();
          }
          sigset_t mask, pending;
          ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
          ::sigpending(&pending);
          int failed = 0;
          if (error != c.error) failed |= 1, std::fprintf(stderr, "%s: error \"%s\"\n", c.name, error.c_str());
          // This also fails if the handle closed the descriptor: fcntl then returns -1, which has
          // the O_NONBLOCK bit set.
          if ((::fcntl(p[1], F_GETFL) & O_NONBLOCK) != 0) failed |= 2;
          // A SIGPIPE left pending would end the program later, as soon as the signal is
          // unblocked, and one left blocked would change how its other writes behave.
          if (sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1) failed |= 4;
          return failed;
        },
        std::chrono::seconds(8));
    EXPECT_EQ(how, "") << c.name;
  }
}

}  // namespace
}  // namespace qelm
