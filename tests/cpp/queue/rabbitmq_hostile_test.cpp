// The RabbitMQ queue against hostile brokers on loopback: stalls at every
// phase, surplus, bounds, broker texts, refusals on a channel set up again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/utf8.hpp"
#include "rabbitmq_fake_broker.hpp"
#include "support/heap.hpp"
#include "support/http_standin.hpp"

namespace qelm {
namespace {

using namespace test;

// Deadlines not under test, far past the work.
QELMRabbitMQOptions brisk() {
  QELMRabbitMQOptions o;
  o.amqp.connect_timeout = 20s;
  o.amqp.reply_timeout = 5s;
  o.receive_timeout = 5s;
  return o;
}

std::string body_of(std::uint8_t b) {
  std::string body;
  EXPECT_TRUE(encode_message(QELMQueueMessage::create({b}), body));
  return body;
}

// The peak resident size since the last reset_peak_rss().
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// A broker that stalls at each phase of an exchange, in each manner: the
// waiting call ends within its deadline, its failure says what may have
// happened, and closing the connection takes no longer than the reply
// timeout, whatever the broker does next.
TEST(RabbitMQPeer, AStalledBrokerHoldsNoCallAndNoCloseBeyondTheReplyTimeout) {
  using Manner = Peer::Manner;
  enum class Phase { InsideABody, InsideAFrame, NotReading, AfterAPublish, CutAfterAPublish, ResetAfterAPublish };
  struct Case {
    Phase phase;
    Manner manner;
    std::string_view error;  // a part of the send's failure
  };
  const std::string_view may = "the broker may have delivered";
  const std::string_view cut_short = "the broker did not take it";  // written in part
  const Case cases[] = {
      {Phase::InsideABody, Manner::Silent, ""},       {Phase::InsideABody, Manner::Heartbeats, ""},
      {Phase::InsideABody, Manner::Drip, ""},         {Phase::InsideAFrame, Manner::Silent, ""},
      {Phase::InsideAFrame, Manner::Drip, ""},        {Phase::NotReading, Manner::NotReading, cut_short},
      {Phase::AfterAPublish, Manner::Silent, may},    {Phase::AfterAPublish, Manner::Heartbeats, may},
      {Phase::CutAfterAPublish, Manner::Silent, may}, {Phase::ResetAfterAPublish, Manner::Silent, may},
  };
  const std::string big(16 << 20, 'x');
  for (const auto& c : cases) {
    const auto at = static_cast<int>(c.phase) * 10 + static_cast<int>(c.manner);
    std::atomic<bool> client_went{false};
    Latch held;  // the broker's hold is over
    FakeBroker broker([&](Peer& p) {
      p.keep_bodies = false;
      if (!p.handshake() || !p.serve_until(50, 10)) return;
      std::string drip;
      switch (c.phase) {
        case Phase::InsideABody:
          if (!p.serve_until(60, 20)) return;
          p.deliver("c", 1);
          p.header(1, 100000);
          p.frame(3, 1, std::string(10, 'b'));
          drip = std::string(100000, 'b');
          break;
        case Phase::InsideAFrame: {
          if (!p.serve_until(60, 20)) return;
          const std::string deliver =
              Peer::method_bytes(1, 60, 60, Args().shortstr("c").u64(1).u8(0).shortstr("").shortstr("q"));
          p.raw(deliver.substr(0, 9));
          drip = deliver.substr(9);
          break;
        }
        case Phase::NotReading:
          break;
        case Phase::AfterAPublish:
        case Phase::CutAfterAPublish:
        case Phase::ResetAfterAPublish:
          if (!p.serve_until(60, 40)) return;
          if (c.phase == Phase::CutAfterAPublish) return p.cut();
          if (c.phase == Phase::ResetAfterAPublish) return p.reset();
          break;
      }
      client_went = p.hold(c.manner, 20s, drip);
      // Not read, the client's end shows only once what it wrote is read.
      if (c.manner == Manner::NotReading) client_went = p.hold(Manner::Silent, 20s);
      held.open();
    });
    auto options = brisk();
    options.amqp.reply_timeout = 1s;  // under test; the bounds below are what a call without it would pass
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options);
    ASSERT_TRUE(b) << at << ": " << b.error().message();
    std::unique_ptr<QELMQueueConsumer> consumer;
    if (c.phase == Phase::InsideABody || c.phase == Phase::InsideAFrame) consumer = (*b)->create_consumer("c").value();
    auto producer = (*b)->create_producer().value();
    auto t0 = Clock::now();
    std::string failure;
    if (c.phase == Phase::NotReading) {  // a body that outgrows the socket buffers, sent as it is
      auto sent = (*b)->connection()->publish("q", {&big, 1});
      ASSERT_FALSE(sent) << at;
      failure = sent.error().reason.str();
    } else {
      auto sent = producer->send(QELMQueueMessage::create({1}));
      ASSERT_FALSE(sent) << at;
      failure = sent.error().message();
    }
    EXPECT_LT(Clock::now() - t0, 10s) << at;
    EXPECT_NE(failure.find(c.error), std::string::npos) << at << ": " << failure;
    // The client drops the connection by itself, before it is closed below.
    if (c.phase != Phase::CutAfterAPublish && c.phase != Phase::ResetAfterAPublish) {
      EXPECT_TRUE(held.wait(30s)) << at;
      EXPECT_TRUE(client_went) << at;
    }
    producer.reset();
    t0 = Clock::now();
    consumer.reset();
    b->reset();
    EXPECT_LT(Clock::now() - t0, 10s) << at;
    broker.join();
  }
}

// Commands wait behind a reconnection that the broker holds until told;
// those whose callers gave up meanwhile never reach the broker.
TEST(RabbitMQPeer, ACommandWhoseCallerGaveUpIsNeverSent) {
  std::vector<std::string> routed, declared;  // by the second connection
  Latch reconnecting, gave_up;
  FakeBroker broker(2, [&](Peer& p, int index) {
    if (index == 0) {
      if (p.handshake()) p.serve_until(60, 10);  // then cut: the client reconnects at once
      return;
    }
    if (!p.protocol_header()) return;
    reconnecting.open();
    if (!gave_up.wait()) return;
    p.start();
    if (!p.expect(10, 11)) return;
    p.tune();
    if (!p.expect(10, 31) || !p.expect(10, 40)) return;
    p.send(0, 10, 41, Args().shortstr(""));
    std::uint64_t published = 0;
    for (auto m = p.serve(); m; m = p.serve()) {
      if (m->is(50, 10)) declared.push_back(m->shortstr(2));
      if (m->is(60, 40)) {
        routed.push_back(m->shortstr(2 + 1 + m->shortstr(2).size()));
        p.send(1, 60, 80, Args().u64(++published).u8(0));
      }
    }
  });
  QELMAmqpOptions options;
  options.connect_timeout = 60s;  // the reconnection waits for the test, far within it
  options.reply_timeout = 1s;     // how long a caller waits for its command to be taken up
  auto conn = AmqpConnection::open(broker.uri(), options).value();
  ASSERT_TRUE(reconnecting.wait());
  const std::string body = body_of(1);
  std::expected<void, AmqpPublishFailure> late;
  std::expected<AmqpDeclareOk, ErrorText> late_declared;
  {
    std::jthread publisher([&] { late = conn->publish("late", {&body, 1}); });
    std::jthread declarer([&] { late_declared = conn->declare_queue("late"); });
  }
  gave_up.open();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason.view(), "timed out waiting for the broker; the message was not sent");
  ASSERT_FALSE(late_declared);
  EXPECT_EQ(late_declared.error().view(), "timed out waiting for the broker; the request was not sent");
  auto on_time = conn->publish("on-time", {&body, 1});
  EXPECT_TRUE(on_time) << on_time.error().reason;
  conn.reset();
  broker.join();
  EXPECT_EQ(routed, std::vector<std::string>{"on-time"});
  EXPECT_EQ(declared, std::vector<std::string>{});
}

// What the broker buffers beyond the prefetch, and a body larger than the
// bound, drop the connection before the memory is taken.
TEST(RabbitMQPeer, DeliveriesAndBodiesBeyondTheBoundsDropTheConnection) {
  struct Case {
    std::uint64_t announced;  // 0: a flood of small deliveries instead
    bool kept;
  };
  const Case cases[] = {{1000, true},        {1001, false},  {4ull << 30, false}, {1ull << 40, false},
                        {1ull << 63, false}, {~0ull, false}, {0, false}};
  for (const auto& c : cases) {
    std::atomic<bool> client_went{false};
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      if (c.announced == 0) {
        for (std::uint64_t tag = 1; tag <= 5000 && !client_went; ++tag) {
          p.deliver("c", tag);
          p.content(1, body_of(1));
          if (tag % 100 == 0) client_went = p.hold(Peer::Manner::Silent, 1ms);
        }
      } else {
        p.deliver("c", 1);
        p.header(1, c.announced);
        if (c.kept) p.frame(3, 1, std::string(c.announced, 'z'));
      }
      // A kept delivery is taken (and rejected, with its fence) before the
      // connection ends: nothing of a gone connection is handed out.
      if (c.kept) {
        client_went = !p.serve_until(60, 10);
        return;
      }
      client_went = client_went || p.hold(Peer::Manner::Silent, 20s);
    });
    auto options = brisk();
    options.amqp.reply_timeout = 20s;
    options.amqp.prefetch = 10;
    options.amqp.max_body = 1000;
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    const auto t0 = Clock::now();
    if (c.kept) {
      auto r = consumer->receive();
      ASSERT_FALSE(r) << c.announced;  // the body is no message, but it came whole
      EXPECT_TRUE(r.error().message().starts_with("Serialization error: ")) << r.error().message();
    }
    broker.join();
    EXPECT_EQ(client_went.load(), !c.kept) << c.announced;
    if (!c.kept) {
      EXPECT_LT(Clock::now() - t0, 10s) << c.announced;  // at once, not at the reply timeout
    }
  }
}

// A publish sends from the caller's bytes.
TEST(RabbitMQPeer, APublishDoesNotCopyItsBody) {
  FakeBroker broker([&](Peer& p) {
    p.keep_bodies = false;
    if (!p.handshake() || !p.serve_until(60, 40)) return;
    p.send(1, 60, 80, Args().u64(1).u8(0));
    while (p.serve()) {
    }
  });
  auto options = brisk().amqp;
  options.reply_timeout = 10s;  // the write of one body is bounded by it
  auto conn = AmqpConnection::open(broker.uri(), options).value();
  const std::string body(64 << 20, 'x');
  reset_peak_rss();
  const std::size_t before = peak_rss_kib();
  ASSERT_TRUE(conn->publish("q", {&body, 1}));
  EXPECT_LT(peak_rss_kib() - before, 16u << 10) << "KiB over the peak before";
  conn.reset();
}

// Settlements written together share one round trip.
TEST(RabbitMQPeer, SettlementsWrittenTogetherShareOneFence) {
  enum class Way { AckBatch, GiveBack, Dropped };
  for (const Way way : {Way::AckBatch, Way::GiveBack, Way::Dropped}) {
    int settled = 0, fences = 0;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= 50; ++tag) {
        p.deliver("c", tag);
        p.content(1, body_of(static_cast<std::uint8_t>(tag)));
      }
      for (auto m = p.serve(); m; m = p.serve()) {
        if (m->is(60, 80) || m->is(60, 120)) ++settled;
        if (m->is(60, 10)) ++fences;
      }
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
    auto consumer = b->create_consumer("c").value();
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(consumer->receive().value().value().id);
    if (way == Way::AckBatch) {
      EXPECT_TRUE(consumer->ack_batch(ids));
    }
    if (way == Way::GiveBack) {
      EXPECT_TRUE(consumer->give_back(ids));
    }
    consumer.reset();
    b.reset();
    broker.join();
    EXPECT_EQ(settled, 50) << static_cast<int>(way);
    // Besides the channel's own basic.qos; a consumer dropped writes its give-back with its
    // cancellation, waiting for no fence (the close behind it is answered after them).
    EXPECT_EQ(fences, way == Way::Dropped ? 0 : 1) << static_cast<int>(way);
  }
}

