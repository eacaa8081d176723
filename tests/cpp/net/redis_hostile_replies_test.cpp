// The Redis connection against a hostile stand-in server: announced sizes it
// never sends, replies that drip, stream without end, stop, or say more than
// was asked, malformed replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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

std::expected<RedisReply, ErrorText> run(RedisConnection& c, std::initializer_list<std::string_view> words) {
  return c.command(RedisCommand(words.begin(), words.size()));
}

// The most this process has held resident so far.
long peak_resident_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

// Ends a peer thread blocked on its listener (or a socket accepted from
// it) and joins it, however the test ends.
struct PeerGuard {
  std::thread& thread;
  int listener;
  ~PeerGuard() {
    shutdown(listener, SHUT_RDWR);
    thread.join();
    close(listener);
  }
};

// ECHO answers with its word, as the server would.
ScriptedRedis::Answer echo(const std::vector<std::string>& words) {
  const std::string& w = words.at(1);
  return {"$" + std::to_string(w.size()) + "\r\n" + w + "\r\n"};
}

// The connection still gives each command its own answer: one command, then
// a pipeline.
void expect_in_step(RedisConnection& c, const std::string& what) {
  auto one = run(c, {"ECHO", "probe"});
  ASSERT_TRUE(one) << what << ": " << one.error();
  EXPECT_EQ(one->str, "probe") << what;
  const std::string_view a[] = {"ECHO", "c"}, b[] = {"ECHO", "d"};
  const RedisCommand both[] = {a, b};
  auto two = c.pipeline(both);
  ASSERT_TRUE(two) << what << ": " << two.error();
  ASSERT_EQ(two->size(), 2u) << what;
  EXPECT_EQ((*two)[0].str, "c") << what;
  EXPECT_EQ((*two)[1].str, "d") << what;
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
    EXPECT_EQ(r.error().view(), c.error) << c.reply;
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
      {"$3\r\nabcXY", "reply refused: a bulk string not ended by CR LF"},
      {"*2\r\n+O\nK\r\n:1\r\n", "reply refused: a CR or LF inside a status or error line"},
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
    EXPECT_EQ(got.error().view(), c.error) << c.reply;
  }
}

// Each byte comes well within the reply timeout; the whole reply does not.
TEST(RedisHostileReplies, TheReplyTimeoutBoundsTheWholeReply) {
  const std::string slow_bulk = "$36\r\n" + std::string(36, 'x') + "\r\n";  // 43 bytes
  ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
    if (words.at(0) == "QUICK") return {":7\r\n", 20ms};  // done in 80 ms
    return {slow_bulk, 60ms};                             // 2.6 s at least, longer on a loaded machine
  });
  QELMRedisOptions o;
  o.reply_timeout = 800ms;
  auto redis = open_at(server, o);
  ASSERT_TRUE(redis);
  const std::string_view slow[] = {"SLOW"}, quick[] = {"QUICK"};
  const RedisCommand both[] = {quick, slow};
  // Each call's error, or "" when it succeeded.
  auto error_of = [](const auto& r) { return r ? std::string() : r.error().str(); };
  const struct {
    const char* what;
    std::function<std::string()> call;
  } cases[] = {
      {"command", [&] { return error_of(redis->command(slow)); }},
      {"command with a longer wait", [&] { return error_of(redis->command(slow, 1600ms)); }},
      {"pipeline", [&] { return error_of(redis->pipeline(both)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), "timed out waiting for the reply") << c.what;
  auto fine = redis->command(quick);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->integer, 7);
}

