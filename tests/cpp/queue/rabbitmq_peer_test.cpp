// The RabbitMQ queue against scripted brokers on loopback, where threads meet.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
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

// Acks run on the caller's thread while the owner thread wakes for what the
// broker sends: deliveries behind each ack, heartbeats, inspections of
// another thread, and a connection that ends (cut, closed, reset) with a
// delivery just handed out. No ack reaches a connection but the one its
// delivery came on, none twice, every ack reported done arrived, and each
// failure says the broker requeued the message or may deliver it again.
TEST(RabbitMQPeer, AcksOnTheCallersThreadReachOnlyTheirOwnConnection) {
  enum class End { Cut, Close, Reset, Serve };
  constexpr End ends[] = {End::Cut, End::Close, End::Reset, End::Serve};
  constexpr int kConnections = 4;
  constexpr std::uint64_t kDeliveries = 30;
  std::mutex seen_lock;
  std::set<std::pair<int, std::uint64_t>> arrived;  // (connection, tag) of each ack the broker got
  std::vector<std::string> wrong;                   // acks the broker should not have got
  std::atomic<bool> done{false};
  FakeBroker broker(kConnections, [&](Peer& p, int index) {
    if (!p.handshake(2047, 1) || !p.serve_until(60, 20)) return;
    std::uint64_t sent = 0;
    const auto send_next = [&] {
      if (sent == kDeliveries) return;
      ++sent;
      std::string body;
      encode_message(QELMQueueMessage::create({static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(sent)}),
                     body);
      p.deliver("c", sent);
      p.content(1, body);
    };
    send_next();
    send_next();
    const std::uint64_t end_after = 6 + 7 * static_cast<std::uint64_t>(index);
    std::uint64_t acks = 0;
    for (auto m = p.next(); m; m = p.next()) {
      if (m->is(60, 80)) {
        const std::uint64_t tag = be(m->args.substr(0, 8));
        std::lock_guard g(seen_lock);
        if (tag == 0 || tag > sent || !arrived.emplace(index, tag).second)
          wrong.push_back(std::to_string(index) + ":" + std::to_string(tag));
        ++acks;
        send_next();  // behind the ack, before its fence is answered
        if (acks % 3 == 0) p.frame(8, 0, "");
        if (ends[index] != End::Serve && acks == end_after) {
          send_next();  // handed out just before the end, acked after it
          if (ends[index] == End::Cut) return p.cut();
          if (ends[index] == End::Reset) return p.reset();
          p.close_connection(320, "CONNECTION_FORCED - bye");
          while (auto n = p.next())
            if (n->is(10, 51)) break;
          return;
        }
      }
      p.answer(*m);
      if (done) return;
    }
  });
  auto options = quick();
  options.receive_timeout = 200ms;
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
  auto consumer = b->create_consumer("c").value();
  std::thread inspector([&] {
    while (!done) (void)b->get_queue_stats();
  });
  struct ThreadGuard {
    std::thread& t;
    std::atomic<bool>& done;
    ~ThreadGuard() {
      done = true;
      if (t.joinable()) t.join();
    }
  } guard{inspector, done};
  const std::string requeued = "Failed to ack message: the channel closed since the delivery: the broker requeued it";
  const std::string unknown = "Failed to ack message: the connection dropped with the ack written but not known";
  std::set<std::pair<int, std::uint64_t>> ok;
  std::vector<std::string> bad_errors;
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until && !ok.contains({kConnections - 1, kDeliveries})) {
    auto m = consumer->receive();
    if (!m || !*m) continue;
    const std::pair<int, std::uint64_t> at{(*m)->payload.at(0), (*m)->payload.at(1)};
    if (auto a = consumer->ack((*m)->id); a)
      ok.insert(at);
    else if (!a.error().message().starts_with(requeued) && !a.error().message().starts_with(unknown))
      bad_errors.push_back(a.error().message());
  }
  done = true;
  inspector.join();
  consumer.reset();
  b.reset();
  broker.join();
  std::lock_guard g(seen_lock);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " acks out of place, first " << wrong.front();
  EXPECT_TRUE(bad_errors.empty()) << bad_errors.front();
  for (const auto& at : ok) EXPECT_TRUE(arrived.contains(at)) << at.first << ":" << at.second << " reported done";
  EXPECT_TRUE(ok.contains({kConnections - 1, kDeliveries})) << ok.size() << " acks done";
}
}  // namespace
}  // namespace qelm
