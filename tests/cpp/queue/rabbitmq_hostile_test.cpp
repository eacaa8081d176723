// The RabbitMQ queue against hostile brokers on loopback: stalls at every
// phase, surplus, bounds, broker texts, refusals on a channel set up again.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "core/utf8.hpp"
#include "rabbitmq_fake_broker.hpp"

namespace qelm {
namespace {

using namespace test;

QELMRabbitMQOptions brisk() {
  QELMRabbitMQOptions o;
  o.amqp.connect_timeout = 500ms;
  o.amqp.reply_timeout = 500ms;
  o.receive_timeout = 500ms;
  return o;
}

std::string body_of(std::uint8_t b) {
  std::string body;
  EXPECT_TRUE(encode_message(QELMQueueMessage::create({b}), body));
  return body;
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
  const Case cases[] = {
      {Phase::InsideABody, Manner::Silent, ""},       {Phase::InsideABody, Manner::Heartbeats, ""},
      {Phase::InsideABody, Manner::Drip, ""},         {Phase::InsideAFrame, Manner::Silent, ""},
      {Phase::InsideAFrame, Manner::Drip, ""},        {Phase::NotReading, Manner::NotReading, may},
      {Phase::AfterAPublish, Manner::Silent, may},    {Phase::AfterAPublish, Manner::Heartbeats, may},
      {Phase::CutAfterAPublish, Manner::Silent, may}, {Phase::ResetAfterAPublish, Manner::Silent, may},
  };
  const std::string big(16 << 20, 'x');
  for (const auto& c : cases) {
    const auto at = static_cast<int>(c.phase) * 10 + static_cast<int>(c.manner);
    std::atomic<bool> client_went{false}, closed{false};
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
      client_went = p.hold(c.manner, 4s, drip, &closed);
      // Not read, the client's end shows only once what it wrote is read.
      if (c.manner == Manner::NotReading) client_went = p.hold(Manner::Silent, 2s);
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), brisk());
    ASSERT_TRUE(b) << at << ": " << b.error().message();
    std::unique_ptr<QELMQueueConsumer> consumer;
    if (c.phase == Phase::InsideABody || c.phase == Phase::InsideAFrame) consumer = (*b)->create_consumer("c").value();
    auto producer = (*b)->create_producer().value();
    auto t0 = Clock::now();
    std::string failure;
    if (c.phase == Phase::NotReading) {  // a body that outgrows the socket buffers, sent as it is
      auto sent = (*b)->connection()->publish("q", {&big, 1});
      ASSERT_FALSE(sent) << at;
      failure = sent.error().reason;
    } else {
      auto sent = producer->send(QELMQueueMessage::create({1}));
      ASSERT_FALSE(sent) << at;
      failure = sent.error().message();
    }
    EXPECT_LT(Clock::now() - t0, 2s) << at;
    EXPECT_NE(failure.find(c.error), std::string::npos) << at << ": " << failure;
    producer.reset();
    t0 = Clock::now();
    consumer.reset();
    b->reset();
    EXPECT_LT(Clock::now() - t0, 1500ms) << at;
    closed = true;
    broker.join();
    if (c.phase != Phase::CutAfterAPublish && c.phase != Phase::ResetAfterAPublish) {
      EXPECT_TRUE(client_went) << at;
    }
  }
}