// A reply stopped at each phase of an exchange (before it, inside each kind
// of line, between the replies of a pipeline, inside a body), then carried
// on in each manner. Whatever the peer does, the call ends by its deadline
// (sooner when the peer's fault shows sooner), and the next command and
// pipeline on the same RedisConnection get their own answers.
TEST(RedisHostileReplies, EveryPhaseAndMannerEndsByTheDeadlineAndTheNextCommandGetsItsOwnAnswer) {
  using Then = ScriptedRedis::Answer::Then;
  constexpr auto kTimeout = 300ms;
  // A manner whose fault shows at once gets a deadline far past the work:
  // its call must end well before it.
  constexpr auto kQuickTimeout = 30s;
  const std::string line_bound = "reply refused: a line of more than " + std::to_string(kRedisMaxLineBytes) + " bytes";
  const std::string number_bound =
      "reply refused: a line of more than " + std::to_string(kRedisMaxNumberLineBytes) + " bytes";
  const struct {
    const char* phase;
    std::string prefix;      // sent at once
    std::string rest;        // a whole reply with the prefix, dripped too slowly to end in time
    std::string endless;     // what follows the prefix without end
    std::string overlong;    // the refusal of the endless stream
    bool pipelined = false;  // the reply follows another one, whole
  } phases[] = {
      {"before the reply", "", "+" + std::string(30, 'o') + "\r\n", "-", line_bound},
      {"inside a status line", "+OK", std::string(30, 'o') + "\r\n", "s", line_bound},
      {"inside an error line", "-ERR ", std::string(30, 'x') + "\r\n", "x", line_bound},
      {"inside a length line", "$1", "0\r\n0123456789\r\n", "0", number_bound},
      {"inside a length line of leading zeros", "$00", "", "0", number_bound},
      {"inside an integer line", ":12", "34567890123456\r\n", "1", number_bound},
      {"inside an array's length line", "*1", "\r\n:" + std::string(20, '1') + "\r\n", "0", number_bound},
      {"inside a nested element", "*2\r\n:1\r\n+O", std::string(30, 'K') + "\r\n", "K", line_bound},
      {"between replies", "", "+" + std::string(30, 'o') + "\r\n", "+", line_bound, true},
      {"inside a body", "$40\r\nabc", std::string(37, 'x') + "\r\n", "", ""},
  };
  const struct {
    const char* manner;
    const char* error;  // nullptr: the phase's own
    bool quick;         // ends well before the deadline
  } manners[] = {
      {"silent", "timed out waiting for the reply", false},
      {"dripping", "timed out waiting for the reply", false},
      {"endless", nullptr, true},
      {"cut", "Server closed the connection", true},
      {"reset", "Connection reset by peer", true},
  };
  for (const auto& p : phases) {
    for (const auto& m : manners) {
      const std::string manner = m.manner;
      if (manner == "endless" && p.endless.empty()) continue;  // a body ends at its announced length
      if (manner == "dripping" && p.rest.empty()) continue;
      const std::string what = std::string(p.phase) + ", " + m.manner;
      ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
        if (words.at(0) == "ECHO") return echo(words);
        ScriptedRedis::Answer a{p.prefix};
        if (manner == "dripping") a.bytes += p.rest, a.drip = 40ms;
        if (manner == "endless") a.endless = p.endless;
        if (manner == "cut") a.then = Then::Close;
        if (manner == "reset") a.then = Then::Reset;
        return a;
      });
      QELMRedisOptions o;
      o.reply_timeout = m.quick ? kQuickTimeout : kTimeout;
      auto redis = open_at(server, o);
      ASSERT_TRUE(redis) << what;
      const std::string_view first[] = {"ECHO", "first"}, get[] = {"GET", "k"};
      const RedisCommand both[] = {first, get};
      const auto started = std::chrono::steady_clock::now();
      std::string error;
      if (p.pipelined) {
        auto r = redis->pipeline(both);
        ASSERT_FALSE(r) << what;
        error = r.error().str();
      } else {
        auto r = redis->command(get);
        ASSERT_FALSE(r) << what << ": " << r->str.size() << " bytes";
        error = r.error().str();
      }
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(error, m.error ? m.error : p.overlong) << what;
      if (m.quick) {
        EXPECT_LT(took, kQuickTimeout / 2) << what;
      } else {
        EXPECT_GE(took, kTimeout) << what;
        EXPECT_LT(took, 10 * kTimeout) << what;  // a call without its deadline never ends
      }
      expect_in_step(*redis, what);
    }
  }
}

// A peer that never reads: the write of a long command ends at the deadline.
TEST(RedisHostileReplies, ANeverReadingPeerEndsTheWriteAtTheDeadline) {
  int port = 0;
  const int listener = test::loopback_listener(port);
  ASSERT_NE(port, 0);
  // Answers the new connection's check, then never reads again.
  std::thread peer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[64];
    for (ssize_t n; in.size() < 14 && (n = recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, n);
    send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
    const int none = accept(listener, nullptr, nullptr);  // until the test ends
    if (none >= 0) close(none);
    close(fd);
  });
  const PeerGuard guard{peer, listener};
  auto endpoint = parse_redis_url("redis://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(endpoint);
  QELMRedisOptions o;
  o.reply_timeout = 300ms;
  auto redis = RedisConnection::open(*endpoint, o);
  ASSERT_TRUE(redis) << redis.error();
  const std::string value(64 << 20, 'v');
  const auto started = std::chrono::steady_clock::now();
  auto r = run(**redis, {"SET", "k", value});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().view(), "timed out waiting for the reply");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10 * 300ms);  // a write without the deadline never ends
}

// Bytes past the replies a command asked for answer nothing. Coming with the
// replies, they fail the command out of step, as they fail a pipeline;
// coming while the connection is idle, or as an end of stream, they leave
// the reply standing. Either way the next command runs on a fresh connection.
TEST(RedisHostileReplies, SurplusBytesNeverAnswerTheNextCommand) {
  using Then = ScriptedRedis::Answer::Then;
  const struct {
    const char* what;
    ScriptedRedis::Answer answer;  // for GET a
    bool out_of_step;              // else the GET gets "a"
  } cases[] = {
      {"a whole surplus reply", {"$1\r\na\r\n+surplus\r\n"}, true},
      {"a forged reply before the real one", {"$6\r\nforged\r\n$1\r\na\r\n"}, true},
      {"a cut surplus reply", {"$1\r\na\r\n$7\r\nsurp"}, true},
      {"a surplus error", {"$1\r\na\r\n-ERR surplus\r\n"}, true},
      {"an endless surplus", {"$1\r\na\r\n+surplus\r\n", {}, "+surplus\r\n"}, true},
      {"a surplus, then an end of stream", {"$1\r\na\r\n+surplus\r\n", {}, {}, {}, Then::Close}, true},
      {"surplus while idle", {"$1\r\na\r\n", {}, {}, {}, {}, "$4\r\nlate\r\n"}, false},
      {"end of stream after the reply", {"$1\r\na\r\n", {}, {}, {}, Then::Close}, false},
  };
  for (const auto& c : cases) {
    ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
      if (words.at(0) == "GET") return c.answer;
      return echo(words);
    });
    QELMRedisOptions o;
    o.reply_timeout = 30s;  // not under test: every case ends at once
    auto redis = open_at(server, o);
    ASSERT_TRUE(redis) << c.what;
    auto a = run(*redis, {"GET", "a"});
    if (c.out_of_step) {
      ASSERT_FALSE(a) << c.what << ": " << a->str;
      EXPECT_EQ(a.error().view(), "the server sent bytes that no command asked for") << c.what;
    } else {
      ASSERT_TRUE(a) << c.what << ": " << a.error();
      EXPECT_EQ(a->str, "a") << c.what;
    }
    // Past the answer's later bytes, which are in this end's socket once sent.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         server.answered() < 1 && std::chrono::steady_clock::now() < until && !c.answer.endless.size();)
      std::this_thread::sleep_for(5ms);
    auto b = run(*redis, {"ECHO", "b"});
    ASSERT_TRUE(b) << c.what << ": " << b.error();
    EXPECT_EQ(b->str, "b") << c.what;
    expect_in_step(*redis, c.what);
    EXPECT_EQ(server.connections(), 2u) << c.what;  // the one out of step, then one fresh one
  }
}

