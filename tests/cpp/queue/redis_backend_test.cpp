// The Redis queue against real servers: the shared one (queue names of this
// run only) and a private one that is restarted.
#include "queue/backends/redis_backend.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "net/forked_connection.hpp"
#include "support/heap.hpp"
#include "support/outside_text.hpp"
#include "support/redis_server.hpp"
#include "support/services.hpp"
#include "unencodable_batches.hpp"

namespace qelm {
namespace {

using test::RawRedis;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

QELMQueueMessage msg(std::uint8_t b) { return QELMQueueMessage::create({b}); }

std::vector<std::string> c_ids(QELMQueueConsumer& c, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto m = c.receive();
    if (m && *m) out.push_back((*m)->id);
  }
  return out;
}

class RedisQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELM_REQUIRE_SETTING(url, "QELM_TEST_REDIS_URL");
    QELM_REQUIRE_SETTING(host, "QELM_TEST_REDIS_HOST");
    QELM_REQUIRE_SETTING(port, "QELM_TEST_REDIS_PORT");
    url_ = url;
    host_ = host;
    port_ = std::stoi(port);
    raw_ = std::make_unique<RawRedis>(host, std::stoi(port));
    ASSERT_TRUE(raw_->connected());
    select_db(url);
    q_ = test::unique_prefix("qelm-test-queue");
    options_.receive_wait = 300ms;
    options_.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard g(sleeps_lock_);
      sleeps_.push_back(d);
    };
  }
  void TearDown() override {
    if (raw_)
      for (const auto& k : raw_->cmd({"KEYS", q_ + "*"}).elements) raw_->cmd({"DEL", k});
  }
  void select_db(const std::string& url) {
    const auto slash = url.rfind('/');
    if (slash > 8 && slash + 1 < url.size()) raw_->cmd({"SELECT", url.substr(slash + 1)});
  }
  std::shared_ptr<QELMRedisQueueBackend> backend() {
    auto b = QELMRedisQueueBackend::create(q_, url_, options_);
    EXPECT_TRUE(b) << b.error().message();
    return *b;
  }
  std::vector<std::string> list(const std::string& key) { return raw_->cmd({"LRANGE", key, "0", "-1"}).elements; }

  // The shared server's URL with another address: its database kept.
  std::string url_at(const std::string& address) const {
    const auto slash = url_.rfind('/');
    return slash > 8 ? address + url_.substr(slash) : address;
  }

  std::string url_;
  std::string host_;
  int port_ = 0;
  std::unique_ptr<RawRedis> raw_;
  std::string q_;
  QELMRedisQueueOptions options_;
  std::mutex sleeps_lock_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(RedisQueueTest, OrderKeysAndAcks) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c1").value();
  const auto a = msg(1), x = msg(2);
  ASSERT_TRUE(p->send(a));
  ASSERT_TRUE(p->send_batch({x}));
  EXPECT_EQ(list(q_), (std::vector<std::string>{encode_message(a).value(), encode_message(x).value()}));
  EXPECT_EQ(b->get_queue_stats()->message_count, 2u);

  EXPECT_EQ(c->receive().value(), a);
  EXPECT_EQ(c->receive().value(), x);
  const std::string processing = q_ + "_processing:c1";
  EXPECT_EQ(list(processing).size(), 2u);
  EXPECT_TRUE(list(q_).empty());
  ASSERT_TRUE(c->ack(a.id));
  EXPECT_EQ(list(processing), (std::vector<std::string>{encode_message(x).value()}));
  EXPECT_FALSE(c->ack(a.id));  // settled already: nothing settled, and said
  EXPECT_FALSE(c->ack("never-received"));
  ASSERT_TRUE(c->ack(x.id));
  EXPECT_TRUE(list(processing).empty());

  auto s = b->get_queue_stats().value();
  EXPECT_EQ(s.queue_name, q_);
  EXPECT_EQ(s.message_count, 0u);
  EXPECT_EQ(s.consumer_count, 0u);
  EXPECT_EQ(s.producer_count, 0u);

  ASSERT_TRUE(p->send(msg(3)));
  raw_->cmd({"RPUSH", q_ + "_dlq", "kept"});
  ASSERT_TRUE(b->purge_queue());
  EXPECT_EQ(raw_->cmd({"EXISTS", q_}).integer, 0);
  EXPECT_EQ(list(q_ + "_dlq"), (std::vector<std::string>{"kept"}));
}

// A message of a batch that does not encode stops the batch there: those
// before it are pushed, it and those after it not, and the error names it.
TEST_F(RedisQueueTest, SendBatchNamesTheMessageThatDoesNotEncode) {
  auto p = backend()->create_producer().value();
  for (const auto& k : test::unencodable_batches()) {
    auto r = p->send_batch(k.messages);
    ASSERT_FALSE(r) << k.refused;
    EXPECT_EQ(r.error().kind(), QELMErrorKind::Serde);
    EXPECT_EQ(r.error().message(), k.error);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < k.refused; ++i) sent.push_back(encode_message(k.messages[i]).value());
    EXPECT_EQ(list(q_), sent) << k.refused;
    raw_->cmd({"DEL", q_});
  }
}

// Deleting the queue takes its consumer set and the consumers' lists with
// it; the dead letters stay for whoever looks at them.
TEST_F(RedisQueueTest, DeleteQueueLeavesNoConsumerStateBehind) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c1").value();
  auto gone = b->create_consumer("gone").value();
  raw_->cmd({"DEL", q_ + "_alive:gone"});        // silent from here
  auto idle = b->create_consumer("c2").value();  // takes back gone's list, keeps its generation
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->send(msg(i)));
  ASSERT_TRUE(c->receive().value());  // one message unsettled in c1's list
  raw_->cmd({"RPUSH", q_ + "_dlq", "kept"});
  ASSERT_EQ(raw_->cmd({"SCARD", q_ + "_consumers"}).integer, 2);
  ASSERT_EQ(list(q_ + "_processing:c1").size(), 1u);

  ASSERT_TRUE(b->delete_queue());
  for (const std::string& key : {q_, q_ + "_consumers", q_ + "_processing:c1", q_ + "_alive:c1", q_ + "_alive:c2"})
    EXPECT_EQ(raw_->cmd({"EXISTS", key}).integer, 0) << key;
  EXPECT_EQ(list(q_ + "_dlq"), (std::vector<std::string>{"kept"}));
  // Keys without an expiry that the queue left: none but the dead letters.
  for (const auto& key : raw_->cmd({"KEYS", q_ + "*"}).elements) EXPECT_EQ(key, q_ + "_dlq") << "left behind";
  ASSERT_TRUE(b->delete_queue());  // nothing left to delete: no error
}

