/*
 * Runs the lock from coroutines and checks who may hold it together and in what order waiters get
 * it. The first two tests keep to one io_context and one thread, so control changes hands just at
 * a co_await and the logged order is repeatable. The last shares one lock between threads. Guards
 * release their holds when destroyed.
 */
#include "core/async_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qelm {
namespace {

namespace asio = boost::asio;

// Posting to the coroutine's own executor puts its resumption behind handlers already queued
// there, so other ready coroutines run first.
asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> writer(AsyncSharedMutex& m, std::vector<std::string>& log, std::string name) {
  auto g = co_await m.lock();
  log.push_back(name + "+");
  co_await yield_once();
  co_await yield_once();
  // Logged while g still holds the lock, since g is destroyed after this line; the next holder's
  // "+" therefore cannot come before it.
  log.push_back(name + "-");
}

asio::awaitable<void> reader(AsyncSharedMutex& m, std::vector<std::string>& log, std::string name) {
  auto g = co_await m.lock_shared();
  log.push_back(name + "+");
  // Giving up one turn while holding lets r2 log its "+" before r1 logs its "-".
  co_await yield_once();
  log.push_back(name + "-");
}

TEST(AsyncSharedMutex, WritersExcludeEveryoneAndWaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncSharedMutex m;
  std::vector<std::string> log;
  asio::co_spawn(io, writer(m, log, "w1"), asio::detached);
  asio::co_spawn(io, reader(m, log, "r1"), asio::detached);
  asio::co_spawn(io, reader(m, log, "r2"), asio::detached);
  asio::co_spawn(io, writer(m, log, "w2"), asio::detached);
  io.run();
  // r1 and r2 hold the lock together; w2 waits for both.
  EXPECT_EQ(log, (std::vector<std::string>{"w1+", "w1-", "r1+", "r2+", "r1-", "r2-", "w2+", "w2-"}));
  // Succeeds once no writer holds the lock any more; no guard covers this hold, so it is given
  // back by hand.
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

asio::awaitable<void> try_while_writing(AsyncSharedMutex& m, bool& refused) {
  auto g = co_await m.lock();
  refused = !m.try_lock_shared();
}

TEST(AsyncSharedMutex, TryLockSharedIsRefusedWhileAWriterHolds) {
  asio::io_context io;
  AsyncSharedMutex m;
  bool refused = false;
  asio::co_spawn(io, try_while_writing(m, refused), asio::detached);
  io.run();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
}

asio::awaitable<void> take_turns(AsyncSharedMutex& m, int rounds, int& counter) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    // A plain int: the lock alone orders the increments, and a lost one leaves the total below 4 *
    // 50 * 20 = 4000.
    ++counter;
  }
}

// Each task's io_context is destroyed as soon as its task ends, while other
// threads wake waiters of theirs: a waker must be done with an executor
// before its task can end (a sanitizer build reports any use after).
TEST(AsyncSharedMutex, WakingAWaiterOnAnotherThreadOutlivesNoExecutor) {
  AsyncSharedMutex m;
  int counter = 0;
  constexpr int kThreads = 4, kTasks = 50, kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int task = 0; task < kTasks; ++task) {
        auto io = std::make_unique<asio::io_context>(1);
        asio::co_spawn(*io, take_turns(m, kRounds, counter), asio::detached);
        io->run();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kTasks * kRounds);
}

}  // namespace
}  // namespace qelm
