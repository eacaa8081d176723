// The Redis connection layer against real servers: the shared one (unique
// keys only) and private ones started here, with a password, a socket, an
// IPv6 listener, a change of password and a restart.
#include "net/redis_connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/utf8.hpp"
#include "net/url.hpp"
#include "support/redis_fake_time.hpp"
#include "support/redis_server.hpp"
#include "support/services.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::FakeTime;
using test::PrivateRedisServer;
using test::RawRedis;
using Type = RedisReply::Type;

std::shared_ptr<RedisConnection> open_url(const std::string& url, QELMRedisOptions options = {}) {
  auto endpoint = parse_redis_url(url);
  EXPECT_TRUE(endpoint) << endpoint.error();
  if (!endpoint) return nullptr;
  auto c = RedisConnection::open(*endpoint, std::move(options));
  EXPECT_TRUE(c) << c.error();
  return c ? *c : nullptr;
}

std::expected<RedisReply, ErrorText> run(RedisConnection& c, std::initializer_list<std::string_view> words) {
  return c.command(RedisCommand(words.begin(), words.size()));
}

std::string reply_str(const std::expected<RedisReply, ErrorText>& r) {
  return r ? r->str : "failed: " + r.error().str();
}

bool start_or_skip(PrivateRedisServer& server) {
  if (server.start()) return true;
  if (test::running_in_ci()) ADD_FAILURE() << "cannot start redis-server";
  return false;
}

TEST(RedisUrl, EndpointsAndTheTextsOfFaults) {
  const struct {
    const char* url;
    RedisEndpoint want;
  } good[] = {
      {"redis://127.0.0.1", {"127.0.0.1", 6379, "", "", {}, 0}},
      {"redis://h:6380/3", {"h", 6380, "", "", {}, 3}},
      {"redis://:p%40ss%3Aw%2Frd@h/", {"h", 6379, "", "", "p@ss:w/rd", 0}},
      {"redis://app:pw@[::1]:7000/12", {"::1", 7000, "", "app", "pw", 12}},
      {"redis://user@h", {"h", 6379, "", "user", {}, 0}},  // a user alone sends no AUTH
      {"unix:///run/redis/redis.sock?db=2", {"", 6379, "/run/redis/redis.sock", "", {}, 2}},
      {"redis+unix://:pw@localhost/tmp/r%20s.sock", {"", 6379, "/tmp/r s.sock", "", "pw", 0}},
  };
  for (const auto& g : good) {
    auto ep = parse_redis_url(g.url);
    ASSERT_TRUE(ep) << g.url << ": " << ep.error();
    EXPECT_EQ(std::tie(ep->host, ep->port, ep->unix_path, ep->user, ep->password, ep->db),
              std::tie(g.want.host, g.want.port, g.want.unix_path, g.want.user, g.want.password, g.want.db))
        << g.url;
  }
  const struct {
    const char* url;
    const char* error;
  } bad[] = {
      {"not a url", "not a Redis URL (expected redis://host[:port][/db])"},
      {"http://s3cret@127.0.0.1:6379", "not a Redis URL (expected redis://host[:port][/db])"},
      {"redis:s3cret", "not a Redis URL (expected redis://host[:port][/db])"},
      {"rediss://u:s3cret@127.0.0.1:6379", "TLS connections (rediss://) are not supported"},
      {"redis://", "missing host name"},
      {"redis://:s3cret@/0", "missing host name"},
      {"redis://127.0.0.1:port", "invalid port"},
      {"redis://127.0.0.1:0", "invalid port"},
      {"redis://127.0.0.1:6379/db", "invalid database number"},
      {"redis://127.0.0.1:6379/1/2", "invalid database number"},
      {"redis://127.0.0.1:6379/99999999999999999999", "invalid database number"},
      {"redis://u:s3cr%zzet@127.0.0.1", "invalid percent-encoding in the password"},
      {"redis://u%zz:s3cret@127.0.0.1", "invalid percent-encoding in the user name"},
      {"redis://:s3cret@[::1", "invalid IPv6 host"},
      {"redis://:s3cret@[::1]x", "invalid host"},
      {"unix://", "missing socket path"},
      {"unix://:s3cret@other/tmp/r.sock", "invalid host"},
      {"unix:///tmp/r.sock?db=x", "invalid database number"},
      {"redis://12%007.0.0.1:6379", "NUL byte in the host"},
      {"redis://h%00:6379/1", "NUL byte in the host"},
      {"unix:///tmp/r%00.sock", "NUL byte in the socket path"},
      {"unix:///tmp/r%00.sock?db=1", "NUL byte in the socket path"},
      {"redis://127.0.0.1:6379/%00", "invalid database number"},
  };
  for (const auto& b : bad) {
    auto ep = parse_redis_url(b.url);
    ASSERT_FALSE(ep) << b.url;
    EXPECT_EQ(ep.error().view(), b.error) << b.url;
  }
  // An endpoint made in code is held to the same rule where it is connected.
  RedisEndpoint nul_host{.host = std::string("127.0.0.1\0x", 11)};
  EXPECT_EQ(RedisConnection::open(nul_host).error().view(), "NUL byte in the host");
  RedisEndpoint nul_path{.unix_path = std::string("/tmp/r\0.sock", 12)};
  EXPECT_EQ(RedisConnection::open(nul_path).error().view(), "NUL byte in the socket path");
}