// A consumer that outlives a delete still leaves its list where recovery
// and the next delete find it: taking a message and nacking one register it.
TEST_F(RedisQueueTest, AConsumerRunningThroughADeleteStaysRecoverable) {
  options_.liveness = 200ms;
  options_.receive_wait = 100ms;
  auto b = backend();
  auto p = b->create_producer().value();
  const std::string processing = q_ + "_processing:c1";
  auto registered = [&] { return raw_->cmd({"SISMEMBER", q_ + "_consumers", "c1"}).integer == 1; };
  {
    auto c1 = b->create_consumer("c1").value();
    ASSERT_TRUE(b->delete_queue());
    ASSERT_TRUE(p->send(msg(1)));
    ASSERT_TRUE(c1->receive().value());
    EXPECT_TRUE(registered());
  }  // c1 dies without an ack
  ASSERT_EQ(list(processing).size(), 1u);
  ASSERT_TRUE(b->delete_queue());
  EXPECT_EQ(raw_->cmd({"EXISTS", processing}).integer, 0);

  const auto lost = msg(2);
  {
    auto c1 = b->create_consumer("c1").value();
    ASSERT_TRUE(b->delete_queue());
    ASSERT_TRUE(p->send(lost));
    ASSERT_TRUE(c1->receive().value());
  }
  std::this_thread::sleep_for(400ms);  // c1's sign of life runs out
  auto c2 = b->create_consumer("c2").value();
  auto got = c2->receive().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, lost.id);

  // A nack after a delete: no sign of life without a place in the set.
  ASSERT_TRUE(b->delete_queue());
  ASSERT_FALSE(registered());
  auto c1 = b->create_consumer("c1").value();
  ASSERT_TRUE(p->send(msg(3)));
  const auto m = c1->receive().value().value();
  ASSERT_TRUE(b->delete_queue());
  auto after_delete = c1->nack(m.id);
  ASSERT_FALSE(after_delete);
  EXPECT_EQ(after_delete.error().message(), "Redis error: " + std::string(kRedisQueueNotHeld));
  EXPECT_EQ(raw_->cmd({"EXISTS", q_ + "_alive:c1"}).integer == 1, registered());
}

// How many BLMOVE commands a private server has run.
long long blmoves(test::RawRedis& raw) {
  const std::string info = raw.cmd({"INFO", "commandstats"}).str;
  const auto at = info.find("cmdstat_blmove:calls=");
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + 21));
}

TEST_F(RedisQueueTest, EmptyReceiveWaitsFiveSecondsPausedOneNot) {
  // A private server, so that its command counts are this test's alone.
  test::PrivateRedisServer server;
  if (!server.start()) GTEST_SKIP() << "no redis-server";
  test::RawRedis raw("127.0.0.1", server.port());
  ASSERT_TRUE(raw.connected());
  auto b = QELMRedisQueueBackend::create(q_, server.url(), QELMRedisQueueOptions{}).value();  // the default wait
  auto c = b->create_consumer("c").value();
  ASSERT_TRUE(c->pause());
  EXPECT_FALSE(c->receive().value());
  EXPECT_EQ(blmoves(raw), 0);  // no wait in the server
  ASSERT_TRUE(c->resume());
  const auto t0 = Clock::now();
  EXPECT_FALSE(c->receive().value());
  EXPECT_GE(Clock::now() - t0, 4900ms);
  EXPECT_EQ(blmoves(raw), 1);  // one wait, not two
}

TEST_F(RedisQueueTest, NacksRetryWithBackoffThenDeadLetterTheMessage) {
  auto b = backend();
  auto c = b->create_consumer("c").value();
  QELMQueueMessage m = msg(7);
  m.headers = {{"k", "v"}};
  ASSERT_TRUE(b->create_producer().value()->send(m));
  for (std::uint32_t round = 1; round <= 3; ++round) {
    auto got = c->receive().value();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->retry_count, round - 1);
    ASSERT_TRUE(c->nack(got->id));
    EXPECT_EQ(list(q_).size(), 1u);
    EXPECT_TRUE(list(q_ + "_processing:c").empty());
  }
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 4000ms}));
  auto last = c->receive().value();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->retry_count, 3u);
  ASSERT_TRUE(c->nack(last->id));
  EXPECT_EQ(sleeps_.size(), 3u);  // no wait for the dead letter
  EXPECT_TRUE(list(q_).empty());
  auto dead = list(q_ + "_dlq");
  ASSERT_EQ(dead.size(), 1u);
  auto back = decode_message(dead[0]).value();
  QELMQueueMessage expected = m;
  expected.retry_count = 3;
  EXPECT_EQ(back, expected);

  EXPECT_EQ(redis_queue_retry_delay(5, options_), 32000ms);
  EXPECT_EQ(redis_queue_retry_delay(6, options_), 60000ms);
  EXPECT_EQ(redis_queue_retry_delay(4000000000u, options_), 60000ms);
}

TEST_F(RedisQueueTest, SilentConsumersMessagesReturnToTheHead) {
  // Long enough that "early" comes while "gone" is surely alive.
  options_.liveness = 3s;
  options_.receive_wait = 100ms;
  auto b = backend();
  auto p = b->create_producer().value();
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->send(msg(i)));
  std::vector<std::string> taken;
  {
    auto gone = b->create_consumer("gone").value();
    taken.push_back(gone->receive().value()->id);
    taken.push_back(gone->receive().value()->id);
  }
  auto early = b->create_consumer("early").value();
  EXPECT_EQ(list(q_).size(), 1u);  // still alive a moment ago
  for (const auto until = Clock::now() + 60s;
       raw_->cmd({"EXISTS", q_ + "_alive:gone"}).integer != 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  auto late = b->create_consumer("late").value();
  EXPECT_EQ(list(q_).size(), 3u);
  EXPECT_EQ(c_ids(*late, 2), taken);  // back at the head, in their order
  EXPECT_EQ(raw_->cmd({"EXISTS", q_ + "_processing:gone"}).integer, 0);
}

