#pragma once
// One process-wide pool for blocking driver calls: threads are started on
// demand up to a bound and end after a spell of idleness.

#include <cstddef>
#include <functional>

namespace qelm {

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;

  // Runs `job` on a pool thread. Never blocks the caller.
  static void post(std::move_only_function<void()> job);
  // Threads alive now (for tests and diagnostics).
  static std::size_t thread_count();
};

}  // namespace qelm