// A broker's text as it may come, and as it is to be shown (a shown text of
// 508 bytes stands for one cut to 512 bytes with "...").
struct BrokerText {
  std::string text, shown;
};
const BrokerText kBrokerTexts[] = {
    {"NOT_ALLOWED \xff\xfe", "NOT_ALLOWED \xEF\xBF\xBD\xEF\xBF\xBD"},
    {std::string("a\0b\x1b[31m\r\nc", 11), "a\\x00b\\x1b[31m\\r\\nc"},
    {std::string(250, 'x') + "\xC3", std::string(250, 'x') + "\xEF\xBF\xBD"},
    {"NEL \xC2\x85 CSI \xC2\x9B"
     "2J",
     "NEL \\u0085 CSI \\u009b2J"},
    {std::string(255, '\x01'), std::string(508, 'x')},  // 1,020 bytes escaped
};

void expect_shown(const std::string& message, const std::string& prefix, const BrokerText& c) {
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  const std::string shown = message.substr(prefix.size());
  EXPECT_TRUE(is_valid_utf8(shown));
  if (c.shown.size() == 508) {
    EXPECT_EQ(shown.size(), 512u);
    EXPECT_TRUE(shown.starts_with("\\x01\\x01") && shown.ends_with("...")) << shown;
  } else {
    EXPECT_EQ(shown, c.shown);
  }
}

// Texts from the broker reach callers as UTF-8, control characters escaped,
// bounded, on the handshake and on a working connection alike.
TEST(RabbitMQPeer, BrokerTextsAreShownAsBoundedUtf8) {
  // Closed at login, or by a connection.close or a channel.close answering a
  // request on the open connection.
  enum class At { Login, Connection, Channel };
  for (At at : {At::Login, At::Connection, At::Channel}) {
    const bool at_login = at == At::Login;
    for (const auto& c : kBrokerTexts) {
      FakeBroker broker([&](Peer& p) {
        std::optional<Method> request;
        if (at_login) {
          if (!p.protocol_header()) return;
          p.start();
          if (!p.expect(10, 11)) return;
        } else {
          // The queue's declaration on the connection that is open, unanswered.
          if (!p.handshake() || !p.serve_until(60, 10) || !(request = p.next())) return;
        }
        if (at == At::Channel)
          p.send(request->channel, 20, 40, Args().u16(530).shortstr(c.text).u16(50).u16(10));
        else
          p.close_connection(530, c.text);
        p.next();
      });
      std::string message;
      if (at_login) {
        auto r = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk());
        ASSERT_FALSE(r);
        message = r.error().message();
      } else {
        auto conn = AmqpConnection::open(broker.uri(), brisk().amqp).value();
        auto r = QELMRabbitMQQueueBackend::on_connection("q", conn, brisk());
        ASSERT_FALSE(r);
        message = r.error().message();
      }
      const std::string prefix = at_login ? "RabbitMQ error: login failed: connection closed by the broker: 530 "
                                 : at == At::Connection
                                     ? "RabbitMQ error: queue.declare: connection closed by the broker: 530 "
                                     : "RabbitMQ error: queue.declare: channel closed by the broker: 530 ";
      expect_shown(message, prefix, c);
    }
  }
}

// A returned message's text fails its publish in the same form.
TEST(RabbitMQPeer, AReturnedMessagesTextIsShownAsBoundedUtf8) {
  for (const auto& c : kBrokerTexts) {
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake()) return;
      auto publish = p.serve_until(60, 40);
      if (!publish) return;
      p.send(1, 60, 50, Args().u16(312).shortstr(c.text).shortstr("").shortstr("q"));
      p.content(1, publish->body);
      p.send(1, 60, 80, Args().u64(1).u8(0));
      p.next();  // until the client goes
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
    auto sent = b->create_producer().value()->send(QELMQueueMessage::create({1}));
    ASSERT_FALSE(sent);
    expect_shown(sent.error().message(), "RabbitMQ error: message returned: 312 ", c);
    b.reset();
    broker.join();
  }
}

// A broker that allows one channel gets all traffic on it.
TEST(RabbitMQPeer, InspectingKeepsToTheChannelsTheBrokerAllows) {
  std::set<std::uint16_t> channels;
  FakeBroker broker([&](Peer& p) {
    if (!p.handshake(1)) return;
    for (auto m = p.serve(); m; m = p.serve()) channels.insert(m->channel);
  });
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
  auto stats = b->get_queue_stats();
  EXPECT_TRUE(stats) << stats.error().message();
  b.reset();
  broker.join();
  EXPECT_EQ(channels, (std::set<std::uint16_t>{0, 1}));
}

// A consumer the broker refuses when its channel is set up again fails
// alone: the others are registered again and the connection serves on.
TEST(RabbitMQPeer, AConsumerThatCannotBeRegisteredAgainFailsAlone) {
  std::vector<std::string> consumed;  // the queues of each basic.consume, in order
  FakeBroker broker([&](Peer& p) {
    if (!p.handshake()) return;
    bool refused = false;
    for (auto m = p.next(); m; m = p.next()) {
      const auto ch = m->channel;
      if (m->is(60, 20)) {
        const std::string queue = m->shortstr(2);
        consumed.push_back(queue);
        if (consumed.size() == 3 && queue == "qa" && !refused) {
          refused = true;
          p.send(ch, 20, 40, Args().u16(404).shortstr("NOT_FOUND - no queue 'qa'").u16(60).u16(20));
          continue;
        }
        p.send(ch, 60, 21, Args().shortstr(m->shortstr(2 + 1 + queue.size())));
        if (consumed.size() == 2)  // both registered: the broker closes the channel
          p.send(ch, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED - unknown delivery tag").u16(60).u16(80));
        if (consumed.size() == 4) {
          p.deliver("b", 1);
          p.content(1, body_of(2));
        }
        continue;
      }
      if (m->is(20, 41)) continue;  // the client's close-ok
      if (m->is(20, 10)) p.send(ch, 20, 11, Args().longstr(""));
      if (m->is(85, 10)) p.send(ch, 85, 11);
      if (m->is(60, 10)) p.send(ch, 60, 11);
      if (m->is(50, 10)) p.send(ch, 50, 11, Args().shortstr(m->shortstr(2)).u32(0).u32(0));
      if (m->is(60, 30)) p.send(ch, 60, 31, Args().shortstr(m->shortstr(0)));
      if (m->is(20, 40)) p.send(ch, 20, 41);
      if (m->is(10, 50)) return p.send(0, 10, 51);
    }
  });
  auto conn = AmqpConnection::open(broker.uri(), brisk().amqp).value();
  auto qa = QELMRabbitMQQueueBackend::on_connection("qa", conn, brisk()).value();
  auto qb = QELMRabbitMQQueueBackend::on_connection("qb", conn, brisk()).value();
  auto a = qa->create_consumer("a").value();
  auto b = qb->create_consumer("b").value();
  auto got = b->receive();
  ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
  EXPECT_EQ((*got)->payload, std::vector<std::uint8_t>{2});
  auto ended = a->receive();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "Consumer error: basic.consume: channel closed by the broker: 404 NOT_FOUND - no queue 'qa'");
  auto stats = qb->get_queue_stats();
  EXPECT_TRUE(stats) << stats.error().message();  // the same connection serves on
  a.reset();
  b.reset();
  qa.reset();
  qb.reset();
  conn.reset();
  broker.join();
  EXPECT_EQ(consumed, (std::vector<std::string>{"qa", "qb", "qa", "qb"}));
}

// A body over the bound, or more deliveries than the prefetch allows, drop
// the connection as they come, whatever exchange waits at the time: none of
// it is kept, and the waiting call fails rather than report success.
TEST(RabbitMQPeer, ABodyOrAFloodBeyondTheBoundsDropsTheConnectionWhateverWaits) {
  enum class Wait { Rpc, Fence, Confirm, Reregistration };
  enum class Excess { Body, Flood };
  for (const Wait wait : {Wait::Rpc, Wait::Fence, Wait::Confirm, Wait::Reregistration}) {
    for (const Excess excess : {Excess::Body, Excess::Flood}) {
      const std::string at = std::to_string(static_cast<int>(wait)) + "/" + std::to_string(static_cast<int>(excess));
      std::atomic<bool> client_went{false};
      auto hostile = [&](Peer& p) {
        if (excess == Excess::Body) {
          p.deliver("c", 100);
          p.header(1, 300ull << 20);
          return;
        }
        for (std::uint64_t tag = 100; tag < 300; ++tag) {
          p.deliver("c", tag);
          p.content(1, body_of(1));
        }
      };
      FakeBroker broker(wait == Wait::Reregistration ? 2 : 1, [&](Peer& p, int index) {
        if (!p.handshake() || !p.serve_until(60, 20)) return;
        if (wait == Wait::Reregistration && index == 0) return p.cut();
        switch (wait) {
          case Wait::Rpc: {
            auto m = p.next();
            if (!m || !m->is(50, 10)) return;
            hostile(p);
            p.send(1, 50, 11, Args().shortstr("other").u32(0).u32(0));
            break;
          }
          case Wait::Fence:
            p.deliver("c", 1);
            p.content(1, body_of(1));
            if (!p.serve_until(60, 80)) return;
            if (auto m = p.next(); !m || !m->is(60, 10)) return;
            hostile(p);
            p.send(1, 60, 11);
            break;
          case Wait::Confirm:
            if (auto m = p.next(); !m || !m->is(60, 40)) return;
            hostile(p);
            p.send(1, 60, 80, Args().u64(1).u8(0));
            break;
          case Wait::Reregistration:
            hostile(p);  // right behind the consume-ok of the consumer registered again
            break;
        }
        client_went = p.hold(Peer::Manner::Silent, 20s);
      });
      auto options = brisk();
      options.amqp.reply_timeout = 20s;  // not under test
      options.amqp.prefetch = 10;
      options.amqp.max_body = 1 << 20;
      auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
      auto consumer = b->create_consumer("c").value();
      reset_peak_rss();
      const std::size_t before = peak_rss_kib();
      std::string failure;
      switch (wait) {
        case Wait::Rpc: {
          auto r = b->connection()->declare_queue("other");
          ASSERT_FALSE(r) << at;
          failure = r.error().str();
          break;
        }
        case Wait::Fence: {
          auto m = consumer->receive().value().value();
          auto r = consumer->ack(m.id);
          ASSERT_FALSE(r) << at;
          failure = r.error().message();
          EXPECT_NE(failure.find("not known to be applied"), std::string::npos) << at << ": " << failure;
          break;
        }
        case Wait::Confirm: {
          auto r = b->create_producer().value()->send(QELMQueueMessage::create({1}));
          ASSERT_FALSE(r) << at;
          failure = r.error().message();
          EXPECT_NE(failure.find("the broker may have delivered it"), std::string::npos) << at << ": " << failure;
          break;
        }
        case Wait::Reregistration:
          break;
      }
      broker.join();
      EXPECT_TRUE(client_went) << at;
      EXPECT_LT(static_cast<long long>(peak_rss_kib()) - static_cast<long long>(before), 16 << 10)
          << at << ": KiB over the peak before";
      if (wait != Wait::Reregistration) {
        const std::string cause =
            excess == Excess::Body ? "over the bound of 1048576 bytes" : "more deliveries than the prefetch allows";
        EXPECT_NE(failure.find(cause), std::string::npos) << at << ": " << failure;
      }
    }
  }
}

