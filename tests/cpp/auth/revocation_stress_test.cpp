// Readers check stored tokens without a lock while writers churn the same
// shards (inserting, removing, rebuilding the filters): a stored token is
// never missed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace qelm
