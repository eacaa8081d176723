#include "c_api/handle_table.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs/file_system.hpp"
#include "log/logger.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {
using qelm::handles::HandleKind;
using qelm::handles::HandleTable;

inline constexpr HandleKind<std::string> kText{"Text"};
inline constexpr HandleKind<std::string> kOtherText{"OtherText"};
inline constexpr HandleKind<int> kNumber{"Number"};

TEST(HandleTable, FindsOnlyLiveHandlesOfTheirKind) {
  auto& table = HandleTable::instance();
  const auto token = table.insert(kText, std::make_shared<std::string>("a"));
  ASSERT_NE(token, 0u);
  ASSERT_NE(table.find(kText, token), nullptr);
  EXPECT_EQ(*table.find(kText, token), "a");
  EXPECT_EQ(table.find(kOtherText, token), nullptr);  // same type, other kind
  EXPECT_EQ(table.find(kNumber, token), nullptr);
  EXPECT_EQ(table.find(kText, 0), nullptr);
  EXPECT_EQ(table.find(kText, token + (1ull << 40)), nullptr);  // other generation
  EXPECT_EQ(table.find(kText, 0x7fffffffull), nullptr);         // slot never made

  EXPECT_FALSE(table.release(kNumber, token));
  EXPECT_TRUE(table.release(kText, token));
  EXPECT_FALSE(table.release(kText, token));  // double free frees nothing
  EXPECT_EQ(table.find(kText, token), nullptr);
}

TEST(HandleTable, ReusedSlotRefusesTheOldToken) {
  auto& table = HandleTable::instance();
  const auto first = table.insert(kNumber, std::make_shared<int>(1));
  ASSERT_TRUE(table.release(kNumber, first));
  const auto second = table.insert(kNumber, std::make_shared<int>(2));
  EXPECT_NE(first, second);
  EXPECT_EQ(table.find(kNumber, first), nullptr);
  ASSERT_NE(table.find(kNumber, second), nullptr);
  EXPECT_EQ(*table.find(kNumber, second), 2);
  EXPECT_TRUE(table.release(kNumber, second));
}

TEST(HandleTable, TakeConsumesAndAReferenceOutlivesRelease) {
  auto& table = HandleTable::instance();
  const auto token = table.insert(kText, std::make_shared<std::string>("kept"));
  auto held = table.find(kText, token);
  EXPECT_TRUE(table.release(kText, token));
  EXPECT_EQ(*held, "kept");  // a call in flight still sees its object

  const auto other = table.insert(kText, std::make_shared<std::string>("moved"));
  auto taken = table.take(kText, other);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, "moved");
  EXPECT_EQ(table.take(kText, other), nullptr);
}

