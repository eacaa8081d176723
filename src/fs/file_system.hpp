#pragma once
// The project file system: project root, application data directory and its
// category directories, whole-file writes that replace their target only when
// complete, and small file helpers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace qelm {

inline constexpr std::string_view kAppDataRootKey = "fs.app_data_root";
inline constexpr std::string_view kDefaultAppDirName = ".qlm";

inline constexpr std::string_view kCategoryLogs = "logs";
inline constexpr std::string_view kCategoryTmp = "tmp";
inline constexpr std::string_view kCategoryCache = "cache";
inline constexpr std::string_view kCategoryReports = "reports";
inline constexpr std::string_view kCategoryObservability = "observability";

// Prefixes of the error texts; the operating system's text follows.
namespace fs_errors {
inline constexpr std::string_view kDetectRoot = "detect project root failed: ";
inline constexpr std::string_view kSafeMkdir = "safe_mkdir failed: ";
inline constexpr std::string_view kTimestamp = "timestamp error: ";
inline constexpr std::string_view kTextOpenTmp = "atomic_write_text open tmp failed: ";
inline constexpr std::string_view kTextWrite = "atomic_write_text write failed: ";
inline constexpr std::string_view kTextSync = "atomic_write_text sync failed: ";
inline constexpr std::string_view kTextRename = "atomic_write_text rename failed: ";
inline constexpr std::string_view kBytesOpenTmp = "atomic_write_bytes open tmp failed: ";
inline constexpr std::string_view kBytesWrite = "atomic_write_bytes write failed: ";
inline constexpr std::string_view kBytesSync = "atomic_write_bytes sync failed: ";
inline constexpr std::string_view kBytesRename = "atomic_write_bytes rename failed: ";
inline constexpr std::string_view kReadOpen = "read_text open failed: ";
inline constexpr std::string_view kReadRead = "read_text read failed: ";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kJsonRead = "json read failed: ";
inline constexpr std::string_view kJsonSerialize = "json serialize failed: ";
inline constexpr std::string_view kAppendOpen = "append_text open failed: ";
inline constexpr std::string_view kAppendWrite = "append_text write failed: ";
inline constexpr std::string_view kCopy = "copy_file failed: ";
inline constexpr std::string_view kRemoveFile = "remove_file failed: ";
inline constexpr std::string_view kRemoveDirAll = "remove_dir_all failed: ";
// The write's text when a pipe's reader takes nothing for kAppendStallTimeout.
inline constexpr std::string_view kReaderStalled = "the reader takes no bytes";
inline constexpr std::string_view kClockBeforeEpoch = "system clock is before the Unix epoch";
// InvalidInput text of a category path that would leave its base directory.
inline constexpr std::string_view kPathEscapes = "path escapes the application data directory: ";
}  // namespace fs_errors

// The path without its last component ("a.txt" -> "", "a/b/" -> "a"), or
// nullopt for the empty path and a root.
std::optional<std::string_view> path_parent(std::string_view path);
// The last component unless it is ".." ("a/b/" -> "b"), or nullopt for the
// empty path, a root and a path ending in "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// A pipe or device whose reader takes no byte for this long fails the write.
inline constexpr std::chrono::milliseconds kAppendStallTimeout{2000};

// Where a regular file ends: which file, its size there, and its last
// change (nanoseconds since the epoch).
struct QELMFileEnd {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const QELMFileEnd&) const = default;
};

// A file opened for appending, closed with the object: the one writer of
// every pipe, terminal, socket and device too. Its descriptor is never 0, 1
// or 2. The open never waits: a FIFO
// without a reader fails it at once. A regular (or new) file is opened for
// reading too when it may be, so that its last byte can be looked at.
class QELMAppendedFile {
 public:
  QELMAppendedFile() = default;
  QELMAppendedFile(QELMAppendedFile&& o) noexcept { *this = std::move(o); }
  QELMAppendedFile& operator=(QELMAppendedFile&& o) noexcept;
  ~QELMAppendedFile();

  // A handle of its own on the open descriptor `fd` (standard error, say),
  // for writing. A pipe, terminal or device gets an open file description of
  // its own that never blocks, so the descriptor's flags stay as its program
  // set them (where that cannot be had, each piece waits for room first and
  // is no larger than that room: PIPE_BUF bytes of a pipe, up to 256 plain
  // bytes of a terminal or other device, where a line end, tab or carriage
  // return goes alone; so no write outlasts kAppendStallTimeout); a socket is
  // sent to without waiting; a regular file shares the descriptor. A pipe whose reader is gone fails with EPIPE.
  // Failures are texts of `write_prefix`, which the writes use as well.
  static QELMResult<QELMAppendedFile> of_descriptor(int fd, Words write_prefix);