// The broker stops inside a message, at every byte of it, and then says
// nothing or drips what follows: the connection is dropped at the reply
// timeout after the frame began.
TEST(RabbitMQPeer, ABrokerThatStopsInsideAFrameIsDropped) {
  const std::string message =
      Peer::method_bytes(1, 60, 60, Args().shortstr("c").u64(1).u8(0).shortstr("").shortstr("q")) +
      Peer::frame_bytes(2, 1, Args().u16(60).u16(0).u64(2).u16(0).b) + Peer::frame_bytes(3, 1, "xy");
  auto run = [&](std::size_t cut, bool drip) {
    std::atomic<bool> client_went{false};
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      p.raw(message.substr(0, cut));
      // Never the last byte.
      const std::string rest = drip ? message.substr(cut, message.size() - cut - 1) : std::string();
      client_went = p.hold(drip ? Peer::Manner::Drip : Peer::Manner::Silent, 20s, rest);
    });
    auto options = brisk();
    options.amqp.connect_timeout = 20s;
    options.amqp.reply_timeout = 2s;
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options);
    EXPECT_TRUE(b) << cut;
    if (!b) return;
    auto consumer = (*b)->create_consumer("c");
    EXPECT_TRUE(consumer) << cut;
    broker.join();
    EXPECT_TRUE(client_went) << "cut at " << cut << (drip ? ", dripping" : ", silent");
  };
  // Cases run side by side: each waits for its own deadline.
  std::vector<std::jthread> cases;
  for (std::size_t cut = 1; cut < message.size(); ++cut)
    for (bool drip : {false, true}) cases.emplace_back([&run, cut, drip] { run(cut, drip); });
}

// A confirmation that misses the reply timeout drops the connection: the
// send fails as maybe delivered, and the next opens a new connection.
TEST(RabbitMQPeer, AConfirmationThatNeverComesDropsTheConnection) {
  std::atomic<bool> client_went{false};
  FakeBroker broker(2, [&](Peer& p, int index) {
    if (!p.handshake()) return;
    if (index == 0) {
      if (p.serve_until(60, 40)) client_went = p.hold(Peer::Manner::Silent, 20s);
      return;
    }
    for (auto m = p.serve(); m; m = p.serve())
      if (m->is(60, 40)) p.send(1, 60, 80, Args().u64(1).u8(0));
  });
  auto options = brisk();
  options.amqp.connect_timeout = 20s;
  options.amqp.reply_timeout = 2s;
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
  auto producer = b->create_producer().value();
  auto sent = producer->send(QELMQueueMessage::create({1}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "RabbitMQ error: the connection dropped with the message written but not confirmed; the broker may have "
            "delivered it: timed out waiting for the broker's confirmation");
  auto again = producer->send(QELMQueueMessage::create({2}));
  EXPECT_TRUE(again) << again.error().message();
  producer.reset();
  b.reset();
  broker.join();
  EXPECT_TRUE(client_went);
}

// Frames of other channels may come between a message's frames; a method
// on the message's own channel may not.
TEST(RabbitMQPeer, FramesOfOtherChannelsMayComeInsideAMessage) {
  for (const bool own_channel : {false, true}) {
    const std::string body = body_of(7);
    std::atomic<bool> client_went{false};
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      p.deliver("c", 1);
      p.header(1, body.size());
      // A delivery's method: on channel 2 its whole message comes inside the one on channel 1.
      p.send(own_channel ? 1 : 2, 60, 60, Args().shortstr("c").u64(9).u8(0).shortstr("").shortstr("q"));
      if (!own_channel) p.content(2, "x");
      p.send(0, 10, 60, Args().shortstr("low on memory"));  // connection.blocked
      p.frame(8, 0, "");
      p.frame(3, 1, body.substr(0, 3));
      p.send(0, 10, 61);  // connection.unblocked
      p.frame(3, 1, body.substr(3));
      for (auto m = p.serve(); m; m = p.serve()) {
      }
      client_went = true;
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
    auto consumer = b->create_consumer("c").value();
    auto got = consumer->receive();
    if (own_channel) {
      EXPECT_TRUE(got && !*got) << "a delivery, or a failure";
      broker.join();
      EXPECT_TRUE(client_went);
      continue;
    }
    ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
    EXPECT_EQ((*got)->payload, std::vector<std::uint8_t>{7});
    EXPECT_TRUE(consumer->ack((*got)->id));
    consumer.reset();
    b.reset();
    broker.join();
  }
}

// An exchange cut off says what became of it, one text for each cause.
TEST(RabbitMQPeer, AnExchangeCutOffSaysWhatBecameOfIt) {
  enum class Then { Silent, Reset, Cut, Close };
  struct Case {
    Then then;
    std::string_view text;
  };
  const Case cases[] = {
      {Then::Silent,
       "queue.declare: timed out waiting for the broker with the request written; its outcome is not known"},
      {Then::Reset,
       "queue.declare: the connection dropped with the request written; its outcome is not known: the connection was "
       "reset"},
      {Then::Cut,
       "queue.declare: the connection dropped with the request written; its outcome is not known: the broker closed "
       "the connection"},
      {Then::Close, "queue.declare: connection closed by the broker: 320 CONNECTION_FORCED - bye"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      FakeBroker broker([&](Peer& p) {
        if (!p.handshake() || !p.serve_until(60, 10) || !p.next()) return;
        if (c.then == Then::Reset) return p.reset();
        if (c.then == Then::Cut) return p.cut();
        if (c.then == Then::Close) p.close_connection(320, "CONNECTION_FORCED - bye");
        p.hold(Peer::Manner::Silent, 20s);
      });
      auto options = brisk().amqp;
      options.connect_timeout = 20s;
      options.reply_timeout = 1s;
      auto conn = AmqpConnection::open(broker.uri(), options).value();
      auto r = conn->declare_queue("q");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().view(), c.text) << static_cast<int>(c.then);
      conn.reset();
    }
  }
}

// A consumer that ends, by the broker's cancel, by its own or with its
// queue, gives back what it holds before it reports the end.
TEST(RabbitMQPeer, AConsumerThatEndsGivesBackWhatItHolds) {
  enum class End { ByTheBroker, Cancelled, QueueDeleted };
  struct Case {
    End end;
    std::string_view reason;
  };
  const Case cases[] = {
      {End::ByTheBroker, "Consumer error: the broker cancelled the consumer (its queue may have been deleted)"},
      {End::Cancelled, "Consumer error: the consumer was cancelled"},
      {End::QueueDeleted, "Consumer error: the queue was deleted"},
  };
  for (const auto& c : cases) {
    std::set<std::uint64_t> requeued;
    Latch first_taken, given_back;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= 5; ++tag) {
        p.deliver("c", tag);
        p.content(1, body_of(static_cast<std::uint8_t>(tag)));
      }
      if (!first_taken.wait()) return;
      if (c.end == End::ByTheBroker) p.send(1, 60, 30, Args().shortstr("c").u8(1));
      for (auto m = p.serve(); m; m = p.serve()) {
        if (m->is(50, 40)) p.send(1, 50, 41, Args().u32(0));
        if (m->is(60, 120) && (static_cast<unsigned char>(m->args[8]) & 2)) requeued.insert(be(m->args.substr(0, 8)));
        if (requeued.size() == 4) break;
      }
      given_back.open();
      while (p.serve()) {
      }
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
    auto consumer = b->create_consumer("c").value();
    auto first = consumer->receive();
    ASSERT_TRUE(first && *first) << static_cast<int>(c.end);
    first_taken.open();
    if (c.end == End::Cancelled) {
      EXPECT_TRUE(b->connection()->cancel("c"));
    }
    if (c.end == End::QueueDeleted) {
      EXPECT_TRUE(b->delete_queue());
    }
    ASSERT_TRUE(given_back.wait());
    auto r = consumer->receive();  // none of those given back
    ASSERT_FALSE(r) << static_cast<int>(c.end);
    EXPECT_EQ(r.error().message(), c.reason);
    EXPECT_EQ(requeued, (std::set<std::uint64_t>{2, 3, 4, 5})) << static_cast<int>(c.end);
    consumer.reset();
    b.reset();
    broker.join();
  }
}

// A frame's header is checked before anything of its payload is read: a
// size over the frame size, an unknown type, a channel beyond those the
// broker allowed, a heartbeat off channel 0, a frame not ended by its end
// byte drop the connection at once.
TEST(RabbitMQPeer, AFrameHeaderOutOfBoundsDropsTheConnection) {
  auto header = [](std::uint8_t type, std::uint16_t channel, std::uint32_t size) {
    return Args().u8(type).u16(channel).u32(size).b;
  };
  const std::string cases[] = {
      header(1, 1, 0xFFFFFFF0), header(3, 1, 131072 - 7),  // one byte over the frame size with the header and end byte
      header(5, 0, 0),          header(1, 7, 4),
      header(8, 1, 0),          Peer::frame_bytes(8, 0, "").substr(0, 7) + "x",
  };
  for (const auto& bytes : cases) {
    std::atomic<bool> client_went{false};
    FakeBroker broker([&](Peer& p) {
      if (!p.protocol_header()) return;
      p.start();
      if (!p.expect(10, 11)) return;
      p.tune(2);
      if (!p.expect(10, 31) || !p.expect(10, 40)) return;
      p.send(0, 10, 41, Args().shortstr(""));
      if (!p.serve_until(60, 10)) return;
      p.raw(bytes);
      client_went = p.hold(Peer::Manner::Silent, 20s);
    });
    auto options = brisk().amqp;
    options.reply_timeout = 20s;  // not under test
    auto conn = AmqpConnection::open(broker.uri(), options);
    ASSERT_TRUE(conn) << conn.error();
    const auto t0 = Clock::now();
    broker.join();
    EXPECT_TRUE(client_went) << testing::PrintToString(bytes);
    EXPECT_LT(Clock::now() - t0, 10s) << testing::PrintToString(bytes);  // not at the reply timeout
  }
}

// How the broker ends the session channel: closing it, or cutting or
// closing its connection.
enum class Gone { ChannelClosed, ConnectionCut, ConnectionClosed };

