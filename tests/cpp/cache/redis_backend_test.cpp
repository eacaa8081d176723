// The Redis and hybrid backends against real redis-server instances: the
// shared one (unique keys only) and a private one for whole-keyspace checks
// (keys, clear, DBSIZE) and restarts.
#include "cache/backends/redis_backend.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cache/backends/hybrid_backend.hpp"
#include "cache/manager.hpp"
#include "cache_test_support.hpp"
#include "support/redis_fake_time.hpp"
#include "support/services.hpp"

namespace qelm {
namespace {

using test::FakeTime;
using test::RawRedis;
using namespace std::chrono_literals;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- shared server ---------------------------------------------------------

class SharedRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELM_REQUIRE_SETTING(url, "QELM_TEST_REDIS_URL");
    QELM_REQUIRE_SETTING(host, "QELM_TEST_REDIS_HOST");
    QELM_REQUIRE_SETTING(port, "QELM_TEST_REDIS_PORT");
    url_ = url;
    raw_ = std::make_unique<RawRedis>(host, std::stoi(port));
    ASSERT_TRUE(raw_->connected());
    auto b = QELMRedisBackend::open(url_);
    ASSERT_TRUE(b) << b.error().message();
    backend_ = *b;
    prefix_ = test::unique_prefix("qelm-test-redis");
  }
  void TearDown() override {
    if (raw_)
      for (const auto& k : raw_->cmd({"KEYS", prefix_ + "*"}).elements) raw_->cmd({"DEL", k});
  }
  std::string key(const std::string& name) const { return prefix_ + name; }

  std::string url_;
  std::unique_ptr<RawRedis> raw_;
  std::shared_ptr<QELMRedisBackend> backend_;
  std::string prefix_;
};

TEST_F(SharedRedisTest, SetGetDeleteExistsAsTheServerSeesThem) {
  const std::string k = key("a");
  ASSERT_TRUE(backend_->set(k, "hello", std::nullopt));
  EXPECT_EQ(raw_->get(k), "hello");
  EXPECT_EQ(raw_->cmd({"TTL", k}).integer, -1);
  EXPECT_EQ(backend_->get(k).value(), "hello");
  EXPECT_TRUE(backend_->exists(k));
  EXPECT_GT(backend_->stats().entries, 0u);  // DBSIZE of the whole database
  EXPECT_TRUE(backend_->delete_key(k).value());
  EXPECT_EQ(raw_->cmd({"EXISTS", k}).integer, 0);
  EXPECT_FALSE(backend_->delete_key(k).value());
  EXPECT_FALSE(backend_->exists(k));
  EXPECT_EQ(backend_->get(k).value(), std::nullopt);
  EXPECT_EQ(backend_->cleanup_expired().value(), 0u);
  const auto s = backend_->stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.hit_count, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.miss_count, 1u);
  EXPECT_EQ(s.avg_hit_rate, 0.5);
}

TEST_F(SharedRedisTest, LifetimeBecomesTheKeysTimeToLive) {
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(backend_->set(key("t"), "v", 60));
  const long long ttl = raw_->cmd({"TTL", key("t")}).integer;
  // The lifetime runs down while the two commands take their time.
  const long long passed = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(ttl, 60 - passed - 1);
  EXPECT_LE(ttl, 60);
  auto zero = backend_->set(key("z"), "v", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), QELMErrorKind::Other);
  EXPECT_TRUE(zero.error().message().starts_with("Redis set error: ")) << zero.error().message();
  EXPECT_EQ(raw_->cmd({"EXISTS", key("z")}).integer, 0);
}

TEST_F(SharedRedisTest, StoredTextsAreReturnedAsStoredUnlessAnotherJsonValue) {
  const struct {
    std::string stored;
    std::optional<std::string> read;
  } rows[] = {
      {R"("hello")", R"("hello")"}, {R"("a\"b")", R"("a\"b")"}, {"plain", "plain"},
      {"42", std::nullopt},         {"true", std::nullopt},     {"null", std::nullopt},
      {"[1]", std::nullopt},        {"{}", std::nullopt},       {"\xff\xfe", std::nullopt},
  };
  for (const auto& r : rows) {
    raw_->cmd({"SET", key("s"), r.stored});
    EXPECT_EQ(backend_->get(key("s")).value(), r.read) << r.stored;
  }
  raw_->cmd({"HSET", key("h"), "f", "v"});  // another Redis type: a miss
  EXPECT_EQ(backend_->get(key("h")).value(), std::nullopt);
  const auto s = backend_->stats();
  EXPECT_EQ(s.hits, 3u);
  EXPECT_EQ(s.eviction_count, 5u);  // the error counter
  EXPECT_EQ(s.misses, 2u);
}

