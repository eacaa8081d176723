// The RabbitMQ queue against scripted brokers on loopback: just enough AMQP
// 0-9-1 to answer as a broker would only under load, or as a hostile one does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/utf8.hpp"
#include "queue/backends/rabbitmq_backend.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// The wire's field types, big-endian.
struct Args {
  std::string b;
  Args& u8(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Args& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  Args& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  Args& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Args& shortstr(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    b += s;
    return *this;
  }
  Args& longstr(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b += s;
    return *this;
  }
  Args& table() { return u32(0); }
};

struct Method {
  std::uint16_t channel = 0, cls = 0, id = 0;
  std::string args;
  std::string body;  // of a basic.publish
  bool is(std::uint16_t c, std::uint16_t m) const { return cls == c && id == m; }
  // A short string `at` bytes into the arguments.
  std::string shortstr(std::size_t at) const {
    if (at >= args.size()) return {};
    return args.substr(at + 1, static_cast<unsigned char>(args[at]));
  }
};

std::uint64_t be(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

using Clock = std::chrono::steady_clock;

// One accepted connection; every read gives up after 5 s.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { cut(); }
  void cut() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closed with a reset rather than a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    cut();
  }
  bool keep_bodies = true;

  enum class Manner { Silent, Heartbeats, Drip, NotReading };
  // Holds the connection for at most `most` or until the client goes:
  // silent, sending heartbeats, dripping one byte of `drip` every 50 ms, or
  // not reading at all. True when the client went first.
  bool hold(Manner manner, std::chrono::milliseconds most, std::string_view drip = {},
            const std::atomic<bool>* stop = nullptr) {
    const auto end = Clock::now() + most;
    std::size_t dripped = 0;
    while (Clock::now() < end && !(stop && *stop)) {
      pollfd p{fd_, static_cast<short>(manner == Manner::NotReading ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
      if (::poll(&p, 1, 50) > 0) {
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
        char sink[65536];
        if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
      }
      if (manner == Manner::Heartbeats) frame(8, 0, "");
      if (manner == Manner::Drip && dripped < drip.size()) raw(drip.substr(dripped++, 1));
    }
    return false;
  }
  void raw(std::string_view bytes) {
    if (fd_ >= 0) [[maybe_unused]]
      auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  bool read(std::size_t n, std::string& out) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  // The next method; a publish with its content. Heartbeats are skipped.
  std::optional<Method> next() {
    for (;;) {
      std::string head, payload, end;
      if (!read(7, head) || !read(be(head.substr(3, 4)), payload) || !read(1, end)) return std::nullopt;
      const auto type = static_cast<std::uint8_t>(head[0]);
      if (type == 8) continue;
      if (type != 1 || payload.size() < 4) return std::nullopt;
      Method m{static_cast<std::uint16_t>(be(head.substr(1, 2))),
               static_cast<std::uint16_t>(be(payload.substr(0, 2))),
               static_cast<std::uint16_t>(be(payload.substr(2, 2))),
               payload.substr(4),
               {}};
      if (m.is(60, 40)) {
        if (!read(7, head) || !read(be(head.substr(3, 4)), payload) || !read(1, end)) return std::nullopt;
        const std::uint64_t size = be(payload.substr(4, 8));
        for (std::uint64_t got = 0; got < size;) {
          if (!read(7, head) || !read(be(head.substr(3, 4)), payload) || !read(1, end)) return std::nullopt;
          got += payload.size();
          if (keep_bodies) m.body += payload;
        }
      }
      return m;
    }
  }

  static std::string frame_bytes(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    Args f;
    f.u8(type).u16(channel).u32(static_cast<std::uint32_t>(payload.size()));
    f.b += payload;
    f.u8(0xCE);
    return f.b;
  }
  void frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    raw(frame_bytes(type, channel, payload));
  }
  static std::string method_bytes(std::uint16_t channel, std::uint16_t cls, std::uint16_t id, const Args& args = {}) {
    Args p;
    p.u16(cls).u16(id);
    return frame_bytes(1, channel, p.b + args.b);
  }
  // A content header announcing `size` bytes.
  void header(std::uint16_t channel, std::uint64_t size) {
    Args h;
    h.u16(60).u16(0).u64(size).u16(0);
    frame(2, channel, h.b);
  }
  void deliver(std::string_view consumer, std::uint64_t tag) {
    send(1, 60, 60, Args().shortstr(consumer).u64(tag).u8(0).shortstr("").shortstr("q"));
  }
  void send(std::uint16_t channel, std::uint16_t cls, std::uint16_t id, const Args& args = {}) {
    Args p;
    p.u16(cls).u16(id);
    frame(1, channel, p.b + args.b);
  }
  // A content header and one body frame of class basic.
  void content(std::uint16_t channel, const std::string& body) {
    Args h;
    h.u16(60).u16(0).u64(body.size()).u16(0);
    frame(2, channel, h.b);
    frame(3, channel, body);
  }
  void close_connection(std::uint16_t code, std::string_view text) {
    send(0, 10, 50, Args().u16(code).shortstr(text).u16(0).u16(0));
  }

  bool protocol_header() {
    std::string h;
    return read(8, h) && h == std::string("AMQP\0\0\x09\x01", 8);
  }
  void start() { send(0, 10, 10, Args().u8(0).u8(9).table().longstr("PLAIN").longstr("en_US")); }
  void tune(std::uint16_t channel_max = 2047) { send(0, 10, 30, Args().u16(channel_max).u32(131072).u16(0)); }
  bool expect(std::uint16_t cls, std::uint16_t id) {
    auto m = next();
    return m && m->is(cls, id);
  }
  bool handshake(std::uint16_t channel_max = 2047) {
    if (!protocol_header()) return false;
    start();
    if (!expect(10, 11)) return false;
    tune(channel_max);
    if (!expect(10, 31) || !expect(10, 40)) return false;
    send(0, 10, 41, Args().shortstr(""));
    return true;
  }

  // The next method, answered first when it is one of the set-up calls.
  std::optional<Method> serve() {
    auto m = next();
    if (!m) return m;
    const auto ch = m->channel;
    if (m->is(20, 10)) send(ch, 20, 11, Args().longstr(""));
    if (m->is(85, 10)) send(ch, 85, 11);
    if (m->is(60, 10)) send(ch, 60, 11);
    if (m->is(50, 10)) send(ch, 50, 11, Args().shortstr(m->shortstr(2)).u32(0).u32(0));
    if (m->is(60, 20)) send(ch, 60, 21, Args().shortstr(m->shortstr(2 + 1 + m->shortstr(2).size())));
    if (m->is(60, 30)) send(ch, 60, 31, Args().shortstr(m->shortstr(0)));
    if (m->is(20, 40)) send(ch, 20, 41);
    if (m->is(10, 50)) send(0, 10, 51);
    return m;
  }
  std::optional<Method> serve_until(std::uint16_t cls, std::uint16_t id) {
    for (auto m = serve(); m; m = serve())
      if (m->is(cls, id)) return m;
    return std::nullopt;
  }

 private:
  int fd_;
};

// Accepts one connection and runs `script` on it; later connections are refused.
class FakeBroker {
 public:
  explicit FakeBroker(std::function<void(Peer&)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listener_, POLLIN, 0};
      const int fd = ::poll(&p, 1, 5000) > 0 ? ::accept(listener_, nullptr, nullptr) : -1;
      ::close(listener_);
      if (fd < 0) return;
      Peer peer(fd);
      script(peer);
    });
  }
  ~FakeBroker() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string uri() const { return "amqp://u:p@127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

QELMRabbitMQOptions quick() {
  QELMRabbitMQOptions o;
  o.amqp.connect_timeout = 2s;
  o.amqp.reply_timeout = 2s;
  o.receive_timeout = 2s;
  return o;
}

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
    auto message = QELMQueueMessage::create({1});
    if (c.phase == Phase::NotReading) message.payload.assign(big.begin(), big.end());
    auto t0 = Clock::now();
    auto sent = (*b)->create_producer().value()->send(std::move(message));
    EXPECT_LT(Clock::now() - t0, 2s) << at;
    ASSERT_FALSE(sent) << at;
    EXPECT_NE(sent.error().message().find(c.error), std::string::npos) << at << ": " << sent.error().message();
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
      if (m->is(20, 10) || m->is(50, 10)) std::this_thread::sleep_for(300ms);  // each inspect step is slow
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
  options.reply_timeout = 450ms;  // a caller waits 1 s; the two inspections take 1.2 s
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
  auto conn = AmqpConnection::open(broker.uri(), brisk().amqp).value();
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

}  // namespace
}  // namespace qelm
