#include "auth/revocation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/jwt.hpp"

namespace qelm {
namespace {

constexpr std::int64_t kNow = 1700000000;

class RevocationTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualAuthClock> clock = std::make_shared<ManualAuthClock>(kNow);
  std::shared_ptr<const QELMJWTManager> jwt_ptr =
      std::make_shared<QELMJWTManager>(QELMJWTManager::create("k", 600, clock).value());
  const QELMJWTManager& jwt = *jwt_ptr;
  QELMJWTRevocationList list{QELMJWTRevocationList::kDefaultMaxEntries, clock, jwt_ptr};

  std::string token_of(const std::string& user) { return jwt.generate_token(user, {}, {}).value(); }
};

TEST_F(RevocationTest, RecordsLastTheirTtlAndAtLeastTheirTokensValidity) {
  // A plain text with ttl 0 leaves nothing, also no earlier record.
  ASSERT_TRUE(list.revoke_token("plain", "u", "r", 100));
  ASSERT_TRUE(list.revoke_token("plain", "u", std::nullopt, 0));
  EXPECT_FALSE(list.is_revoked("plain"));
  EXPECT_EQ(list.get_revoked_count(), 0u);

  // A live token with ttl 0 stays revoked for as long as it validates.
  const std::string token = token_of("u");  // exp = kNow + 600
  ASSERT_TRUE(list.revoke_token(token, "u", "user_logout", 0));
  auto info = list.record(token).value();
  EXPECT_EQ(info.token_id.size(), 36u);
  EXPECT_EQ(info.user_id, "u");
  EXPECT_EQ(info.revoked_at, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(info.expires_at, static_cast<std::uint64_t>(kNow + 600 + 61));
  EXPECT_EQ(info.reason, "user_logout");
  clock->advance(660);
  ASSERT_TRUE(jwt.validate_token(token));  // the last second it validates
  EXPECT_EQ(list.cleanup(), 0u);
  EXPECT_TRUE(list.is_revoked(token));
  clock->advance(1);
  EXPECT_FALSE(jwt.validate_token(token));
  EXPECT_EQ(list.cleanup(), 1u);
  EXPECT_FALSE(list.is_revoked(token));

  // A longer ttl wins; the sum saturates.
  ASSERT_TRUE(list.revoke_token("forever", "u", std::nullopt, UINT64_MAX));
  EXPECT_EQ(list.record("forever")->expires_at, UINT64_MAX);
}

TEST_F(RevocationTest, ExpiredRecordsCountUntilPurged) {
  ASSERT_TRUE(list.revoke_token("a", "u", std::nullopt, 10));
  ASSERT_TRUE(list.revoke_token("b", "u", std::nullopt, 10));
  ASSERT_TRUE(list.revoke_token("c", "u", std::nullopt, 100));
  const std::string first_id = list.record("c")->token_id;
  ASSERT_TRUE(list.revoke_token("c", "v", "again", 100));  // replaced, not added
  EXPECT_NE(list.record("c")->token_id, first_id);
  EXPECT_EQ(list.record("c")->user_id, "v");
  EXPECT_EQ(list.get_revoked_count(), 3u);

  clock->advance(10);
  EXPECT_TRUE(list.is_revoked("a"));  // expired, not yet purged
  EXPECT_EQ(list.cleanup(), 2u);
  EXPECT_FALSE(list.is_revoked("a"));
  EXPECT_FALSE(list.is_revoked("b"));
  EXPECT_TRUE(list.is_revoked("c"));
  EXPECT_EQ(list.cleanup(), 0u);

  // The purge of a later revocation removes expired records too.
  clock->advance(90);
  ASSERT_TRUE(list.revoke_token("d", "u", std::nullopt, 5));
  EXPECT_FALSE(list.is_revoked("c"));
  EXPECT_EQ(list.get_revoked_count(), 1u);
  list.remove_token("d");
  list.remove_token("d");
  EXPECT_EQ(list.get_revoked_count(), 0u);
  EXPECT_EQ(list.cleanup(), 0u);
}

TEST_F(RevocationTest, AFullListRefusesNewTokensAndKeepsEveryRevocation) {
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(list.revoke_token("t" + std::to_string(i), "u", std::nullopt, 100));
  auto refused = list.revoke_token("new", "u", std::nullopt, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid state: token revocation list is full (10000 live revocations)");
  EXPECT_FALSE(list.is_revoked("new"));
  EXPECT_EQ(list.get_revoked_count(), 10000u);
  EXPECT_TRUE(list.is_revoked("t0") && list.is_revoked("t9999"));
  EXPECT_TRUE(list.revoke_token("t5", "u", "again", 100));  // a stored token is replaced

  // Expired records make room.
  QELMJWTRevocationList small(2, clock);
  ASSERT_TRUE(small.revoke_token("a", "u", std::nullopt, 5));
  ASSERT_TRUE(small.revoke_token("b", "u", std::nullopt, 50));
  EXPECT_FALSE(small.revoke_token("c", "u", std::nullopt, 50));
  clock->advance(5);
  EXPECT_TRUE(small.revoke_token("c", "u", std::nullopt, 50));
  EXPECT_FALSE(small.is_revoked("a"));
  EXPECT_TRUE(small.is_revoked("b") && small.is_revoked("c"));
}

TEST_F(RevocationTest, RevokeByUserCutsOffEarlierTokens) {
  const std::string earlier = token_of("u");
  const std::string others = token_of("w");
  ASSERT_TRUE(list.revoke_token("stored", "u", std::nullopt, 100));
  EXPECT_FALSE(list.revoke_by_user("v"));
  EXPECT_FALSE(list.is_revoked(earlier));

  EXPECT_TRUE(list.revoke_by_user("u"));
  EXPECT_TRUE(list.is_revoked("stored"));
  EXPECT_EQ(list.get_revoked_count(), 1u);
  EXPECT_TRUE(list.is_revoked(earlier));  // never revoked itself, issued at the cut-off
  EXPECT_FALSE(list.is_revoked(others));
  EXPECT_TRUE(list.is_revoked_by_user("u", kNow));
  EXPECT_FALSE(list.is_revoked_by_user("U", kNow));
  // Within the leeway after the call a token counts as issued before it.
  EXPECT_TRUE(list.is_revoked_by_user("u", kNow + 60));
  clock->advance(61);
  const std::string later = token_of("u");
  EXPECT_FALSE(list.is_revoked(later));
  EXPECT_FALSE(list.is_revoked_by_user("u", kNow + 61));
  // A later call moves the cut-off on; the cut-offs are not counted.
  EXPECT_TRUE(list.revoke_by_user("u"));
  EXPECT_TRUE(list.is_revoked(later));
  EXPECT_EQ(list.get_revoked_count(), 1u);
}

// Tokens issued before "log out everywhere" stay revoked whatever the clocks:
// another node's clock ahead of this one, or this clock stepped back between
// issuing and the call.
TEST_F(RevocationTest, RevokeByUserHoldsWhateverTheClocks) {
  for (std::int64_t ahead : {1, 2, 30, 60}) {
    auto other_clock = std::make_shared<ManualAuthClock>(kNow + ahead);
    auto other_node = QELMJWTManager::create("k", 600, other_clock).value();
    QELMJWTRevocationList fresh{QELMJWTRevocationList::kDefaultMaxEntries, clock, jwt_ptr};
    const std::string token = other_node.generate_token("u", {}, {}).value();
    fresh.revoke_by_user("u");
    EXPECT_TRUE(fresh.is_revoked(token)) << ahead;
  }
  for (std::int64_t back : {1, 2, 59, 60, 61, 300, 86400}) {
    auto own = std::make_shared<ManualAuthClock>(kNow);
    auto manager = QELMJWTManager::create("k", 600, own).value();
    QELMJWTRevocationList fresh{QELMJWTRevocationList::kDefaultMaxEntries, own};
    const std::string token = manager.generate_token("u", {}, {}).value();
    own->set(kNow - back);
    fresh.revoke_by_user("u");
    EXPECT_TRUE(fresh.is_revoked(token)) << back;
    own->set(kNow);
    EXPECT_TRUE(fresh.is_revoked(token)) << back;
  }
}

// A clock stepped forward purges nothing for good: the record stays until
// its time has really passed.
TEST_F(RevocationTest, AClockStepForwardLiftsNoRevocation) {
  const std::string token = token_of("u");  // exp = kNow + 600
  ASSERT_TRUE(list.revoke_token(token, "u", std::nullopt, 0));
  clock->set(kNow + 86400);
  EXPECT_EQ(list.cleanup(), 0u);
  ASSERT_TRUE(list.revoke_token("other", "u", std::nullopt, 5));  // its purge too
  clock->set(kNow);
  EXPECT_TRUE(jwt.validate_token(token));
  EXPECT_TRUE(list.is_revoked(token));
  // A step back keeps it as well; once the time has passed on both, it goes.
  clock->set(kNow - 3600);
  clock->advance(661);
  EXPECT_EQ(list.cleanup(), 0u);
  clock->set(kNow + 661);
  EXPECT_EQ(list.cleanup(), 1u);
  EXPECT_FALSE(list.is_revoked(token));
}

// The test clock going back (advance by a negative amount) is a step of the
// wall clock: no steady time passes, so nothing is purged early.
TEST_F(RevocationTest, ATestClockGoingBackPassesNoSteadyTime) {
  ASSERT_TRUE(list.revoke_token("x", "u", std::nullopt, 100));
  clock->advance(-10);
  EXPECT_EQ(clock->steady_secs(), 0u);
  clock->set(kNow + 1000);
  EXPECT_EQ(list.cleanup(), 0u);
  EXPECT_TRUE(list.is_revoked("x"));
  clock->advance(100);
  EXPECT_EQ(list.cleanup(), 1u);
}

// Revoking a revoked token again while the clock reads wrong (a day ahead, so
// the token looks expired, or before the epoch) shortens nothing: once the
// clock is put right the token is still revoked.
TEST_F(RevocationTest, ARevocationAgainUnderAWrongClockShortensNothing) {
  for (const std::int64_t wrong : {kNow + 86400, std::int64_t{-5}}) {
    for (const std::uint64_t ttl : {0u, 5u}) {
      auto own = std::make_shared<ManualAuthClock>(kNow);
      auto manager = std::make_shared<const QELMJWTManager>(QELMJWTManager::create("k", 600, own).value());
      QELMJWTRevocationList fresh{QELMJWTRevocationList::kDefaultMaxEntries, own, manager};
      const std::string token = manager->generate_token("u", {}, {}).value();
      ASSERT_TRUE(fresh.revoke_token(token, "u", std::nullopt, 0));  // kept to exp + 61 on both clocks
      own->set(wrong);
      ASSERT_TRUE(fresh.revoke_token(token, "u", "again", ttl));
      own->advance(10);
      fresh.cleanup();
      ASSERT_TRUE(fresh.revoke_token("other", "u", std::nullopt, 1));  // its purge too
      own->set(kNow + 10);
      ASSERT_TRUE(manager->validate_token(token));
      EXPECT_TRUE(fresh.is_revoked(token)) << wrong << " ttl " << ttl;
    }
  }
}

// A record expired on the wall clock only and another on the steady clock
// only make no revocation scan the whole list: with the clock stepped
// between them, revocations cost what they cost without.
TEST_F(RevocationTest, RecordsExpiredOnOneClockEachCostNoScans) {
  auto cost = [](bool stepped) {
    auto own = std::make_shared<ManualAuthClock>(kNow);
    QELMJWTRevocationList l{20000, own};
    EXPECT_TRUE(l.revoke_token("steady-bound", "u", std::nullopt, 1000));
    if (stepped) own->set(kNow + 10000);
    EXPECT_TRUE(l.revoke_token("wall-bound", "u", std::nullopt, 10));
    for (int i = 0; i < 9000; ++i) EXPECT_TRUE(l.revoke_token("f" + std::to_string(i), "u", std::nullopt, 100000));
    own->advance(10);
    if (stepped) own->set(kNow + 10000);  // wall-bound: due on the steady clock only, steady-bound the other way
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 2000; ++i)
        EXPECT_TRUE(l.revoke_token("g" + std::to_string(run * 2000 + i), "u", std::nullopt, 100000));
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    EXPECT_TRUE(!stepped || (l.is_revoked("steady-bound") && l.is_revoked("wall-bound")));
    return best;
  };
  const auto plain = cost(false), stepped = cost(true);
  // Scanning 15,000 records each time costs about 60 times as much.
  EXPECT_LT(stepped, plain * 8) << std::chrono::duration<double>(plain).count() << " s against "
                                << std::chrono::duration<double>(stepped).count() << " s";
}

// The expiry a token's payload claims counts only once its signature checks:
// forged tokens keep their records for their ttl alone and cannot fill the
// list for good.
TEST_F(RevocationTest, UnverifiedClaimsExtendNoRecord) {
  auto forger = QELMJWTManager::create("not the key", UINT64_MAX - 62 - kNow, clock).value();
  const std::string forged = forger.generate_token("u", {}, {}).value();
  ASSERT_EQ(peek_token_claims(forged)->exp, UINT64_MAX - 62);
  ASSERT_TRUE(list.revoke_token(forged, "u", std::nullopt, 100));
  EXPECT_EQ(list.record(forged)->expires_at, static_cast<std::uint64_t>(kNow + 100));

  QELMJWTRevocationList small(3, clock, jwt_ptr);
  for (int i = 0; i < 3; ++i) {
    const std::string t = forger.generate_token("f" + std::to_string(i), {}, {}).value();
    ASSERT_TRUE(small.revoke_token(t, "f", std::nullopt, 100));
  }
  const std::string real = token_of("u");
  EXPECT_FALSE(small.revoke_token(real, "u", std::nullopt, 100));
  clock->advance(100);
  EXPECT_EQ(small.cleanup(), 3u);
  ASSERT_TRUE(small.revoke_token(real, "u", std::nullopt, 100));

  // Without a verifier no payload extends a record.
  QELMJWTRevocationList plain(QELMJWTRevocationList::kDefaultMaxEntries, clock);
  ASSERT_TRUE(plain.revoke_token(real, "u", std::nullopt, 0));
  EXPECT_FALSE(plain.is_revoked(real));
  ASSERT_TRUE(plain.revoke_token(real, "u", std::nullopt, 7));
  EXPECT_EQ(plain.record(real)->expires_at, static_cast<std::uint64_t>(kNow + 100 + 7));
}

// Lookups of tokens not stored skip the lock on the strength of a filter;
// whatever the churn, a stored token is found and a removed one is not, also
// among tokens that share their last bytes.
TEST_F(RevocationTest, EveryStoredTokenIsFoundThroughChurn) {
  const std::string tail = ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  auto token = [&](int i) { return "h." + std::to_string(i) + tail; };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(list.revoke_token(token(i), "u", std::nullopt, 600));
    for (int i = 0; i < 2000; ++i)
      if (i % 4 != round) list.remove_token(token(i));  // rebuilds the filters on the way
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(list.is_revoked(token(i)), i % 4 == round) << round << " " << i;
    for (int i = 0; i < 2000; ++i) list.remove_token(token(i));
  }
  EXPECT_EQ(list.get_revoked_count(), 0u);
  for (const char* t : {"", "x", "0123456789abcdef", "0123456789abcdefg"}) {
    ASSERT_TRUE(list.revoke_token(t, "u", std::nullopt, 600));
    EXPECT_TRUE(list.is_revoked(t)) << t;
    EXPECT_FALSE(list.is_revoked(std::string("-") + t)) << t;
  }
}

TEST_F(RevocationTest, ThreadsRevokeCheckAndCleanAtOnce) {
  constexpr int kThreads = 8, kEach = 400;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!list.revoke_token(token, "u" + std::to_string(t), std::nullopt, i % 2 ? 1000 : 1)) ++failures;
        if (i % 2 && !list.is_revoked(token)) ++failures;  // the short ones may be purged already
        if (i % 50 == 0) {
          list.cleanup();
          list.revoke_by_user("nobody");
          clock->advance(1);
        }
        (void)list.get_revoked_count();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  clock->advance(2);
  list.cleanup();
  EXPECT_EQ(list.get_revoked_count(), static_cast<std::uint64_t>(kThreads * kEach / 2));
}

}  // namespace
}  // namespace qelm