TEST_F(SharedRedisTest, BadUrlsAndCredentialsNeverShowThePassword) {
  for (const char* url : {"not a url", "http://127.0.0.1:6379", "redis://", "redis://127.0.0.1:port",
                          "redis://127.0.0.1:6379/db", "rediss://127.0.0.1:6379", "redis://u:s3cr%zzet@127.0.0.1"}) {
    auto b = QELMRedisBackend::open(url);
    ASSERT_FALSE(b) << url;
    EXPECT_TRUE(b.error().message().starts_with("Redis client error: ")) << b.error().message();
    EXPECT_EQ(b.error().message().find("s3cr"), std::string::npos);
  }
  FakeTime time;
  const std::string with_password = "redis://qelm_nobody:s3cretpw@" + url_.substr(std::string("redis://").size());
  auto b = QELMRedisBackend::open(with_password, time.options());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("Redis connection error: ")) << b.error().message();
  EXPECT_EQ(b.error().message().find("s3cretpw"), std::string::npos) << b.error().message();
}

// A server that answers SET and SETEX with something else than +OK has
// stored nothing: the write fails.
TEST(RedisHostileServer, OnlyOkIsAStoredValue) {
  // A long text of the server's comes as an excerpt and its length.
  // (cut before a UTF-8 sequence that the cut would split).
  const std::string long_text = std::string(255, 'q') + "\xc3\xa9" + std::string(60000, 'q');
  const std::string excerpt = std::string(255, 'q') + "... (60257 bytes)";
  const std::string long_status = "+" + long_text + "\r\n", long_error = "-" + long_text + "\r\n";
  const std::string long_status_error = "Redis set error: unexpected reply " + excerpt;
  const std::string long_error_error = "Redis set error: " + excerpt;
  const struct {
    const char* reply;
    const char* error;  // nullptr: stored
  } cases[] = {
      {"+OK\r\n", nullptr},
      {long_status.c_str(), long_status_error.c_str()},
      {long_error.c_str(), long_error_error.c_str()},
      {"+QUEUED\r\n", "Redis set error: unexpected reply QUEUED"},
      {":42\r\n", "Redis set error: unexpected reply: an integer"},
      {"$3\r\nfoo\r\n", "Redis set error: unexpected reply: a bulk string"},
      {"*1\r\n+OK\r\n", "Redis set error: unexpected reply: an array"},
      {"$-1\r\n", "Redis set error: unexpected reply: a null"},
  };
  for (const auto& c : cases) {
    test::ScriptedRedis server(
        [&](const std::vector<std::string>&) -> test::ScriptedRedis::Answer { return {c.reply}; });
    auto b = QELMRedisBackend::open(server.url());
    ASSERT_TRUE(b) << b.error().message();
    for (auto r : {(*b)->set("k", "1", std::nullopt), (*b)->set("k", "1", 60)}) {
      if (!c.error) {
        EXPECT_TRUE(r) << c.reply << ": " << r.error().message();
        continue;
      }
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message(), c.error) << c.reply;
    }
  }
}

// A server that answers a read whole and then closes gave what was asked:
// the value stands, through the Redis backend (GET) and the hybrid one (GET
// and PTTL together). Looped: the close may come with the last reply or
// just after it.
TEST(RedisHostileServer, AReadAnsweredWholeThenClosedIsAHit) {
  using Then = test::ScriptedRedis::Answer::Then;
  for (const bool hybrid : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      test::ScriptedRedis server([&](const std::vector<std::string>& words) -> test::ScriptedRedis::Answer {
        if (words.at(0) == "GET") return {"$6\r\nstored\r\n", {}, {}, {}, hybrid ? Then::Stay : Then::Close};
        if (words.at(0) == "PTTL") return {":-1\r\n", {}, {}, {}, Then::Close};
        return {"+OK\r\n"};
      });
      const char* what = hybrid ? "hybrid" : "redis";
      QELMResult<std::optional<std::string>> got = std::nullopt;
      if (hybrid) {
        auto h = QELMHybridBackend::open(server.url());
        ASSERT_TRUE(h) << h.error().message();
        got = (*h)->get("k");
      } else {
        auto b = QELMRedisBackend::open(server.url());
        ASSERT_TRUE(b) << b.error().message();
        got = (*b)->get("k");
      }
      ASSERT_TRUE(got) << what << ", round " << round << ": " << got.error().message();
      EXPECT_EQ(got->value_or("(none)"), "stored") << what << ", round " << round;
    }
  }
}

