#include "auth/session.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/keyed_table.hpp"

namespace qelm {
namespace {

constexpr std::int64_t kNow = 1700000000;
constexpr std::uint64_t kNowU = kNow;

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualAuthClock> clock = std::make_shared<ManualAuthClock>(kNow);
  QELMSessionManager manager{100, clock};

  bool stored(const std::string& id) const { return manager.destroy_session(id); }
};

TEST(SessionRecord, AbsentValuesTakeDefaults) {
  QELMSession s = QELMSession::create(std::nullopt, "u", 100, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, kNowU);
  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.id[14], '4');
  EXPECT_EQ(s.created_at, 100u);
  EXPECT_EQ(s.last_accessed, kNowU);
  EXPECT_EQ(s.expires_at, kNowU + 28800);
  EXPECT_TRUE(s.data.empty());
  EXPECT_FALSE(s.ip_address || s.user_agent);
  QELMSession given = QELMSession::create("", "u", 9, 8, 7, KeyedMap<std::string>{{"k", "v"}}, "ip", "ua", kNowU);
  EXPECT_EQ(given, (QELMSession{"", "u", 9, 8, 7, {{"k", "v"}}, "ip", "ua"}));
}

TEST_F(SessionTest, LiveUntilExpiresAtThenRemovedOnLookup) {
  const std::string id = manager.create_session("u", "127.0.0.1", std::nullopt);
  auto s = manager.get_session(id).value();
  EXPECT_EQ(s.id, id);
  EXPECT_EQ(s.user_id, "u");
  EXPECT_EQ(s.created_at, kNowU);
  EXPECT_EQ(s.expires_at, kNowU + 100);
  EXPECT_EQ(s.ip_address, "127.0.0.1");
  EXPECT_FALSE(s.user_agent);

  clock->set(kNow + 100);
  auto at_expiry = manager.get_session(id).value();
  EXPECT_EQ(at_expiry.last_accessed, kNowU + 100);
  EXPECT_EQ(s.last_accessed, kNowU);  // the earlier copy is its own
  clock->set(kNow + 101);
  EXPECT_FALSE(manager.get_session(id));
  EXPECT_FALSE(manager.destroy_session(id));
  EXPECT_FALSE(manager.destroy_session("never"));

  // timeout 0: live only in the second of creation.
  QELMSessionManager instant(0, clock);
  const std::string once = instant.create_session("u", std::nullopt, std::nullopt);
  EXPECT_TRUE(instant.get_session(once));
  clock->advance(1);
  EXPECT_FALSE(instant.get_session(once));
  EXPECT_EQ(instant.get_timeout(), 0u);

  // Lifetimes saturate.
  QELMSessionManager endless(UINT64_MAX, clock);
  const std::string forever = endless.create_session("u", std::nullopt, std::nullopt);
  EXPECT_EQ(endless.get_session(forever)->expires_at, UINT64_MAX);
  EXPECT_TRUE(endless.extend_session(forever));
  EXPECT_EQ(endless.get_session(forever)->expires_at, UINT64_MAX);
}

TEST_F(SessionTest, TheCapRemovesTheLeastRecentlyUsedLiveSession) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(manager.create_session("u", std::nullopt, std::nullopt));
    clock->advance(1);
  }
  // The oldest is in use; the second oldest is the least recently used.
  ASSERT_TRUE(manager.get_session(ids[0]));
  for (int i = 2; i < 5; ++i) ASSERT_TRUE(manager.update_session(ids[i], {}));
  const std::string other_user = manager.create_session("v", std::nullopt, std::nullopt);
  const std::string sixth = manager.create_session("u", std::nullopt, std::nullopt);
  EXPECT_FALSE(manager.get_session(ids[1]));
  for (const std::string& id : {ids[0], ids[2], ids[3], ids[4], sixth, other_user})
    EXPECT_TRUE(manager.get_session(id)) << id;

  // Ties: all created and used in one second, the smallest id goes.
  QELMSessionManager same_second(100, clock);
  std::vector<std::string> tied;
  for (int i = 0; i < 5; ++i) tied.push_back(same_second.create_session("u", std::nullopt, std::nullopt));
  same_second.create_session("u", std::nullopt, std::nullopt);
  const std::string smallest = *std::min_element(tied.begin(), tied.end());
  for (const std::string& id : tied) EXPECT_EQ(static_cast<bool>(same_second.get_session(id)), id != smallest);
}