// Ends the session channel so; true when the channel closed and the client
// asked to open it again (not answered yet).
bool end_session(Peer& p, Gone gone) {
  if (gone == Gone::ConnectionCut) {
    p.cut();
    return false;
  }
  if (gone == Gone::ConnectionClosed) {
    p.close_connection(320, "CONNECTION_FORCED - bye");
    p.expect(10, 51);
    return false;
  }
  p.send(1, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED - bye").u16(0).u16(0));
  return p.expect(20, 41) && p.expect(20, 10);
}

// Once the client knows the session channel or its connection has gone,
// nothing buffered from it is handed out, and a settlement of a delivery
// that came on it fails as requeued, the same way every time it is asked.
TEST(RabbitMQPeer, NothingOfAGoneChannelIsHandedOutOrSettled) {
  const std::string requeued = "the channel closed since the delivery: the broker requeued it";
  for (const Gone gone : {Gone::ChannelClosed, Gone::ConnectionCut, Gone::ConnectionClosed}) {
    const int at = static_cast<int>(gone);
    Latch first_taken, known, checked;
    FakeBroker broker(gone == Gone::ChannelClosed ? 1 : 2, [&](Peer& p, int index) {
      if (index == 0) {
        if (!p.handshake() || !p.serve_until(60, 20)) return;
        for (std::uint64_t tag = 1; tag <= 3; ++tag) {
          p.deliver("c", tag);
          p.content(1, body_of(static_cast<std::uint8_t>(tag)));
        }
        if (!first_taken.wait() || !end_session(p, gone)) return;
        known.open();  // the client reopens the channel: it has seen it go
        if (!checked.wait()) return;
        p.send(1, 20, 11, Args().longstr(""));
        while (p.serve()) {
        }
        return;
      }
      if (!p.protocol_header()) return;
      known.open();  // the client connects again: it has seen the connection go
      if (!checked.wait() || !p.handshake_after_header()) return;
      while (p.serve()) {
      }
    });
    auto options = brisk();
    options.receive_timeout = 300ms;  // stale deliveries would be there at once
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    auto first = consumer->receive();
    ASSERT_TRUE(first && *first) << at;
    first_taken.open();
    ASSERT_TRUE(known.wait()) << at;
    auto stale = consumer->receive();
    ASSERT_TRUE(stale) << at << ": " << stale.error().message();
    EXPECT_FALSE(*stale) << at << ": a delivery of the gone channel";
    checked.open();
    for (int again = 0; again < 2; ++again) {
      auto acked = consumer->ack((*first)->id);
      ASSERT_FALSE(acked) << at << " " << again;
      EXPECT_EQ(acked.error().message(), "Failed to ack message: " + requeued) << at << " " << again;
    }
    auto nacked = consumer->nack((*first)->id);
    ASSERT_FALSE(nacked) << at;
    EXPECT_EQ(nacked.error().message(), "Failed to nack message: " + requeued) << at;
    consumer.reset();
    b.reset();
    broker.join();
  }
}

// A give-back of messages taken before the session channel or its
// connection went and of one taken after it, in either order, gives back
// the one held still and succeeds: those of the gone channel the broker
// requeued already, and later settlements of them fail as requeued.
TEST(RabbitMQPeer, AGiveBackGoesOnPastMessagesOfAGoneChannel) {
  const std::string requeued = "Failed to ack message: the channel closed since the delivery: the broker requeued it";
  for (const Gone gone : {Gone::ChannelClosed, Gone::ConnectionCut, Gone::ConnectionClosed})
    for (const bool stale_first : {true, false}) {
      const std::string at = fmt::format("{} {}", static_cast<int>(gone), stale_first);
      Latch stale_taken;
      std::atomic<int> given_back{0};  // the fresh delivery, requeued
      std::atomic<int> settled_fresh{0};
      FakeBroker broker(gone == Gone::ChannelClosed ? 1 : 2, [&](Peer& p, int index) {
        const auto serve_fresh = [&] {
          p.deliver("c", 1);
          p.content(1, body_of(9));
          for (auto m = p.serve(); m; m = p.serve()) {
            if ((m->is(60, 80) || m->is(60, 120)) && be(m->args.substr(0, 8)) == 1) ++settled_fresh;
            if (m->is(60, 120) && (m->args.at(8) & 2) && be(m->args.substr(0, 8)) == 1) ++given_back;
          }
        };
        if (index == 1) {
          if (p.handshake() && p.serve_until(60, 20)) serve_fresh();
          return;
        }
        if (!p.handshake() || !p.serve_until(60, 20)) return;
        for (std::uint64_t tag = 1; tag <= 2; ++tag) {
          p.deliver("c", tag);
          p.content(1, body_of(static_cast<std::uint8_t>(tag)));
        }
        if (!stale_taken.wait() || !end_session(p, gone)) return;
        p.send(1, 20, 11, Args().longstr(""));
        if (p.serve_until(60, 20)) serve_fresh();
      });
      auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
      auto consumer = b->create_consumer("c").value();
      std::vector<std::string> stale;
      for (int i = 0; i < 2; ++i) {
        auto m = consumer->receive();
        ASSERT_TRUE(m && *m) << at;
        stale.push_back((*m)->id);
      }
      stale_taken.open();
      auto fresh = consumer->receive();  // after the channel or connection came back
      ASSERT_TRUE(fresh && *fresh) << at;
      ASSERT_EQ((*fresh)->payload, std::vector<std::uint8_t>{9}) << at;
      const std::string ids[] = {stale_first ? stale[0] : (*fresh)->id, stale[1],
                                 stale_first ? (*fresh)->id : stale[0]};
      auto g = consumer->give_back(ids);
      EXPECT_TRUE(g) << at << ": " << g.error().message();
      auto again = consumer->ack((*fresh)->id);
      EXPECT_FALSE(again) << at << ": held after its give-back";
      for (const auto& id : stale) {
        auto r = consumer->ack(id);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().message(), requeued) << at;
      }
      consumer.reset();
      b.reset();
      broker.join();
      EXPECT_EQ(given_back.load(), 1) << at;
      EXPECT_EQ(settled_fresh.load(), 1) << at;
    }
}

// Threads settle the same messages at once, each by its own manner, while
// the broker closes the channel partway: no delivery is settled twice, an
// ack or nack reported done reached the broker before the close, nothing
// is written for a delivery of the closed channel, and every message asked
// again afterwards fails.
TEST(RabbitMQPeer, SettlementsRacingOnTheSameMessagesAcrossAChannelCloseSettleEachOnce) {
  constexpr std::uint64_t kMessages = 1200, kBeforeClose = 400;
  enum Manner { Ack, Nack, GiveBack, kManners };
  for (int round = 0; round < 3; ++round) {
    Latch all_taken;
    std::mutex seen_lock;
    std::map<std::uint64_t, std::vector<Manner>> applied;  // written before the close, by tag
    std::atomic<int> after_close{0};
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= kMessages; ++tag) {
        p.deliver("c", tag);
        p.content(1, encode_message(QELMQueueMessage::create(
                                        {static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)}))
                         .value());
      }
      if (!all_taken.wait()) return;
      std::uint64_t frames = 0;
      for (auto m = p.serve(); m && frames < kBeforeClose; m = p.serve()) {
        if (!m->is(60, 80) && !m->is(60, 120)) continue;
        ++frames;
        std::lock_guard g(seen_lock);
        applied[be(m->args.substr(0, 8))].push_back(m->is(60, 80) ? Ack : Nack);
      }
      p.send(1, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED - bye").u16(0).u16(0));
      for (auto m = p.next(); m && !m->is(20, 41); m = p.next()) {
      }  // what the client wrote before it read the close is dropped
      if (!p.expect(20, 10)) return;
      p.send(1, 20, 11, Args().longstr(""));
      for (auto m = p.serve(); m; m = p.serve())
        if (m->is(60, 80) || m->is(60, 120)) ++after_close;
    });
    auto options = brisk();
    options.amqp.prefetch = static_cast<std::uint16_t>(kMessages);
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    std::vector<std::string> ids(kMessages + 1);
    for (std::uint64_t i = 0; i < kMessages; ++i) {
      auto m = consumer->receive();
      ASSERT_TRUE(m && *m) << round << " " << i;
      ids[(*m)->payload.at(0) << 8 | (*m)->payload.at(1)] = (*m)->id;
    }
    all_taken.open();
    std::vector<std::vector<std::uint64_t>> done(kManners);  // tags reported settled, by manner
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kManners; ++t)
        threads.emplace_back([&, t] {
          for (std::uint64_t k = 0; k < kMessages; ++k) {
            const std::uint64_t tag = (k * 7 + static_cast<std::uint64_t>(t) * 401) % kMessages + 1;
            const std::string one[] = {ids[tag]};
            const auto r = t == Ack    ? consumer->ack(ids[tag])
                           : t == Nack ? consumer->nack(ids[tag])
                                       : consumer->give_back(one);
            if (r && t != GiveBack) done[t].push_back(tag);
          }
        });
    }
    for (std::uint64_t tag = 1; tag <= kMessages; ++tag) {
      auto r = consumer->ack(ids[tag]);
      ASSERT_FALSE(r) << round << " " << tag << ": asked again";
    }
    consumer.reset();
    b.reset();
    broker.join();
    EXPECT_EQ(after_close.load(), 0) << round << ": written for deliveries of the closed channel";
    std::lock_guard g(seen_lock);
    for (const auto& [tag, by] : applied) EXPECT_EQ(by.size(), 1u) << round << " " << tag << ": settled twice";
    for (const Manner manner : {Ack, Nack})
      for (const std::uint64_t tag : done[manner]) {
        auto it = applied.find(tag);
        ASSERT_NE(it, applied.end()) << round << " " << tag << ": reported done, never applied";
        EXPECT_EQ(it->second.front(), manner) << round << " " << tag;
      }
  }
}

// Settlements that failed for good (here: requeued by a reconnection, with
// every message held across it) leave no record that grows with them: over
// 20,000 the heap grows by little once the first 2,500 are done; the latest
// keep their cause, the oldest fail as not held, never as a success.
TEST(RabbitMQPeer, SettlementsThatFailedForGoodKeepABoundedRecord) {
  constexpr int kRounds = 40, kHeld = 500;
  const std::string requeued = "Failed to ack message: the channel closed since the delivery: the broker requeued it";
  const std::string not_held = "Failed to ack message: " + std::string(kRabbitMQNotHeld);
  std::vector<Latch> taken(kRounds), known(kRounds), reconnect(kRounds);
  FakeBroker broker(kRounds + 1, [&](Peer& p, int index) {
    if (index == 0 ? !p.handshake() : !p.protocol_header()) return;
    if (index > 0) {
      known[index - 1].open();  // the client connects again: it has seen the connection go
      if (!reconnect[index - 1].wait() || !p.handshake_after_header()) return;
    }
    if (!p.serve_until(60, 20)) return;
    if (index == kRounds) {
      while (p.serve()) {
      }
      return;
    }
    for (std::uint64_t tag = 1; tag <= kHeld; ++tag) {
      p.deliver("c", tag);
      p.content(1, body_of(static_cast<std::uint8_t>(tag)));
    }
    taken[index].wait();  // then cut, with every delivery held
  });
  auto options = brisk();
  options.amqp.prefetch = kHeld;
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
  auto consumer = b->create_consumer("c").value();
  std::size_t heap_at_2500 = 0;
  std::vector<std::string> first, last;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < kHeld; ++i) {
      auto m = consumer->receive();
      ASSERT_TRUE(m && *m) << round << " " << i;
      ids.push_back((*m)->id);
    }
    taken[round].open();
    ASSERT_TRUE(known[round].wait()) << round;
    reconnect[round].open();
    for (const auto& id : ids) {
      auto r = consumer->ack(id);
      ASSERT_FALSE(r) << round;
      ASSERT_EQ(r.error().message(), requeued) << round;
    }
    if (round == 0) first = ids;
    if (round == kRounds - 1) last = ids;
    if (round == 4) heap_at_2500 = test::heap_in_use();
  }
  const auto grown = static_cast<long long>(test::heap_in_use()) - static_cast<long long>(heap_at_2500);
  EXPECT_LT(grown, 1 << 20) << "bytes kept for 17,500 more failed settlements";
  for (const auto* ids : {&first, &last})
    for (const std::string& id : {ids->front(), ids->back()})
      for (int again = 0; again < 2; ++again) {
        auto r = consumer->ack(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error().message(), ids == &last ? requeued : not_held) << id;
      }
  consumer.reset();
  b.reset();
  broker.join();
}