// A consumer replaced by a newer one of its id stays replaced when the newer
// one falls silent and its list is taken back: else the replaced one takes a
// message that the newer one, silent but not replaced, hands out again. By
// the replaced one's liveness look and by its take.
TEST_F(RedisQueueTest, AReplacedConsumerStaysReplacedAfterItsIdsListIsTakenBack) {
  options_.receive_wait = 100ms;
  const std::string replaced = "Redis error: " + std::string(kRedisQueueReplaced);
  for (const bool look : {true, false}) {
    const char* step = look ? "liveness look" : "take";
    // Short: each receive begins with a liveness look. Long: none comes, and
    // the newer one's silence is its sign of life taken away.
    options_.liveness = look ? 300ms : 30s;
    auto b = backend();
    auto p = b->create_producer().value();
    auto first = b->create_consumer("y").value();
    auto second = b->create_consumer("y").value();
    ASSERT_TRUE(p->send(msg(1))) << step;
    ASSERT_TRUE(second->ack(second->receive().value().value().id)) << step;
    if (look)
      for (const auto until = Clock::now() + 60s;
           raw_->cmd({"EXISTS", q_ + "_alive:y"}).integer != 0 && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    else
      raw_->cmd({"DEL", q_ + "_alive:y"});
    ASSERT_TRUE(b->create_consumer("z").value()) << step;  // takes y's list back
    ASSERT_EQ(raw_->cmd({"SISMEMBER", q_ + "_consumers", "y"}).integer, 0) << step;
    const auto m = msg(2);
    ASSERT_TRUE(p->send(m)) << step;
    auto stale = first->receive();
    EXPECT_EQ(stale ? (*stale ? "received " + (*stale)->id : "nothing") : stale.error().message(), replaced) << step;
    auto got = second->receive();
    ASSERT_TRUE(got) << step << ": " << got.error().message();
    ASSERT_TRUE(*got) << step;
    EXPECT_EQ((*got)->id, m.id) << step;
    EXPECT_TRUE(second->ack(m.id)) << step;
    EXPECT_EQ(raw_->cmd({"LLEN", q_}).integer + raw_->cmd({"LLEN", q_ + "_processing:y"}).integer, 0) << step;
    ASSERT_TRUE(b->delete_queue()) << step;
  }
}

// The old consumer's heartbeat is still running (default liveness): the new
// consumer with its id takes its unsettled messages back at once.
TEST_F(RedisQueueTest, NewConsumerWithTheSameIdTakesBackItsUnsettledMessages) {
  auto b = backend();
  auto p = b->create_producer().value();
  QELMQueueMessage retried = msg(1);
  retried.retry_count = 2;
  ASSERT_TRUE(p->send(retried));
  for (std::uint8_t i = 2; i <= 4; ++i) ASSERT_TRUE(p->send(msg(i)));
  std::vector<std::string> taken;
  {
    auto dropped = b->create_consumer("same").value();
    taken = c_ids(*dropped, 2);
    ASSERT_EQ(taken.size(), 2u);
    auto other = b->create_consumer("other").value();  // someone else's list stays
    ASSERT_TRUE(other->receive().value());
  }
  const std::string processing = q_ + "_processing:same";
  ASSERT_EQ(list(processing).size(), 2u);
  auto again = b->create_consumer("same").value();
  EXPECT_TRUE(list(processing).empty());
  EXPECT_EQ(list(q_ + "_processing:other").size(), 1u);
  EXPECT_EQ(list(q_).size(), 3u);
  auto first = again->receive().value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, taken[0]);  // back at the head, in their order
  EXPECT_EQ(first->retry_count, 2u);
  auto second = again->receive().value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, taken[1]);
  ASSERT_TRUE(again->ack(first->id));
  EXPECT_EQ(list(processing).size(), 1u);
  // Receives of the live consumer never take its own list back.
  options_.liveness = 1ms;
  auto frequent = QELMRedisQueueBackend::create(q_, url_, options_).value()->create_consumer("busy").value();
  ASSERT_TRUE(frequent->receive().value());
  const auto fifth = msg(5);
  ASSERT_TRUE(p->send(fifth));
  std::this_thread::sleep_for(5ms);
  auto got = frequent->receive().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, fifth.id);
  EXPECT_EQ(list(q_ + "_processing:busy").size(), 2u);
}

// A settlement that settles nothing says so, the first time and every time
// again, whatever became of the message: taken over by another consumer
// (this one was silent past its liveness), its queue deleted, settled
// already, never taken by this consumer, an unknown id, its consumer
// replaced. Nothing else moves, and a nack that can only fail waits no
// back-off.
TEST_F(RedisQueueTest, AckAndNackOfAMessageNoLongerHeldFail) {
  options_.liveness = 100ms;
  options_.receive_wait = 100ms;
  const std::string not_held = "Redis error: " + std::string(kRedisQueueNotHeld);
  const std::string replaced = "Redis error: " + std::string(kRedisQueueReplaced);
  enum State { TakenOver, Deleted, AfterAck, AfterNack, NeverTaken, UnknownId, Replaced };
  for (const State state : {TakenOver, Deleted, AfterAck, AfterNack, NeverTaken, UnknownId, Replaced}) {
    for (const bool ack : {true, false}) {
      const std::string at = std::to_string(state) + (ack ? " ack" : " nack");
      auto b = backend();
      auto p = b->create_producer().value();
      const auto m = msg(1);
      ASSERT_TRUE(p->send(m));
      auto slow = b->create_consumer("slow").value();
      if (state != NeverTaken) {
        ASSERT_TRUE(slow->receive().value()) << at;
      }
      std::unique_ptr<QELMQueueConsumer> other;
      std::string id = m.id;
      switch (state) {
        case TakenOver: {
          std::this_thread::sleep_for(300ms);  // past liveness and receive wait
          other = b->create_consumer("other").value();
          auto again = other->receive().value();
          ASSERT_TRUE(again) << at;
          ASSERT_EQ(again->id, m.id) << at;
          break;
        }
        case Deleted:
          ASSERT_TRUE(b->delete_queue()) << at;
          break;
        case AfterAck:
          ASSERT_TRUE(slow->ack(id)) << at;
          break;
        case AfterNack:
          ASSERT_TRUE(slow->nack(id)) << at;
          break;
        case UnknownId:
          id = "never-received";
          break;
        case Replaced:
          other = b->create_consumer("slow").value();  // takes the list back
          break;
        default:
          break;
      }
      const auto waiting = list(q_);
      const auto sleeps = sleeps_.size();
      for (int ask = 0; ask < 2; ++ask) {
        auto r = ack ? slow->ack(id) : slow->nack(id);
        ASSERT_FALSE(r) << at << " " << ask;
        EXPECT_EQ(r.error().message(), state == Replaced ? replaced : not_held) << at << " " << ask;
      }
      EXPECT_EQ(sleeps_.size(), sleeps) << at << ": a nack that can only fail waited its back-off";
      EXPECT_EQ(list(q_), waiting) << at;  // a nack put nothing back
      EXPECT_TRUE(list(q_ + "_dlq").empty()) << at;
      if (state == TakenOver) {
        EXPECT_EQ(list(q_ + "_processing:other").size(), 1u) << at;  // still the other's
        ASSERT_TRUE(other->ack(m.id)) << at;
      }
      ASSERT_TRUE(b->delete_queue());
    }
  }
}

