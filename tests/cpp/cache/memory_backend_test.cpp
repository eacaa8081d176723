// The memory backend, and the bulk and pattern operations of the interface.
#include "cache/backends/memory_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cache_test_support.hpp"

namespace qelm {
namespace {

using test::ManualClock;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class MemoryBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  QELMMemoryBackend cache{clock};
};

TEST_F(MemoryBackendTest, ShardCountIsAPowerOfTwoOfAtLeastFour) {
  const std::size_t n = cache.shard_count();
  EXPECT_GE(n, 4u);
  EXPECT_EQ(n & (n - 1), 0u);
  EXPECT_GE(n, 4u * std::max(1u, std::thread::hardware_concurrency()));
}

TEST_F(MemoryBackendTest, ExpiryOnGetExistsAndDelete) {
  // Each row: a key written with a TTL, the clock moved, then one operation.
  enum class Op { Get, Exists, Delete };
  const struct {
    const char* name;
    std::optional<std::uint64_t> ttl;
    std::uint64_t advance;
    Op op;
    bool found;         // value returned / exists / delete reported a removal
    bool listed_after;  // still in keys() afterwards
    std::uint64_t hits, misses;
  } rows[] = {
      {"live get", 10, 9, Op::Get, true, true, 1, 0},
      {"expired get", 10, 10, Op::Get, false, false, 0, 1},
      {"ttl 0 get", 0, 0, Op::Get, false, false, 0, 1},
      {"no ttl get", std::nullopt, 1u << 30, Op::Get, true, true, 1, 0},
      {"live exists", 10, 0, Op::Exists, true, true, 0, 0},
      {"expired exists", 10, 11, Op::Exists, false, false, 0, 0},
      {"expired delete", 10, 11, Op::Delete, true, false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto clock = std::make_shared<ManualClock>();
    QELMMemoryBackend c(clock);
    ASSERT_TRUE(c.set("k", "v", r.ttl));
    clock->advance(r.advance);
    bool found = false;
    switch (r.op) {
      case Op::Get:
        found = c.get("k").value().has_value();
        break;
      case Op::Exists:
        found = c.exists("k");
        break;
      case Op::Delete:
        found = c.delete_key("k").value();
        break;
    }
    EXPECT_EQ(found, r.found);
    EXPECT_EQ(c.keys().value().size(), r.listed_after ? 1u : 0u);
    const auto s = c.stats();
    EXPECT_EQ(s.hits, r.hits);
    EXPECT_EQ(s.misses, r.misses);
  }
}

TEST_F(MemoryBackendTest, AbsentKeysAndStatistics) {
  EXPECT_EQ(cache.stats(), QELMCacheStats{});
  EXPECT_EQ(cache.get("nope").value(), std::nullopt);
  EXPECT_FALSE(cache.exists("nope"));
  EXPECT_FALSE(cache.delete_key("nope").value());
  ASSERT_TRUE(cache.set("a", "1", std::nullopt));
  ASSERT_TRUE(cache.set("b", "2", std::nullopt));
  EXPECT_EQ(cache.get("a").value(), "1");
  ASSERT_TRUE(cache.clear());
  EXPECT_TRUE(cache.keys().value().empty());
  auto s = cache.stats();
  EXPECT_EQ(s.hits, 1u);  // clear keeps the counters
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.entries, 0u);  // only hits and misses are counted
  EXPECT_EQ(s.avg_hit_rate, 0.0);
}

// A backend given its own key hash uses it for every operation; keys that
// hash alike (here all of them) still stay apart, and an expired one still goes.
TEST(MemoryBackendKeyHash, EveryOperationUsesTheGivenHash) {
  static std::atomic<int> calls{0};
  auto clock = std::make_shared<ManualClock>();
  QELMMemoryBackend cache(clock, [](std::string_view) -> std::size_t {
    ++calls;
    return 42;
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.set("k" + std::to_string(i), "v" + std::to_string(i), 5));
  EXPECT_EQ(calls.load(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(cache.get("k" + std::to_string(i)).value(), "v" + std::to_string(i));
  EXPECT_EQ(cache.get("k50").value(), std::nullopt);
  EXPECT_TRUE(cache.exists("k7"));
  EXPECT_TRUE(cache.delete_key("k7").value());
  EXPECT_FALSE(cache.exists("k7"));
  EXPECT_EQ(calls.load(), 50 + 51 + 3);
  clock->advance(5);
  EXPECT_EQ(cache.get("k8").value(), std::nullopt);  // expired: removed
  EXPECT_EQ(cache.keys().value().size(), 48u);
  const auto s = cache.stats();
  EXPECT_EQ(s.hits, 50u);
  EXPECT_EQ(s.misses, 2u);
}

TEST_F(MemoryBackendTest, SecondSetReplacesValueExpiryAndAccessTime) {
  ASSERT_TRUE(cache.set("k", "old", 5));
  clock->advance(3);
  ASSERT_TRUE(cache.set("k", "new", std::nullopt));
  auto e = cache.entry("k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "new");
  EXPECT_FALSE(e->expires_at);
  EXPECT_EQ(e->last_accessed, clock->now_secs());
  clock->advance(100);
  EXPECT_EQ(cache.get("k").value(), "new");
}

TEST_F(MemoryBackendTest, KeysListExpiredEntriesUntilCleanup) {
  EXPECT_EQ(cache.cleanup_expired().value(), 0u);
  ASSERT_TRUE(cache.set("x1", "v", 1));
  ASSERT_TRUE(cache.set("x2", "v", 2));
  ASSERT_TRUE(cache.set("keep", "v", std::nullopt));
  clock->advance(2);
  EXPECT_EQ(sorted(cache.keys().value()), (std::vector<std::string>{"keep", "x1", "x2"}));
  EXPECT_EQ(cache.cleanup_expired().value(), 2u);
  EXPECT_EQ(cache.keys().value(), std::vector<std::string>{"keep"});
  EXPECT_EQ(cache.stats(), QELMCacheStats{});  // clean-up counts nothing
}

TEST_F(MemoryBackendTest, HugeLifetimeDoesNotExpireAtOnce) {
  ASSERT_TRUE(cache.set("k", "v", UINT64_MAX));
  EXPECT_EQ(cache.get("k").value(), "v");
}

// Readers keep finding entries expired and removing them while writers put
// fresh values over those entries: a removal must never take a fresh value.
TEST(MemoryBackendStress, NoFreshWriteIsLost) {
  QELMMemoryBackend cache;
  constexpr int kWriters = 4, kReaders = 4, kKeysPerWriter = 4, kRounds = 20000;
  std::atomic<int> lost{0};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "w" + std::to_string(w) + ":" + std::to_string(round % kKeysPerWriter);
        (void)cache.set(key, "stale", 0);  // expired at once
        const std::string fresh = "fresh" + std::to_string(round);
        (void)cache.set(key, fresh, std::nullopt);
        if (cache.get(key).value() != fresh) ++lost;  // only this writer writes this key
      }
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int round = 0; writers_left > 0; ++round) {
        const std::string key =
            "w" + std::to_string((round + r) % kWriters) + ":" + std::to_string(round % kKeysPerWriter);
        if (round % 2)
          (void)cache.get(key);
        else
          (void)cache.exists(key);
        if (round % 256 == 0) (void)cache.cleanup_expired();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost, 0);
}

// Bulk and pattern operations, over the backend they are called on.
TEST(BulkOperations, EmptyInputsMakeNoCall) {
  test::FailingBackend b;
  EXPECT_TRUE(b.get_many({}).value().empty());
  EXPECT_TRUE(b.set_many({}, 5));
  EXPECT_EQ(b.delete_many({}).value(), 0u);
  EXPECT_TRUE(b.exists_many({}).value().empty());
  EXPECT_EQ(b.calls, 0);
}

TEST(BulkOperations, OneCallPerKeyInOrder) {
  test::FailingBackend b;
  ASSERT_TRUE(b.set_many({{"a", "1"}, {"c", "3"}}, std::nullopt));
  auto values = b.get_many({"a", "b", "c"});
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"1", std::nullopt, "3"}));
  EXPECT_EQ(b.exists_many({"a", "b", "c"}).value(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(b.delete_many({"a", "a", "b"}).value(), 1u);  // the second delete finds nothing
}

TEST(BulkOperations, FirstErrorEndsTheOperationAndEarlierWritesStay) {
  test::FailingBackend b;
  b.failing_keys = {"bad"};
  auto r = b.set_many({{"k1", "1"}, {"k2", "2"}, {"bad", "3"}, {"k4", "4"}}, 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), test::FailingBackend::error_for("bad"));
  EXPECT_EQ(sorted(b.inner.keys().value()), (std::vector<std::string>{"k1", "k2"}));

  b.calls = 0;
  EXPECT_FALSE(b.get_many({"k1", "bad", "k2"}));
  EXPECT_EQ(b.calls, 2);
  b.calls = 0;
  EXPECT_FALSE(b.delete_many({"k1", "bad", "k2"}));
  EXPECT_EQ(b.calls, 2);
  EXPECT_EQ(b.inner.keys().value(), std::vector<std::string>{"k2"});
}

TEST(PatternDelete, RegularExpressionSearchOverListedKeys) {
  const struct {
    const char* pattern;
    std::vector<std::string> left;
  } rows[] = {
      {"user", {"other"}},                           // anywhere in the key
      {"^user:", {"other", "superuser:1", "user"}},  // anchored
      {"user:*", {"other"}},                         // not a glob: "user" then any colons
      {"", {}},                                      // matches every key
      {"^(user|other)$", {"superuser:1", "user:1", "user:2"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    QELMMemoryBackend b;
    for (const char* k : {"user:1", "user:2", "superuser:1", "user", "other"}) ASSERT_TRUE(b.set(k, "v", std::nullopt));
    auto removed = b.delete_pattern(r.pattern);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 5 - r.left.size());
    EXPECT_EQ(sorted(b.keys().value()), r.left);
  }
}

TEST(PatternDelete, InvalidPatternAndFailingListing) {
  test::FailingBackend b;
  ASSERT_TRUE(b.set("k", "v", std::nullopt));
  b.calls = 0;
  auto r = b.delete_pattern("*");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QELMErrorKind::Other);
  EXPECT_TRUE(r.error().message().starts_with("Invalid pattern: ")) << r.error().message();
  EXPECT_EQ(b.calls, 1);  // keys was listed, nothing deleted
  EXPECT_TRUE(b.exists("k"));

  QELMMemoryBackend empty;
  EXPECT_EQ(empty.delete_pattern("x").value(), 0u);
  EXPECT_FALSE(empty.delete_pattern("("));
  // The regular expression library quotes the pattern it refused.
  const std::string hostile = "(\x1b[31m\n2026-01-01 INFO forged\x7f\xc2\x85" + std::string(1 << 20, 'x');
  auto refused = empty.delete_pattern(hostile);
  ASSERT_FALSE(refused);
  const std::string& text = refused.error().text();
  EXPECT_TRUE(text.starts_with("Invalid pattern: ")) << text.substr(0, 200);
  EXPECT_LE(text.size(), 300u);
  for (unsigned char c : text) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
  EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);

  b.fail_keys = true;
  EXPECT_EQ(b.delete_pattern("(").error(), test::FailingBackend::error_for("keys"));  // before compiling
}

}  // namespace
}  // namespace qelm