// Of 1,025 settlements that failed for good (requeued with their channel,
// sent with their outcome not known, or of a consumer the broker
// cancelled), the first fails again as not held, the second and the last
// with their cause, by every settlement and each time asked. A give-back
// skips them all, as it skips every id not held, and gives back the
// message held after them.
TEST(RabbitMQPeer, TheCauseIsKeptForTheLatest1024Failures) {
  enum class Cause { Requeued, Unknown, Cancelled };
  constexpr std::size_t kFailures = 1025;
  const std::string not_held(kRabbitMQNotHeld);
  for (const Cause cause : {Cause::Requeued, Cause::Unknown, Cause::Cancelled}) {
    const int at = static_cast<int>(cause);
    Latch all_taken, known;
    std::atomic<int> given_back{0};  // requeued on the channel opened again
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= kFailures; ++tag) {
        p.deliver("c", tag);
        p.content(1, body_of(static_cast<std::uint8_t>(tag)));
      }
      if (!all_taken.wait()) return;
      if (cause == Cause::Unknown) {
        // The batch's acks, then its round trip: cut before the answer.
        for (auto m = p.next(); m; m = p.next())
          if (m->is(60, 10)) return p.cut();
        return;
      }
      if (cause == Cause::Cancelled) p.send(1, 60, 30, Args().shortstr("c").u8(1));
      if (cause == Cause::Requeued) {
        if (!end_session(p, Gone::ChannelClosed)) return;
        p.send(1, 20, 11, Args().longstr(""));
        if (!p.serve_until(60, 20)) return;
        p.deliver("c", 1);  // held after the failures
        p.content(1, body_of(0));
        known.open();
      }
      for (auto m = p.serve(); m; m = p.serve())
        if (cause == Cause::Requeued && m->is(60, 120) && (m->args.at(8) & 2) && be(m->args.substr(0, 8)) == 1)
          ++given_back;
    });
    auto options = brisk();
    options.amqp.prefetch = kFailures + 1;
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kFailures; ++i) {
      auto m = consumer->receive();
      ASSERT_TRUE(m && *m) << at << " " << i;
      ids.push_back((*m)->id);
    }
    all_taken.open();
    std::string why;  // the cause, after the settlement's prefix
    std::optional<QELMQueueMessage> held;
    switch (cause) {
      case Cause::Unknown: {
        auto r = consumer->ack_batch(ids);
        ASSERT_FALSE(r) << at;
        why = r.error().message().substr(kAckFailedPrefix.size());
        ASSERT_TRUE(why.starts_with("the connection dropped with the ack written but not known to be applied")) << why;
        break;
      }
      case Cause::Requeued: {
        ASSERT_TRUE(known.wait()) << at;
        auto m = consumer->receive();
        ASSERT_TRUE(m && *m) << at;
        held = std::move(**m);
        why = "the channel closed since the delivery: the broker requeued it";
        break;
      }
      case Cause::Cancelled: {
        auto r = consumer->receive();
        ASSERT_FALSE(r) << at;
        why =
            std::string(kRabbitMQNoLongerHeld) + "the broker cancelled the consumer (its queue may have been deleted)";
        break;
      }
    }
    if (cause != Cause::Unknown)
      for (std::size_t i = 0; i < kFailures; ++i) {
        auto r = consumer->ack(ids[i]);
        ASSERT_FALSE(r) << at << " " << i;
        ASSERT_EQ(r.error().message(), std::string(kAckFailedPrefix) + why) << at << " " << i;
      }
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, kFailures - 1})
      for (int ask = 0; ask < 2; ++ask) {
        const std::string& text = i == 0 ? not_held : why;
        const std::string one[] = {ids[i]};
        const auto failed = [&](const QELMResult<void>& r, std::string_view prefix, std::string_view what) {
          ASSERT_FALSE(r) << at << " " << i << " " << what;
          EXPECT_EQ(r.error().message(), std::string(prefix) + text) << at << " " << i << " " << what;
        };
        failed(consumer->ack(ids[i]), kAckFailedPrefix, "ack");
        failed(consumer->nack(ids[i]), kNackFailedPrefix, "nack");
        failed(consumer->ack_batch(one), kAckFailedPrefix, "ack_batch");
        auto g = consumer->give_back(one);
        EXPECT_TRUE(g) << at << " " << i << " give_back: " << g.error().message();
      }
    if (held) {
      const std::string both[] = {ids[1], held->id};
      auto g = consumer->give_back(both);
      EXPECT_TRUE(g) << at << " " << g.error().message();
      auto again = consumer->ack(held->id);
      ASSERT_FALSE(again) << at << ": still held after its give-back";
      EXPECT_EQ(again.error().message(), std::string(kAckFailedPrefix) + not_held) << at;
    }
    consumer.reset();
    b.reset();
    broker.join();
    EXPECT_EQ(given_back.load(), held ? 1 : 0) << at;
  }
}

// A heartbeat the broker asks for, 1 s the shortest, costs a few frames a
// second while the connection is idle.
TEST(RabbitMQPeer, AShortHeartbeatCostsNothingWhileIdle) {
  for (const std::uint16_t beat : {1, 2}) {
    std::size_t received = 0;
    bool client_went = true;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake(2047, beat) || !p.serve_until(60, 10)) return;
      p.held_bytes = 0;
      client_went = p.hold(Peer::Manner::Heartbeats, 3s);
      received = p.held_bytes;
    });
    auto conn = AmqpConnection::open(broker.uri(), brisk().amqp).value();
    broker.join();
    EXPECT_FALSE(client_went) << beat;
    EXPECT_LE(received, 20u * 8) << beat << ": heartbeat frames of 8 bytes in 3 s";
  }
}

// A reconnection is one set-up with one deadline (the connect timeout), its
// steps included, and closing the connection ends it at once, at any step. A
// caller's command that finds the connection down says it was not sent,
// whatever step of the reconnection failed.
TEST(RabbitMQPeer, AReconnectionHasOneDeadlineAndItsCallersCommandsAreNotSent) {
  struct Step {
    std::string_view name;
    std::uint16_t cls = 0, id = 0;  // the method the broker leaves unanswered; 0: a login step
  };
  const Step steps[] = {{"header"},
                        {"start-ok"},
                        {"connection.open"},
                        {"channel.open", 20, 10},
                        {"confirm.select", 85, 10},
                        {"basic.qos", 60, 10},
                        {"queue.declare", 50, 10},
                        {"basic.consume", 60, 20}};
  const std::string not_sent = "connection lost; the request was not sent: ";
  for (const auto& step : steps) {
    for (const bool closing : {true, false}) {
      const std::string at = std::string(step.name) + (closing ? " closing" : " calling");
      Latch stalled;
      bool client_went = false;
      FakeBroker broker(2, [&](Peer& p, int index) {
        if (index == 0) {
          if (p.handshake()) p.serve_until(60, 20);
          return;  // then cut: the client reconnects at once
        }
        const auto stall = [&] {
          stalled.open();
          client_went = p.hold(Peer::Manner::Silent, 20s);
        };
        if (!p.protocol_header()) return;
        if (step.name == "header") return stall();
        p.start();
        if (!p.expect(10, 11)) return;
        if (step.name == "start-ok") return stall();
        p.tune();
        if (!p.expect(10, 31) || !p.expect(10, 40)) return;
        if (step.name == "connection.open") return stall();
        p.send(0, 10, 41, Args().shortstr(""));
        for (auto m = p.next(); m; m = p.next()) {
          if (m->is(step.cls, step.id)) return stall();
          p.answer(*m);
        }
      });
      QELMAmqpOptions options;
      // Closing: a set-up far from its deadline. Calling: a set-up bound well
      // within the reply timeout, which each of its steps would have.
      options.connect_timeout = closing ? 60s : 1s;
      options.reply_timeout = closing ? 1s : 20s;
      auto conn = AmqpConnection::open(broker.uri(), options).value();
      ASSERT_TRUE(conn->declare_queue("q")) << at;
      ASSERT_TRUE(conn->consume("q", "c")) << at;
      ASSERT_TRUE(stalled.wait()) << at;
      if (!closing) {
        auto late = conn->declare_queue("late");
        ASSERT_FALSE(late) << at;
        // In the back-off after the failed attempt the drop's cause; past it, the next attempt's.
        EXPECT_TRUE(late.error().view() == not_sent + "the broker closed the connection" ||
                    late.error().view() == not_sent + "cannot connect: Connection refused")
            << at << ": " << late.error();
      }
      const auto t0 = Clock::now();
      conn.reset();
      EXPECT_LT(Clock::now() - t0, 10s) << at;  // not at the set-up's deadline
      broker.join();
      EXPECT_TRUE(client_went) << at;
    }
  }
}

