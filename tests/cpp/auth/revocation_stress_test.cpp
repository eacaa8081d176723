// Readers check stored tokens without a lock while writers churn the same
// shards (inserting, removing, rebuilding the filters): a stored token is
// never missed.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/jwt.hpp"
#include "auth/revocation.hpp"

namespace qelm {
namespace {

TEST(RevocationStress, ReadersNeverMissAStoredTokenWhileWritersChurn) {
  QELMJWTRevocationList list(100000);
  std::vector<std::string> kept;
  for (int i = 0; i < 64; ++i) {
    kept.push_back("kept-" + std::to_string(i));
    ASSERT_TRUE(list.revoke_token(kept.back(), "u", std::nullopt, 600));
  }
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 300; ++i)
          (void)list.revoke_token("churn-" + std::to_string(w) + "-" + std::to_string(i), "u", std::nullopt, 600);
        for (int i = 0; i < 300; ++i) list.remove_token("churn-" + std::to_string(w) + "-" + std::to_string(i));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed))
        for (const auto& t : kept)
          if (!list.is_revoked(t)) ++missed;
    });
  }
  threads[0].join();
  threads[1].join();
  done = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(list.get_revoked_count(), kept.size());
}

// Revocations of the same verified tokens again, with any ttl, race purges
// while the clock jumps a day ahead and back, then while it stays ahead:
// once it reads right, every token is still revoked.
TEST(RevocationStress, RevokingAgainUnderClockJumpsLiftsNothing) {
  constexpr std::int64_t kNow = 1700000000;
  auto clock = std::make_shared<ManualAuthClock>(kNow);
  auto jwt = std::make_shared<const QELMJWTManager>(QELMJWTManager::create("k", 600, clock).value());
  QELMJWTRevocationList list(QELMJWTRevocationList::kDefaultMaxEntries, clock, jwt);
  std::vector<std::string> tokens;
  for (int i = 0; i < 32; ++i) {
    tokens.push_back(jwt->generate_token("u" + std::to_string(i), {}, {}).value());
    ASSERT_TRUE(list.revoke_token(tokens.back(), "u", std::nullopt, 0));
  }
  constexpr int kWriters = 3;
  std::latch ahead(1);
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      auto round = [&](int r) {
        for (std::size_t i = 0; i < tokens.size(); ++i)
          (void)list.revoke_token(tokens[i], "u", "again", (r + w + i) % 3 == 0 ? 0 : 5);
      };
      for (int r = 0; r < 200; ++r) round(r);
      ahead.wait();
      for (int r = 0; r < 50; ++r) round(r);
    });
  std::jthread cleaner([&] {
    while (!done.load(std::memory_order_relaxed)) {
      list.cleanup();
      (void)list.revoke_by_user("v");
    }
  });
  for (int flip = 0; flip < 2000; ++flip) clock->set(flip % 2 ? kNow : kNow + 86400);
  clock->set(kNow + 86400);
  ahead.count_down();
  writers.clear();  // joins
  done = true;
  cleaner.join();
  clock->set(kNow + 10);
  clock->advance(10);
  list.cleanup();
  for (const auto& t : tokens) {
    ASSERT_TRUE(jwt->validate_token(t));
    EXPECT_TRUE(list.is_revoked(t));
  }
}

}  // namespace
}  // namespace qelm