TEST(HandleTable, ThreadsRaceReleasesAgainstLookups) {
  auto& table = HandleTable::instance();
  const auto before = table.size();
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> shared_tokens(64);
  for (auto& t : shared_tokens) t = table.insert(kNumber, std::make_shared<int>(7));
  std::atomic<int> freed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (auto t : shared_tokens) {
        if (table.release(kNumber, t)) ++freed;
      }
    });
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (auto t : shared_tokens) {
          if (auto p = table.find(kNumber, t)) {
            EXPECT_EQ(*p, 7);
          }
        }
        const auto mine = table.insert(kText, std::make_shared<std::string>("x"));
        EXPECT_TRUE(table.release(kText, mine));
      }
    });
  }
  for (int i = 0; i < 8; i += 2) threads[i].join();
  stop = true;
  for (int i = 1; i < 8; i += 2) threads[i].join();
  EXPECT_EQ(freed.load(), 64);  // each handle freed exactly once
  EXPECT_EQ(table.size(), before);
}
// Joins the threads however the test ends.
struct Joined {
  std::vector<std::thread> threads;
  ~Joined() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// Threads writing one object through the table run one at a time: a long and
// a short text in turn, as two Java threads setting one cache URL did.
TEST(HandleTable, CallsOnOneObjectRunOneAtATime) {
  auto& table = HandleTable::instance();
  const auto token = table.insert(kText, std::make_shared<std::string>());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  {
    Joined joined;
    for (int i = 0; i < 8; ++i) {
      joined.threads.emplace_back([&, i] {
        const std::string mine = i % 2 ? std::string(300, 'x') : std::string("y");
        for (int round = 0; round < 5000; ++round) {
          auto text = table.find(kText, token);
          ASSERT_NE(text, nullptr);
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          *text = mine;
          EXPECT_EQ(*text, mine);
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(table.release(kText, token));
}

// A call that waited for the lock while the handle was released or consumed
// is refused; one that holds it keeps its object, and a take waits for it.
TEST(HandleTable, CallsWaitingOnAReleasedOrConsumedObjectAreRefused) {
  auto& table = HandleTable::instance();
  for (bool consume : {false, true}) {
    const auto token = table.insert(kText, std::make_shared<std::string>("held"));
    std::atomic<bool> waiting{false};
    std::atomic<bool> refused{false};
    Joined joined;
    {
      auto held = table.find(kText, token);
      joined.threads.emplace_back([&] {
        waiting = true;
        refused = table.find(kText, token) == nullptr;
      });
      while (!waiting.load()) std::this_thread::yield();
      if (consume) {
        // The take waits for `held`: on another thread, joined after it goes.
        joined.threads.emplace_back([&] { EXPECT_EQ(*table.take(kText, token), "held"); });
      } else {
        EXPECT_TRUE(table.release(kText, token));
      }
      EXPECT_EQ(*held, "held");
    }
    for (auto& t : joined.threads) t.join();
    EXPECT_EQ(table.find(kText, token), nullptr);
    if (!consume) {
      EXPECT_TRUE(refused.load());
    }
  }
}

// A slot whose generation would wrap is retired: after the last generation no
// token of it names an object again, and new objects get other slots.
TEST(HandleTable, ASlotIsRetiredBeforeItsGenerationWraps) {
  HandleTable table(std::numeric_limits<std::uint32_t>::max() - 2);
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> old;
  for (int i = 0; i < 8; ++i) {
    const auto token = table.insert(kNumber, std::make_shared<int>(i));
    EXPECT_TRUE(seen.insert(token).second) << i;
    for (auto stale : old) EXPECT_EQ(table.find(kNumber, stale), nullptr) << i;
    ASSERT_TRUE(table.release(kNumber, token));
    old.push_back(token);
  }
  // Three generations per slot: slots 0 and 1 retired, slot 2 in use.
  EXPECT_EQ(old[0] & 0xffffffffu, 1u);
  EXPECT_EQ(old[2] & 0xffffffffu, 1u);
  EXPECT_EQ(old[3] & 0xffffffffu, 2u);
  EXPECT_EQ(old[6] & 0xffffffffu, 3u);
  EXPECT_EQ(old[2] >> 32, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(table.size(), 0u);
}

// fork() while other threads are inside calls, inserting and releasing: the
// child's calls finish, on the objects the others were using too.
// A call in flight that logs while a fork waits for it ends: the loggers'
// fork handler takes their locks only once the table's has waited.
TEST(HandleTable, ForkWaitsForACallThatLogs) {
#if defined(__SANITIZE_THREAD__)
  // The loggers' child handler makes their locks anew in place, which TSan
  // takes for a read lock of a mutex still write-locked.
  GTEST_SKIP() << "ThreadSanitizer does not follow locks made anew in a forked child";
#endif
  const std::string failure = qelm::test::run_in_child(
      [] {
        auto& table = HandleTable::instance();
        qelm::test::TempDir dir;
        qelm::QELMLogConfig c;
        c.console_enabled = false;
        auto logger = qelm::QELMLogger::create(c, qelm::QELMFileSystem::with_root(dir.path()));
        if (!logger) return 3;
        const auto token = table.insert(kText, std::make_shared<std::string>("x"));
        std::atomic<bool> stop{false};
        std::thread caller([&] {
          while (!stop.load()) {
            auto text = table.find(kText, token);
            logger->info("t", "inside a call");
          }
        });
        int failed = 0;
        for (int i = 0; i < 200; ++i) {
          const pid_t pid = ::fork();
          if (pid == 0) ::_exit(0);
          int status = 0;
          if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) ++failed;
        }
        stop = true;
        caller.join();
        return failed == 0 ? 0 : 4;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
}

TEST(HandleTable, ForkWhileOtherThreadsAreInsideCalls) {
  auto& table = HandleTable::instance();
  const auto shared = table.insert(kText, std::make_shared<std::string>("shared"));
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::string failure;
  {
    Joined joined;
    struct Stop {
      std::atomic<bool>& flag;
      ~Stop() { flag = true; }
    } stopper{stop};
    for (int i = 0; i < 4; ++i) {
      joined.threads.emplace_back([&] {
        while (!stop.load()) {
          if (auto text = table.find(kText, shared)) *text = std::string(200, 'z');
          const auto mine = table.insert(kNumber, std::make_shared<int>(1));
          table.release(kNumber, mine);
          ++rounds;
        }
      });
    }
    for (int child = 0; child < 50 && failure.empty(); ++child) {
      const long before = rounds.load();
      while (rounds.load() < before + 10) std::this_thread::yield();  // the others are busy
      failure = qelm::test::run_in_child(
          [&] {
            const auto token = table.insert(kNumber, std::make_shared<int>(2));
            auto number = table.find(kNumber, token);
            auto text = table.find(kText, shared);
            if (!number || !text || text->size() != 200) return 1;
            return table.release(kNumber, token) ? 0 : 2;
          },
          std::chrono::seconds(60));
    }
  }
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(table.release(kText, shared));
}
}  // namespace

namespace {
// A consuming call made inside a call on the same object (the builder's
// withConfig: look up, take, put the result back): no deadlock on its own
// lock, a thread waiting meanwhile is refused, and the old token stays refused
// while the slot goes on being reused.
TEST(HandleTable, ATakeInsideACallOnTheSameObjectMovesIt) {
  auto& table = HandleTable::instance();
  auto token = table.insert(kText, std::make_shared<std::string>("b"));
  std::vector<std::uint64_t> old;
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> started{false};
    std::atomic<int> refused{0};
    Joined joined;
    {
      auto held = table.find(kText, token);
      ASSERT_TRUE(held);
      auto again = table.find(kText, token);  // the same thread, the same lock
      ASSERT_TRUE(again);
      joined.threads.emplace_back([&, token] {
        started = true;
        refused += table.find(kText, token) == nullptr;
      });
      while (!started.load()) std::this_thread::yield();
      auto object = table.take(kText, token);
      ASSERT_NE(object, nullptr);
      *object += "x";
      old.push_back(token);
      token = table.insert(kText, std::move(object));
    }
    for (auto& t : joined.threads) t.join();
    EXPECT_EQ(refused.load(), 1) << round;
  }
  for (auto stale : old) EXPECT_EQ(table.find(kText, stale), nullptr);
  EXPECT_EQ(table.take(kText, old.back()), nullptr);
  EXPECT_EQ(*table.find(kText, token), "b" + std::string(200, 'x'));
  EXPECT_TRUE(table.release(kText, token));
}

// fork() while one thread holds an object and another waits for its lock: the
// fork waits for both, and the child uses, consumes and frees that object and
// new ones.
TEST(HandleTable, ForkWhileAThreadWaitsForAnObjectsLock) {
  auto& table = HandleTable::instance();
  for (int round = 0; round < 20; ++round) {
    const auto token = table.insert(kText, std::make_shared<std::string>("held"));
    const auto other = table.insert(kText, std::make_shared<std::string>("other"));
    std::atomic<int> step{0};
    std::string failure;
    {
      Joined joined;
      joined.threads.emplace_back([&] {
        auto held = table.find(kText, token);
        step = 1;
        while (step.load() < 3) std::this_thread::yield();  // the waiter and the fork are on their way
        *held = "written";
      });
      while (step.load() < 1) std::this_thread::yield();
      joined.threads.emplace_back([&] {
        step = 2;
        if (auto text = table.find(kText, token)) *text += "!";
      });
      while (step.load() < 2) std::this_thread::yield();
      joined.threads.emplace_back([&] {
        step = 3;
        failure = qelm::test::run_in_child(
            [&] {
              {
                auto text = table.find(kText, token);
                if (!text || text->rfind("written", 0) != 0) return 1;
              }
              if (!table.take(kText, token)) return 2;
              if (table.find(kText, token)) return 3;
              if (!table.release(kText, other)) return 4;
              const auto mine = table.insert(kNumber, std::make_shared<int>(7));
              return table.find(kNumber, mine) && table.release(kNumber, mine) ? 0 : 5;
            },
            std::chrono::seconds(60));
      });
    }
    EXPECT_EQ(failure, "") << round;
    EXPECT_EQ(*table.find(kText, token), "written!");
    EXPECT_TRUE(table.release(kText, token));
    EXPECT_TRUE(table.release(kText, other));
  }
}

// Tokens at the edges: the last generation of a slot, consumed rather than
// freed, retires it too; the token the next generation would have (0 in the
// high word) and forged words name nothing.
TEST(HandleTable, ForgedAndRetiredTokensNameNothing) {
  HandleTable table(std::numeric_limits<std::uint32_t>::max());
  const auto last = table.insert(kNumber, std::make_shared<int>(1));
  EXPECT_EQ(last >> 32, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(last & 0xffffffffu, 1u);
  ASSERT_NE(table.take(kNumber, last), nullptr);
  const auto next = table.insert(kNumber, std::make_shared<int>(2));
  EXPECT_EQ(next & 0xffffffffu, 2u);  // slot 0 retired
  for (std::uint64_t forged : std::vector<std::uint64_t>{0, ~std::uint64_t{0}, last, last & 0xffffffffu,
                                                         next & 0xffffffffu, next + (1ull << 32), next ^ (1ull << 63),
                                                         std::uint64_t{0xffffffff}, std::uint64_t{1} << 32}) {
    EXPECT_EQ(table.find(kNumber, forged), nullptr) << forged;
    EXPECT_EQ(table.take(kNumber, forged), nullptr) << forged;
    EXPECT_FALSE(table.release(kNumber, forged)) << forged;
  }
  EXPECT_EQ(table.find(kText, next), nullptr);  // a foreign kind
  EXPECT_FALSE(table.release(kText, next));
  EXPECT_EQ(*table.find(kNumber, next), 2);
  EXPECT_TRUE(table.release(kNumber, next));
  EXPECT_EQ(table.size(), 0u);
}
}  // namespace
