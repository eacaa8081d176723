/*
 * Runs test bodies in a forked child, reporting how it ended as text, and reads pipes on a
 * separate thread at a chosen pace. While a FifoReader's thread runs, it alone uses the descriptor
 * and the collected bytes; two atomic flags steer it from outside. finish() joins the thread
 * before it touches either, and the destructor calls finish() as well.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qelm::test {

using std::chrono::steady_clock;

std::string run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
  // Empties the stdio buffers before the fork, or the child would inherit pending output and print
  // it twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    // _exit flushes nothing and runs no exit handlers, so the child's output is flushed by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
  const auto deadline = steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leaves room for the deadline check.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::string("waitpid failed: ") + std::strerror(errno);
    if (steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "hung: killed after " + std::to_string(limit.count()) + " ms";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? std::string() : "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  return "ended with status " + std::to_string(status);
}

// With O_NONBLOCK the open does not wait for a writer. If it fails, no thread starts and finish()
// returns an empty string.
FifoReader::FifoReader(const std::filesystem::path& fifo, Manner manner, std::size_t leave_after)
    : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), manner_(manner), leave_after_(leave_after) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

FifoReader::FifoReader(int read_end, Manner manner, std::size_t leave_after)
    : fd_(read_end), manner_(manner), leave_after_(leave_after) {
  if (fd_ >= 0) thread_ = std::thread([this] { run(); });
}

FifoReader::~FifoReader() { finish(); }

void FifoReader::run() {
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  while (steady_clock::now() < deadline && !stop_.load()) {
    if (manner_ == Manner::Silent && !released_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // No readiness is reported before a writer has opened the FIFO.
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop look at stop_ and the deadline again.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::size_t want = manner_ == Manner::Dripping ? 4096 : sizeof buf;
    // Never reads past the limit: with 5000 and 4096 bytes already read, it asks for 904.
    if (manner_ == Manner::LeavesAfter) want = std::min(want, leave_after_ - got_.size());
    const ssize_t n = ::read(fd_, buf, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;  // the writer closed
    got_.append(buf, static_cast<std::size_t>(n));
    if (manner_ == Manner::LeavesAfter && got_.size() >= leave_after_) {
      ::close(std::exchange(fd_, -1));
      return;
    }
    if (manner_ == Manner::Dripping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string FifoReader::finish() {
  if (thread_.joinable()) {
    // Other manners are not stopped, so the join can last until the writer closes.
    if (manner_ == Manner::Silent && !released_.load()) stop_ = true;
    thread_.join();
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return got_;
}

}  // namespace qelm::test
