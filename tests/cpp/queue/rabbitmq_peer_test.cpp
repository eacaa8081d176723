// The RabbitMQ queue against scripted brokers on loopback, where threads meet.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rabbitmq_fake_broker.hpp"

namespace qelm {
namespace {

using namespace test;

TEST(RabbitMQPeer, AHandshakeClosedByTheBrokerKeepsItsCodeAndReason) {
  // Where the broker closes: instead of connection.start, of tune, of open-ok.
  for (int at = 0; at < 3; ++at) {
    FakeBroker broker([at](Peer& p) {
      if (!p.protocol_header()) return;
      if (at > 0) {
        p.start();
        if (!p.expect(10, 11)) return;
      }
      if (at > 1) {
        p.tune();
        if (!p.expect(10, 31) || !p.expect(10, 40)) return;
      }
      p.close_connection(530, "NOT_ALLOWED go away");
      p.next();  // the client's close-ok, or its end
    });
    auto r = QELMRabbitMQQueueBackend::create("q", broker.uri(), quick());
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().message(),
              "RabbitMQ error: login failed: connection closed by the broker: 530 NOT_ALLOWED go away")
        << at;
  }
}

// A returned message belongs to the publish whose confirmation follows it,
// not to the oldest one still waiting.
TEST(RabbitMQPeer, AReturnedMessageFailsThePublishItBelongsTo) {
  for (const bool returned_first : {false, true}) {
    std::promise<void> first_in;
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake()) return;
      auto a = p.serve_until(60, 40);
      first_in.set_value();
      auto b = p.serve_until(60, 40);
      if (!a || !b) return;
      // Delivery tags count the publishes in their order of arrival.
      const std::uint64_t lost_tag = a->shortstr(2 + 1 + a->shortstr(2).size()) == "lost" ? 1 : 2;
      const Method& lost = lost_tag == 1 ? *a : *b;
      p.send(1, 60, 50, Args().u16(312).shortstr("NO_ROUTE").shortstr("").shortstr("lost"));
      p.content(1, lost.body);
      p.send(1, 60, 80, Args().u64(lost_tag).u8(0));
      p.send(1, 60, 80, Args().u64(3 - lost_tag).u8(0));
      p.next();  // until the client goes
    });
    auto conn = AmqpConnection::open(broker.uri(), quick().amqp);
    ASSERT_TRUE(conn) << conn.error();
    auto kept = QELMRabbitMQQueueBackend::on_connection("kept", *conn, quick()).value();
    auto lost = QELMRabbitMQQueueBackend::on_connection("lost", *conn, quick()).value();
    auto first = returned_first ? lost : kept;
    auto second = returned_first ? kept : lost;
    QELMResult<void> first_sent, second_sent;
    std::thread t1([&] { first_sent = first->create_producer().value()->send(QELMQueueMessage::create({1})); });
    first_in.get_future().wait();
    std::thread t2([&] { second_sent = second->create_producer().value()->send(QELMQueueMessage::create({2})); });
    t1.join();
    t2.join();
    auto& kept_sent = returned_first ? second_sent : first_sent;
    auto& lost_sent = returned_first ? first_sent : second_sent;
    EXPECT_TRUE(kept_sent) << returned_first << ": " << kept_sent.error().message();
    ASSERT_FALSE(lost_sent) << returned_first;
    EXPECT_EQ(lost_sent.error().message(), "RabbitMQ error: message returned: 312 NO_ROUTE");
    kept.reset();
    lost.reset();
    conn->reset();
  }
}

// No reply follows an ack: it counts as applied once a later reply on its
// channel has come back.
TEST(RabbitMQPeer, AnAckIsReportedOnlyOnceTheBrokerIsKnownToHaveIt) {
  enum class After { Answer, Cut, ChannelClose };
  struct Case {
    After after;
    std::string_view error, cause;  // no error: success; the library's own cause left open
  };
  const Case cases[] = {
      {After::Answer, "", ""},
      {After::Cut,
       "Failed to ack message: the connection dropped with the ack written but not known to be applied; the broker "
       "may deliver the message again: ",
       ""},
      {After::ChannelClose,
       "Failed to ack message: the channel closed with the ack written but not known to be applied; the broker may "
       "deliver the message again: ",
       "channel closed by the broker: 406 PRECONDITION_FAILED"},
  };
  for (const auto& c : cases) {
    std::string body;
    ASSERT_TRUE(encode_message(QELMQueueMessage::create({7}), body));
    FakeBroker broker([&](Peer& p) {
      if (!p.handshake() || !p.serve_until(60, 20)) return;
      p.send(1, 60, 60, Args().shortstr("c").u64(1).u8(0).shortstr("").shortstr("q"));
      p.content(1, body);
      if (!p.serve_until(60, 80)) return;
      if (c.after == After::Cut) return p.cut();
      if (c.after == After::ChannelClose) {
        p.send(1, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED").u16(0).u16(0));
        for (auto m = p.next(); m && !m->is(20, 41);) m = p.next();  // nothing answered before the close-ok
      }
      while (p.serve()) {
      }
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), quick());
    ASSERT_TRUE(b) << b.error().message();
    auto consumer = (*b)->create_consumer("c").value();
    auto m = consumer->receive();
    ASSERT_TRUE(m && *m);
    auto acked = consumer->ack((*m)->id);
    if (c.error.empty()) {
      EXPECT_TRUE(acked) << acked.error().message();
    } else {
      ASSERT_FALSE(acked);
      EXPECT_TRUE(acked.error().message().starts_with(c.error)) << acked.error().message();
      EXPECT_NE(acked.error().message().find(c.cause), std::string::npos) << acked.error().message();
      // Asked again, the same answer: nothing can settle that delivery now.
      auto again = consumer->nack((*m)->id);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "Failed to nack message: " + acked.error().message().substr(23));
    }
    consumer.reset();
    b->reset();
  }
}

}  // namespace
}  // namespace qelm
