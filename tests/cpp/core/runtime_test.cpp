#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/child_process.hpp"

#if defined(__SANITIZE_THREAD__)
// The fork test starts a thread in the child of a threaded process, which
// the thread sanitizer refuses unless told otherwise.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace qelm {
namespace {

asio::awaitable<QELMResult<int>> wait_then(int value, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<QELMResult<int>> throws() {
  co_await wait_then(0, std::chrono::milliseconds(1));
  throw std::runtime_error("boom");
}

TEST(FreshRuntime, TimerCompletes) {
  EXPECT_EQ(current_runtime(), nullptr);
  auto r = fresh_runtime_block_on(wait_then(42, std::chrono::milliseconds(5)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(current_runtime(), nullptr);
}

TEST(FreshRuntime, ExceptionBecomesErrorAndContextIsGone) {
  auto r = fresh_runtime_block_on(throws());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QELMErrorKind::Other);
  EXPECT_NE(r.error().message().find("boom"), std::string::npos);
  EXPECT_EQ(current_runtime(), nullptr);
}

TEST(FreshRuntime, ErrorsPassThrough) {
  auto op = []() -> asio::awaitable<QELMResult<int>> { co_return fail(QELMError::queue("full")); };
  auto r = fresh_runtime_block_on(op());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Queue error: full");
}

TEST(FreshRuntime, NestedUseInsideRunningRuntime) {
  auto outer = []() -> asio::awaitable<QELMResult<int>> {
    asio::io_context* mine = current_runtime();
    // A synchronous host call made from inside a running runtime.
    auto inner = fresh_runtime_block_on(wait_then(7, std::chrono::milliseconds(2)));
    if (current_runtime() != mine) co_return fail(QELMError::other("current runtime not restored"));
    if (!inner) co_return fail(inner.error());
    co_return *inner + 1;
  };
  auto r = fresh_runtime_block_on(outer());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 8);
}

TEST(BlockingPool, RunsBlockingCallsAndResumesOnCaller) {
  auto op = []() -> asio::awaitable<QELMResult<int>> {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> on_other{false};
    int v = co_await run_blocking([&] {
      on_other = std::this_thread::get_id() != caller;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return 5;
    });
    if (!on_other) co_return fail(QELMError::other("ran on caller"));
    if (std::this_thread::get_id() != caller) co_return fail(QELMError::other("resumed elsewhere"));
    co_return v;
  };
  auto r = fresh_runtime_block_on(op());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 5);
  EXPECT_LE(BlockingPool::thread_count(), BlockingPool::kMaxThreads);
}

TEST(BlockingPool, ExceptionInBlockingCallReachesAwaiter) {
  auto op = []() -> asio::awaitable<QELMResult<int>> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("driver failed"); });
  };
  auto r = fresh_runtime_block_on(op());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("driver failed"), std::string::npos);
}

// Opened once; jobs wait on it.
class Gate {
 public:
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return open_; });
  }
  bool wait_for(std::chrono::seconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  void open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// In the child, a new pool of its own: no thread counted, and a job runs.
int child_runs_a_job() {
  if (BlockingPool::thread_count() != 0) return 2;
  Gate ran;
  BlockingPool::post([&] { ran.open(); });
  return ran.wait_for(std::chrono::seconds(30)) ? 0 : 1;
}

void wait_until(const std::atomic<std::size_t>& n, std::size_t at_least) {
  while (n.load() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A job posted in a forked child runs there, whatever the parent's pool did
// at the fork: threads idle, a job running, jobs queued at the thread bound,
// or jobs coming and going (a worker may hold the pool's lock at the fork).
// The parent's pool serves on, its queued job included.
TEST(BlockingPool, AForkedChildRunsItsJobsWhateverThePoolDidAtTheFork) {
  using namespace std::chrono_literals;
  {
    SCOPED_TRACE("idle");
    std::atomic<std::size_t> started{0}, ended{0};
    Gate all_started;
    for (int i = 0; i < 3; ++i)
      BlockingPool::post([&] {
        if (++started == 3) all_started.open();
        all_started.wait();
        ++ended;
      });
    wait_until(ended, 3);
    ASSERT_GE(BlockingPool::thread_count(), 3u);
    EXPECT_EQ(test::run_in_child(child_runs_a_job, 60s), "");
  }
  for (const std::size_t running : {std::size_t{1}, BlockingPool::kMaxThreads}) {
    SCOPED_TRACE(running == 1 ? "busy" : "queued");
    std::atomic<std::size_t> started{0}, ended{0};
    Gate release;
    const std::size_t posted = running == 1 ? 1 : running + 1;  // one queued behind the bound
    for (std::size_t i = 0; i < posted; ++i)
      BlockingPool::post([&] {
        ++started;
        release.wait();
        ++ended;
      });
    wait_until(started, running);
    EXPECT_EQ(test::run_in_child(child_runs_a_job, 60s), "");
    release.open();
    wait_until(ended, posted);
  }
  {
    SCOPED_TRACE("a child's child, forked with a job of the child's running");
    const auto child_forks_with_a_job_running = [] {
      Gate release;
      std::atomic<bool> started{false}, ended{false};
      BlockingPool::post([&] {
        started = true;
        release.wait();
        ended = true;
      });
      while (!started) std::this_thread::yield();
      const std::string grandchild = test::run_in_child(child_runs_a_job, std::chrono::seconds(60));
      release.open();
      while (!ended) std::this_thread::yield();
      return grandchild.empty() && BlockingPool::thread_count() == 1 ? 0 : 3;
    };
    EXPECT_EQ(test::run_in_child(child_forks_with_a_job_running, 60s), "");
  }
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // (The thread sanitizer's child still counts the threads alive at the
  // fork, and dies when a new one gets the id of one of them. The address
  // sanitizer's allocator has no fork handling: a child forked while the
  // churning thread allocates may find its lock taken for good.)
  {
    SCOPED_TRACE("jobs coming and going");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
      while (!stop) {
        BlockingPool::post([] {});
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < 40; ++i) EXPECT_EQ(test::run_in_child(child_runs_a_job, 60s), "") << "fork " << i;
    stop = true;
    churn.join();
    Gate ran;
    BlockingPool::post([&] { ran.open(); });
    EXPECT_TRUE(ran.wait_for(30s));
  }
#endif
}

}  // namespace
}  // namespace qelm