// Settlements that failed for good (the consumer's list taken from it, or
// the consumer replaced) leave no record that grows with them: over 40,000
// the heap grows by little once the first 5,000 are done, and each id still
// fails when asked again.
TEST_F(RedisQueueTest, SettlementsThatFailedForGoodKeepABoundedRecord) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c").value();
  const std::string not_held = "Redis error: " + std::string(kRedisQueueNotHeld);
  const std::string replaced = "Redis error: " + std::string(kRedisQueueReplaced);
  constexpr int kRound = 1000, kRounds = 40;
  std::size_t heap_at_5000 = 0;
  std::vector<std::string> first, oldest_replaced, last;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<QELMQueueMessage> batch;
    for (int i = 0; i < kRound; ++i) batch.push_back(msg(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(p->send_batch(batch)) << round;
    std::vector<std::string> ids;
    for (int i = 0; i < kRound; ++i) {
      auto m = c->receive();
      ASSERT_TRUE(m && *m) << round << " " << i;
      ids.push_back((*m)->id);
    }
    // Odd rounds: a newer consumer of the id takes the list back (this one
    // acts again after the delete); even rounds: the list is emptied.
    const bool replace = round % 2 == 1;
    if (replace) {
      ASSERT_TRUE(b->create_consumer("c")) << round;
    } else {
      raw_->cmd({"DEL", q_ + "_processing:c"});
    }
    for (const auto& id : ids) {
      auto r = replace ? c->nack(id) : c->ack(id);
      ASSERT_FALSE(r) << round;
      ASSERT_EQ(r.error().message(), replace ? replaced : not_held) << round;
    }
    if (replace) {
      ASSERT_TRUE(b->delete_queue()) << round;
    }
    if (round == 0) first = ids;
    if (round == 1) oldest_replaced = ids;
    if (round == kRounds - 1) last = ids;
    if (round == 4) heap_at_5000 = test::heap_in_use();
  }
  const auto grown = static_cast<long long>(test::heap_in_use()) - static_cast<long long>(heap_at_5000);
  EXPECT_LT(grown, 1 << 20) << "bytes kept for 35,000 more failed settlements";
  // Never a success when asked again; the latest keep their cause.
  for (const auto* ids : {&first, &oldest_replaced, &last})
    for (const std::string& id : {ids->front(), ids->back()})
      for (const bool ack : {true, false}) {
        auto r = ack ? c->ack(id) : c->nack(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), ids == &last ? replaced : not_held) << id;
      }
}

// A producer and a consumer made before a fork serve only the process that
// made them: in the child each call fails with a clear error and writes
// nothing on the parent's connections (it would settle, take and push as
// the parent); the parent goes on as before.
TEST_F(RedisQueueTest, ProducersAndConsumersServeOnlyTheProcessThatMadeThem) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c").value();
  const auto held = msg(1), waiting = msg(2);
  ASSERT_TRUE(p->send(held));
  ASSERT_EQ(c->receive().value().value().id, held.id);
  ASSERT_TRUE(p->send(waiting));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int bad = 0;
    const auto forked = [&](const auto& r, int bit) {
      if (r || r.error().message() != "Redis error: " + std::string(kConnectionOfAnotherProcess)) bad |= bit;
    };
    forked(p->send(msg(3)), 1);
    forked(c->receive(), 2);
    forked(c->ack(held.id), 4);
    forked(c->nack(held.id), 8);
    const std::string ids[] = {held.id};
    forked(c->give_back(ids), 16);
    c.reset();
    p.reset();
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "calls the child made as the parent (bits: send, receive, ack, nack, give_back)";
  EXPECT_EQ(list(q_).size(), 1u);
  EXPECT_EQ(list(q_ + "_processing:c").size(), 1u);
  EXPECT_TRUE(c->ack(held.id));
  auto next = c->receive();
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ((*next)->id, waiting.id);
  EXPECT_TRUE(c->ack(waiting.id));
  EXPECT_TRUE(p->send(msg(4)));
}