// Each step of a connection's set-up (AUTH, then SELECT) is an exchange of
// its own: whatever the server does at either, in any manner, the set-up
// fails within its deadline with that step's fault, and no byte of one step
// is taken as the next step's reply or as a command's.
TEST(RedisHostileReplies, EachSetUpStepIsAnExchangeOfItsOwn) {
  using Then = ScriptedRedis::Answer::Then;
  constexpr auto kTimeout = 200ms;
  const std::string unasked = "the server sent bytes that no command asked for";
  const struct {
    const char* manner;
    ScriptedRedis::Answer answer;
    std::string error;
    bool quick;  // ends well before the deadline
  } manners[] = {
      {"silent", {}, "timed out waiting for the reply", false},
      {"dripping", {"+OK" + std::string(30, 'o') + "\r\n", 40ms}, "timed out waiting for the reply", false},
      {"endless", {"+OK\r\n+OK\r\n", {}, "+OK\r\n"}, unasked, true},
      {"a surplus +OK", {"+OK\r\n+OK\r\n"}, unasked, true},
      {"a cut surplus", {"+OK\r\n+O"}, unasked, true},
      {"a surplus error", {"+OK\r\n-ERR surplus\r\n"}, unasked, true},
      {"cut inside the reply", {"+O", {}, {}, {}, Then::Close}, "Server closed the connection", true},
      {"cut after the reply", {"+OK\r\n", {}, {}, {}, Then::Close}, "Server closed the connection", true},
  };
  // Only a close that comes after the last step's reply may be seen by the
  // first command instead.
  auto seen_late = [](const std::string& step, const std::string& manner) {
    return step == "SELECT" && manner == "cut after the reply";
  };
  QELMRedisOptions o;
  o.sleep = [](std::chrono::milliseconds) {};
  for (const std::string step : {"AUTH", "SELECT"}) {
    for (const auto& m : manners) {
      const std::string what = step + ", " + m.manner;
      ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
        if (words.at(0) == step) return m.answer;
        if (words.at(0) == "AUTH" || words.at(0) == "SELECT") return {"+OK\r\n"};
        return echo(words);
      });
      auto endpoint = parse_redis_url(server.url() + "/2");
      ASSERT_TRUE(endpoint);
      endpoint->password = "pw";
      o.reply_timeout = m.quick ? 30s : kTimeout;
      const auto started = std::chrono::steady_clock::now();
      auto redis = RedisConnection::open(*endpoint, o);
      const auto took = std::chrono::steady_clock::now() - started;
      if (redis) {
        auto r = run(**redis, {"ECHO", "hello"});
        if (!seen_late(step, m.manner) || r)
          ADD_FAILURE() << what << ": opened; ECHO hello answered " << (r ? r->str : r.error().str());
        else
          EXPECT_EQ(r.error().view(), m.error) << what;
        continue;
      }
      EXPECT_EQ(redis.error().view(), m.error) << what;
      // Every attempt of the open ends by its own deadline.
      if (m.quick)
        EXPECT_LT(took, 15s) << what;
      else
        EXPECT_LT(took, kRedisConnectAttempts * 10 * kTimeout) << what;
    }
  }
}

// An exchange of several commands that ends with bytes left over is out of
// step however they fit: its answers may be shifted, so it fails and its
// connection goes.
TEST(RedisHostileReplies, APipelineThatEndsWithBytesLeftOverFailsOutOfStep) {
  const struct {
    const char* what;
    int commands;
    std::string first_answer;  // all the bytes; the other commands get none
  } cases[] = {
      {"a surplus reply between two", 2, "$2\r\nw1\r\n+surplus\r\n$2\r\nw2\r\n"},
      {"a surplus error between two", 2, "$2\r\nw1\r\n-ERR surplus\r\n$2\r\nw2\r\n"},
      {"a surplus reply after two", 2, "$2\r\nw1\r\n$2\r\nw2\r\n+surplus\r\n"},
      {"a cut surplus after two", 2, "$2\r\nw1\r\n$2\r\nw2\r\n$7\r\nsur"},
      {"a surplus in the middle of three", 3, "$2\r\nw1\r\n$2\r\nw2\r\n:1\r\n$2\r\nw3\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
      if (words.at(0) != "ECHO") return {"+PONG\r\n"};
      if (words.at(1) == "w1") return {c.first_answer};
      if (words.at(1).starts_with("w")) return {};
      return echo(words);
    });
    auto redis = open_at(server);
    ASSERT_TRUE(redis) << c.what;
    const std::string_view w1[] = {"ECHO", "w1"}, w2[] = {"ECHO", "w2"}, w3[] = {"ECHO", "w3"};
    const RedisCommand all[] = {w1, w2, w3};
    auto r = redis->pipeline(std::span<const RedisCommand>(all, static_cast<std::size_t>(c.commands)));
    ASSERT_FALSE(r) << c.what << ": " << (*r)[1].str;
    EXPECT_EQ(r.error().view(), "the server sent bytes that no command asked for") << c.what;
    expect_in_step(*redis, c.what);
    EXPECT_EQ(server.connections(), 2u) << c.what;
  }
}