TEST_F(SessionTest, ExpiredSessionsNeitherCountNorGoAtTheCap) {
  QELMSessionManager m(10, clock);
  const std::string expired_a = m.create_session("u", std::nullopt, std::nullopt);
  const std::string expired_b = m.create_session("u", std::nullopt, std::nullopt);
  const std::string others_expired = m.create_session("v", std::nullopt, std::nullopt);
  clock->advance(11);
  std::vector<std::string> live;
  for (int i = 0; i < 5; ++i) live.push_back(m.create_session("u", std::nullopt, std::nullopt));
  for (const std::string& id : live) EXPECT_TRUE(m.get_session(id));
  EXPECT_TRUE(m.destroy_session(expired_a));  // still stored
  EXPECT_TRUE(m.destroy_session(others_expired));
  EXPECT_EQ(m.cleanup_expired(), 1u);  // expired_b
  EXPECT_FALSE(m.destroy_session(expired_b));
}

TEST_F(SessionTest, ExtendRenewsFromNowAndKeepsTheRest) {
  const std::string id = manager.create_session("u", std::nullopt, std::nullopt);
  ASSERT_TRUE(manager.update_session(id, {{"k", "v"}}));
  clock->advance(50);
  EXPECT_TRUE(manager.extend_session(id));
  clock->advance(100);  // past the first expiry, at the new one
  auto s = manager.get_session(id).value();
  EXPECT_EQ(s.expires_at, kNowU + 150);
  EXPECT_EQ(s.created_at, kNowU);
  EXPECT_EQ(s.data.at("k"), "v");
  EXPECT_FALSE(manager.extend_session("unknown"));
  clock->advance(101);
  EXPECT_FALSE(manager.extend_session(id));
  EXPECT_FALSE(manager.destroy_session(id));  // removed by the failed extension

  // last_accessed is left as it was.
  const std::string fresh = manager.create_session("u", std::nullopt, std::nullopt);
  clock->advance(5);
  ASSERT_TRUE(manager.extend_session(fresh));
  clock->advance(1);
  ASSERT_TRUE(manager.update_session(fresh, {}));  // records the access
  clock->advance(1);
  EXPECT_TRUE(manager.extend_session(fresh));
  EXPECT_EQ(manager.get_session(fresh)->expires_at, secs_or_zero(*clock) + 100);
}