// A take that timed out and was carried out later, after the consumer had
// looked at its own list, leaves an entry there that it never delivered: it
// is found at a later liveness mark and delivered.
TEST_F(RedisQueueTest, ATakeAppliedAfterItTimedOutIsDeliveredLater) {
  test::HoldingProxy proxy(host_, port_);
  options_.connection.reply_timeout = 3s;  // every reply but the held one comes far sooner
  options_.receive_wait = 200ms;
  options_.liveness = 1200ms;  // a look every 300 ms
  auto through = QELMRedisQueueBackend::create(q_, url_at(proxy.url()), options_).value();
  auto c = through->create_consumer("c").value();
  auto p = backend()->create_producer().value();

  proxy.hold("local got");  // the take script
  auto lost = c->receive();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "Redis error: timed out waiting for the reply");
  EXPECT_EQ(c->receive().value(), std::nullopt);  // looks at its list now: the take has not landed
  const auto m = msg(7);
  ASSERT_TRUE(p->send(m));
  proxy.release();
  const std::string processing = q_ + "_processing:c";
  for (const auto until = Clock::now() + 60s; !proxy.released() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  for (const auto until = Clock::now() + 60s; list(processing).empty() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(list(processing).size(), 1u) << "the late take moved the message";

  std::optional<QELMQueueMessage> got;
  for (const auto until = Clock::now() + 60s; !got && Clock::now() < until;) {
    auto r = c->receive();
    ASSERT_TRUE(r) << r.error().message();
    got = *r;
  }
  ASSERT_TRUE(got) << "still in " << processing;
  EXPECT_EQ(got->id, m.id);
  ASSERT_TRUE(c->ack(m.id));
  EXPECT_TRUE(list(processing).empty());
  EXPECT_TRUE(list(q_).empty());
}

// How many EVAL and LREM commands a private server has run.
long long evals(test::RawRedis& raw) {
  const std::string info = raw.cmd({"INFO", "commandstats"}).str;
  long long n = 0;
  for (const std::string name : {"cmdstat_eval:calls=", "cmdstat_lrem:calls="})
    if (const auto at = info.find(name); at != std::string::npos) n += std::stoll(info.substr(at + name.size()));
  return n;
}

// A step of a consumer that timed out and is carried out late, after a new
// consumer of its id has taken its place, does nothing: the message the new
// consumer holds stays with it, and nothing else moves. In every step that
// moves entries of the consumer's list: its first look, a nack, an ack.
TEST(RedisQueueReplacedConsumer, ALateStepOfAReplacedConsumerDoesNothing) {
  test::PrivateRedisServer server;
  if (!server.start()) GTEST_SKIP() << "no redis-server";
  test::RawRedis raw("127.0.0.1", server.port());
  ASSERT_TRUE(raw.connected());
  const struct {
    const char* step;
    const char* marker;  // of the chunk the proxy holds
  } steps[] = {{"first look", "'own'"}, {"nack", "LREM"}, {"ack", "LREM"}};
  for (const auto& s : steps) {
    const std::string q = test::unique_prefix("replaced");
    QELMRedisQueueOptions o;
    o.receive_wait = 100ms;
    o.sleep = [](std::chrono::milliseconds) {};  // the nack's back-off
    QELMRedisQueueOptions held = o;
    held.connection.reply_timeout = 3s;  // the held step's; every other reply comes far sooner
    test::HoldingProxy proxy("127.0.0.1", server.port());
    auto direct = QELMRedisQueueBackend::create(q, server.url(), o).value();
    auto through = QELMRedisQueueBackend::create(q, proxy.url(), held).value();
    const auto m = msg(9);
    ASSERT_TRUE(direct->create_producer().value()->send(m)) << s.step;
    {
      std::unique_ptr<QELMQueueConsumer> old;
      if (std::string(s.step) == "first look") {
        proxy.hold(s.marker);
        auto failed = through->create_consumer("x");
        ASSERT_FALSE(failed) << s.step;
        EXPECT_EQ(failed.error().message(), "Redis error: timed out waiting for the reply") << s.step;
      } else {
        old = through->create_consumer("x").value();
        ASSERT_EQ(old->receive().value().value().id, m.id) << s.step;
        proxy.hold(s.marker);
        auto lost = std::string(s.step) == "nack" ? old->nack(m.id) : old->ack(m.id);
        ASSERT_FALSE(lost) << s.step;
        EXPECT_EQ(lost.error().message(), "Redis error: timed out waiting for the reply") << s.step;
      }
    }  // the caller gives the old consumer up and makes a new one
    auto fresh = direct->create_consumer("x").value();
    auto got = fresh->receive();
    ASSERT_TRUE(got && *got) << s.step;
    EXPECT_EQ((*got)->id, m.id) << s.step;
    const long long before = evals(raw);
    proxy.release();
    for (const auto until = Clock::now() + 60s; evals(raw) == before && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(evals(raw), before) << s.step << ": the held step was carried out";
    EXPECT_EQ(raw.cmd({"LLEN", q}).integer, 0) << s.step << ": the late step handed the message out again";
    EXPECT_EQ(raw.cmd({"LLEN", q + "_processing:x"}).integer, 1) << s.step;
    EXPECT_TRUE(fresh->ack(m.id)) << s.step;
    EXPECT_EQ(raw.cmd({"LLEN", q + "_processing:x"}).integer, 0) << s.step;
  }

  // A replaced consumer still in use acts no more, and says so.
  QELMRedisQueueOptions o;
  o.receive_wait = 100ms;
  auto b = QELMRedisQueueBackend::create(test::unique_prefix("replaced"), server.url(), o).value();
  const auto m = msg(4);
  ASSERT_TRUE(b->create_producer().value()->send(m));
  auto first = b->create_consumer("y").value();
  ASSERT_EQ(first->receive().value().value().id, m.id);
  auto second = b->create_consumer("y").value();  // takes its id's list back
  const std::string replaced = "Redis error: " + std::string(kRedisQueueReplaced);
  auto receive = first->receive();
  EXPECT_EQ(receive ? "received" : receive.error().message(), replaced);
  for (int i = 0; i < 2; ++i) {  // the same each time it is asked
    auto ack = first->ack(m.id);
    EXPECT_EQ(ack ? "acked" : ack.error().message(), replaced);
  }
  auto got = second->receive().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, m.id);
  EXPECT_TRUE(second->ack(m.id));
}

// A settlement whose reply never came may have settled the message: a later
// one that finds it gone says so, and still settles nothing else.
TEST_F(RedisQueueTest, ASettlementAfterOneWhoseReplyWasLostSaysItMayHaveSettled) {
  const std::string maybe = "Redis error: " + std::string(kRedisQueueMaybeSettled);
  const struct {
    const char* what;
    bool first_ack, then_ack;  // else: nack
  } cases[] = {
      {"ack, then ack", true, true},
      {"ack, then nack", true, false},
      {"nack, then ack", false, true},
  };
  options_.connection.reply_timeout = 3s;  // every reply but the held one comes far sooner
  for (const auto& c : cases) {
    test::HoldingProxy proxy(host_, port_);
    auto through = QELMRedisQueueBackend::create(q_, url_at(proxy.url()), options_).value();
    auto consumer = through->create_consumer("c").value();
    const auto m = msg(3);
    ASSERT_TRUE(backend()->create_producer().value()->send(m)) << c.what;
    ASSERT_TRUE(consumer->receive().value()) << c.what;
    proxy.hold("LREM");  // the ack, and the move of a nack
    auto lost = c.first_ack ? consumer->ack(m.id) : consumer->nack(m.id);
    ASSERT_FALSE(lost) << c.what;
    EXPECT_EQ(lost.error().message(), "Redis error: timed out waiting for the reply") << c.what;
    proxy.release();
    const std::string processing = q_ + "_processing:c";
    for (const auto until = Clock::now() + 60s; Clock::now() < until && !list(processing).empty();)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(list(processing).empty()) << c.what << ": the held settlement landed";
    auto again = c.then_ack ? consumer->ack(m.id) : consumer->nack(m.id);
    ASSERT_FALSE(again) << c.what;
    EXPECT_EQ(again.error().message(), maybe) << c.what;
    EXPECT_EQ(list(q_).size(), c.first_ack ? 0u : 1u) << c.what;  // the nack's requeue, once
    ASSERT_TRUE(backend()->delete_queue());
  }
}

TEST_F(RedisQueueTest, PoisonEntryIsDeadLetteredAsItWas) {
  auto b = backend();
  auto c = b->create_consumer("c").value();
  raw_->cmd({"RPUSH", q_, "not a message"});
  const auto next = msg(5);
  ASSERT_TRUE(b->create_producer().value()->send(next));
  auto r = c->receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Serialization error: expected ident at line 1 column 2");
  EXPECT_EQ(list(q_ + "_dlq"), (std::vector<std::string>{"not a message"}));
  EXPECT_TRUE(list(q_ + "_processing:c").empty());
  EXPECT_EQ(c->receive().value(), next);
}

// An entry that does not decode shows its keys and values as peer texts,
// never as a forged line or a megabyte of error.
TEST_F(RedisQueueTest, AnEntryThatDoesNotDecodeShowsItsTextEscaped) {
  auto b = backend();
  auto c = b->create_consumer("c").value();
  raw_->cmd({"RPUSH", q_, R"({"timestamp":{"\u001b[31mred\n2026 INFO forged":1}})"});
  auto forged = c->receive();
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().message(),
            "Serialization error: unknown field `\\x1b[31mred\\n2026 INFO forged`, expected `secs_since_epoch` or "
            "`nanos_since_epoch` at line 1 column 48");
  std::size_t entries = 1;
  for (const auto& t : test::outside_texts()) {
    const std::string q = test::json_quoted(t.bytes);
    for (const std::string& entry : {"{\"timestamp\":{" + q + ":1}}", "{\"payload\":" + q + "}", q}) {
      raw_->cmd({"RPUSH", q_, entry});
      ++entries;
      auto r = c->receive();
      ASSERT_FALSE(r) << t.name;
      EXPECT_TRUE(test::fit_to_show(r.error().message(), 512)) << t.name;
    }
  }
  EXPECT_EQ(list(q_ + "_dlq").size(), entries);
}

// Were ack or nack to wait for the receive, they would wait until its time
// runs out: the message it waits for comes from the nack.
TEST_F(RedisQueueTest, AckAndNackDoNotWaitBehindABlockingReceive) {
  // A private server, whose one blocked client is the waiting receive.
  test::PrivateRedisServer server;
  if (!server.start()) GTEST_SKIP() << "no redis-server";
  test::RawRedis raw("127.0.0.1", server.port());
  ASSERT_TRUE(raw.connected());
  options_.receive_wait = 20000ms;
  auto b = QELMRedisQueueBackend::create(q_, server.url(), options_).value();
  auto c = b->create_consumer("c").value();
  ASSERT_TRUE(b->create_producer().value()->send(msg(1)));
  ASSERT_TRUE(b->create_producer().value()->send(msg(2)));
  const auto first = c->receive().value().value();
  const auto second = c->receive().value().value();
  std::atomic<bool> receiving{true};
  std::optional<QELMQueueMessage> requeued;
  std::jthread waiter([&] {
    requeued = c->receive().value();  // the nacked message, once it is back
    receiving = false;
  });
  for (const auto until = Clock::now() + 60s;
       raw.cmd({"INFO", "clients"}).str.find("blocked_clients:1\r\n") == std::string::npos && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  const auto t0 = Clock::now();
  ASSERT_TRUE(c->ack(first.id));
  EXPECT_TRUE(receiving.load());
  ASSERT_TRUE(c->nack(second.id));
  EXPECT_LT(Clock::now() - t0, options_.receive_wait / 2);
  waiter.join();
  ASSERT_TRUE(requeued);
  EXPECT_EQ(requeued->id, second.id);
  EXPECT_EQ(requeued->retry_count, 1u);
  EXPECT_EQ(raw.cmd({"LRANGE", q_ + "_processing:c", "0", "-1"}).elements.size(), 1u);
}

TEST_F(RedisQueueTest, ThreadedConsumersLoseNothing) {
  auto b = backend();
  constexpr int kMessages = 400;
  std::set<std::string> sent;
  std::vector<QELMQueueMessage> batch;
  for (int i = 0; i < kMessages; ++i) {
    batch.push_back(msg(static_cast<std::uint8_t>(i)));
    sent.insert(batch.back().id);
  }
  std::mutex lock;
  std::multiset<std::string> got;
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  // However the test ends, the consumers stop before they are joined.
  const struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } stop_guard{stop};
  // An empty receive is no sign of the end (the producer may be slower than
  // the receive's wait): consumers go on until every message is in.
  const auto until = Clock::now() + 60s;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto c = b->create_consumer("t" + std::to_string(t)).value();
      while (!stop && acked < kMessages && Clock::now() < until) {
        auto m = c->receive();
        ASSERT_TRUE(m) << m.error().message();
        if (!*m) continue;
        ASSERT_TRUE(c->ack((*m)->id));
        std::lock_guard g(lock);
        got.insert((*m)->id);
        ++acked;
      }
    });
  }
  auto p = b->create_producer().value();
  for (std::size_t i = 0; i < batch.size(); i += 50)
    ASSERT_TRUE(p->send_batch(std::vector<QELMQueueMessage>(batch.begin() + i, batch.begin() + i + 50)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  EXPECT_EQ(got.size(), sent.size());
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(list(q_ + "_processing:t" + std::to_string(t)).empty());
}

TEST_F(RedisQueueTest, UrlErrorsNeverShowThePassword) {
  EXPECT_EQ(QELMRedisQueueBackend::create("q", "http://user:s3cret@127.0.0.1/").error().message(),
            "Redis error: not a Redis URL (expected redis://host[:port][/db])");
  auto bad = QELMRedisQueueBackend::create("q", "redis://user:s3cret@127.0.0.1:6379/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), QELMErrorKind::RedisError);
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos);

  test::PrivateRedisServer nobody;  // a free port, never started
  options_.connection.sleep = [](std::chrono::milliseconds) {};
  auto b =
      QELMRedisQueueBackend::create("q", "redis://user:s3cret@127.0.0.1:" + std::to_string(nobody.port()), options_);
  ASSERT_TRUE(b);  // nothing connects yet
  for (auto r : {(*b)->create_producer().error(), (*b)->create_consumer("c").error(), (*b)->get_queue_stats().error(),
                 (*b)->purge_queue().error()}) {
    EXPECT_EQ(r.kind(), QELMErrorKind::RedisError);
    EXPECT_EQ(r.message().find("s3cret"), std::string::npos) << r.message();
  }
}

// ---- a hostile server --------------------------------------------------------

// The script that gives a new consumer its generation.
bool issues_generation(const std::vector<std::string>& words) {
  return words.at(0) == "EVAL" && words.at(1).find("'TIME'") != std::string::npos;
}

// EVAL (the consumer's scripts) finds nothing, a new consumer gets
// generation 1; RPUSH and BLMOVE get the answers given.
test::ScriptedRedis::Script queue_script(test::ScriptedRedis::Answer rpush, test::ScriptedRedis::Answer blmove = {}) {
  return [=](const std::vector<std::string>& words) -> test::ScriptedRedis::Answer {
    if (issues_generation(words)) return {"$1\r\n1\r\n"};
    if (words.at(0) == "RPUSH") return rpush;
    if (words.at(0) == "BLMOVE") return blmove;
    return {"$-1\r\n"};
  };
}

TEST(RedisQueueHostileServer, OnlyAListLengthThatHoldsThePushIsASend) {
  const std::string long_error = "-ERR " + std::string(9000, 'x') + "\r\n";
  const std::string long_error_excerpt = "Redis error: ERR " + std::string(252, 'x') + "... (9004 bytes)";
  const struct {
    const char* reply;
    const char* error;  // nullptr: sent
  } cases[] = {
      {":1\r\n", nullptr},
      {":42\r\n", nullptr},
      {"+OK\r\n", "Redis error: unexpected reply: a simple string"},
      {"$3\r\nfoo\r\n", "Redis error: unexpected reply: a bulk string"},
      {"*1\r\n:1\r\n", "Redis error: unexpected reply: an array"},
      {"$-1\r\n", "Redis error: unexpected reply: a null"},
      {":0\r\n", "Redis error: unexpected list length 0"},
      {"-ERR nope\r\n", "Redis error: ERR nope"},
      // The server's text as peer texts are shown: U+FFFD, controls escaped.
      {"-ERR caf\xe9 \x1b[2J\x0b"
       "forged \xc2\x85\r\n",
       "Redis error: ERR caf\xef\xbf\xbd \\x1b[2J\\x0bforged \\u0085"},
      {long_error.c_str(), long_error_excerpt.c_str()},
  };
  for (const auto& c : cases) {
    test::ScriptedRedis server(queue_script({c.reply}));
    auto p = QELMRedisQueueBackend::create("q", server.url()).value()->create_producer().value();
    for (auto r : {p->send(msg(1)), p->send_batch({msg(2)})}) {
      if (!c.error) {
        EXPECT_TRUE(r) << c.reply << ": " << r.error().message();
        continue;
      }
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().message(), c.error) << c.reply;
    }
  }
  test::ScriptedRedis short_count(queue_script({":1\r\n"}));
  auto p = QELMRedisQueueBackend::create("q", short_count.url()).value()->create_producer().value();
  auto r = p->send_batch({msg(1), msg(2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Redis error: unexpected list length 1");
}

// A queue name that holds what the keys of a queue add to its name would
// meet another queue's keys (a queue "x_generation" would be the generation
// of "x"): refused, before anything connects. The dead letters' and the
// retry counter's names are other programs' to read: "x_dlq" stays a name.
TEST(RedisQueueNames, ANameThatWouldMeetAnotherQueuesKeysIsRefused) {
  const struct {
    const char* name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"x_generation", "ends in \"_generation\""},
      {"x_generation_ids", "ends in \"_generation_ids\""},
      {"x_consumers", "ends in \"_consumers\""},
      {"x_generation:a", "holds \"_generation:\""},
      {"x_alive:a", "holds \"_alive:\""},
      {"x_processing:a", "holds \"_processing:\""},
      {"a_alive:b_c", "holds \"_alive:\""},
      {"x_dlq", nullptr},
      {"x_meta", nullptr},
      {"x_generations", nullptr},
      {"x_alive", nullptr},
      {"jobs", nullptr},
  };
  for (const auto& c : cases) {
    auto b = QELMRedisQueueBackend::create(c.name, "redis://127.0.0.1:1");
    if (!c.error) {
      EXPECT_TRUE(b) << c.name << ": " << b.error().message();
      continue;
    }
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().kind(), QELMErrorKind::RedisError) << c.name;
    EXPECT_NE(b.error().message().find(c.error), std::string::npos) << c.name << ": " << b.error().message();
    EXPECT_NE(b.error().message().find("another queue"), std::string::npos) << b.error().message();
  }
}

// A take whose reply came whole but unusable (an error after the script
// ran, a reply of another type) may have moved an entry: the next receive
// looks at the consumer's own list first, not at the next liveness mark.
TEST(RedisQueueHostileServer, AnUnusableTakeReplyStartsALookAtTheOwnList) {
  for (const char* reply : {"-ERR boom\r\n", ":1\r\n", "*0\r\n"}) {
    std::atomic<int> takes{0};
    test::ScriptedRedis server([&](const std::vector<std::string>& words) -> test::ScriptedRedis::Answer {
      if (issues_generation(words)) return {"$1\r\n1\r\n"};
      if (words.at(0) == "LRANGE") return {"*0\r\n"};
      if (words.at(0) == "BLMOVE") return {"$-1\r\n"};
      if (words.at(0) == "EVAL" && words.at(1).find("SMEMBERS") == std::string::npos)
        return {++takes == 1 ? reply : "$-1\r\n"};  // the take
      return {":0\r\n"};
    });
    QELMRedisQueueOptions o;
    o.receive_wait = 100ms;
    auto c = QELMRedisQueueBackend::create("q", server.url(), o).value()->create_consumer("c").value();
    EXPECT_FALSE(c->receive()) << reply;
    auto second = c->receive();
    EXPECT_TRUE(second && !*second) << reply;
    const auto commands = server.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "LRANGE"), commands.end()) << reply;
  }
}