// A server that answers every command of an exchange and then closes gave
// the replies asked for: they stand, and the connection counts as closed
// (the next command connects again). Looped: the end of stream may come with
// the last reply or just after it.
TEST(RedisHostileReplies, AnEndOfStreamAfterTheLastReplyIsNoSurplus) {
  using Then = ScriptedRedis::Answer::Then;
  const struct {
    const char* what;
    int commands;
    bool in_one_write;  // all the replies with the first answer, then the close
  } cases[] = {
      {"one command", 1, true},
      {"a pipeline, in one write", 3, true},
      {"a pipeline, one write per reply", 3, false},
  };
  for (const auto& c : cases) {
    ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
      if (words.at(0) != "ECHO" || !words.at(1).starts_with("w")) return echo(words);
      if (c.in_one_write) {
        if (words.at(1) != "w1") return {};
        std::string all;
        for (int i = 1; i <= c.commands; ++i) all += "$2\r\nw" + std::to_string(i) + "\r\n";
        return {all, {}, {}, {}, Then::Close};
      }
      auto a = echo(words);
      if (words.at(1) == "w" + std::to_string(c.commands)) a.then = Then::Close;
      return a;
    });
    auto redis = open_at(server);
    ASSERT_TRUE(redis) << c.what;
    const std::string_view w1[] = {"ECHO", "w1"}, w2[] = {"ECHO", "w2"}, w3[] = {"ECHO", "w3"};
    const RedisCommand all[] = {w1, w2, w3};
    for (int round = 0; round < 20; ++round) {
      auto r = redis->pipeline(std::span<const RedisCommand>(all, static_cast<std::size_t>(c.commands)));
      ASSERT_TRUE(r) << c.what << ", round " << round << ": " << r.error();
      ASSERT_EQ(r->size(), static_cast<std::size_t>(c.commands)) << c.what;
      for (int i = 0; i < c.commands; ++i) EXPECT_EQ((*r)[i].str, "w" + std::to_string(i + 1)) << c.what;
      // The next round starts once the close is sent: a command sent while
      // the server closes may fail, as on any connection.
      const std::size_t answers = static_cast<std::size_t>(round + 1) * (c.in_one_write ? 1 : c.commands);
      for (const auto until = std::chrono::steady_clock::now() + 60s;
           server.answered() < answers && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    }
    expect_in_step(*redis, c.what);
  }
}

// Status and error lines are held to their bound whether a line comes whole
// in one read, cut before its CRLF or between CR and LF, alone, nested or
// after another reply of a pipeline.
TEST(RedisHostileReplies, EveryLineIsHeldToItsBoundHoweverItArrives) {
  const std::string refused = "reply refused: a line of more than " + std::to_string(kRedisMaxLineBytes) + " bytes";
  const struct {
    const char* kind;
    std::string before;  // what comes before the line in the GET reply
    char type;
    bool pipelined;
  } kinds[] = {
      {"status", "", '+', false},
      {"error", "", '-', false},
      {"error in an array", "*2\r\n:1\r\n", '-', false},
      {"status after another reply", "", '+', true},
  };
  const struct {
    const char* length;
    std::size_t bytes;  // of the line, its type byte counted, CRLF not
    bool accepted;
  } lengths[] = {
      {"at the bound", kRedisMaxLineBytes, true},
      {"one past the bound", kRedisMaxLineBytes + 1, false},
      {"70,000 bytes", 70000, false},
  };
  const struct {
    const char* delivery;
    std::size_t held_back;  // bytes of the line's end sent later; 0: all at once
  } deliveries[] = {{"whole", 0}, {"cut before its CRLF", 3}, {"cut between CR and LF", 1}};
  for (const auto& k : kinds) {
    for (const auto& l : lengths) {
      for (const auto& d : deliveries) {
        const std::string what = std::string(k.kind) + ", " + l.length + ", " + d.delivery;
        std::string reply = k.before + k.type + std::string(l.bytes - 1, 'e') + "\r\n";
        ScriptedRedis::Answer a{reply.substr(0, reply.size() - d.held_back)};
        if (d.held_back) a.later = reply.substr(reply.size() - d.held_back), a.later_after = 50ms;
        ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
          if (words.at(0) == "GET") return a;
          return echo(words);
        });
        auto redis = open_at(server);
        ASSERT_TRUE(redis) << what;
        const std::string_view first[] = {"ECHO", "first"}, get[] = {"GET", "k"};
        const RedisCommand both[] = {first, get};
        auto r = redis->pipeline(k.pipelined ? std::span<const RedisCommand>(both) : std::span(both + 1, 1));
        if (l.accepted) {
          ASSERT_TRUE(r) << what << ": " << r.error();
          const RedisReply& got = r->back().type == Type::Array ? r->back().elements.at(1) : r->back();
          EXPECT_EQ(got.str.size(), l.bytes - 1) << what;
        } else {
          ASSERT_FALSE(r) << what;
          EXPECT_EQ(r.error().view(), refused) << what;
        }
        expect_in_step(*redis, what);
      }
    }
  }
}