// amqps trusts the roots every TLS client of the library trusts (the file
// SSL_CERT_FILE names), a broker that ends the connection says so in one
// text over TLS and over TCP, and a certificate refused or roots unreadable
// say what to do, in the words of every TLS client.
TEST(RabbitMQPeer, TlsTrustsTheCommonRootsAndSaysACutAsTcpDoes) {
  const char* const saved = std::getenv("SSL_CERT_FILE");
  const std::string was = saved ? saved : "";
  test::HttpStandin https(test::HttpStandin::Scheme::Https), http,
      elsewhere(test::HttpStandin::Scheme::Https, "other.example");
  struct Case {
    std::string uri;
    std::string trust;  // SSL_CERT_FILE; empty: unset
    std::string error;
  };
  const std::string tls_uri = "amqps://u:p@127.0.0.1:" + std::to_string(https.port()) + "/";
  const std::string missing = https.ca_file() + ".missing";
  const std::string fifo = https.ca_file() + ".fifo";  // opening it would wait for a writer
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {tls_uri, https.ca_file(), "login failed: the broker closed the connection"},
      {"amqp://u:p@127.0.0.1:" + std::to_string(http.port()) + "/", "",
       "login failed: the broker closed the connection"},
      {tls_uri, "",
       "cannot connect: the broker's certificate verification failed: unable to get local issuer certificate; the "
       "peer's certificate is not trusted (set SSL_CERT_FILE to a PEM file holding the CA that issued it)"},
      {"amqps://u:p@127.0.0.1:" + std::to_string(elsewhere.port()) + "/", elsewhere.ca_file(),
       "cannot connect: the broker's certificate verification failed: IP address mismatch; the peer's certificate is "
       "not for 127.0.0.1 (connect by a host name the certificate holds)"},
      {tls_uri, missing,
       "cannot connect: TLS set-up failed: cannot read the trusted certificates in " + missing +
           " (set SSL_CERT_FILE to a readable PEM file)"},
      {tls_uri, fifo,
       "cannot connect: TLS set-up failed: cannot read the trusted certificates in " + fifo +
           " (set SSL_CERT_FILE to a readable PEM file)"},
  };
  for (const auto& c : cases) {
    if (!c.trust.empty())
      ::setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
    auto conn = AmqpConnection::open(c.uri, brisk().amqp);
    ASSERT_FALSE(conn) << c.uri;
    EXPECT_TRUE(conn.error().view().starts_with(c.error)) << c.uri << ": " << conn.error();
  }
  if (saved)
    ::setenv("SSL_CERT_FILE", was.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

// A consumer is destroyed within about the reply timeout whatever its
// channel waits for: a reopening the broker leaves unanswered after closing
// it, or a reconnection the broker holds.
TEST(RabbitMQPeer, AConsumerIsDestroyedWithinTheReplyTimeoutWhateverItsChannelWaitsFor) {
  for (const bool channel_closed : {true, false}) {
    Latch stalled;
    FakeBroker broker(channel_closed ? 1 : 2, [&](Peer& p, int index) {
      if (index == 1) {
        if (p.protocol_header()) stalled.open();
        p.hold(Peer::Manner::Silent, 20s);
        return;
      }
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      p.deliver("c", 1);
      p.content(1, body_of(1));
      if (!p.serve_until(60, 10)) return;  // the fence of the test's ack
      if (!channel_closed) return;         // cut
      p.send(1, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED - bye").u16(0).u16(0));
      if (!p.expect(20, 41) || !p.expect(20, 10)) return;
      stalled.open();
      p.hold(Peer::Manner::Silent, 20s);
    });
    auto options = brisk();
    options.amqp.connect_timeout = 60s;  // the set-up waits for the test, far within it
    options.amqp.reply_timeout = 1s;
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    auto got = consumer->receive();
    ASSERT_TRUE(got && *got);
    ASSERT_TRUE(consumer->ack((*got)->id));
    ASSERT_TRUE(stalled.wait()) << channel_closed;
    const auto t0 = Clock::now();
    consumer.reset();
    EXPECT_LT(Clock::now() - t0, 10s) << channel_closed;  // not at the set-up's deadline
    b.reset();
    broker.join();
  }
}

// A broker that ends the connection before the TLS handshake is done says so
// as a broker that ends it before the login does over TCP: closed or reset.
TEST(RabbitMQPeer, ACutInsideTheTlsHandshakeSaysWhatATcpCutSays) {
  for (const bool reset : {false, true}) {
    for (const bool tls : {false, true}) {
      FakeBroker broker([&](Peer& p) {
        p.hold(Peer::Manner::Silent, 300ms);  // takes the client's header or hello
        if (reset) p.reset();
      });
      std::string uri = broker.uri();
      if (tls) uri.replace(0, 4, "amqps");
      auto conn = AmqpConnection::open(uri, brisk().amqp);
      broker.join();
      ASSERT_FALSE(conn) << uri;
      const std::string_view cause = reset ? "the connection was reset" : "the broker closed the connection";
      EXPECT_TRUE(conn.error().view().ends_with(cause)) << uri << ": " << conn.error();
    }
  }
}

// A reconnection whose every step the broker answers just inside the reply
// timeout still ends at the connect timeout, with many queues and consumers
// to set up again.
TEST(RabbitMQPeer, AReconnectionAnsweredSlowlyAtEveryStepEndsAtTheConnectTimeout) {
  constexpr int kQueues = 4, kConsumers = 3;
  Latch go;
  std::atomic<std::int64_t> lasted_ms{-1};
  std::atomic<int> answered{0};
  FakeBroker broker(2, [&](Peer& p, int index) {
    if (index == 0) {
      if (!p.handshake()) return;
      for (int set = 0; set < kQueues + kConsumers;)
        if (auto m = p.serve(); !m)
          return;
        else if (m->is(50, 10) || m->is(60, 20))
          ++set;
      go.wait();
      return;  // cut
    }
    if (!p.protocol_header()) return;
    const auto t0 = Clock::now();
    const auto gone = [&] {
      lasted_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };
    if (!p.handshake_after_header()) return gone();
    for (;;) {
      if (p.hold(Peer::Manner::NotReading, 700ms)) return gone();
      auto m = p.next();
      if (!m) return gone();
      p.answer(*m);
      ++answered;
    }
  });
  QELMAmqpOptions options;
  options.connect_timeout = 2s;
  options.reply_timeout = 1s;
  auto conn = AmqpConnection::open(broker.uri(), options).value();
  for (int i = 0; i < kQueues; ++i) ASSERT_TRUE(conn->declare_queue("q" + std::to_string(i)));
  std::vector<std::shared_ptr<AmqpDeliveries>> consumers;
  for (int i = 0; i < kConsumers; ++i) consumers.push_back(conn->consume("q0", "c" + std::to_string(i)).value());
  go.open();
  broker.join();
  conn.reset();
  ASSERT_GE(lasted_ms.load(), 0);
  EXPECT_LT(lasted_ms.load(), 2000 + 1000) << answered.load() << " steps answered";
  EXPECT_LT(answered.load(), 3 + kQueues + kConsumers) << "the set-up outlived its deadline";
}

// A heartbeat the broker proposes at either end of its range (0: none of its
// own; 65535 s): the client answers with its own or the shorter, and an idle
// connection sends nothing and stays.
TEST(RabbitMQPeer, HeartbeatsAtTheEndsOfTheirRangeLeaveAnIdleConnectionQuiet) {
  for (const std::uint16_t beat : {0, 65535}) {
    std::uint16_t answered = 1;
    std::size_t received = 1;
    bool client_went = true;
    FakeBroker broker([&](Peer& p) {
      if (!p.protocol_header()) return;
      p.start();
      if (!p.expect(10, 11)) return;
      p.tune(2047, beat);
      auto ok = p.next();
      if (!ok || !ok->is(10, 31) || ok->args.size() < 8) return;
      answered = static_cast<std::uint16_t>(be(ok->args.substr(6, 2)));
      if (!p.expect(10, 40)) return;
      p.send(0, 10, 41, Args().shortstr(""));
      if (!p.serve_until(60, 10)) return;
      p.held_bytes = 0;
      client_went = p.hold(Peer::Manner::Silent, 1500ms);
      received = p.held_bytes;
    });
    auto conn = AmqpConnection::open(broker.uri(), brisk().amqp).value();
    broker.join();
    EXPECT_EQ(answered, 60) << beat;
    EXPECT_FALSE(client_went) << beat;
    EXPECT_EQ(received, 0u) << beat;
  }
}

// An ack that waited past the reply timeout behind another caller's command
// fails as not sent, never reaches the broker, and can be asked again.
TEST(RabbitMQPeer, AnAckNotSentNeverReachesTheBrokerAndCanBeAskedAgain) {
  Latch publishing, ack_failed;
  std::atomic<int> acks{0};
  const std::vector<std::string> bodies(3, std::string(16 << 20, 'x'));
  FakeBroker broker([&](Peer& p) {
    if (!p.handshake() || !p.serve_until(60, 20)) return;
    p.deliver("c", 1);
    p.content(1, body_of(1));
    // Each message of another caller's publish stalls at its first frame
    // (each within its own deadline, the three together past the ack's)
    // until the ack queued behind them has failed.
    for (int i = 0; i < 3; ++i) {
      std::string head, rest;
      if (!p.read(7, head)) return;
      publishing.open();
      (void)ack_failed.wait(2s);
      if (!p.read(be(head.substr(3, 4)) + 1, rest)) return;  // the publish method
      for (std::uint64_t size = 0, got = 0, frame = 0; frame == 0 || got < size; ++frame) {
        if (!p.read(7, head) || !p.read(be(head.substr(3, 4)) + 1, rest)) return;
        if (frame == 0)
          size = be(rest.substr(4, 8));
        else
          got += rest.size() - 1;
      }
    }
    p.send(1, 60, 80, Args().u64(3).u8(1));
    for (auto m = p.serve(); m; m = p.serve())
      if (m->is(60, 80)) ++acks;
  });
  auto options = brisk();
  options.amqp.reply_timeout = 3s;
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
  auto consumer = b->create_consumer("c").value();
  auto got = consumer->receive();
  ASSERT_TRUE(got && *got);
  std::jthread slow([&] { EXPECT_TRUE(b->connection()->publish("q", bodies)); });
  ASSERT_TRUE(publishing.wait());  // the publish runs: the ack waits behind it
  auto acked = consumer->ack((*got)->id);
  ack_failed.open();
  ASSERT_FALSE(acked);
  EXPECT_EQ(acked.error().message(),
            "Failed to ack message: timed out waiting for the broker; the settlement was not sent");
  slow.join();
  EXPECT_EQ(acks.load(), 0);
  auto again = consumer->ack((*got)->id);
  EXPECT_TRUE(again) << again.error().message();
  consumer.reset();
  b.reset();
  broker.join();
  EXPECT_EQ(acks.load(), 1);
}

// Destroying a consumer that still holds a delivery, while a reconnection
// the broker holds keeps the connection busy, waits no longer than
// destroying one that holds none: the cancellation and the giving back
// share the reply timeout.
TEST(RabbitMQPeer, AConsumerHoldingADeliveryIsDestroyedAsSoonAsOneHoldingNone) {
  std::chrono::nanoseconds took[2]{};
  for (const bool holding : {false, true}) {
    Latch go, stalled;
    FakeBroker broker(2, [&](Peer& p, int index) {
      if (index == 1) {
        if (p.protocol_header()) stalled.open();
        p.hold(Peer::Manner::Silent, 20s);
        return;
      }
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      p.deliver("c", 1);
      p.content(1, body_of(1));
      if (!holding) p.serve_until(60, 10);  // the fence of the test's ack
      go.wait();                            // then cut: the client reconnects at once
    });
    auto options = brisk();
    options.amqp.connect_timeout = 60s;  // the held set-up lasts past the test
    options.amqp.reply_timeout = 1s;
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    auto got = consumer->receive();
    ASSERT_TRUE(got && *got) << holding;
    if (!holding) {
      ASSERT_TRUE(consumer->ack((*got)->id));
    }
    go.open();
    ASSERT_TRUE(stalled.wait()) << holding;
    const auto t0 = Clock::now();
    consumer.reset();
    took[holding] = Clock::now() - t0;
    b.reset();
    broker.join();
  }
  EXPECT_LT(took[1], took[0] + 500ms) << std::chrono::duration<double>(took[1]).count() << " s holding, "
                                      << std::chrono::duration<double>(took[0]).count() << " s not";
}

// A consumer destroyed gives back what it took and did not settle, after its
// cancellation, requeued; not what it settled or what failed for good.
TEST(RabbitMQPeer, AConsumerDestroyedGivesBackWhatItTookAfterItsCancellation) {
  std::vector<std::string> seen;
  FakeBroker broker([&](Peer& p) {
    if (!p.handshake() || !p.serve_until(60, 20)) return;
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
      p.deliver("c", tag);
      p.content(1, body_of(static_cast<std::uint8_t>(tag)));
    }
    for (auto m = p.serve(); m; m = p.serve()) {
      if (m->is(60, 30)) seen.push_back("cancel");
      if (m->is(60, 80)) seen.push_back("ack " + std::to_string(be(m->args.substr(0, 8))));
      if (m->is(60, 120))
        seen.push_back("nack " + std::to_string(be(m->args.substr(0, 8))) + " " +
                       (m->args.at(8) & 2 ? "requeue" : "drop"));
    }
  });
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
  auto consumer = b->create_consumer("c").value();
  auto first = consumer->receive(), second = consumer->receive();
  ASSERT_TRUE(first && *first && second && *second);
  ASSERT_TRUE(consumer->ack((*first)->id));
  consumer.reset();
  b.reset();
  broker.join();
  // The third, never taken, goes back as the consumer ends; the second was taken.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "ack 1");
  EXPECT_EQ(seen[1], "cancel");
  EXPECT_NE(std::find(seen.begin() + 2, seen.end(), "nack 2 requeue"), seen.end()) << seen[2];
}

// After the broker's cancel (its queue deleted, or the consumer ended for
// another reason with the queue still there) a message taken before it is
// no longer held, whatever settles it; each goes back to its queue then, so
// none stays unsettled on the channel for as long as the connection lives.
TEST(RabbitMQPeer, MessagesTakenBeforeTheBrokersCancelGoBack) {
  enum class Settle { Ack, Nack, AckBatch, GiveBack, None };
  for (const Settle how : {Settle::Ack, Settle::Nack, Settle::AckBatch, Settle::GiveBack, Settle::None}) {
    std::mutex seen_lock;
    std::vector<std::string> seen;
    Latch both_taken;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= 2; ++tag) {
        p.deliver("c", tag);
        p.content(1, body_of(static_cast<std::uint8_t>(tag)));
      }
      if (!both_taken.wait()) return;
      p.send(1, 60, 30, Args().shortstr("c").u8(1));
      for (auto m = p.serve(); m; m = p.serve()) {
        std::lock_guard g(seen_lock);
        if (m->is(60, 80)) seen.push_back("ack " + std::to_string(be(m->args.substr(0, 8))));
        if (m->is(60, 120))
          seen.push_back("nack " + std::to_string(be(m->args.substr(0, 8))) + " " +
                         (m->args.at(8) & 2 ? "requeue" : "drop"));
      }
    });
    const int at = static_cast<int>(how);
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
    auto consumer = b->create_consumer("c").value();
    auto first = consumer->receive(), second = consumer->receive();
    ASSERT_TRUE(first && *first && second && *second) << at;
    both_taken.open();
    auto r = consumer->receive();
    ASSERT_FALSE(r) << at;
    const std::string ids[] = {(*first)->id, (*second)->id};
    const std::string why =
        "message no longer held by this consumer: the broker cancelled the consumer (its queue may have been deleted)";
    for (int ask = 0; ask < 2 && how != Settle::None; ++ask) {
      QELMResult<void> s = {};
      switch (how) {
        case Settle::Ack:
          s = consumer->ack(ids[0]);
          if (s) s = consumer->ack(ids[1]);
          break;
        case Settle::Nack:
          s = consumer->nack(ids[0]);
          if (s) s = consumer->nack(ids[1]);
          break;
        case Settle::AckBatch:
          s = consumer->ack_batch(ids);
          break;
        default:
          EXPECT_TRUE(consumer->give_back(ids)) << at << " " << ask;
          continue;
      }
      ASSERT_FALSE(s) << at << " " << ask;
      EXPECT_EQ(s.error().message(),
                std::string(how == Settle::Nack ? "Failed to nack message: " : "Failed to ack message: ") + why)
          << at << " " << ask;
    }
    consumer.reset();
    b.reset();
    broker.join();
    std::lock_guard g(seen_lock);
    for (const char* back : {"nack 1 requeue", "nack 2 requeue"})
      EXPECT_NE(std::find(seen.begin(), seen.end(), back), seen.end()) << at << ": " << back;
    EXPECT_EQ(std::find_if(seen.begin(), seen.end(), [](const std::string& m) { return m.starts_with("ack"); }),
              seen.end())
        << at;
  }
}