// A surplus after the reply of the liveness look, in the same read as the
// take's own reply, would stand in for the take: the receive fails instead,
// and nothing is delivered.
TEST(RedisQueueHostileServer, ASurplusAfterTheLivenessLookIsNeverDeliveredAsAMessage) {
  const std::string forged = encode_message(QELMQueueMessage::create({'f', 'o', 'r', 'g', 'e', 'd'})).value();
  const std::string bulk = "$" + std::to_string(forged.size()) + "\r\n" + forged + "\r\n";
  test::ScriptedRedis server([&](const std::vector<std::string>& words) -> test::ScriptedRedis::Answer {
    if (words.at(0) == "LRANGE") return {"*0\r\n"};  // the consumer's own list is empty
    if (issues_generation(words)) return {"$1\r\n1\r\n"};
    if (words.at(0) != "EVAL") return {"$-1\r\n"};
    if (words.at(1).find("SMEMBERS") != std::string::npos)
      return {words.size() == 8 ? ":0\r\n" : ":0\r\n" + bulk + "$-1\r\n"};  // a new consumer's, or a receive's
    return {};                                                              // the take: its answer came above
  });
  QELMRedisQueueOptions o;
  o.liveness = 0ms;  // the look goes with every receive
  o.receive_wait = 100ms;
  auto c = QELMRedisQueueBackend::create("q", server.url(), o).value()->create_consumer("c").value();
  auto r = c->receive();
  ASSERT_FALSE(r) << (r.value() ? std::string(r.value()->payload.begin(), r.value()->payload.end()) : "nothing");
  EXPECT_EQ(r.error().message(), "Redis error: the server sent bytes that no command asked for");
}