// AUTH and SELECT succeed only on +OK: any other reply fails the connection
// without showing what was sent.
TEST(RedisHostileReplies, AuthAndSelectAcceptOnlyOk) {
  const struct {
    const char* reply;
    const char* auth_error;  // nullptr: connected
  } cases[] = {
      {"+OK\r\n", nullptr},
      {"+NOPE\r\n", "unexpected reply to AUTH (expected +OK)"},
      {":0\r\n", "unexpected reply to AUTH (expected +OK)"},
      {"$-1\r\n", "unexpected reply to AUTH (expected +OK)"},
      {"$2\r\nOK\r\n", "unexpected reply to AUTH (expected +OK)"},
      {"*0\r\n", "unexpected reply to AUTH (expected +OK)"},
      {"-WRONGPASS invalid password\r\n", "WRONGPASS invalid password"},
  };
  QELMRedisOptions o;
  o.sleep = [](std::chrono::milliseconds) {};
  for (const std::string word : {"AUTH", "SELECT"}) {
    for (const auto& c : cases) {
      ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
        if (words.at(0) == word) return {c.reply};
        if (words.at(0) == "AUTH" || words.at(0) == "SELECT") return {"+OK\r\n"};
        return echo(words);
      });
      auto endpoint = parse_redis_url(server.url() + "/3");
      ASSERT_TRUE(endpoint);
      endpoint->password = "s3cret";
      auto redis = RedisConnection::open(*endpoint, o);
      const std::string what = word + " answered " + c.reply;
      if (!c.auth_error) {
        ASSERT_TRUE(redis) << what << ": " << redis.error();
        expect_in_step(**redis, what);
        continue;
      }
      ASSERT_FALSE(redis) << what;
      std::string want = c.auth_error;
      if (const auto at = want.find("AUTH"); at != std::string::npos && word == "SELECT") want.replace(at, 4, word);
      EXPECT_EQ(redis.error().view(), want) << what;
    }
  }
}

// Opening a connection is part of the command that needs it: connect, AUTH
// and SELECT share its one deadline.
TEST(RedisHostileReplies, ANewConnectionsSetupSharesTheCommandsDeadline) {
  std::atomic<int> auths{0};
  ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
    // The first connection is set up at once and dropped out of step by GET;
    // the next one's AUTH and SELECT each take most of the timeout.
    if (words.at(0) == "AUTH") return {"+OK\r\n", auths++ == 0 ? 0ms : 150ms};
    if (words.at(0) == "SELECT") return {"+OK\r\n", auths == 1 ? 0ms : 150ms};
    if (words.at(0) == "GET") return {"$1\r\na\r\n+surplus\r\n"};
    return echo(words);
  });
  auto endpoint = parse_redis_url(server.url() + "/2");
  ASSERT_TRUE(endpoint);
  endpoint->password = "pw";
  QELMRedisOptions o;
  o.reply_timeout = 1s;  // each setup reply takes 750 ms, both 1.5 s
  auto redis = RedisConnection::open(*endpoint, o);
  ASSERT_TRUE(redis) << redis.error();
  ASSERT_FALSE(run(**redis, {"GET", "a"}));  // out of step: the next command connects again
  auto r = run(**redis, {"ECHO", "late"});
  ASSERT_FALSE(r) << r->str;
  EXPECT_EQ(r.error().view(), "timed out waiting for the reply");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The resident memory of the process, as the kernel counts it now.
long resident_bytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// A connection back in the pool after a large reply holds no buffer of that
// reply's size.
TEST(RedisHostileReplies, AnIdleConnectionKeepsNoBufferOfItsLastLargeReply) {
  if (kSanitized) GTEST_SKIP() << "sanitizers keep freed memory resident";
  constexpr std::size_t kReply = 200u << 20;
  int port = 0;
  const int listener = test::loopback_listener(port);
  ASSERT_NE(port, 0);
  // Answers the first command with the large string, then each ECHO as the
  // server would, from one small buffer: the server side holds nothing big.
  std::thread peer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char in[4096];
    std::string pending;
    bool first = true;
    for (;;) {
      const ssize_t n = recv(fd, in, sizeof in, 0);
      if (n <= 0) break;
      pending.append(in, static_cast<std::size_t>(n));
      if (pending.find("\r\n", pending.rfind('$')) == std::string::npos) continue;
      if (pending == "*1\r\n$4\r\nPING\r\n") {  // the new connection's check
        send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
      } else if (first) {
        const std::string head = "$" + std::to_string(kReply) + "\r\n";
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string chunk(1 << 20, 'x');
        for (std::size_t i = 0; i < kReply / chunk.size(); ++i) send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        send(fd, "\r\n", 2, MSG_NOSIGNAL);
        first = false;
      } else {
        send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
      }
      pending.clear();
    }
    close(fd);
  });
  const PeerGuard guard{peer, listener};
  auto endpoint = parse_redis_url("redis://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(endpoint);
  QELMRedisOptions o;
  o.reply_timeout = 10min;  // not under test
  auto redis = RedisConnection::open(*endpoint, o);
  ASSERT_TRUE(redis) << redis.error();
  const long before = resident_bytes();
  {
    auto big = run(**redis, {"GET", "big"});
    ASSERT_TRUE(big) << big.error();
    ASSERT_EQ(big->str.size(), kReply);
  }
  const long idle_growth = resident_bytes() - before;
  RecordProperty("idle_resident_growth_bytes", std::to_string(idle_growth));
  EXPECT_LT(idle_growth, 16L << 20);
  auto next = run(**redis, {"PING"});  // the same connection serves on
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->str, "PONG");
}

