#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace qelm
