// The Redis connection against a hostile stand-in server: announced sizes it
// never sends, replies that drip, malformed replies.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "net/redis_connection.hpp"
#include "support/redis_server.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using test::ScriptedRedis;
using Type = RedisReply::Type;

std::shared_ptr<RedisConnection> open_at(const ScriptedRedis& server, QELMRedisOptions options = {}) {
  auto endpoint = parse_redis_url(server.url());
  EXPECT_TRUE(endpoint);
  auto c = RedisConnection::open(*endpoint, std::move(options));
  EXPECT_TRUE(c) << c.error();
  return c ? *c : nullptr;
}

std::expected<RedisReply, std::string> run(RedisConnection& c, std::initializer_list<std::string_view> words) {
  return c.command(RedisCommand(words.begin(), words.size()));
}

// The most this process has held resident so far.
long peak_resident_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

// GET answers with the reply under test; anything else with +PONG.
ScriptedRedis::Script answering_get_with(const std::string& reply) {
  return [reply](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
    if (words.at(0) == "GET") return {reply};
    return {"+PONG\r\n"};
  };
}

TEST(RedisHostileReplies, ImplausibleSizesAreRefusedBeforeAnyRoomIsTaken) {
  const struct {
    const char* reply;
    const char* error;
  } cases[] = {
      {"*100000000\r\n", "reply refused: an array of 100000000 elements"},
      {"*2\r\n:1\r\n*100000000\r\n", "reply refused: an array of 100000000 elements"},
      {"*16777217\r\n", "reply refused: an array of 16777217 elements"},
      {"$536870913\r\nabc", "reply refused: a string of more than 536870912 bytes"},
      {"*1\r\n$2147483647\r\n", "reply refused: a string of more than 536870912 bytes"},
  };
  const long before = peak_resident_bytes();
  for (const auto& c : cases) {
    // The server then stays silent: waiting for the announced rest would
    // end only at the reply timeout.
    ScriptedRedis server(answering_get_with(c.reply));
    QELMRedisOptions o;
    o.reply_timeout = 3s;
    auto redis = open_at(server, o);
    ASSERT_TRUE(redis);
    auto r = run(*redis, {"GET", "k"});
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
    // The connection out of step is gone; the next command gets a new one.
    EXPECT_EQ(run(*redis, {"PING"})->str, "PONG") << c.reply;
  }
  const long growth = peak_resident_bytes() - before;
  RecordProperty("peak_resident_growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, 64L << 20);
}

TEST(RedisHostileReplies, BoundedButLargeRepliesAndMalformedOnesAreReadRight) {
  std::string wide = "*3000\r\n";
  for (int i = 0; i < 3000; ++i) wide += ":" + std::to_string(i) + "\r\n";
  ScriptedRedis big(answering_get_with(wide));
  auto redis = open_at(big);
  ASSERT_TRUE(redis);
  auto r = run(*redis, {"GET", "k"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->elements.size(), 3000u);
  EXPECT_EQ(r->elements[2999].integer, 2999);

  const struct {
    const char* reply;
    const char* error;  // nullptr: read as a nested reply
  } cases[] = {
      {"*2\r\n*1\r\n$-1\r\n+ok\r\n", nullptr},
      {"!3\r\n", "Protocol error, got \"!\" as reply type byte"},
      {"*-5\r\n", "Multi-bulk length out of range"},
      {"$99999999999999999999\r\n", "Bad bulk string length"},
  };
  for (const auto& c : cases) {
    ScriptedRedis server(answering_get_with(c.reply));
    auto conn = open_at(server);
    ASSERT_TRUE(conn);
    auto got = run(*conn, {"GET", "k"});
    if (!c.error) {
      ASSERT_TRUE(got) << c.reply << ": " << got.error();
      ASSERT_EQ(got->elements.size(), 2u);
      EXPECT_EQ(got->elements[0].elements.at(0).type, Type::Nil);
      EXPECT_EQ(got->elements[1].str, "ok");
      continue;
    }
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error(), c.error) << c.reply;
  }
}

// Each byte comes well within the reply timeout; the whole reply does not.
TEST(RedisHostileReplies, TheReplyTimeoutBoundsTheWholeReply) {
  const std::string slow_bulk = "$36\r\n" + std::string(36, 'x') + "\r\n";  // 43 bytes
  ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
    if (words.at(0) == "QUICK") return {":7\r\n", 20ms};  // done in 80 ms
    return {slow_bulk, 40ms};                             // 1.7 s
  });
  QELMRedisOptions o;
  o.reply_timeout = 400ms;
  auto redis = open_at(server, o);
  ASSERT_TRUE(redis);
  const std::string_view slow[] = {"SLOW"}, quick[] = {"QUICK"};
  const RedisCommand both[] = {quick, slow};
  // Each call's error, or "" when it succeeded.
  auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  const struct {
    const char* what;
    std::function<std::string()> call;
  } cases[] = {
      {"command", [&] { return error_of(redis->command(slow)); }},
      {"command with a longer wait", [&] { return error_of(redis->command(slow, 800ms)); }},
      {"pipeline", [&] { return error_of(redis->pipeline(both)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), "timed out waiting for the reply") << c.what;
  auto fine = redis->command(quick);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->integer, 7);
}

}  // namespace
}  // namespace qelm