// Exits 0 when a reply too big for the memory left fails its command with
// an error of ours and the connection's next command works.
[[noreturn]] void read_past_the_memory_limit() {
  // 2^24 elements: more than 1 GiB once built, 64 MiB on the wire.
  std::string wide = "*16777216\r\n";
  wide.reserve(wide.size() + (4u << 24));
  for (int i = 0; i < (1 << 24); ++i) wide += ":1\r\n";
  ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
    if (words.at(0) == "GET") return {wide};
    return echo(words);
  });
  QELMRedisOptions o;
  o.reply_timeout = 10min;  // the allocation is under test, not the deadline
  auto redis = open_at(server, o);
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 20);
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  auto r = run(*redis, {"GET", "k"});
  const bool refused = !r && r.error() == "cannot allocate a reply";
  auto next = run(*redis, {"ECHO", "alive"});
  std::_Exit(refused && next && next->str == "alive" ? 0 : 1);
}

// A reply too big for the memory left fails its command with an error of
// ours; the process goes on and the connection's next command works.

TEST(RedisHostileReplies, AFailedAllocationFailsTheCommandAndTheProcessLives) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit leaves";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_past_the_memory_limit(), ::testing::ExitedWithCode(0), "");
}

using Clock = std::chrono::steady_clock;

// A stand-in server of this file's own, over TCP or a unix socket: each
// connection, one after another, goes to `serve`, which gets the socket and
// the words of the first command; the socket is closed after it (reset when
// `serve` asks for it).
class EndingPeer {
 public:
  struct Ending {
    std::string bytes;   // written in one go once the command came
    bool reset = false;  // close with a reset instead of an end of stream
  };
  using Serve = std::function<Ending(const std::vector<std::string>& words)>;

  EndingPeer(bool unix_socket, Serve serve) : serve_(std::move(serve)) {
    if (unix_socket) {
      path_ = "/tmp/qelm-ending-peer-" + std::to_string(::getpid()) + "-" + std::to_string(++count_) + ".sock";
      ::unlink(path_.c_str());
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      url_ = "unix://" + path_;
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t n = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      url_ = "redis://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~EndingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& url() const { return url_; }
  // Connections whose end (or reset) has been sent.
  int ended() const { return ended_; }

 private:
  // The words of one command, read whole; empty when the client went.
  static std::vector<std::string> read_command(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::vector<std::string> words;
      std::size_t at = 0;
      auto line = [&]() -> std::optional<std::string> {
        const auto end = in.find("\r\n", at);
        if (end == std::string::npos) return std::nullopt;
        std::string l = in.substr(at, end - at);
        at = end + 2;
        return l;
      };
      if (auto head = line(); head && (*head)[0] == '*') {
        const int n = std::stoi(head->substr(1));
        for (int i = 0; i < n; ++i) {
          auto len = line();
          if (!len) break;
          const std::size_t size = std::stoul(len->substr(1));
          if (in.size() < at + size + 2) break;
          words.push_back(in.substr(at, size));
          at += size + 2;
        }
        if (static_cast<int>(words.size()) == n) return words;
      }
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return {};
      in.append(buf, static_cast<std::size_t>(got));
    }
  }

  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      auto words = read_command(c);
      while (words.size() == 1 && words[0] == "PING") {  // a new connection's check
        EXPECT_EQ(::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL), 7);
        words = read_command(c);
      }
      if (!words.empty()) {
        const Ending e = serve_(words);
        EXPECT_EQ(::send(c, e.bytes.data(), e.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(e.bytes.size()));
        if (e.reset) {
          const linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          ::close(c);
          ++ended_;
          continue;
        } else {
          ::shutdown(c, SHUT_WR);
          ++ended_;
          char b[256];
          // Until the client closes its end (or a little while).
          pollfd w{c, POLLIN, 0};
          while (::poll(&w, 1, 2000) > 0 && ::recv(c, b, sizeof b, 0) > 0) {
          }
        }
      }
      ::close(c);
    }
  }

  static inline std::atomic<int> count_{0};
  Serve serve_;
  std::string path_;
  std::string url_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// The end check after the last reply, over TCP and a unix socket: an end of