TEST(RedisUnreachable, ConstructionFailsAfterTheBackOff) {
  test::PrivateRedisServer never_started;  // a free port with nobody listening
  FakeTime time;
  auto b = QELMRedisBackend::open(never_started.url(), time.options());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("Redis connection error: ")) << b.error().message();
  EXPECT_EQ(time.sleeps, (std::vector<std::chrono::milliseconds>{200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms}));
}

// ---- private server --------------------------------------------------------

class PrivateRedisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test::PrivateRedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->start()) {
      if (test::running_in_ci()) FAIL() << "cannot start redis-server";
      GTEST_SKIP() << "cannot start redis-server";
    }
    raw_ = std::make_unique<RawRedis>("127.0.0.1", server_->port());
    raw_->cmd({"FLUSHALL"});
  }
  std::shared_ptr<QELMRedisBackend> open_redis(QELMRedisOptions o = {}) {
    auto b = QELMRedisBackend::open(server_->url(), std::move(o));
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : nullptr;
  }
  // Restarts the server; the old raw client is replaced.
  void restart() {
    server_->stop();
    ASSERT_TRUE(server_->start());
    raw_ = std::make_unique<RawRedis>("127.0.0.1", server_->port());
  }

  static test::PrivateRedisServer* server_;
  std::unique_ptr<RawRedis> raw_;
};
test::PrivateRedisServer* PrivateRedisTest::server_ = nullptr;

TEST_F(PrivateRedisTest, KeysAndClearCoverOnlyTheCacheNamespace) {
  auto b = open_redis();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->keys().value().empty());
  EXPECT_TRUE(b->clear());  // nothing to delete
  for (const char* k : {"a", "qelm:cache:b", "qelm:cache:c"}) ASSERT_TRUE(b->set(k, "v", std::nullopt));
  EXPECT_EQ(sorted(b->keys().value()), (std::vector<std::string>{"qelm:cache:b", "qelm:cache:c"}));
  auto s = b->stats();
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.avg_hit_rate, 0.0);
  ASSERT_TRUE(b->clear());
  EXPECT_EQ(raw_->cmd({"KEYS", "*"}).elements, std::vector<std::string>{"a"});
  EXPECT_EQ(b->stats().entries, 1u);
  // Pattern deletion sees only what `keys` lists.
  ASSERT_TRUE(b->set("qelm:cache:user:1", "v", std::nullopt));
  EXPECT_EQ(b->delete_pattern("user|^a$").value(), 1u);
  EXPECT_EQ(raw_->get("a"), "v");
}

TEST_F(PrivateRedisTest, SurvivesARestartWithoutANewBackend) {
  FakeTime time;
  auto b = open_redis(time.options());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->set("k", "before", std::nullopt));

  server_->stop();
  EXPECT_EQ(b->get("k").value(), std::nullopt);  // failures are misses
  EXPECT_FALSE(b->exists("k"));
  auto down = b->set("k", "x", std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("Redis set error: ")) << down.error().message();
  EXPECT_TRUE(b->delete_key("k").error().message().starts_with("Redis delete error: "));
  EXPECT_TRUE(b->keys().error().message().starts_with("Redis keys error: "));
  EXPECT_TRUE(b->clear().error().message().starts_with("Redis keys error: "));
  EXPECT_EQ(b->stats().entries, 0u);  // DBSIZE failed: 0, no error

  ASSERT_TRUE(server_->start());
  time.advance(7s);  // past any back-off wait
  ASSERT_TRUE(b->set("k", "after", std::nullopt));
  EXPECT_EQ(b->get("k").value(), "after");
  EXPECT_EQ(raw_->get("k"), std::nullopt);  // the old client's connection died with the server
  RawRedis fresh("127.0.0.1", server_->port());
  EXPECT_EQ(fresh.get("k"), "after");
}

