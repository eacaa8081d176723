#include "fs/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/peer_text.hpp"
#include "core/sigpipe_held.hpp"
#include "core/standard_descriptors.hpp"
#include "core/utf8.hpp"

namespace qelm {

namespace {

namespace fsys = std::filesystem;
using path = fsys::path;

QELMError os_error(Words prefix, int err) { return QELMError::other(prefix + ErrorText::system_message(err)); }
QELMError os_error(Words prefix, const std::error_code& ec) {
  return QELMError::other(prefix + ErrorText::code_message(ec));
}

// Closes on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; returns the errno of a failed close, or 0.
  int reset() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

enum class WriteHow : std::uint8_t {
  Write,      // write(); a regular file, or a non-blocking description
  Send,       // a socket: send() that neither waits nor raises SIGPIPE
  WaitFirst,  // a blocking pipe or device: room is waited for before each piece
};

// What a blocking write may be given once POLLOUT is seen, so that it never
// waits: a pipe then has room for PIPE_BUF bytes. A terminal has room for at
// least 256 (a pty's buffer changes in steps of 256, a serial port signals
// with under 256 bytes queued), but output processing needs room again for
// each byte it changes ('\n' may become "\r\n", '\t' spaces, '\r' '\n'),
// and after the plain bytes before it that room may be gone: such a byte is
// a piece of its own (lower case turned upper maps one byte to one, and
// changes nothing here). Any other device is taken as a terminal.
enum class Pieces : std::uint8_t { Pipe, Terminal };
constexpr std::size_t kTerminalRun = 256;

bool changed_on_output(char c) { return c == '\n' || c == '\r' || c == '\t'; }

std::size_t piece_size(const char* p, std::size_t left, Pieces kind) {
  if (kind == Pieces::Pipe) return std::min<std::size_t>(left, PIPE_BUF);
  if (changed_on_output(p[0])) return 1;
  const std::size_t most = std::min(left, kTerminalRun);
  std::size_t n = 1;
  while (n < most && !changed_on_output(p[n])) ++n;
  return n;
}

// Writes everything; returns 0 or the errno of the failing write (EIO for a
// write that makes no progress: never spins). `written` counts what went. A
// pipe or device that takes no byte for kAppendStallTimeout gives ETIMEDOUT.
// WaitFirst writes one piece of `pieces` after each wait.
int write_all(int fd, const char* data, std::size_t size, std::size_t& written, WriteHow how = WriteHow::Write,
              Pieces pieces = Pieces::Pipe) {
  using std::chrono::steady_clock;
  written = 0;
  auto stall_ends = steady_clock::now() + kAppendStallTimeout;
  // Waits for room: 1 when there is (or the target is gone: the write says
  // which), 0 to look again, -1 with `err` set.
  auto wait_for_room = [&](int& err) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall_ends - steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return 1;
    if (ready < 0 && errno != EINTR) {
      err = errno;
      return -1;
    }
    if (ready == 0 && left.count() <= 0) {
      err = ETIMEDOUT;
      return -1;
    }
    return 0;
  };
  while (written < size) {
    int err = 0;
    std::size_t want = size - written;
    if (how == WriteHow::WaitFirst) {
      const int room = wait_for_room(err);
      if (room < 0) return err;
      if (room == 0) continue;
      want = piece_size(data + written, want, pieces);
    }
    const ssize_t n = how == WriteHow::Send ? ::send(fd, data + written, want, MSG_NOSIGNAL | MSG_DONTWAIT)
                                            : ::write(fd, data + written, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (wait_for_room(err) < 0) return err;
      continue;
    }
    if (n == 0) return EIO;
    written += static_cast<std::size_t>(n);
    stall_ends = steady_clock::now() + kAppendStallTimeout;
  }
  return 0;
}

int write_all(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  return write_all(fd, data, size, written);
}

bool is_separator(char c) { return c == '/'; }

// Drops trailing separators and "." components, keeping a lone root.
std::string_view trim_trailing(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && is_separator(p.back())) p.remove_suffix(1);
    if (p.size() >= 2 && p.back() == '.' && is_separator(p[p.size() - 2])) {
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

std::optional<std::string_view> last_component(std::string_view p, std::string_view* parent) {
  p = trim_trailing(p);
  if (p.empty() || (p.size() == 1 && is_separator(p[0]))) return std::nullopt;
  auto cut = p.find_last_of('/');
  std::string_view name = cut == std::string_view::npos ? p : p.substr(cut + 1);
  if (parent) {
    if (cut == std::string_view::npos) {
      *parent = {};
    } else {
      std::string_view rest = p.substr(0, cut + 1);
      while (rest.size() > 1 && is_separator(rest.back())) rest.remove_suffix(1);
      *parent = rest;
    }
  }
  return name;
}

struct AtomicTexts {
  Words open_tmp, write, sync, rename;
};
constexpr AtomicTexts kTextTexts{fs_errors::kTextOpenTmp, fs_errors::kTextWrite, fs_errors::kTextSync,
                                 fs_errors::kTextRename};
constexpr AtomicTexts kBytesTexts{fs_errors::kBytesOpenTmp, fs_errors::kBytesWrite, fs_errors::kBytesSync,
                                  fs_errors::kBytesRename};

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: fall back to the clock; O_EXCL still keeps it safe.
      return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

QELMResult<std::uint64_t> unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail(QELMError::other(fs_errors::kTimestamp + fs_errors::kClockBeforeEpoch));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void sync_dir(const path& dir) {
  Fd fd(opened_above_standard([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd) ::fsync(fd.get());
}

// Removes the entry `name` of the directory `dirfd` and, for a directory,
// everything below it, without following links. Returns 0 or an errno.
int remove_tree_at(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  int fd =
      opened_above_standard([&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // Replaced by a link or a file meanwhile: remove the entry itself.
    if (errno == ELOOP || errno == ENOTDIR) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
    return errno;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) result = errno;
      break;
    }
    std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    if (int err = remove_tree_at(fd, entry->d_name); err != 0) {
      result = err;
      break;
    }
  }
  ::closedir(dir);
  if (result != 0) return result;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

constexpr int kMaxJsonDepth = 128;
// The JSON library's message in an error, at most.
constexpr std::size_t kJsonErrorMax = 512;
struct JsonTooDeep {};

}  // namespace

std::optional<std::string_view> path_parent(std::string_view p) {
  std::string_view parent;
  if (!last_component(p, &parent)) return std::nullopt;
  return parent;
}

std::optional<std::string_view> path_file_name(std::string_view p) {
  auto name = last_component(p, nullptr);
  if (!name || *name == ".." || *name == ".") return std::nullopt;
  return name;
}

QELMFileSystem::QELMFileSystem(path project_root, path app_dir)
    : project_root_(std::move(project_root)), app_dir_(std::move(app_dir)) {}

QELMFileSystem QELMFileSystem::with_root(path project_root) {
  path app = project_root / kDefaultAppDirName;
  return QELMFileSystem(std::move(project_root), std::move(app));
}

QELMResult<QELMFileSystem> QELMFileSystem::new_auto_root() { return from_app_data_root(nullptr); }

QELMResult<QELMFileSystem> QELMFileSystem::from_app_data_root(const std::string* app_data_root) {
  std::error_code ec;
  path cwd = fsys::current_path(ec);
  if (ec) return fail(os_error(fs_errors::kDetectRoot, ec));
  path app = cwd / (app_data_root ? path(*app_data_root) : path(kDefaultAppDirName));
  return QELMFileSystem(std::move(cwd), std::move(app));
}

path QELMFileSystem::get_app_dir() const {
  std::error_code ec;
  fsys::create_directories(app_dir_, ec);
  return app_dir_;
}

path QELMFileSystem::category_dir(std::string_view name) const {
  path dir = get_app_dir() / name;
  std::error_code ec;
  fsys::create_directories(dir, ec);
  return dir;
}

namespace {
bool is_category(std::string_view name) {
  return name == kCategoryLogs || name == kCategoryTmp || name == kCategoryCache || name == kCategoryReports ||
         name == kCategoryObservability;
}

// Creates the joined path's parent (or the base) and returns the joined path.
path place_under(const path& base, const path& joined) {
  auto parent = path_parent(joined.native());
  std::error_code ec;
  fsys::create_directories(parent && !parent->empty() ? path(*parent) : base, ec);
  return joined;
}
}  // namespace

QELMResult<path> QELMFileSystem::ensure_category_path(std::string_view category, const path& path_or_name) const {
  bool escapes = path_or_name.is_absolute();
  for (const auto& part : path_or_name) escapes = escapes || part == "..";
  if (escapes) return fail(QELMError::invalid_input(fs_errors::kPathEscapes + PeerText(path_or_name.native())));
  path base = is_category(category) ? category_dir(category) : get_app_dir();
  return place_under(base, base / path_or_name);
}

path QELMFileSystem::normalize_under_category(std::string_view category, const path& path_or_name) const {
  path base = is_category(category) ? category_dir(category) : get_app_dir();
  auto name = path_file_name(path_or_name.native());
  return place_under(base, base / path(name ? *name : std::string_view{}));
}

QELMResult<path> QELMFileSystem::safe_mkdir(const path& dir) const {
  if (dir.empty()) return dir;
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return fail(os_error(fs_errors::kSafeMkdir, ec));
  return dir;
}

QELMResult<path> QELMFileSystem::ensure_parent_dir(const path& file) const {
  auto parent = path_parent(file.native());
  if (!parent) return project_root_;
  return safe_mkdir(path(*parent));
}

QELMResult<std::string> QELMFileSystem::read_text(const path& file) const {
  Fd fd(opened_above_standard([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return fail(os_error(fs_errors::kReadOpen, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(fs_errors::kReadRead, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(out)) return fail(QELMError::other(fs_errors::kReadRead + fs_errors::kNotUtf8));
  return out;
}

QELMResult<void> QELMFileSystem::append_text(const path& file, std::string_view text) const {
  auto appended = open_appended(file);
  if (!appended) return fail(appended.error());
  std::size_t written = 0;
  return appended->write(text, written);
}

QELMResult<QELMAppendedFile> QELMFileSystem::open_appended(const path& file) const {
  if (auto parent = path_parent(file.native())) {
    if (auto made = safe_mkdir(path(*parent)); !made) return fail(made.error());
  }
  // Non-blocking: a FIFO without a reader fails the open (ENXIO) instead of
  // waiting for one; a full pipe is waited on in write().
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  QELMAppendedFile out;
  struct stat st;
  // A pipe or a device, or a file we may only write to, is only written to.
  if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode)) {
    out.fd_ = opened_above_standard([&] { return ::open(file.c_str(), O_RDWR | kFlags, 0666); });
    out.readable_ = out.fd_ >= 0;
  }
  for (;;) {
    if (out.fd_ < 0) out.fd_ = opened_above_standard([&] { return ::open(file.c_str(), O_WRONLY | kFlags, 0666); });
    if (out.fd_ < 0) return fail(os_error(fs_errors::kAppendOpen, errno));
    if (::fstat(out.fd_, &st) != 0) return fail(os_error(fs_errors::kAppendOpen, errno));
    out.regular_ = S_ISREG(st.st_mode);
    if (out.regular_ || !out.readable_) break;
    // Became a FIFO since the look: open for reading too, it would be its own reader.
    ::close(std::exchange(out.fd_, -1));
    out.readable_ = false;
  }
  out.fifo_ = S_ISFIFO(st.st_mode);
  out.identity_ = QELMFileEnd{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0, 0};
  return out;
}

QELMAppendedFile& QELMAppendedFile::operator=(QELMAppendedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    how_ = o.how_;
    readable_ = o.readable_;
    regular_ = o.regular_;
    fifo_ = o.fifo_;
    reader_left_ = o.reader_left_;
    identity_ = o.identity_;
    stamped_ = o.stamped_;
    write_prefix_ = o.write_prefix_;
  }
  return *this;
}

QELMAppendedFile::~QELMAppendedFile() {
  if (fd_ >= 0) ::close(fd_);
}

QELMResult<QELMAppendedFile> QELMAppendedFile::of_descriptor(int fd, Words write_prefix) {
  keep_standard_descriptors();
  std::lock_guard held(standard_slots());
  QELMAppendedFile out;
  out.write_prefix_ = write_prefix;
  // Everything is decided from the descriptor written, a duplicate taken
  // first: `fd` itself may be replaced by another at any moment.
  out.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (out.fd_ < 0) return fail(os_error(write_prefix, errno));
  auto look = [&out] {
    struct stat st;
    if (::fstat(out.fd_, &st) != 0) return false;
    out.regular_ = S_ISREG(st.st_mode);
    out.fifo_ = S_ISFIFO(st.st_mode);
    out.how_ = S_ISSOCK(st.st_mode) ? How::Send : How::Write;
    out.identity_ = QELMFileEnd{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0, 0};
    return true;
  };
  if (!look()) return fail(os_error(write_prefix, errno));
  // None (closed: the gate's /dev/null stands in), or one that took a
  // standard number while the library opened it: not the host's.
  if (fd <= STDERR_FILENO && !console_may_write(out.fd_, out.identity_.device, out.identity_.inode))
    return fail(os_error(write_prefix, EBADF));
  if (!out.regular_ && out.how_ != How::Send) {
    // Reopened, the pipe or device gets flags of its own.
    const int reopened = above_standard(
        ::open(fmt::format("/proc/self/fd/{}", out.fd_).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (reopened < 0 && errno == ENXIO && out.fifo_) return fail(os_error(write_prefix, EPIPE));  // no reader
    if (reopened >= 0) {
      ::close(std::exchange(out.fd_, reopened));
      return out;
    }
    const int flags = ::fcntl(out.fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) out.how_ = How::WaitFirst;
  }
  return out;
}

bool QELMAppendedFile::names(const path& file) const {
  struct stat st;
  return fd_ >= 0 && ::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == identity_.device &&
         static_cast<std::uint64_t>(st.st_ino) == identity_.inode;
}

std::optional<bool> QELMAppendedFile::ends_inside_line() const {
  if (!regular_ || !readable_) return std::nullopt;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  if (st.st_size == 0) return false;
  char last = '\n';
  if (::pread(fd_, &last, 1, st.st_size - 1) != 1) return std::nullopt;
  return last != '\n';
}

namespace {
std::int64_t nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
}  // namespace

std::optional<QELMFileEnd> QELMAppendedFile::end() const {
  struct stat st;
  if (!regular_ || ::fstat(fd_, &st) != 0) return std::nullopt;
  return QELMFileEnd{identity_.device, identity_.inode, static_cast<std::uint64_t>(st.st_size),
                     nanoseconds(st.st_mtim)};
}

std::optional<QELMFileEnd> QELMAppendedFile::end_of_writes() const {
  // Appending moves the offset to the end of what each write wrote.
  const off_t at = regular_ ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  if (at < 0) return std::nullopt;
  QELMFileEnd end{identity_.device, identity_.inode, static_cast<std::uint64_t>(at), 0};
  if (!readable_) {
    if (!stamped_) return std::nullopt;
    end.modified = *stamped_;
  }
  return end;
}

// A file that cannot be read is told apart from another writer's change by
// its change time: the kernel's is coarse (a write in the same tick keeps
// it), so the last write sets one to the nanosecond, which the next change
// elsewhere replaces. Without ownership of the file nothing is stamped.
void QELMAppendedFile::stamp_change() {
  stamped_.reset();
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  struct stat st;
  if (at < 0 || ::clock_gettime(CLOCK_REALTIME, &times[1]) != 0 || ::fstat(fd_, &st) != 0 || st.st_size != at ||
      ::futimens(fd_, times) != 0 || ::fstat(fd_, &st) != 0 || st.st_size != at)
    return;  // another writer's bytes follow: the file has changed since
  stamped_ = nanoseconds(st.st_mtim);
}

std::size_t QELMAppendedFile::unread() const {
  int n = 0;
  if (!fifo_ || ::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

std::size_t QELMAppendedFile::capacity() const {
  const int n = fifo_ ? ::fcntl(fd_, F_GETPIPE_SZ) : -1;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

QELMResult<void> QELMAppendedFile::write(std::string_view text, std::size_t& written) {
  reader_left_ = false;
  std::optional<SigpipeHeld> held;
  if (!regular_ && how_ != How::Send) held.emplace();
  const WriteHow how = how_ == How::Send        ? WriteHow::Send
                       : how_ == How::WaitFirst ? WriteHow::WaitFirst
                                                : WriteHow::Write;
  const Pieces pieces = how == WriteHow::WaitFirst && !fifo_ ? Pieces::Terminal : Pieces::Pipe;
  const int err = write_all(fd_, text.data(), text.size(), written, how, pieces);
  if (regular_ && !readable_ && written > 0) stamp_change();
  if (err == 0) return {};
  if (err == EPIPE) reader_left_ = true;
  if (err == ETIMEDOUT && !regular_) return fail(QELMError::other(write_prefix_ + fs_errors::kReaderStalled));
  return fail(os_error(write_prefix_, err));
}

namespace {
// Writes `data` to a fresh, exclusively created file beside `target`, syncs
// it and renames it over the target; the temporary file never outlives a
// failure.
QELMResult<void> atomic_write(const QELMFileSystem& fs, const path& target, const char* data, std::size_t size,
                              const AtomicTexts& texts) {
  if (auto parent = fs.ensure_parent_dir(target); !parent) return fail(parent.error());
  auto parent = path_parent(target.native());
  path dir = parent && !parent->empty() ? path(*parent) : path(".");
  auto millis = unix_millis();
  if (!millis) return fail(millis.error());
  auto name = path_file_name(target.native());
  std::string_view name_part = name && is_valid_utf8(*name) ? *name : std::string_view("tmp");

  path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = dir / fmt::format(".tmp_{}_{:016x}_{}", *millis, random_u64(), name_part);
    raw = opened_above_standard(
        [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return fail(os_error(texts.open_tmp, errno));
  Fd fd(raw);
  auto abandon = [&](Words prefix, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(os_error(prefix, err));
  };
  if (int err = write_all(fd.get(), data, size); err != 0) return abandon(texts.write, err);
  if (::fsync(fd.get()) != 0) return abandon(texts.sync, errno);
  if (int err = fd.reset(); err != 0) return abandon(texts.write, err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(texts.rename, errno);
  sync_dir(dir);
  return {};
}
}  // namespace

QELMResult<void> QELMFileSystem::atomic_write_text(const path& file, std::string_view text) const {
  return atomic_write(*this, file, text.data(), text.size(), kTextTexts);
}

QELMResult<void> QELMFileSystem::atomic_write_bytes(const path& file, std::span<const std::byte> data) const {
  return atomic_write(*this, file, reinterpret_cast<const char*>(data.data()), data.size(), kBytesTexts);
}

QELMResult<std::string> pretty_json(std::string_view json_text) {
  using nlohmann::json;
  try {
    json::parser_callback_t limit_depth = [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth)
        throw JsonTooDeep{};
      return true;
    };
    // The reader takes a NUL byte for the end of the input and would drop
    // what follows it.
    if (const auto nul = json_text.find('\0'); nul != std::string_view::npos) {
      throw json::parse_error::create(101, nul + 1, "syntax error while parsing value - unexpected NUL byte", nullptr);
    }
    json doc = json::parse(json_text.begin(), json_text.end(), limit_depth);
    try {
      return doc.dump(2);
    } catch (const json::exception& e) {
      return fail(QELMError::serde(PeerText(e.what(), kJsonErrorMax)));
    }
  } catch (const JsonTooDeep&) {
    return fail(QELMError::other("recursion limit exceeded"));
  } catch (const json::exception& e) {
    // The reader's text quotes what it last read, maybe a part of a character.
    return fail(QELMError::other(PeerText(e.what(), kJsonErrorMax)));
  }
}

QELMResult<std::string> QELMFileSystem::read_json(const path& file) const {
  auto text = read_text(file);
  if (!text) return fail(text.error());
  auto pretty = pretty_json(*text);
  if (!pretty) {
    const Words prefix =
        pretty.error().kind() == QELMErrorKind::Serde ? Words(fs_errors::kJsonSerialize) : Words(fs_errors::kJsonRead);
    return fail(QELMError::other(prefix + pretty.error().first_text()));
  }
  return pretty;
}

QELMResult<void> QELMFileSystem::write_json(const path& file, std::string_view json_text) const {
  auto pretty = pretty_json(json_text);
  if (!pretty) {
    if (pretty.error().kind() == QELMErrorKind::Serde)
      return fail(QELMError::other(fs_errors::kJsonSerialize + pretty.error().first_text()));
    return fail(QELMError::invalid_input(pretty.error().first_text()));
  }
  return atomic_write_text(file, *pretty);
}

QELMResult<void> QELMFileSystem::copy_file(const path& from, const path& to) const {
  if (auto parent = path_parent(to.native())) {
    if (auto made = safe_mkdir(path(*parent)); !made) return fail(made.error());
  }
  // As std::filesystem::copy_file overwriting, but through descriptors of our
  // own at 3 or above: a closed standard error never becomes the copy.
  auto failed = [](int err) { return fail(os_error(fs_errors::kCopy, err)); };
  struct stat from_st, to_st;
  if (::stat(from.c_str(), &from_st) != 0) return failed(errno);
  if (!S_ISREG(from_st.st_mode)) return failed(ENOTSUP);
  if (::stat(to.c_str(), &to_st) == 0) {
    if (to_st.st_dev == from_st.st_dev && to_st.st_ino == from_st.st_ino) return failed(EEXIST);
    if (!S_ISREG(to_st.st_mode)) return failed(ENOTSUP);
  }
  Fd in(opened_above_standard([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!in) return failed(errno);
  Fd out(opened_above_standard([&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IWUSR); }));
  if (!out) return failed(errno);
  if (::ftruncate(out.get(), 0) != 0 || ::fchmod(out.get(), from_st.st_mode & 07777) != 0) return failed(errno);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (int err = write_all(out.get(), buf, static_cast<std::size_t>(n)); err != 0) return failed(err);
  }
  if (int err = out.reset(); err != 0) return failed(err);
  return {};
}

QELMResult<void> QELMFileSystem::remove_file(const path& file) const {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(os_error(fs_errors::kRemoveFile, errno));
  return {};
}

QELMResult<void> QELMFileSystem::remove_dir_all(const path& dir) const {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error(fs_errors::kRemoveDirAll, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return fail(os_error(fs_errors::kRemoveDirAll, errno));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return fail(os_error(fs_errors::kRemoveDirAll, ENOTDIR));
  if (int err = remove_tree_at(AT_FDCWD, dir.c_str()); err != 0) return fail(os_error(fs_errors::kRemoveDirAll, err));
  return {};
}

bool QELMFileSystem::exists(const path& p) const {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

}  // namespace qelm