  bool is_open() const { return fd_ >= 0; }
  bool is_regular() const { return regular_; }
  // The file's device and inode.
  const QELMFileEnd& identity() const { return identity_; }
  // Whether `file` still names the file this handle writes to.
  bool names(const std::filesystem::path& file) const;
  // Whether the file ends inside a line (a write cut short, or another
  // writer's); nullopt when its last byte cannot be read: a file open for
  // writing only, a pipe, a device.
  std::optional<bool> ends_inside_line() const;
  // Of a regular file: where it ends now, and where this handle's last write
  // ended (after one; in a file open for writing only, nullopt when the
  // change it made cannot be told from a later one of another writer's).
  std::optional<QELMFileEnd> end() const;
  std::optional<QELMFileEnd> end_of_writes() const;
  // Writes all of `text`; `written` counts the bytes that reached the file
  // either way. A pipe's or device's reader that has left fails the write with
  // EPIPE, never a signal; one that takes no byte for kAppendStallTimeout
  // fails it too.
  QELMResult<void> write(std::string_view text, std::size_t& written);
  // The pipe's reader left during the last write: what it did not read went
  // with it.
  bool reader_left() const { return reader_left_; }
  // Of a pipe: the bytes it holds that no reader has read, and how many it
  // can hold; 0 for other files.
  std::size_t unread() const;
  std::size_t capacity() const;

 private:
  friend class QELMFileSystem;
  enum class How : std::uint8_t { Write, Send, WaitFirst };
  void stamp_change();

  int fd_ = -1;
  How how_ = How::Write;
  bool readable_ = false;
  bool regular_ = false;
  bool fifo_ = false;
  bool reader_left_ = false;
  QELMFileEnd identity_;
  // A write-only file's change time as its last write left it.
  std::optional<std::int64_t> stamped_;
  Words write_prefix_ = fs_errors::kAppendWrite;
};

class QELMFileSystem {
 public:
  using path = std::filesystem::path;

  // Both paths are kept as given; nothing is touched on disk.
  QELMFileSystem(path project_root, path app_dir);
  // app_dir = project_root / ".qlm".
  static QELMFileSystem with_root(path project_root);
  // Rooted at the current directory.
  static QELMResult<QELMFileSystem> new_auto_root();
  // Rooted at the current directory, app_dir = cwd / `app_data_root` (the
  // "fs.app_data_root" setting; ".qlm" when absent).
  static QELMResult<QELMFileSystem> from_app_data_root(const std::string* app_data_root);

  const path& project_root() const { return project_root_; }
  const path& app_dir() const { return app_dir_; }

  // Create the directory when missing (failures ignored) and return it.
  path get_app_dir() const;
  path category_dir(std::string_view name) const;
  path get_logs_dir() const { return category_dir(kCategoryLogs); }
  path get_temp_dir() const { return category_dir(kCategoryTmp); }
  path get_cache_dir() const { return category_dir(kCategoryCache); }
  path get_reports_dir() const { return category_dir(kCategoryReports); }
  path get_observability_dir() const { return category_dir(kCategoryObservability); }

  // `path_or_name` joined under the category directory (app_dir for an
  // unknown category) with its parent created. Absolute paths and ".."
  // components are refused.
  QELMResult<path> ensure_category_path(std::string_view category, const path& path_or_name) const;
  // Only the last component of `path_or_name`, directly inside the category
  // directory.
  path normalize_under_category(std::string_view category, const path& path_or_name) const;

  QELMResult<path> safe_mkdir(const path& dir) const;
  // The created parent, or project_root when the path has none.
  QELMResult<path> ensure_parent_dir(const path& file) const;

  QELMResult<std::string> read_text(const path& file) const;
  QELMResult<void> append_text(const path& file, std::string_view text) const;
  // Opens (creating) `file` for appending, its parent created when needed;
  // never waits for a FIFO's reader.
  QELMResult<QELMAppendedFile> open_appended(const path& file) const;
  QELMResult<void> atomic_write_text(const path& file, std::string_view text) const;
  QELMResult<void> atomic_write_bytes(const path& file, std::span<const std::byte> data) const;

  // The document re-formatted in the pretty form (two-space indent, members
  // in ascending order).
  QELMResult<std::string> read_json(const path& file) const;
  // Stores `json_text` in the pretty form. Text that does not parse gives
  // InvalidInput holding the JSON reader's text alone and writes nothing.
  QELMResult<void> write_json(const path& file, std::string_view json_text) const;

  QELMResult<void> copy_file(const path& from, const path& to) const;
  // A missing path is success.
  QELMResult<void> remove_file(const path& file) const;
  // Links are removed, never followed; a missing path is success.
  QELMResult<void> remove_dir_all(const path& dir) const;
  bool exists(const path& p) const;

 private:
  path project_root_;
  path app_dir_;
};

// Parses JSON text (nesting up to 128 levels) and renders it in the pretty
// form; the error text is the JSON reader's alone.
QELMResult<std::string> pretty_json(std::string_view json_text);

}  // namespace qelm