TEST_F(PrivateRedisTest, ReconnectionAttemptsAreSpacedByTheBackOff) {
  FakeTime time;
  auto b = open_redis(time.options());
  ASSERT_TRUE(b);
  server_->stop();
  EXPECT_FALSE(b->exists("k"));  // the old connection fails
  EXPECT_FALSE(b->exists("k"));  // attempt 1 fails: the next waits 200 ms
  ASSERT_TRUE(server_->start());
  EXPECT_FALSE(b->set("k", "v", std::nullopt));  // inside the wait: fails without trying
  time.advance(200ms);
  EXPECT_TRUE(b->set("k", "v", std::nullopt));
}

// ---- hybrid ----------------------------------------------------------------

class HybridTest : public PrivateRedisTest {
 protected:
  void SetUp() override {
    PrivateRedisTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    auto h = QELMHybridBackend::open(server_->url());
    ASSERT_TRUE(h) << h.error().message();
    hybrid_ = *h;
  }
  std::shared_ptr<QELMHybridBackend> hybrid_;
};

TEST_F(HybridTest, RedisHitIsCopiedIntoMemoryForTheKeysRemainingLifetime) {
  raw_->cmd({"SET", "r", "from-redis", "EX", "100"});
  raw_->cmd({"SET", "p", "persistent"});
  const std::uint64_t before = system_now_secs();
  EXPECT_EQ(hybrid_->get("r").value(), "from-redis");
  auto copy = hybrid_->memory()->entry("r");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->expires_at);
  EXPECT_LE(*copy->expires_at, system_now_secs() + 100);
  EXPECT_GE(*copy->expires_at, before + 98);
  EXPECT_EQ(hybrid_->get("p").value(), "persistent");
  EXPECT_FALSE(hybrid_->memory()->entry("p")->expires_at);

  const auto redis_hits = hybrid_->redis()->stats().hits;
  EXPECT_EQ(hybrid_->get("r").value(), "from-redis");  // now from memory
  EXPECT_EQ(hybrid_->redis()->stats().hits, redis_hits);

  raw_->cmd({"SET", "both", "redis-value"});
  ASSERT_TRUE(hybrid_->memory()->set("both", "memory-value", std::nullopt));
  EXPECT_EQ(hybrid_->get("both").value(), "memory-value");
  EXPECT_EQ(hybrid_->get("nowhere").value(), std::nullopt);
}

TEST_F(HybridTest, ExistsDeleteKeysAndClearSpanBothLevels) {
  ASSERT_TRUE(hybrid_->memory()->set("m", "v", std::nullopt));
  raw_->cmd({"SET", "r", "v"});
  EXPECT_TRUE(hybrid_->exists("m"));
  EXPECT_TRUE(hybrid_->exists("r"));
  EXPECT_FALSE(hybrid_->exists("x"));
  EXPECT_TRUE(hybrid_->delete_key("m").value());
  EXPECT_TRUE(hybrid_->delete_key("r").value());
  EXPECT_FALSE(hybrid_->delete_key("x").value());

  ASSERT_TRUE(hybrid_->memory()->set("a", "v", std::nullopt));
  ASSERT_TRUE(hybrid_->memory()->set("qelm:cache:x", "v", std::nullopt));
  raw_->cmd({"SET", "qelm:cache:x", "v"});
  raw_->cmd({"SET", "qelm:cache:y", "v"});
  raw_->cmd({"SET", "outside", "v"});
  auto keys = hybrid_->keys().value();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(sorted({keys[0], keys[1]}), (std::vector<std::string>{"a", "qelm:cache:x"}));
  EXPECT_EQ(keys[2], "qelm:cache:y");

  ASSERT_TRUE(hybrid_->clear());
  EXPECT_TRUE(hybrid_->memory()->keys().value().empty());
  EXPECT_EQ(raw_->cmd({"KEYS", "*"}).elements, std::vector<std::string>{"outside"});
}

TEST_F(HybridTest, StatisticsAverageTheLevelsHitRates) {
  ASSERT_TRUE(hybrid_->memory()->set("m", "v", std::nullopt));
  (void)hybrid_->memory()->get("m");      // memory: 1 hit
  (void)hybrid_->redis()->get("absent");  // Redis: 1 miss
  const auto s = hybrid_->stats();
  EXPECT_EQ(s.avg_hit_rate, 0.5);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.miss_count, 1u);

  ASSERT_TRUE(hybrid_->memory()->set("gone1", "v", 0));
  ASSERT_TRUE(hybrid_->memory()->set("gone2", "v", 0));
  EXPECT_EQ(hybrid_->cleanup_expired().value(), 2u);  // what the memory level removed
}