// ---- shared server ---------------------------------------------------------

class SharedRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    QELM_REQUIRE_SETTING(url, "QELM_TEST_REDIS_URL");
    redis_ = open_url(url);
    ASSERT_TRUE(redis_);
    prefix_ = test::unique_prefix("qelm-test-net");
  }
  void TearDown() override {
    if (!redis_) return;
    auto keys = run(*redis_, {"KEYS", prefix_ + "*"});
    if (keys)
      for (const auto& k : keys->elements) (void)run(*redis_, {"DEL", k.str});
  }
  std::shared_ptr<RedisConnection> redis_;
  std::string prefix_;
};

// A server's text is cut after 256 bytes outside a character and shown as
// peer texts are; bytes that can start no character are cut where they
// stand. A reply of another type than expected is named by its type.
TEST(RedisTexts, ExcerptsAndTheNamesOfUnexpectedReplies) {
  const std::string fffd = "\xef\xbf\xbd";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } excerpts[] = {
      {"short", "ERR short", "ERR short"},
      {"controls", "ERR a\x1b[2J\nb", "ERR a\\x1b[2J\\nb"},
      {"continuation bytes first", std::string(300, '\x80'), times(fffd, 256) + "... (300 bytes)"},
      {"continuation bytes after one letter", "E" + std::string(299, '\xbf'),
       "E" + times(fffd, 255) + "... (300 bytes)"},
      {"a character across the cut", std::string(254, 'q') + "\xe2\x82\xac" + std::string(10, 'x'),
       std::string(254, 'q') + "... (267 bytes)"},
      {"a character ending at the cut", std::string(253, 'q') + "\xe2\x82\xac" + std::string(10, 'x'),
       std::string(253, 'q') + "\xe2\x82\xac... (266 bytes)"},
  };
  for (const auto& e : excerpts) EXPECT_EQ(redis_text_excerpt(e.text).view(), e.shown) << e.what;
  const struct {
    Type type;
    const char* text;
  } names[] = {
      {Type::Status, "unexpected reply: a simple string"},
      {Type::String, "unexpected reply: a bulk string"},
      {Type::Integer, "unexpected reply: an integer"},
      {Type::Array, "unexpected reply: an array"},
      {Type::Nil, "unexpected reply: a null"},
  };
  for (const auto& n : names) {
    RedisReply r;
    r.type = n.type;
    r.str = "OK";
    EXPECT_EQ(r.error_text().view(), n.text);
  }
}

// Every cut position of a valid text: the excerpt ends at the last character
// start at or before 256 bytes, so no character of it turns into U+FFFD, and
// controls (C0, DEL, C1) near the cut stay escaped.
TEST(RedisTexts, AnExcerptOfValidTextNeverCutsACharacter) {
  const std::string chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x85", "\x1b", "\x7f"};
  for (const auto& ch : chars) {
    for (std::size_t at = 240; at <= 262; ++at) {
      std::string text(at, 'q');
      while (text.size() < 300) text += ch;
      std::size_t k = 256;
      while ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
      const std::string shown = redis_text_excerpt(text).str();
      EXPECT_EQ(shown, peer_text(text.substr(0, k), SIZE_MAX) + "... (" + std::to_string(text.size()) + " bytes)")
          << "char " << peer_text(ch, SIZE_MAX) << " from " << at;
      EXPECT_TRUE(is_valid_utf8(shown)) << at;
      EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos) << at;
      EXPECT_EQ(shown.find('\x1b'), std::string::npos) << at;
    }
  }
}

