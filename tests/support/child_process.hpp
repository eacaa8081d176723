#pragma once
// Tests of what could end or hang a process: the body runs in a forked child.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace qelm::test {

// Runs `body` in a forked child and waits for it at most `limit`, then kills
// it. Empty when the body returned 0; otherwise how the child ended
// ("exited with 1", "killed by signal 13 (Broken pipe)", "hung: killed after
// 10000 ms"). The child never returns into the test: it exits.
std::string run_in_child(const std::function<int()>& body,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// The read end of a FIFO, opened at once (so that a writer finds a reader)
// and read on a thread of its own, in one manner, until the writer closes,
// the manner ends it, or 60 s have passed.
class FifoReader {
 public:
  enum class Manner {
    Draining,     // reads all it can
    Dripping,     // 4 KiB at a time, with a pause after each
    Silent,       // holds the FIFO open and reads nothing (until release())
    LeavesAfter,  // reads `leave_after` bytes, then closes
  };
  FifoReader(const std::filesystem::path& fifo, Manner manner, std::size_t leave_after = 0);
  // Reads the read end of a pipe, taken over.
  FifoReader(int read_end, Manner manner, std::size_t leave_after = 0);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Waits for the reading to end (a silent reader ends here) and returns
  // what was read.
  std::string finish();
  // A silent reader drains from now on.
  void release() { released_ = true; }

 private:
  void run();

  int fd_ = -1;
  Manner manner_;
  std::size_t leave_after_;
  std::string got_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace qelm::test