// stream or a reset right after whole replies lets them stand; a surplus
// before the end, or a reply cut by it, fails.
TEST(RedisHostileReplies, WhatFollowsTheLastReplyOverEitherSocket) {
  const std::string surplus = "the server sent bytes that no command asked for";
  const struct {
    const char* what;
    int commands;  // 1 GET, or 2 in one pipeline
    std::string bytes;
    bool reset;
    const char* want;  // the replies joined by ",", or the error
    bool ok;
  } cases[] = {
      {"one reply, then end", 1, "$4\r\nreal\r\n", false, "real", true},
      {"one reply, then reset", 1, "$4\r\nreal\r\n", true, "real", true},
      {"two replies, then end", 2, "$1\r\na\r\n$1\r\nb\r\n", false, "a,b", true},
      {"two replies, then reset", 2, "$1\r\na\r\n$1\r\nb\r\n", true, "a,b", true},
      {"one reply and a surplus, then end", 1, "$6\r\nforged\r\n$4\r\nreal\r\n", false, surplus.c_str(), false},
      {"one reply and a surplus, then reset", 1, "$6\r\nforged\r\n$4\r\nreal\r\n", true, surplus.c_str(), false},
      {"one reply and a cut surplus, then end", 1, "$6\r\nforged\r\n$4\r\nre", false, surplus.c_str(), false},
      {"two replies and a surplus, then end", 2, "$1\r\na\r\n$1\r\nb\r\n+OK\r\n", false, surplus.c_str(), false},
      {"a reply cut, then end", 1, "$4\r\nre", false, "Server closed the connection", false},
  };
  for (const bool unix_socket : {false, true}) {
    for (const auto& c : cases) {
      if (unix_socket && c.reset) continue;  // a unix socket has no reset to send
      const std::string what = std::string(c.what) + (unix_socket ? " (unix)" : " (tcp)");
      // The first connection is the one opened up front: it gets nothing.
      std::atomic<int> served{0};
      EndingPeer peer(unix_socket, [&](const std::vector<std::string>& words) -> EndingPeer::Ending {
        ++served;
        if (words.at(0) == "ECHO") return {"$" + std::to_string(words[1].size()) + "\r\n" + words[1] + "\r\n"};
        return {c.bytes, c.reset};
      });
      auto endpoint = parse_redis_url(peer.url());
      ASSERT_TRUE(endpoint) << what;
      QELMRedisOptions o;
      o.reply_timeout = 20s;
      auto redis = RedisConnection::open(*endpoint, o);
      ASSERT_TRUE(redis) << what << ": " << redis.error();
      std::expected<std::vector<RedisReply>, ErrorText> got;
      const std::string_view a[] = {"GET", "a"}, b[] = {"GET", "b"};
      const RedisCommand both[] = {a, b};
      got = (*redis)->pipeline(std::span<const RedisCommand>(both, static_cast<std::size_t>(c.commands)));
      if (c.ok) {
        ASSERT_TRUE(got) << what << ": " << got.error();
        std::string joined;
        for (const auto& r : *got) joined += (joined.empty() ? "" : ",") + r.str;
        EXPECT_EQ(joined, c.want) << what;
      } else {
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().view(), c.want) << what;
      }
      // The next command is answered on a fresh connection, rightly (once
      // the end has come: one that comes while a command is sent fails it).
      for (const auto until = Clock::now() + 20s; peer.ended() < 1 && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
      const std::string_view echo_cmd[] = {"ECHO", "next"};
      auto next = (*redis)->command(echo_cmd);
      ASSERT_TRUE(next) << what << ": " << next.error();
      EXPECT_EQ(next->str, "next") << what;
    }
  }
}

// A server that turns a connection away says why before it closes, though
// no command asked: opening fails with its text, with a set-up step or
// without (then its check, PING, hears it).
TEST(RedisHostileReplies, AServerThatTurnsTheConnectionAwayIsHeard) {
  test::PrivateRedisServer server;
  if (!server.start()) GTEST_SKIP() << "no redis-server";
  test::RawRedis held("127.0.0.1", server.port());  // the one client it will take
  ASSERT_TRUE(held.connected());
  ASSERT_EQ(held.cmd({"CONFIG", "SET", "maxclients", "1"}).str, "OK");
  const std::string full = "ERR max number of clients reached";
  for (const std::string db : {"", "/2"}) {
    for (int round = 0; round < 20; ++round) {
      QELMRedisOptions o;
      o.sleep = [](std::chrono::milliseconds) {};
      auto c = RedisConnection::open(*parse_redis_url(server.url() + db), o);
      ASSERT_FALSE(c) << db << " " << round;
      EXPECT_EQ(c.error().view(), full) << db << " " << round;
    }
  }
  // The check takes +PONG only, within the connect's deadline.
  const struct {
    ScriptedRedis::Answer answer;
    const char* error;  // nullptr: opened
  } cases[] = {
      {{"+PONG\r\n"}, nullptr},
      {{"-ERR max number of clients reached\r\n", {}, {}, {}, ScriptedRedis::Answer::Then::Close}, full.c_str()},
      {{"+OK\r\n"}, "unexpected reply to PING (expected +PONG)"},
      {{"$4\r\nPONG\r\n"}, "unexpected reply to PING (expected +PONG)"},
      {{}, "timed out waiting for the reply"},
  };
  for (const auto& c : cases) {
    ScriptedRedis scripted([&](const std::vector<std::string>&) { return c.answer; }, true);
    QELMRedisOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    o.reply_timeout = 300ms;
    auto opened = RedisConnection::open(*parse_redis_url(scripted.url()), o);
    EXPECT_EQ(opened ? "" : opened.error().view(), c.error ? c.error : "") << c.answer.bytes;
    EXPECT_EQ(scripted.commands().front(), "PING");
  }
}

}  // namespace
}  // namespace qelm