// A consumer that ended (the broker cancelled it, or its queue was deleted)
// and is destroyed after a new one took its id (as `c = create_consumer(id)`
// does) ends only itself: the new one is not cancelled and gets its messages.
TEST(RabbitMQPeer, DestroyingAnEndedConsumerLeavesTheNewOneOfItsId) {
  for (const bool by_the_broker : {true, false}) {
    std::atomic<int> cancels{0};
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake()) return;
      int consumes = 0;
      for (auto m = p.serve(); m; m = p.serve()) {
        if (m->is(50, 40)) p.send(1, 50, 41, Args().u32(0));
        if (m->is(60, 30)) ++cancels;
        if (!m->is(60, 20)) continue;
        if (++consumes == 1 && by_the_broker) p.send(1, 60, 30, Args().shortstr("c").u8(1));
        if (consumes == 2) {
          p.deliver("c", 1);
          p.content(1, body_of(1));
        }
      }
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk()).value();
    auto consumer = b->create_consumer("c").value();
    if (!by_the_broker) {
      ASSERT_TRUE(b->delete_queue());
    }
    auto r = consumer->receive();
    ASSERT_FALSE(r) << by_the_broker;
    consumer = b->create_consumer("c").value();  // the old one goes after the new one is made
    auto m = consumer->receive();
    ASSERT_TRUE(m && *m) << by_the_broker << ": " << (m ? "none" : m.error().message());
    EXPECT_TRUE(consumer->ack((*m)->id)) << by_the_broker;
    EXPECT_EQ(cancels.load(), 0) << by_the_broker;
    consumer.reset();
    b.reset();
    broker.join();
  }
}

// The broker's side of a consumer "c" that is sent two deliveries at once;
// false when the client did not get that far.
bool deliver_two(Peer& p) {
  if (!p.handshake() || !p.serve_until(60, 20)) return false;
  for (std::uint64_t tag = 1; tag <= 2; ++tag) {
    p.deliver("c", tag);
    p.content(1, "m");
  }
  return true;
}

// The client's side: the two deliveries taken, each acked on its own.
struct TwoTaken {
  std::shared_ptr<AmqpConnection> conn;
  std::vector<AmqpDelivery> got;
  explicit TwoTaken(const FakeBroker& broker) : conn(AmqpConnection::open(broker.uri(), brisk().amqp).value()) {
    auto deliveries = conn->consume("q", "c").value();
    for (int i = 0; i < 2; ++i) got.push_back(deliveries->next(20s).value().value());
  }
  std::expected<void, AmqpSettleFailure> ack(std::size_t i) {
    const AmqpSettlement s{got[i].tag, got[i].generation, AmqpSettle::Ack};
    return conn->settle({&s, 1});
  }
};

// A reply that no request waits for, or of another kind than the one
// awaited, drops the connection: sent before a request, while one waits or
// right behind the reply of the one before, it is never taken as the answer
// of a later request, and a settlement is never reported done unless the
// broker's own reply to its round trip came.
TEST(RabbitMQPeer, AReplyNoRequestAskedForDropsTheConnection) {
  enum class Phase { BeforeARequest, WhileOneWaits, BetweenRequests };
  struct Kind {
    std::string_view name;
    std::string bytes;
  };
  const Kind kinds[] = {
      {"basic.qos-ok", Peer::method_bytes(1, 60, 11)},
      {"confirm.select-ok", Peer::method_bytes(1, 85, 11)},
      {"queue.declare-ok", Peer::method_bytes(1, 50, 11, Args().shortstr("q").u32(0).u32(0))},
      {"basic.consume-ok", Peer::method_bytes(1, 60, 21, Args().shortstr("c"))},
      {"basic.cancel-ok", Peer::method_bytes(1, 60, 31, Args().shortstr("c"))},
      {"channel.open-ok", Peer::method_bytes(1, 20, 11, Args().longstr(""))},
      {"basic.ack", Peer::method_bytes(1, 60, 80, Args().u64(99).u8(0))},  // a delivery tag never published
  };
  const std::string qos_ok = Peer::method_bytes(1, 60, 11);
  for (const Phase phase : {Phase::BeforeARequest, Phase::WhileOneWaits, Phase::BetweenRequests}) {
    for (const Kind& kind : kinds) {
      if (phase == Phase::WhileOneWaits && kind.name == "basic.qos-ok") continue;  // the kind awaited
      const std::string at = fmt::format("{} {}", static_cast<int>(phase), kind.name);
      std::atomic<int> acks{0};
      Latch first_settled, surplus_sent;
      FakeBroker broker([&](Peer& p) {
        if (!deliver_two(p)) return;
        int fences = 0;
        for (auto m = p.next(); m; m = p.next()) {
          if (m->is(60, 80)) ++acks;
          if (!m->is(60, 10)) continue;
          // The first settlement's round trip is answered; the second's never is but in WhileOneWaits.
          if (++fences == 1) {
            if (phase == Phase::BetweenRequests) {
              p.raw(qos_ok + kind.bytes);  // in one write
              continue;
            }
            p.raw(qos_ok);
            if (phase == Phase::BeforeARequest) {
              if (!first_settled.wait()) return;
              p.raw(kind.bytes);
              surplus_sent.open();
            }
          } else if (fences == 2 && phase == Phase::WhileOneWaits) {
            p.raw(kind.bytes + qos_ok);
          }
        }
      });
      TwoTaken client(broker);
      auto first = client.ack(0);
      EXPECT_TRUE(first) << at << ": " << first.error().reason;
      first_settled.open();
      if (phase == Phase::BeforeARequest) {
        ASSERT_TRUE(surplus_sent.wait()) << at;
      }
      auto second = client.ack(1);
      EXPECT_FALSE(second) << at << ": the ack reported settled though its round trip was never answered";
      const std::string fault = fmt::format("the broker sent {}, which no request asked for", kind.name);
      using K = AmqpSettleFailure::Kind;
      switch (second ? Phase{-1} : phase) {
        case Phase::WhileOneWaits:
          EXPECT_EQ(second.error().kind, K::Unknown) << at;
          EXPECT_EQ(second.error().reason.view(),
                    "the connection dropped with the ack written but not known to be applied; the broker may deliver "
                    "the message again: " +
                        fault)
              << at;
          break;
        case Phase::BetweenRequests:
          EXPECT_EQ(second.error().kind, K::Requeued) << at;
          EXPECT_EQ(second.error().reason.view(), "the channel closed since the delivery: the broker requeued it")
              << at;
          break;
        case Phase::BeforeARequest:
          // Found by the owner thread as it came (the delivery went back with
          // the connection), or by the settlement's look before it wrote.
          if (second.error().kind == K::Failed) {
            EXPECT_EQ(second.error().reason.view(), "the connection dropped; the settlement was not sent: " + fault)
                << at;
          } else {
            EXPECT_EQ(second.error().kind, K::Requeued) << at << ": " << second.error().reason;
          }
          break;
        default:
          break;
      }
      client.conn.reset();
      broker.join();
      // An ack not sent never reached the broker.
      EXPECT_EQ(acks.load(), phase == Phase::WhileOneWaits ? 2 : 1) << at;
    }
  }
}

// The broker closes the session channel just before a settlement's round
// trip is written: whoever reads the close first (the connection's thread,
// or the settlement's look before it writes), the ack fails as requeued with
// the channel, and no round trip goes to the closed channel.
TEST(RabbitMQPeer, ASettlementBehindAChannelCloseFailsAsRequeued) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<int> fences{0};
    Latch first_settled, closed;
    FakeBroker broker([&](Peer& p) {
      if (!deliver_two(p) || !p.serve_until(60, 10)) return;  // the first ack's round trip
      ++fences;
      if (!first_settled.wait()) return;
      p.send(1, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED - bye").u16(0).u16(0));
      closed.open();
      for (auto m = p.serve(); m; m = p.serve()) {
        if (m->is(20, 41)) break;  // the client's close-ok: its channel is gone
        if (m->is(60, 10)) ++fences;
      }
      while (auto m = p.serve()) {
      }
    });
    TwoTaken client(broker);
    ASSERT_TRUE(client.ack(0)) << round;
    first_settled.open();
    ASSERT_TRUE(closed.wait()) << round;
    auto second = client.ack(1);
    ASSERT_FALSE(second) << round;
    EXPECT_EQ(second.error().kind, AmqpSettleFailure::Kind::Requeued) << round << ": " << second.error().reason;
    EXPECT_EQ(second.error().reason.view(), "the channel closed since the delivery: the broker requeued it") << round;
    client.conn.reset();
    broker.join();
    EXPECT_EQ(fences.load(), 1) << round << ": a round trip on the closed channel";
  }
}

// Where a frame is cut: inside its header, inside its payload, before its end byte.
struct Cut {
  std::string_view where;
  std::size_t at;  // bytes sent before the client writes
};
std::vector<Cut> cuts_of(const std::string& frame) {
  return {{"inside the header", 3}, {"inside the payload", 9}, {"before the end byte", frame.size() - 1}};
}