// Every byte comes within the reply timeout, the whole reply does not: the
// send, the consumer's creation and the wait of a receive all end at their
// deadline.
TEST(RedisQueueHostileServer, ADrippingReplyEndsAtItsDeadline) {
  QELMRedisQueueOptions o;
  o.connection.reply_timeout = 300ms;
  o.receive_wait = 200ms;
  const std::string message = encode_message(msg(1)).value();
  const std::string bulk = "$" + std::to_string(message.size()) + "\r\n" + message + "\r\n";
  {
    test::ScriptedRedis server(queue_script({":1\r\n", 150ms}));
    auto r = QELMRedisQueueBackend::create("q", server.url(), o).value()->create_producer().value()->send(msg(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Redis error: timed out waiting for the reply");
  }
  {
    test::ScriptedRedis server([](const std::vector<std::string>&) -> test::ScriptedRedis::Answer {
      return {":0\r\n", 150ms};
    });
    auto c = QELMRedisQueueBackend::create("q", server.url(), o).value()->create_consumer("c");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Redis error: timed out waiting for the reply");
  }
  test::ScriptedRedis server(queue_script({":1\r\n"}, {bulk, 30ms}));
  auto c = QELMRedisQueueBackend::create("q", server.url(), o).value()->create_consumer("c").value();
  auto r = c->receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Redis error: timed out waiting for the reply");
}

// A receive has one deadline, its wait plus one reply timeout, for all its
// steps: a server that answers each step just inside the reply timeout (the
// take finds nothing, the wait says a message came, another consumer was
// quicker, again and again) holds it no longer.
TEST(RedisQueueHostileServer, AReceiveLastsItsWaitPlusOneReplyTimeoutAtMost) {
  constexpr auto kTimeout = 1000ms, kWait = 200ms;
  test::ScriptedRedis server([](const std::vector<std::string>& words) -> test::ScriptedRedis::Answer {
    if (issues_generation(words)) return {"$1\r\n1\r\n"};
    if (words.at(0) == "BLMOVE") return {"$1\r\nx\r\n", 135ms};  // 945 ms
    if (words.at(0) == "EVAL" && words.at(1).find("SMEMBERS") == std::string::npos)
      return {"$-1\r\n", 180ms};  // the take: 900 ms
    // Every other step a run may take: the look at its own list (after a
    // take cut off by the deadline), the liveness look.
    if (words.at(0) == "LRANGE") return {"*0\r\n"};
    return {":0\r\n"};
  });
  QELMRedisQueueOptions o;
  o.connection.reply_timeout = kTimeout;
  o.receive_wait = kWait;
  auto c = QELMRedisQueueBackend::create("q", server.url(), o).value()->create_consumer("c").value();
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    auto r = c->receive();
    const auto took = Clock::now() - started;
    // Nothing, or the step cut by the deadline.
    if (r)
      EXPECT_FALSE(*r) << round;
    else
      EXPECT_EQ(r.error().message(), "Redis error: timed out waiting for the reply") << round;
    EXPECT_GE(took, kWait) << round;
    EXPECT_LT(took, kWait + kTimeout + 800ms) << round;  // each step in its own timeout: 2.75 s
  }
}

// A receive that must open a connection first (the last one was closed)
// spends its one deadline on the connect, AUTH and SELECT too: set-up steps
// that each answer inside a reply timeout, but not both inside one, end the
// receive within its wait plus one reply timeout.
TEST(RedisQueueHostileServer, AReceiveThatSetsUpAConnectionKeepsItsDeadline) {
  constexpr auto kTimeout = 1000ms, kWait = 200ms;
  std::atomic<int> auths{0};
  test::ScriptedRedis server([&](const std::vector<std::string>& words) -> test::ScriptedRedis::Answer {
    // The first connection's set-up is quick; every later one 2 x 600 ms.
    if (words.at(0) == "AUTH") return {"+OK\r\n", ++auths > 1 ? 120ms : 0ms};
    if (words.at(0) == "SELECT") return {"+OK\r\n", auths > 1 ? 120ms : 0ms};
    if (issues_generation(words)) return {"$1\r\n1\r\n"};
    test::ScriptedRedis::Answer nothing{":0\r\n"};
    if (words.back() == "own") nothing.then = test::ScriptedRedis::Answer::Then::Close;
    if (words.at(0) == "BLMOVE") return {"$-1\r\n"};
    if (words.at(0) == "EVAL" && words.at(1).find("SMEMBERS") == std::string::npos) return {"$-1\r\n"};
    return nothing;
  });
  QELMRedisQueueOptions o;
  o.connection.reply_timeout = kTimeout;
  o.receive_wait = kWait;
  const std::string url = "redis://:pw@127.0.0.1:" + server.url().substr(server.url().rfind(':') + 1) + "/2";
  auto c = QELMRedisQueueBackend::create("q", url, o).value()->create_consumer("c").value();
  // AUTH, SELECT, the generation and the first look answered, then closed:
  // the receive needs a fresh connection.
  for (const auto until = Clock::now() + 60s; server.answered() < 4 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.answered(), 4u);
  const auto started = Clock::now();
  auto r = c->receive();
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Redis error: timed out waiting for the reply");
  EXPECT_GE(auths.load(), 2);
  EXPECT_LT(took, kWait + kTimeout + 800ms);  // each set-up step in its own timeout: 1.2 s and more
}

TEST(RedisQueueRestart, OperationsRecoverAfterTheServerComesBack) {
  test::PrivateRedisServer server;
  if (!server.start()) GTEST_SKIP() << "no redis-server";
  QELMRedisQueueOptions options;
  options.receive_wait = 100ms;
  auto b = QELMRedisQueueBackend::create("rq", server.url(), options).value();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c").value();
  ASSERT_TRUE(p->send(msg(1)));
  const auto before = c->receive().value().value();

  server.stop();
  auto failed = p->send(msg(2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QELMErrorKind::RedisError);
  ASSERT_TRUE(server.start());

  const auto m = msg(3);
  const auto deadline = Clock::now() + 60s;
  QELMResult<void> sent = fail(QELMError::other("not tried"));
  while (!(sent = p->send(m)) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sent) << sent.error().message();
  std::optional<QELMQueueMessage> got;
  while (!got && Clock::now() < deadline) {
    auto r = c->receive();
    if (r) got = *r;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, m.id);
  // Its list went with the old server: the ack settled nothing and says so.
  auto late = c->ack(before.id);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "Redis error: " + std::string(kRedisQueueNotHeld));
}

}  // namespace
}  // namespace qelm