namespace qelm {
namespace {

// A second reading of RESP2, written apart from the client: each item as
// the protocol writes it, or nothing.
struct StrictItem {
  Type type = Type::Nil;
  std::string str;
  long long integer = 0;
  std::vector<StrictItem> elements;
};

std::optional<std::string_view> strict_line(std::string_view in, std::size_t& pos) {
  const std::size_t end = in.find("\r\n", pos);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = in.substr(pos, end - pos);
  if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  pos = end + 2;
  return line;
}

// -?(0|[1-9][0-9]*) within 64 bits, "-0" not.
std::optional<long long> strict_number(std::string_view s) {
  const bool negative = s.starts_with('-');
  std::string_view digits = s.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 19 || (digits[0] == '0' && (digits.size() > 1 || negative))) return {};
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return {};
  long long v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return {};
  return v;
}

std::optional<StrictItem> strict_item(std::string_view in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const char type = in[pos++];
  auto line = strict_line(in, pos);
  if (!line) return std::nullopt;
  StrictItem item;
  switch (type) {
    case '+':
    case '-':
      item.type = type == '+' ? Type::Status : Type::Error;
      item.str = *line;
      return item;
    case ':': {
      auto n = strict_number(*line);
      if (!n) return std::nullopt;
      item.type = Type::Integer;
      item.integer = *n;
      return item;
    }
    case '$': {
      auto n = strict_number(*line);
      if (!n || *n < -1) return std::nullopt;
      if (*n == -1) return item;
      const auto len = static_cast<std::size_t>(*n);
      if (in.size() - pos < len + 2 || in.substr(pos + len, 2) != "\r\n") return std::nullopt;
      item.type = Type::String;
      item.str = in.substr(pos, len);
      pos += len + 2;
      return item;
    }
    case '*': {
      auto n = strict_number(*line);
      if (!n || *n < -1) return std::nullopt;
      if (*n == -1) return item;
      item.type = Type::Array;
      for (long long i = 0; i < *n; ++i) {
        auto e = strict_item(in, pos);
        if (!e) return std::nullopt;
        item.elements.push_back(std::move(*e));
      }
      return item;
    }
    default:
      return std::nullopt;
  }
}

// The one reply that all of `in` is, or nothing.
std::optional<StrictItem> strict_reply(std::string_view in) {
  std::size_t pos = 0;
  auto item = strict_item(in, pos);
  if (!item || pos != in.size()) return std::nullopt;
  return item;
}

bool same(const StrictItem& a, const RedisReply& b) {
  if (a.type != b.type || a.elements.size() != b.elements.size()) return false;
  if ((a.type == Type::String || a.type == Type::Status || a.type == Type::Error) && a.str != b.str) return false;
  if (a.type == Type::Integer && a.integer != b.integer) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!same(a.elements[i], b.elements[i])) return false;
  return true;
}

// Every reply the client accepts is one the strict reading reads the same,
// and every one that reading refuses the client refuses: sound replies
// mutated at each byte (a byte replaced, dropped or doubled), each sent
// whole before the server ends the stream.
TEST(RedisHostileReplies, AReplyIsAcceptedOnlyAsAStrictReaderReadsIt) {
  const std::vector<std::string> sound = {
      "$3\r\nabc\r\n",
      "$0\r\n\r\n",
      "$-1\r\n",
      "+OK\r\n",
      "-ERR no\r\n",
      ":0\r\n",
      ":-12\r\n",
      ":9223372036854775807\r\n",
      "*-1\r\n",
      "*0\r\n",
      "*3\r\n$1\r\na\r\n:10\r\n*1\r\n+x\r\n",
      "*2\r\n$-1\r\n-E\r\n",
  };
  const std::string replacements = std::string("\r\nX0-+$*:9") + '\0';
  std::vector<std::string> cases;
  for (const auto& s : sound) {
    cases.push_back(s);
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (char c : replacements)
        if (c != s[i]) cases.push_back(s.substr(0, i) + c + s.substr(i + 1));
      cases.push_back(s.substr(0, i) + s.substr(i + 1));
      cases.push_back(s.substr(0, i + 1) + s.substr(i));
    }
  }
  std::mutex m;
  std::string current;
  ScriptedRedis server([&](const std::vector<std::string>& words) -> ScriptedRedis::Answer {
    if (words.at(0) != "GET") return {"+PONG\r\n"};
    std::lock_guard g(m);
    return {current, {}, {}, {}, ScriptedRedis::Answer::Then::Close};
  });
  QELMRedisOptions o;
  o.reply_timeout = 20s;  // every case ends with the stream
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard g(m);
      current = c;
    }
    // A connection of its own: the last one's end of stream may come late.
    auto redis = open_at(server, o);
    ASSERT_TRUE(redis);
    const auto expected = strict_reply(c);
    const auto got = run(*redis, {"GET", "k"});
    const std::string what = "reply " + ::testing::PrintToString(c);
    if (!expected) {
      EXPECT_FALSE(got) << what << " accepted";
      continue;
    }
    ASSERT_TRUE(got) << what << ": " << got.error();
    EXPECT_TRUE(same(*expected, *got)) << what;
    ++accepted;
  }
  EXPECT_GE(accepted, sound.size());
}

}  // namespace
}  // namespace qelm
