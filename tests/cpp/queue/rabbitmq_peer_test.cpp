// The RabbitMQ queue against scripted brokers on loopback: just enough AMQP
// 0-9-1 to answer as a broker would only under load, or as a hostile one does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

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

// One accepted connection; every read gives up after 5 s.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { cut(); }
  void cut() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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
        while (m.body.size() < size) {
          if (!read(7, head) || !read(be(head.substr(3, 4)), payload) || !read(1, end)) return std::nullopt;
          m.body += payload;
        }
      }
      return m;
    }
  }

  void frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
    Args f;
    f.u8(type).u16(channel).u32(static_cast<std::uint32_t>(payload.size()));
    f.b += payload;
    f.u8(0xCE);
    if (fd_ >= 0) [[maybe_unused]]
      auto sent = ::send(fd_, f.b.data(), f.b.size(), MSG_NOSIGNAL);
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
  void tune() { send(0, 10, 30, Args().u16(2047).u32(131072).u16(0)); }
  bool expect(std::uint16_t cls, std::uint16_t id) {
    auto m = next();
    return m && m->is(cls, id);
  }
  bool handshake() {
    if (!protocol_header()) return false;
    start();
    if (!expect(10, 11)) return false;
    tune();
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
  ~FakeBroker() { thread_.join(); }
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

}  // namespace
}  // namespace qelm