TEST_F(SessionTest, UpdateMergesDataAndNeverProlongs) {
  const std::string id = manager.create_session("u", std::nullopt, std::nullopt);
  ASSERT_TRUE(manager.update_session(id, {{"a", "1"}, {"b", "2"}}));
  clock->advance(30);
  ASSERT_TRUE(manager.update_session(id, {{"a", "new"}, {"c", "3"}}));
  clock->advance(70);  // at expires_at
  ASSERT_TRUE(manager.update_session(id, {}));
  const QELMSession s = manager.get_session(id).value();
  EXPECT_EQ(s.data, (KeyedMap<std::string>{{"a", "new"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(s.expires_at, kNowU + 100);
  EXPECT_EQ(s.last_accessed, kNowU + 100);
  EXPECT_FALSE(manager.update_session("unknown", {{"x", "y"}}));
  clock->advance(1);
  EXPECT_FALSE(manager.update_session(id, {{"x", "y"}}));
  EXPECT_FALSE(manager.destroy_session(id));
}

TEST_F(SessionTest, CleanupRemovesExactlyTheExpired) {
  EXPECT_EQ(manager.cleanup_expired(), 0u);
  QELMSessionManager short_lived(5, clock);
  std::vector<std::string> expired, live;
  for (int i = 0; i < 3; ++i) expired.push_back(short_lived.create_session("u" + std::to_string(i), {}, {}));
  clock->advance(3);
  for (int i = 0; i < 2; ++i) live.push_back(short_lived.create_session("u0", {}, {}));
  clock->advance(3);  // the first three past their expiry, the other two live
  EXPECT_EQ(short_lived.cleanup_expired(), 3u);
  EXPECT_EQ(short_lived.cleanup_expired(), 0u);
  for (const std::string& id : live) EXPECT_TRUE(short_lived.get_session(id));
  for (const std::string& id : expired) EXPECT_FALSE(short_lived.destroy_session(id));
  // The index follows: u0 has room for three more live sessions.
  for (int i = 0; i < 3; ++i) short_lived.create_session("u0", {}, {});
  for (const std::string& id : live) EXPECT_TRUE(short_lived.get_session(id));
}

// When the clock steps back, sessions that had expired are live again and a
// user can hold more than five; the next creation brings the user back to
// five, the least recently used going first.
TEST_F(SessionTest, TheCapHoldsAfterTheClockStepsBack) {
  QELMSessionManager m(10, clock);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(m.create_session("u", std::nullopt, std::nullopt));
    clock->advance(1);
  }
  clock->set(kNow + 12);  // the first two expired: room for two more
  for (int i = 0; i < 2; ++i) ids.push_back(m.create_session("u", std::nullopt, std::nullopt));
  clock->set(kNow + 5);  // back: all seven live again
  const std::string newest = m.create_session("u", std::nullopt, std::nullopt);
  std::vector<std::string> live;
  for (const std::string& id : ids)
    if (m.get_session(id)) live.push_back(id);
  ASSERT_TRUE(m.get_session(newest));
  EXPECT_EQ(live, (std::vector<std::string>{ids[3], ids[4], ids[5], ids[6]}));
  // and it stays at five from then on.
  m.create_session("u", std::nullopt, std::nullopt);
  std::size_t still = 0;
  for (const std::string& id : ids) still += m.get_session(id).has_value();
  EXPECT_EQ(still + m.get_session(newest).has_value(), 4u);
}

// One user with many stored sessions: creating them and cleaning them up
// cost each session a bounded amount however many the user has (it was
// quadratic). The cost at n and at 8n, measured in one run: linear stays
// near 8x, quadratic near 64x, each about doubled when the larger store
// leaves a level of the memory caches (15x to 25x measured here).
// The thread's own CPU time: another process on the machine does not count.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

TEST_F(SessionTest, ManyExpiredSessionsOfOneUserCostLinearTime) {
  struct Cost {
    double create_ns, cleanup_ns;
  };
  auto measure = [&](int sessions) {
    QELMSessionManager m(10, clock);
    clock->set(kNow);
    const double t0 = thread_cpu_ns();
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
      ids.push_back(m.create_session("u", std::nullopt, std::nullopt));
      if (i % 5 == 4) clock->advance(11);  // these five expire
    }
    const std::string kept = m.create_session("u", std::nullopt, std::nullopt);
    const double created = thread_cpu_ns();
    clock->advance(5);
    EXPECT_TRUE(m.extend_session(kept));  // a later expiry than at creation
    clock->advance(6);
    const double t1 = thread_cpu_ns();
    EXPECT_EQ(m.cleanup_expired(), static_cast<std::size_t>(sessions));
    const double cleaned = thread_cpu_ns();
    EXPECT_TRUE(m.destroy_session(kept));
    EXPECT_FALSE(m.destroy_session(ids.front()));
    EXPECT_EQ(m.cleanup_expired(), 0u);
    return Cost{created - t0, cleaned - t1};
  };
  // 16 times the sessions: linear costs 16x (about 45x here, the caches
  // missing more), quadratic 256x. The bound, half of quadratic, leaves
  // the verdict to neither a loaded machine nor the caches.
  constexpr int kSmall = 2000, kFactor = 16;
  constexpr double kBound = 128.0;
  measure(kSmall);  // warm-up
  // The least of five runs of each size: a pause of the machine stretches
  // a run, never shortens one.
  Cost small{1e300, 1e300}, large{1e300, 1e300};
  for (int run = 0; run < 5; ++run) {
    const Cost s = measure(kSmall), l = measure(kFactor * kSmall);
    small = {std::min(small.create_ns, s.create_ns), std::min(small.cleanup_ns, s.cleanup_ns)};
    large = {std::min(large.create_ns, l.create_ns), std::min(large.cleanup_ns, l.cleanup_ns)};
  }
  std::printf("creating %d then %d sessions: %.1fx; cleaning them up: %.1fx\n", kSmall, kFactor * kSmall,
              large.create_ns / small.create_ns, large.cleanup_ns / small.cleanup_ns);
  EXPECT_LT(large.create_ns / small.create_ns, kBound)
      << "creating: " << small.create_ns << " ns, then " << large.create_ns << " ns";
  EXPECT_LT(large.cleanup_ns / small.cleanup_ns, kBound)
      << "cleaning up: " << small.cleanup_ns << " ns, then " << large.cleanup_ns << " ns";
}

TEST_F(SessionTest, ThreadsShareOneManager) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "u" + std::to_string(t % 3);
      for (int i = 0; i < 300; ++i) {
        const std::string id = manager.create_session(user, std::nullopt, std::nullopt);
        manager.update_session(id, {{"i", std::to_string(i)}});
        manager.get_session(id);
        if (i % 7 == 0) manager.destroy_session(id);
        if (i % 50 == 0) manager.cleanup_expired();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each of the three users ends with at most five sessions.
  clock->advance(101);
  EXPECT_LE(manager.cleanup_expired(), 15u);
}

}  // namespace
}  // namespace qelm
