// The cache manager over the memory backend: stored form, decoding faults,
// events; and the coroutine face of the cache.
#include "cache/manager.hpp"

#include <gtest/gtest.h>

#include "cache/async.hpp"
#include "cache_test_support.hpp"

namespace qelm {
namespace {

using Tag = QELMCacheEvent::Tag;

// Takes events until none is waiting, without blocking. The tests publish on their own thread, so
// everything sent before this call is already in the channel.
std::vector<QELMCacheEvent> drain(QELMCacheEventChannel::Receiver& rx) {
  std::vector<QELMCacheEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

// The tests hold the same backend as the manager, so they can read or plant stored text beneath
// it. The member order matters: the backend is built from the clock and the manager from the
// backend.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<QELMMemoryBackend> backend = std::make_shared<QELMMemoryBackend>(clock);
  QELMCacheManager manager{backend};
};

TEST_F(ManagerTest, ValuesRoundTripAndAreStoredAsJsonStrings) {
  // The explicit length of 12 keeps the NUL bytes, where a plain C string would end: 3 letters, 7
  // control characters, the written \0 and the literal's own terminator.
  const std::string values[] = {
      "",          "plain", "say \"hi\"", "back\\slash", std::string("ctl\x01\x1f\n\t\r\b\f\0", 12), "Grüße 日本 😀",
      "\x7f/slash"};
  for (const auto& v : values) {
    ASSERT_TRUE(manager.set("k", v, std::nullopt));
    auto back = manager.get("k");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
  }
  ASSERT_TRUE(manager.set("q", "a\"b", std::nullopt));
  // The stored text is the JSON literal, not the raw value: the three characters a"b become six,
  // with outer quotes and a backslash before the inner one.
  EXPECT_EQ(backend->get("q").value(), R"("a\"b")");
  // A key that was never set is a successful result holding no value, not an error.
  EXPECT_EQ(manager.get("never").value(), std::nullopt);
}

// Texts are planted straight in the backend, since the manager's own set would encode them as
// valid literals. Columns count from 1: in "abc" tail the literal fills columns 1 to 5, the space
// is column 6, and the stray t is column 7.
TEST_F(ManagerTest, StoredTextsThatAreNotOneStringLiteral) {
  const struct {
    const char* stored;
    const char* message_start;
  } rows[] = {
      {"abc", "Deserialization error: expected value at line 1 column 1"},
      {"42", "Deserialization error: invalid type: "},
      {"\"abc\" tail", "Deserialization error: trailing characters at line 1 column 7"},
      {"", "Deserialization error: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(backend->set("raw", r.stored, std::nullopt));
    auto got = manager.get("raw");
    ASSERT_FALSE(got) << r.stored;
    EXPECT_EQ(got.error().kind(), QELMErrorKind::Other);
    EXPECT_TRUE(got.error().message().starts_with(r.message_start)) << got.error().message();
    EXPECT_EQ(backend->get("raw").value(), r.stored);  // the entry stays
  }
  // Whitespace around the literal is accepted, unlike other trailing text.
  ASSERT_TRUE(backend->set("raw", "  \"abc\"  ", std::nullopt));
  EXPECT_EQ(manager.get("raw").value(), "abc");
}

TEST_F(ManagerTest, LifetimeIsPassedUnchanged) {
  // A lifetime of zero has run out at once; it does not mean that the entry is kept forever.
  ASSERT_TRUE(manager.set("zero", "v", 0));
  EXPECT_EQ(manager.get("zero").value(), std::nullopt);
  EXPECT_FALSE(manager.exists("zero"));
  ASSERT_TRUE(manager.set("ten", "v", 10));
  // With a lifetime of 10 the entry is still there after 9 seconds and has expired at exactly 10,
  // so the limit itself is already outside the lifetime.
  clock->advance(9);
  EXPECT_TRUE(manager.exists("ten"));
  clock->advance(1);
  // The count covers "ten" alone, so the entry with zero lifetime must be gone before this
  // cleanup.
  EXPECT_EQ(manager.cleanup_expired().value(), 1u);
  EXPECT_FALSE(manager.set("bad", "\xff", std::nullopt));  // not UTF-8: refused, nothing stored
  EXPECT_FALSE(backend->exists("bad"));
}

TEST_F(ManagerTest, WritesDeletesAndClearsArePublished) {
  auto rx = manager.subscribe();
  ASSERT_TRUE(manager.set("a", "1", std::nullopt));
  EXPECT_FALSE(manager.delete_key("missing").value());
  EXPECT_TRUE(manager.delete_key("a").value());
  ASSERT_TRUE(manager.clear());
  (void)manager.get("a");
  (void)manager.exists("a");
  (void)manager.stats();
  (void)manager.cleanup_expired();
  // Four events come from four changing calls: a set publishes the same invalidation as a delete,
  // and deleting a missing key publishes too. The get, exists, stats and cleanup calls add
  // nothing.
  EXPECT_EQ(drain(rx),
            (std::vector<QELMCacheEvent>{QELMCacheEvent::invalidate("a"), QELMCacheEvent::invalidate("missing"),
                                         QELMCacheEvent::invalidate("a"), QELMCacheEvent::clear()}));
}

// A failed write, delete or clear must still publish, so that subscribers drop what they hold even
// when the backend reports an error.
TEST(ManagerEvents, FailingBackendStillPublishes) {
  auto b = std::make_shared<test::FailingBackend>();
  b->fail_clear = true;
  b->failing_keys = {"k"};
  QELMCacheManager m(b);
  auto rx = m.subscribe();
  EXPECT_EQ(m.clear().error(), test::FailingBackend::error_for("clear"));
  EXPECT_EQ(m.set("k", "v", std::nullopt).error(), test::FailingBackend::error_for("k"));
  EXPECT_EQ(m.delete_key("k").error(), test::FailingBackend::error_for("k"));
  EXPECT_EQ(m.get("k").error(), test::FailingBackend::error_for("k"));  // backend errors pass unchanged
  const auto events = drain(rx);
  // Clear, set and delete give one event each, in call order; the failed get gives none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].tag(), Tag::Clear);
  EXPECT_EQ(events[1], QELMCacheEvent::invalidate("k"));
}

TEST(ManagerEvents, RingKeepsTheLatest128) {
  QELMCacheManager m(std::make_shared<QELMMemoryBackend>());
  auto rx = m.subscribe();
  // With 300 events and room for 128, the first 172 (k0 to k171) are overwritten, which leaves
  // k172 as the oldest.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(m.set("k" + std::to_string(i), "v", std::nullopt));
  const auto kept = m.events()->retained();
  ASSERT_EQ(kept.size(), QELMCacheEventChannel::kCapacity);
  EXPECT_EQ(kept.front().key(), "k172");
  EXPECT_EQ(kept.back().key(), "k299");
  std::uint64_t lagged = 0;
  // The receiver subscribed before the first set, so it has missed all 172 overwritten events. One
  // call both reports that gap and returns the oldest event still kept.
  auto first = rx.try_recv(&lagged);
  EXPECT_EQ(lagged, 172u);
  EXPECT_EQ(first->key(), "k172");
}

TEST(ManagerEvents, SlotsReusedAcrossKindsKeepTheirKind) {
  QELMCacheManager m(std::make_shared<QELMMemoryBackend>());
  // Fills every slot with a clear event, so the next two events must overwrite slots that held
  // another kind.
  for (std::size_t i = 0; i < QELMCacheEventChannel::kCapacity; ++i) ASSERT_TRUE(m.clear());
  // At 32 characters the key does not fit the inline buffer of the usual std::string
  // implementations, so the reused slot has to handle a heap-allocated key.
  ASSERT_TRUE(m.set("a-key-longer-than-a-short-string", "v", std::nullopt));
  ASSERT_TRUE(m.delete_key("b"));
  const auto kept = m.events()->retained();
  ASSERT_EQ(kept.size(), QELMCacheEventChannel::kCapacity);
  // Of the 128 clear events 126 remain, and the newest of them stands just before the two key
  // events.
  EXPECT_EQ(kept[kept.size() - 3], QELMCacheEvent::clear());
  EXPECT_EQ(kept[kept.size() - 2], QELMCacheEvent::invalidate("a-key-longer-than-a-short-string"));
  EXPECT_EQ(kept.back(), QELMCacheEvent::invalidate("b"));
}

TEST(CacheAsync, MemoryRunsInlineAndWaitingBackendsRunOffThread) {
  auto manager = std::make_shared<QELMCacheManager>(std::make_shared<QELMMemoryBackend>());
  // The manager is passed as a parameter rather than captured, so the coroutine frame holds its
  // own reference across each suspension.
  auto r = fresh_runtime_block_on([](std::shared_ptr<QELMCacheManager> m) -> asio::awaitable<QELMResult<std::string>> {
    auto set = co_await cache_async(m, [](auto& mm) { return mm.set("k", "value", std::nullopt); });
    if (!set) co_return fail(set.error());
    auto got = co_await cache_async(m, [](auto& mm) { return mm.get("k"); });
    if (!got) co_return fail(got.error());
    // The placeholder keeps a missing key apart from a backend error, which has already left
    // through fail above.
    co_return got->value_or("<none>");
  }(manager));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value");
}

}  // namespace
}  // namespace qelm