TEST_F(SharedRedis, RepliesOfEachTypeAndBinarySafeWords) {
  const std::string k = prefix_ + "k", list = prefix_ + "l";
  const std::string value("a\0b\r\n$3\r\nc", 11);
  EXPECT_EQ(run(*redis_, {"SET", k, value})->type, Type::Status);
  EXPECT_EQ(reply_str(run(*redis_, {"GET", k})), value);
  EXPECT_EQ(run(*redis_, {"GET", prefix_ + "none"})->type, Type::Nil);
  EXPECT_EQ(run(*redis_, {"RPUSH", list, "x", ""})->integer, 2);
  auto items = run(*redis_, {"LRANGE", list, "0", "-1"});
  ASSERT_EQ(items->type, Type::Array);
  ASSERT_EQ(items->elements.size(), 2u);
  EXPECT_EQ(items->elements[0].str, "x");
  EXPECT_EQ(items->elements[1].type, Type::String);
  // An error reply is a reply, and the connection goes on.
  auto wrong = run(*redis_, {"INCR", k});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->type, Type::Error);
  EXPECT_TRUE(wrong->error_text().view().starts_with("ERR")) << wrong->error_text();
  EXPECT_EQ(run(*redis_, {"EXISTS", k})->error_text().view(), "unexpected reply: an integer");

  const std::string_view set[] = {"SET", k, "v2"}, get[] = {"GET", k}, del[] = {"DEL", k};
  const RedisCommand cmds[] = {set, get, del, get};
  auto replies = redis_->pipeline(cmds);
  ASSERT_TRUE(replies) << replies.error();
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[1].str, "v2");
  EXPECT_EQ((*replies)[2].integer, 1);
  EXPECT_EQ((*replies)[3].type, Type::Nil);

  // Long words around short ones, and a pipeline of more words than one write
  // takes, arrive whole and in order.
  std::string big(3 << 20, 'b');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  const std::string mid(16 << 10, 'm');
  EXPECT_EQ(run(*redis_, {"RPUSH", list, big, "s", mid, big})->integer, 6);
  auto tail = run(*redis_, {"LRANGE", list, "2", "-1"});
  ASSERT_TRUE(tail) << tail.error();
  ASSERT_EQ(tail->elements.size(), 4u);
  EXPECT_TRUE(tail->elements[0].str == big && tail->elements[3].str == big);
  EXPECT_EQ(tail->elements[1].str, "s");
  EXPECT_EQ(tail->elements[2].str, mid);
  std::vector<std::string> words(300);
  std::vector<std::vector<std::string_view>> echoes;
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = i % 3 ? std::to_string(i) : std::string(20000 + i, static_cast<char>('0' + i % 10));
    echoes.push_back({"ECHO", words[i]});
  }
  const std::vector<RedisCommand> many(echoes.begin(), echoes.end());
  auto answered = redis_->pipeline(many);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(answered->size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ((*answered)[i].str, words[i]) << i;
}

TEST_F(SharedRedis, ConcurrentCommandsNeverSeeAnotherCommandsReply) {
  constexpr int kThreads = 8, kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string own = prefix_ + "own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = std::to_string(t * 1000 + i);
        if (!run(*redis_, {"SET", own, v}) || reply_str(run(*redis_, {"GET", own})) != v) ++wrong;
        if (!run(*redis_, {"INCR", prefix_ + "count"})) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(reply_str(run(*redis_, {"GET", prefix_ + "count"})), std::to_string(kThreads * kRounds));
}