// A surplus the broker began to send before a request was written is no
// answer to it, wherever it is cut, and whichever request follows: the
// settlement's round trip is never reported done on it.
TEST(RabbitMQPeer, ASurplusBegunBeforeARequestIsNoAnswerToIt) {
  const std::string qos_ok = Peer::method_bytes(1, 60, 11);
  for (const Cut& cut : cuts_of(qos_ok)) {
    std::atomic<int> acks{0}, fences{0};
    Latch first_settled, begun;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= 2; ++tag) {
        p.deliver("c", tag);
        p.content(1, "m");
      }
      for (auto m = p.next(); m; m = p.next()) {
        if (m->is(60, 80)) ++acks;
        if (!m->is(60, 10)) continue;
        if (++fences == 1) {
          p.raw(qos_ok);  // the first ack's round trip, answered
          if (!first_settled.wait()) return;
          p.raw(std::string_view(qos_ok).substr(0, cut.at));
          begun.open();
        } else {
          p.raw(std::string_view(qos_ok).substr(cut.at));  // the rest; the request itself is never answered
        }
      }
    });
    auto options = brisk();
    options.amqp.reply_timeout = 1s;
    auto conn = AmqpConnection::open(broker.uri(), options.amqp).value();
    auto deliveries = conn->consume("q", "c").value();
    std::vector<AmqpDelivery> got;
    for (int i = 0; i < 2; ++i) got.push_back(deliveries->next(20s).value().value());
    const auto ack = [&](std::size_t i) {
      const AmqpSettlement s{got[i].tag, got[i].generation, AmqpSettle::Ack};
      return conn->settle({&s, 1});
    };
    ASSERT_TRUE(ack(0)) << cut.where;
    first_settled.open();
    ASSERT_TRUE(begun.wait()) << cut.where;
    auto second = ack(1);
    ASSERT_FALSE(second) << cut.where << ": an ack reported done on a reply sent before its round trip";
    EXPECT_EQ(second.error().kind, AmqpSettleFailure::Kind::Failed) << cut.where;
    EXPECT_EQ(second.error().reason.view(),
              "the connection dropped; the settlement was not sent: timed out waiting for the broker to finish what "
              "it started sending")
        << cut.where;
    deliveries.reset();
    conn.reset();
    broker.join();
    EXPECT_EQ(acks.load(), 1) << cut.where << ": an ack said not sent reached the broker";
  }
}

// Each step of a reconnection's set-up (channel, confirm mode, prefetch, the
// queue, the consumer) with the next step's reply sent behind its own, whole
// or begun: the surplus is never taken for that reply, the attempt fails, and
// the next one sets the connection up.
TEST(RabbitMQPeer, ASurplusAtAnyStepOfAReconnectionFailsTheAttempt) {
  struct Step {
    std::uint16_t cls, id;
    std::string reply;
  };
  const Step steps[] = {
      {20, 10, Peer::method_bytes(1, 20, 11, Args().longstr(""))},
      {85, 10, Peer::method_bytes(1, 85, 11)},
      {60, 10, Peer::method_bytes(1, 60, 11)},
      {50, 10, Peer::method_bytes(1, 50, 11, Args().shortstr("q").u32(0).u32(0))},
      {60, 20, Peer::method_bytes(1, 60, 21, Args().shortstr("c"))},
  };
  constexpr std::size_t kSteps = std::size(steps);
  for (std::size_t k = 0; k < kSteps; ++k) {
    // After the last step, the surplus is a reply of the first kind.
    const std::string& surplus = k + 1 < kSteps ? steps[k + 1].reply : steps[2].reply;
    for (const bool whole : {true, false}) {
      const std::size_t at = whole ? surplus.size() : 9;
      const std::string case_name = fmt::format("step {} {}", k, whole ? "whole" : "begun");
      std::atomic<bool> overrun{false};
      Latch set_up_again;
      FakeBroker broker(3, [&](Peer& p, int index) {
        if (!p.handshake()) return;
        if (index == 0) {
          p.serve_until(60, 20);  // declared and consuming; then cut
          return;
        }
        if (index == 2) {
          for (auto m = p.serve(); m; m = p.serve())
            if (m->is(60, 20)) set_up_again.open();
          return;
        }
        for (std::size_t step = 0; step < k; ++step)
          if (!p.serve()) return;
        if (!p.expect(steps[k].cls, steps[k].id)) return;
        p.raw(steps[k].reply + surplus.substr(0, at));  // in one write
        if (!whole) {
          if (!p.next()) return;  // the client did not write the next step: nothing taken
          p.raw(std::string_view(surplus).substr(at));
        }
        // The client gives the connection up, asking nothing more on it.
        if (!p.hold(Peer::Manner::Silent, 20s) || p.held_bytes > 0) overrun = true;
      });
      auto options = brisk();
      options.amqp.reply_timeout = 2s;  // a step begun and never finished waits this long
      auto conn = AmqpConnection::open(broker.uri(), options.amqp).value();
      ASSERT_TRUE(conn->declare_queue("q")) << case_name;
      auto deliveries = conn->consume("q", "c");
      ASSERT_TRUE(deliveries) << case_name;
      EXPECT_TRUE(set_up_again.wait()) << case_name << ": no third connection";
      deliveries->reset();
      conn.reset();
      broker.join();
      EXPECT_FALSE(overrun.load()) << case_name << ": the surplus was taken as the next step's reply";
    }
  }
}

// Confirmations the publish did not ask for: past the last tag written
// (multiple), on another channel, or begun before the publish was written.
// None confirms a message; the publish fails with what may have happened.
TEST(RabbitMQPeer, AConfirmationNoPublishAskedForConfirmsNothing) {
  const auto ack = [](std::uint16_t channel, std::uint64_t tag, bool multiple) {
    return Peer::method_bytes(channel, 60, 80, Args().u64(tag).u8(multiple ? 1 : 0));
  };
  const std::string nack_both = Peer::method_bytes(1, 60, 120, Args().u64(2).u8(1));
  struct Case {
    std::string_view name;
    std::string before;  // sent before the publish is written
    std::string after;   // sent once it has come
    std::string_view says;
  };
  constexpr std::string_view kUnasked =
      "the connection dropped with the message written but not confirmed; the broker may have delivered it: the "
      "broker sent basic.ack, which no request asked for";
  constexpr std::string_view kBegun =
      "the connection dropped before the message was written: timed out waiting for the broker to finish what it "
      "started sending";
  const std::string begun = ack(1, 2, true);
  const Case cases[] = {
      {"past the last tag", "", ack(1, 3, true), kUnasked},
      {"on another channel", "", ack(2, 2, true), kUnasked},
      {"begun inside the header", begun.substr(0, 3), begun.substr(3) + nack_both, kBegun},
      {"begun inside the payload", begun.substr(0, 9), begun.substr(9) + nack_both, kBegun},
      {"begun before the end byte", begun.substr(0, begun.size() - 1), begun.substr(begun.size() - 1) + nack_both,
       kBegun},
  };
  for (const Case& c : cases) {
    Latch begun_sent;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 10)) return;
      p.raw(c.before);
      begun_sent.open();
      int published = 0;
      for (auto m = p.serve(); m; m = p.serve())
        if (m->is(60, 40) && ++published == 2) p.raw(c.after);
    });
    auto options = brisk();
    options.amqp.reply_timeout = 1s;
    auto conn = AmqpConnection::open(broker.uri(), options.amqp).value();
    ASSERT_TRUE(begun_sent.wait()) << c.name;
    const std::string bodies[] = {"a", "b"};
    auto r = conn->publish("q", bodies);
    ASSERT_FALSE(r) << c.name << ": the publish was reported confirmed";
    EXPECT_EQ(r.error().index, 0u) << c.name;
    EXPECT_EQ(r.error().reason.view(), c.says) << c.name;
    conn.reset();
    broker.join();
  }
}

// Frames that come ahead of a round trip's reply, in one write with it: the
// broker's own (a heartbeat, connection.blocked) pass; a reply on a channel
// never opened, a confirmation off the session channel, a content frame of no
// delivery or a flow-ok no flow asked for drop the connection, and the ack
// written is not known applied.
TEST(RabbitMQPeer, WhatComesAheadOfAReplyPassesOnlyWhenTheBrokerMaySendIt) {
  const std::string qos_ok = Peer::method_bytes(1, 60, 11);
  Args header;
  header.u16(60).u16(0).u64(1).u16(0);
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string_view fault;  // empty: the ack is done
  };
  const Case cases[] = {
      {"a heartbeat", Peer::frame_bytes(8, 0, ""), ""},
      {"connection.blocked", Peer::method_bytes(0, 10, 60, Args().shortstr("low on memory")), ""},
      {"basic.qos-ok on channel 3", Peer::method_bytes(3, 60, 11),
       "the broker sent basic.qos-ok, which no request asked for"},
      {"basic.ack on channel 3", Peer::method_bytes(3, 60, 80, Args().u64(1).u8(0)),
       "the broker sent basic.ack, which no request asked for"},
      {"channel.flow-ok", Peer::method_bytes(1, 20, 21, Args().u8(1)),
       "the broker sent channel.flow-ok, which no request asked for"},
      {"a content header", Peer::frame_bytes(2, 1, header.b), "a content header on channel 1 with no message to carry"},
      {"a content body", Peer::frame_bytes(3, 1, "x"), "a content body on channel 1 before its header"},
  };
  for (const Case& c : cases) {
    std::atomic<int> fences{0};
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      p.deliver("c", 1);
      p.content(1, "m");
      for (auto m = p.next(); m; m = p.next()) {
        if (m->is(60, 10) && ++fences == 1) p.raw(c.bytes + qos_ok);
        if (m->is(10, 50)) p.answer(*m);
      }
    });
    auto conn = AmqpConnection::open(broker.uri(), brisk().amqp).value();
    auto deliveries = conn->consume("q", "c").value();
    const AmqpDelivery d = deliveries->next(20s).value().value();
    const AmqpSettlement s{d.tag, d.generation, AmqpSettle::Ack};
    auto r = conn->settle({&s, 1});
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().reason;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, AmqpSettleFailure::Kind::Unknown) << c.name;
      EXPECT_EQ(r.error().reason.view(),
                fmt::format("the connection dropped with the ack written but not known to be applied; the broker may "
                            "deliver the message again: {}",
                            c.fault))
          << c.name;
    }
    deliveries.reset();
    conn.reset();
    broker.join();
  }
}

// Each step of the login with a second copy of the broker's method in one
// write with it: the copy is no answer to the next step, and the failure
// names the method.
TEST(RabbitMQPeer, ASurplusInTheLoginIsNamed) {
  const std::string start = Peer::method_bytes(0, 10, 10, Args().u8(0).u8(9).table().longstr("PLAIN").longstr("en_US"));
  const std::string tune = Peer::method_bytes(0, 10, 30, Args().u16(2047).u32(131072).u16(0));
  const std::string open_ok = Peer::method_bytes(0, 10, 41, Args().shortstr(""));
  struct Case {
    int step;
    std::string_view says;
  };
  const Case cases[] = {
      {0, "login failed: the broker sent connection.start, which no request asked for"},
      {1, "login failed: the broker sent connection.tune, which no request asked for"},
      {2, "channel.open: the connection dropped: the broker sent connection.open-ok, which no request asked for"},
  };
  for (const Case& c : cases) {
    FakeBroker broker([&](Peer& p) {
      if (!p.protocol_header()) return;
      p.raw(c.step == 0 ? start + start : start);
      if (!p.expect(10, 11)) return;
      p.raw(c.step == 1 ? tune + tune : tune);
      if (!p.expect(10, 31) || !p.expect(10, 40)) return;
      p.raw(c.step == 2 ? open_ok + open_ok : open_ok);
      (void)p.hold(Peer::Manner::Silent, 20s);
    });
    auto conn = AmqpConnection::open(broker.uri(), brisk().amqp);
    ASSERT_FALSE(conn) << c.step;
    EXPECT_EQ(conn.error().view(), c.says) << c.step;
    broker.join();
  }
}

}  // namespace
}  // namespace qelm