// Commands queue behind a slow one; those whose callers gave up before they
// ran never reach the broker.
TEST(RabbitMQPeer, ACommandWhoseCallerGaveUpIsNeverSent) {
  std::vector<std::string> routed;
  FakeBroker broker([&](Peer& p) {
    if (!p.handshake() || !p.serve_until(60, 10)) return;
    for (;;) {
      auto m = p.next();
      if (!m) return;
      if (m->is(60, 40)) routed.push_back(m->shortstr(2 + 1 + m->shortstr(2).size()));
      if (m->is(20, 10) || m->is(50, 10)) std::this_thread::sleep_for(420ms);  // each inspect step is slow
      const auto ch = m->channel;
      if (m->is(20, 10)) p.send(ch, 20, 11, Args().longstr(""));
      if (m->is(50, 10)) p.send(ch, 50, 11, Args().shortstr(m->shortstr(2)).u32(0).u32(0));
      if (m->is(20, 40)) p.send(ch, 20, 41);
      if (m->is(60, 40)) p.send(1, 60, 80, Args().u64(routed.size()).u8(0));
      if (m->is(10, 50)) return p.send(0, 10, 51);
    }
  });
  QELMAmqpOptions options;
  options.connect_timeout = 100ms;
  options.reply_timeout = 600ms;  // a caller waits 1.3 s; the two inspections take 1.7 s
  auto conn = AmqpConnection::open(broker.uri(), options).value();
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back([&] { (void)conn->inspect_queue("q"); });
  std::this_thread::sleep_for(50ms);
  const std::string body = body_of(1);
  std::expected<void, AmqpPublishFailure> late;
  std::expected<AmqpDeclareOk, std::string> declared;
  std::thread publisher([&] { late = conn->publish("late", {&body, 1}); });
  std::thread declarer([&] { declared = conn->declare_queue("late"); });
  publisher.join();
  declarer.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().reason, "timed out waiting for the broker; the message was not sent");
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), "timed out waiting for the broker; the request was not sent");
  for (auto& t : slow) t.join();
  EXPECT_TRUE(conn->publish("on-time", {&body, 1}));
  conn.reset();
  broker.join();
  EXPECT_EQ(routed, std::vector<std::string>{"on-time"});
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
      client_went = client_went || p.hold(Peer::Manner::Silent, c.kept ? 300ms : 3s);
    });
    auto options = brisk();
    options.amqp.reply_timeout = 5s;
    options.amqp.prefetch = 10;
    options.amqp.max_body = 1000;
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
    auto consumer = b->create_consumer("c").value();
    const auto t0 = Clock::now();
    broker.join();
    EXPECT_EQ(client_went.load(), !c.kept) << c.announced;
    if (!c.kept) {
      EXPECT_LT(Clock::now() - t0, 2s) << c.announced;  // at once, not at the reply timeout
    }
    if (c.kept) {
      auto r = consumer->receive();
      ASSERT_FALSE(r) << c.announced;  // the body is no message, but it came whole
      EXPECT_TRUE(r.error().message().starts_with("Serialization error: ")) << r.error().message();
    }
  }
}

// The peak resident size since the last reset_peak_rss().
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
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
    EXPECT_EQ(fences, 1) << static_cast<int>(way);  // besides the channel's own basic.qos
  }
}

// Texts from the broker reach callers as UTF-8, control characters escaped,
// bounded, on the handshake and on a working connection alike.
TEST(RabbitMQPeer, BrokerTextsAreShownAsBoundedUtf8) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"NOT_ALLOWED \xff\xfe", "NOT_ALLOWED \xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("a\0b\x1b[31m\r\nc", 11), "a\\x00b\\x1b[31m\\r\\nc"},
      {std::string(250, 'x') + "\xC3", std::string(250, 'x') + "\xEF\xBF\xBD"},
      {std::string(255, '\x01'), std::string(508, 'x')},  // 1,020 bytes escaped: cut to 512 with "..."
  };
  for (bool at_login : {true, false}) {
    for (const auto& c : cases) {
      FakeBroker broker([&](Peer& p) {
        if (at_login) {
          if (!p.protocol_header()) return;
          p.start();
          if (!p.expect(10, 11)) return;
        } else {
          // The queue's declaration on the connection that is open, unanswered.
          if (!p.handshake() || !p.serve_until(60, 10) || !p.next()) return;
        }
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
                                          : "RabbitMQ error: queue.declare: connection closed by the broker: 530 ";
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

}  // namespace
}  // namespace qelm