TEST_F(HybridTest, WritesReachMemoryEvenWhenRedisIsDown) {
  server_->stop();
  auto r = hybrid_->set("k", "v", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Redis set error: ")) << r.error().message();
  EXPECT_EQ(hybrid_->get("k").value(), "v");
  EXPECT_TRUE(hybrid_->exists("k"));
  EXPECT_TRUE(QELMHybridBackend::open("nonsense").error().message().starts_with("Redis client error: "));
}

TEST_F(HybridTest, AReadRacingADeleteOrSetNeverWritesTheOldValueBack) {
  int wrong = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::string key = "race" + std::to_string(trial);
    const bool deleting = trial % 2 == 0;
    ASSERT_TRUE(hybrid_->redis()->set(key, "old", std::nullopt));
    std::atomic<bool> ready = false, go = false;
    std::jthread reader([&] {
      ready = true;
      while (!go.load()) {
      }
      (void)hybrid_->get(key);
    });
    while (!ready.load()) {
    }
    go = true;
    if (deleting)
      ASSERT_TRUE(hybrid_->delete_key(key));
    else
      ASSERT_TRUE(hybrid_->set(key, "new", std::nullopt));
    reader.join();
    auto kept = hybrid_->memory()->entry(key);
    if (deleting ? kept.has_value() : (!kept || kept->value != "new")) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// A memory-level hit is answered at hand; a miss is left to the part that
// may wait, which asks Redis and counts the memory lookup once.
TEST_F(HybridTest, OnlyMemoryHitsAreAtHand) {
  QELMCacheManager m(hybrid_);
  ASSERT_TRUE(m.set("m", "in memory", std::nullopt));
  auto hit = m.get_at_hand("m");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value(), "in memory");

  raw_->cmd({"SET", "r", R"("in redis")"});
  EXPECT_FALSE(m.get_at_hand("r"));
  EXPECT_EQ(m.get_rest("r").value(), "in redis");
  EXPECT_EQ(hybrid_->memory()->stats().misses, 1u);
  hit = m.get_at_hand("r");  // copied into memory
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->value(), "in redis");

  // A memory text that does not decode fails at hand; Redis is not asked.
  ASSERT_TRUE(hybrid_->memory()->set("bad", "abc", std::nullopt));
  const auto redis_lookups = hybrid_->redis()->stats();
  hit = m.get_at_hand("bad");
  ASSERT_TRUE(hit);
  ASSERT_FALSE(*hit);
  EXPECT_NE(hit->error().message().find("Deserialization error: expected value"), std::string::npos);
  EXPECT_EQ(hybrid_->redis()->stats().hit_count + hybrid_->redis()->stats().miss_count,
            redis_lookups.hit_count + redis_lookups.miss_count);
}

// ---- through the manager ---------------------------------------------------

TEST_F(SharedRedisTest, ManagerRoundTripsOverAllThreeBackends) {
  const std::string values[] = {
      "",           "plain", "say \"hi\"", "C:\\path\\", std::string("ctl\x01\x1f\n\t\0end", 11), "Grüße 日本 😀",
      "\"quoted\"", "42"};
  auto hybrid = QELMHybridBackend::open(url_);
  ASSERT_TRUE(hybrid) << hybrid.error().message();
  const std::pair<const char*, std::shared_ptr<QELMCache>> backends[] = {
      {"memory", std::make_shared<QELMMemoryBackend>()}, {"redis", backend_}, {"hybrid", *hybrid}};
  for (const auto& [name, backend] : backends) {
    QELMCacheManager m(backend);
    for (std::size_t i = 0; i < std::size(values); ++i) {
      const std::string k = key(std::string(name) + std::to_string(i));
      ASSERT_TRUE(m.set(k, values[i], 300)) << name;
      auto back = m.get(k);
      ASSERT_TRUE(back) << name << ": " << back.error().message();
      EXPECT_EQ(*back, values[i]) << name;
    }
  }
  // Redis holds the JSON text; a fresh hybrid reads it from Redis, then from memory.
  EXPECT_EQ(raw_->get(key("redis2")), R"("say \"hi\"")");
  auto other = QELMHybridBackend::open(url_);
  ASSERT_TRUE(other);
  QELMCacheManager m(*other);
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < std::size(values); ++i)
      EXPECT_EQ(m.get(key("hybrid" + std::to_string(i))).value(), values[i]);
}

}  // namespace
}  // namespace qelm
