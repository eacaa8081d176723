#include "core/standard_descriptors.hpp"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace qelm {

namespace {

struct Identity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const Identity&) const = default;
};

// What the gate knows of standard error, under standard_slots().
struct Seen {
  int filled = -1;                  // a duplicate of the /dev/null put at 2, while it may be there
  Identity last;                    // its last look
  std::optional<Identity> refused;  // one that changed inside a call that opens descriptors
  int opening = 0;                  // such calls running now
};

Seen& seen() {
  static Seen* s = new Seen;  // used until the last exit handler
  return *s;
}

Identity look_at_standard_error() {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Under standard_slots().
void fill_free_slots() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Inherited by the host's children as a standard descriptor would be.
    int got;
    do {
      got = ::open("/dev/null", O_RDWR | O_NOCTTY);
    } while (got < 0 && errno == EINTR);
    if (got > STDERR_FILENO) ::close(got);  // taken meanwhile by the host
    if (got < 0) return;
    if (got == STDERR_FILENO) {
      Seen& s = seen();
      if (s.filled >= 0) ::close(s.filled);
      s.filled = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    }
  }
}

// Whether `fd` is the very /dev/null the gate put at 2 (the same open file).
bool is_fill(int fd) {
  const int filled = seen().filled;
  if (filled < 0) return false;
  const pid_t self = ::getpid();
  return ::syscall(SYS_kcmp, self, self, KCMP_FILE, fd, filled) == 0;
}

// Another standard error than the last look while a call opens descriptors
// may be that call's descriptor.
void look_again(Seen& s) {
  const Identity now = look_at_standard_error();
  if (s.opening > 0 && now != s.last) s.refused = now;
  s.last = now;
}

[[gnu::constructor]] void keep_at_load() { keep_standard_descriptors(); }

}  // namespace

std::mutex& standard_slots() {
  static std::mutex m;
  return m;
}

void keep_standard_descriptors() noexcept {
  std::lock_guard held(standard_slots());
  const int err = errno;
  fill_free_slots();
  errno = err;
}

DescriptorsOpened::DescriptorsOpened() noexcept {
  std::lock_guard held(standard_slots());
  const int err = errno;
  fill_free_slots();
  Seen& s = seen();
  look_again(s);
  device_ = s.last.device;
  inode_ = s.last.inode;
  ++s.opening;
  open_ = true;
  errno = err;
}

DescriptorsOpened::~DescriptorsOpened() {
  if (!open_) return;
  std::lock_guard held(standard_slots());
  const int err = errno;
  Seen& s = seen();
  const Identity now = look_at_standard_error();
  if (now != Identity{device_, inode_}) s.refused = now;
  s.last = now;
  --s.opening;
  fill_free_slots();
  errno = err;
}

int above_standard(int fd) noexcept {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

bool console_may_write(int fd, std::uint64_t device, std::uint64_t inode) noexcept {
  const Identity it{device, inode};
  Seen& s = seen();
  if (is_fill(fd)) return false;  // standard error is closed
  if (s.refused == it) return false;
  if (s.opening > 0 && it != s.last) return false;  // not yet known to be the host's
  s.last = it;
  return true;
}

}  // namespace qelm