TEST_F(SharedRedis, AReplyTimeoutFailsTheCommandAndRetiresItsConnection) {
  QELM_REQUIRE_SETTING(url, "QELM_TEST_REDIS_URL");
  QELMRedisOptions o;
  o.reply_timeout = 100ms;
  auto quick = open_url(url, o);
  ASSERT_TRUE(quick);
  const auto started = std::chrono::steady_clock::now();
  auto blocked = run(*quick, {"BLPOP", prefix_ + "empty", "5"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().view(), "timed out waiting for the reply");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The late reply would answer the next command: a fresh connection serves it.
  EXPECT_EQ(reply_str(run(*quick, {"ECHO", "next"})), "next");
}

// ---- private servers -------------------------------------------------------

constexpr const char* kPassword = "p@ss:w/rd";

long long connections_received(RawRedis& raw) {
  const std::string info = raw.cmd({"INFO", "stats"}).str;
  const std::string_view key = "total_connections_received:";
  const std::size_t at = info.find(key);
  return at == std::string::npos ? -1 : std::stoll(info.substr(at + key.size()));
}

TEST(PrivateRedis, PasswordOverTcpSocketAndIpv6) {
  PrivateRedisServer server({.password = kPassword, .unix_socket = true});
  if (!start_or_skip(server)) GTEST_SKIP() << "cannot start redis-server";
  RawRedis raw("127.0.0.1", server.port(), kPassword);
  const std::string port = std::to_string(server.port());

  FakeTime time;
  auto refused = RedisConnection::open(*parse_redis_url("redis://:wrong-pw@127.0.0.1:" + port), time.options());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().view().starts_with("WRONGPASS")) << refused.error();
  EXPECT_EQ(refused.error().view().find("wrong-pw"), std::string::npos);
  EXPECT_EQ(time.sleeps.size(), 6u);
  // Without a password the opening's check hears the refusal.
  auto anonymous = RedisConnection::open(*parse_redis_url("redis://127.0.0.1:" + port), time.options());
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().view().starts_with("NOAUTH")) << anonymous.error();

  const std::uint16_t p = static_cast<std::uint16_t>(server.port());
  const std::string urls[] = {
      UrlBuilder("redis").password(kPassword).host("127.0.0.1").port(p).segment("1").str(),
      UrlBuilder("redis").user("default").password(kPassword).host("localhost").port(p).segment("2").str(),
      UrlBuilder("unix").password(kPassword).host("").path(server.socket_path()).query("db", "3").str(),
  };
  for (int db = 1; db <= 3; ++db) {
    auto c = open_url(urls[db - 1], time.options());
    ASSERT_TRUE(c) << "db " << db;
    EXPECT_EQ(run(*c, {"SET", "where", std::to_string(db)})->type, Type::Status);
    raw.cmd({"SELECT", std::to_string(db)});
    EXPECT_EQ(raw.get("where"), std::to_string(db));
  }

  RawRedis v6("::1", server.port(), kPassword);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback";
  auto c = open_url(UrlBuilder("redis").password(kPassword).host("::1").port(p).str());
  ASSERT_TRUE(c);
  EXPECT_EQ(reply_str(run(*c, {"ECHO", "v6"})), "v6");
}

TEST(PrivateRedis, ReconnectionAttemptsFollowTheDoublingBackOff) {
  // The server stays up and refuses the password for a while, so that each
  // attempt shows in its connection count.
  PrivateRedisServer server({.password = "first"});
  if (!start_or_skip(server)) GTEST_SKIP() << "cannot start redis-server";
  RawRedis raw("127.0.0.1", server.port(), "first");
  FakeTime time;
  auto c = open_url("redis://:first@127.0.0.1:" + std::to_string(server.port()), time.options());
  ASSERT_TRUE(c);
  raw.cmd({"CONFIG", "SET", "requirepass", "second"});
  raw.cmd({"CLIENT", "KILL", "TYPE", "normal"});  // every client but `raw`

  // The dead connection is dropped unused: the first PING makes the first attempt.
  long long seen = connections_received(raw);
  auto attempt_at_now = [&] {
    auto r = run(*c, {"PING"});
    const long long now = connections_received(raw);
    const bool attempted = now > seen;
    seen = now;
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().view().starts_with("WRONGPASS")) << r.error();
    }
    return attempted;
  };
  EXPECT_TRUE(attempt_at_now());
  for (auto wait : {200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms}) {
    time.advance(wait - 1ms);
    EXPECT_FALSE(attempt_at_now()) << "attempted before " << wait.count() << " ms";
    time.advance(1ms);
    EXPECT_TRUE(attempt_at_now()) << "no attempt after " << wait.count() << " ms";
  }
  // Seven attempts make a round; the next round begins at once.
  EXPECT_TRUE(attempt_at_now());
  EXPECT_FALSE(attempt_at_now());

  raw.cmd({"CONFIG", "SET", "requirepass", "first"});
  time.advance(200ms);
  EXPECT_EQ(reply_str(run(*c, {"ECHO", "back"})), "back");
}

