// Per-call runtimes on many threads at once, contending for one coroutine
// read-write lock and handing work to the blocking pool; each runtime is torn
// down as soon as its call ends, while other threads still wake its tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

#include "core/async_shared_mutex.hpp"
#include "core/runtime.hpp"

namespace qelm {
namespace {

struct Guarded {
  AsyncSharedMutex lock;
  long long total = 0;  // written under the exclusive lock only
  int writers_inside = 0;
};

asio::awaitable<QELMResult<long long>> round(Guarded& g, int thread, int i) {
  if ((thread + i) % 3 == 0) {
    auto w = co_await g.lock.lock();
    if (++g.writers_inside != 1) co_return fail(QELMError::other("two writers at once"));
    // Work handed to the pool resumes here on this call's runtime.
    const long long add = co_await run_blocking([i] { return static_cast<long long>(i % 5); });
    g.total += add;
    --g.writers_inside;
    co_return g.total;
  }
  auto r = co_await g.lock.lock_shared();
  if (g.writers_inside != 0) co_return fail(QELMError::other("a reader beside a writer"));
  co_return g.total;
}

TEST(RuntimeStress, PerCallRuntimesShareALockAndThePool) {
  constexpr int kThreads = 8, kRounds = 600;
  Guarded g;
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every other call nests a second runtime inside the first.
        auto r = fresh_runtime_block_on<long long>([&, t, i]() -> asio::awaitable<QELMResult<long long>> {
          if (current_runtime() == nullptr) co_return fail(QELMError::other("no current runtime"));
          if (i % 2 == 0) co_return fresh_runtime_block_on<long long>(round(g, t, i));
          co_return co_await round(g, t, i);
        }());
        if (!r) ++faults;
      }
      if (current_runtime() != nullptr) ++faults;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults, 0);
  long long want = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i)
      if ((t + i) % 3 == 0) want += i % 5;
  EXPECT_EQ(g.total, want);
}

}  // namespace
}  // namespace qelm