TEST(PrivateRedis, ATimedOutCommandIsAppliedLaterAndItsReplyNeverAnswersAnother) {
  PrivateRedisServer server;
  if (!start_or_skip(server)) GTEST_SKIP() << "cannot start redis-server";
  RawRedis raw("127.0.0.1", server.port());
  // Busy for ARGV[1] microseconds, then a write and a reply of its own.
  const std::string_view slow_write =
      "local t = redis.call('TIME') local start = t[1] * 1000000 + t[2] "
      "repeat t = redis.call('TIME') until t[1] * 1000000 + t[2] - start >= tonumber(ARGV[1]) "
      "redis.call('SET', KEYS[1], 'applied') return 'late reply'";
  QELMRedisOptions o;
  o.reply_timeout = 100ms;
  auto c = open_url(server.url(), o);
  ASSERT_TRUE(c);
  const std::string_view get[] = {"GET", "k"};
  // The options' timeout, a per-command one and a pipeline, each on a connection already used.
  const std::function<std::expected<RedisReply, ErrorText>(RedisCommand)> timed_out_by[] = {
      [&](RedisCommand cmd) { return c->command(cmd); },
      [&](RedisCommand cmd) { return c->command(cmd, 50ms); },
      [&](RedisCommand cmd) {
        const RedisCommand cmds[] = {get, cmd};
        auto replies = c->pipeline(cmds);
        if (!replies) return std::expected<RedisReply, ErrorText>(std::unexpected(replies.error()));
        return std::expected<RedisReply, ErrorText>(replies->back());
      },
  };
  for (std::size_t i = 0; i < std::size(timed_out_by); ++i) {
    SCOPED_TRACE(i);
    raw.cmd({"DEL", "k"});
    ASSERT_EQ(reply_str(run(*c, {"ECHO", "warm"})), "warm");
    const std::string_view eval[] = {"EVAL", slow_write, "1", "k", "300000"};
    auto r = timed_out_by[i](eval);
    ASSERT_FALSE(r) << reply_str(r);
    EXPECT_EQ(r.error().view(), "timed out waiting for the reply");
    // The caller was told it failed, yet the server goes on and writes.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         raw.get("k") != "applied" && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(raw.get("k"), "applied");
    // The late reply now waits on the old socket: the next command must not read it.
    EXPECT_EQ(reply_str(run(*c, {"ECHO", "next"})), "next");
    EXPECT_EQ(reply_str(c->command(get)), "applied");
  }
}

TEST(PrivateRedis, RestartMidUseReconnectsWithAuthAndDatabase) {
  PrivateRedisServer server({.password = kPassword});
  if (!start_or_skip(server)) GTEST_SKIP() << "cannot start redis-server";
  FakeTime time;
  const auto p = static_cast<std::uint16_t>(server.port());
  auto c =
      open_url(UrlBuilder("redis").password(kPassword).host("127.0.0.1").port(p).segment("4").str(), time.options());
  ASSERT_TRUE(c);

  // Hold four connections at once, so that four go back to the pool.
  std::vector<std::thread> holders;
  for (int i = 0; i < 4; ++i)
    holders.emplace_back([&] { EXPECT_EQ(run(*c, {"BLPOP", "go", "5"})->type, Type::Array); });
  {
    RawRedis raw("127.0.0.1", server.port(), kPassword);
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         raw.cmd({"INFO", "clients"}).str.find("blocked_clients:4") == std::string::npos &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    raw.cmd({"SELECT", "4"});
    raw.cmd({"RPUSH", "go", "1", "2", "3", "4"});
  }
  for (auto& t : holders) t.join();

  server.stop();
  ASSERT_TRUE(server.start());
  // The four idle connections ended with the server: each is dropped unused
  // and the command runs on a new one.
  EXPECT_EQ(run(*c, {"SET", "k", "after"})->type, Type::Status);
  RawRedis raw("127.0.0.1", server.port(), kPassword);
  raw.cmd({"SELECT", "4"});
  EXPECT_EQ(raw.get("k"), "after");

  server.stop();
  EXPECT_FALSE(run(*c, {"PING"}));
  EXPECT_FALSE(run(*c, {"PING"}));  // the first attempt fails: the next waits 200 ms
  ASSERT_TRUE(server.start());
  EXPECT_FALSE(run(*c, {"PING"}));  // within the wait
  time.advance(200ms);
  EXPECT_EQ(run(*c, {"GET", "k"})->type, Type::Nil);  // a new server, empty, and database 4 again selected
  RawRedis fresh("127.0.0.1", server.port(), kPassword);
  fresh.cmd({"SELECT", "4"});
  fresh.cmd({"SET", "k", "v4"});
  EXPECT_EQ(reply_str(run(*c, {"GET", "k"})), "v4");
}

}  // namespace
}  // namespace qelm
