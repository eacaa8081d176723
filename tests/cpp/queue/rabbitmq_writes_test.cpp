// What the RabbitMQ client writes and when: nothing on a channel that is not
// open, one deadline per message written and per call, heartbeats read
// before they are judged, returns told per message, receives that wait side
// by side, a connection that serves only the process that opened it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/forked_connection.hpp"
#include "net/tls_socket_bio.hpp"
#include "rabbitmq_fake_broker.hpp"
#include "support/http_standin.hpp"

namespace qelm {
namespace {

using namespace test;

// Reads the next frame a little at a time (16 KiB every 10 ms at most),
// sending a heartbeat every 300 ms when `beat`. False when the client went.
bool read_frame_slowly(Peer& p, std::string& payload, std::uint8_t& type, bool beat, Clock::time_point& last_beat) {
  std::string head, piece, end;
  if (!p.read(7, head)) return false;
  type = static_cast<std::uint8_t>(head[0]);
  const std::size_t size = be(head.substr(3, 4));
  payload.clear();
  while (payload.size() < size) {
    if (!p.read(std::min<std::size_t>(16 << 10, size - payload.size()), piece)) return false;
    payload += piece;
    std::this_thread::sleep_for(10ms);
    if (beat && Clock::now() - last_beat > 300ms) {
      p.frame(8, 0, "");
      last_beat = Clock::now();
    }
  }
  return p.read(1, end);
}

// The broker's side of one publish read slowly: true once it was read whole.
bool read_publish_slowly(Peer& p, bool beat) {
  std::string payload;
  std::uint8_t type = 0;
  auto last_beat = Clock::now();
  // The publish method, then the header, then the body.
  if (!read_frame_slowly(p, payload, type, beat, last_beat) || type != 1) return false;
  if (!read_frame_slowly(p, payload, type, beat, last_beat) || type != 2) return false;
  const std::uint64_t size = be(payload.substr(4, 8));
  for (std::uint64_t got = 0; got < size; got += payload.size())
    if (!read_frame_slowly(p, payload, type, beat, last_beat) || type != 3) return false;
  return true;
}

// The set-up of a connection opened without a queue: channel, confirm mode, prefetch.
bool set_up(Peer& p, std::uint16_t heartbeat = 0) { return p.handshake(2047, heartbeat) && p.serve_until(60, 10); }

void serve_rest(Peer& p) {
  while (p.serve()) {
  }
}

// The broker closes the session channel in answer to the round trip of an
// ack, or to a cancellation; the client's next write, of any kind, puts
// nothing on that channel before it is open again, and no settlement of the
// closed channel's deliveries after it is (the broker would end the
// connection): neither of those handed out nor of one still waiting.
TEST(RabbitMQWrites, NothingIsWrittenOnAChannelTheBrokerClosed) {
  enum class Write { CancelHolding, CancelMeetingTheClose, Ack, Nack, Reject };
  for (const Write write :
       {Write::CancelHolding, Write::CancelMeetingTheClose, Write::Ack, Write::Nack, Write::Reject}) {
    const int at = static_cast<int>(write);
    std::atomic<int> late{0};
    FakeBroker broker([&](Peer& p) {
      if (!set_up(p) || !p.serve_until(60, 20)) return;
      for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        p.deliver("c", tag);
        p.content(1, "m");
      }
      bool closed = false;
      const std::uint16_t close_on = write == Write::CancelMeetingTheClose ? 30 : 10;
      for (auto m = p.next(); m; m = p.next()) {
        if (!closed && m->is(60, close_on)) {
          p.send(1, 20, 40, Args().u16(406).shortstr("PRECONDITION_FAILED - unknown delivery tag").u16(0).u16(0));
          closed = true;
          continue;
        }
        if (closed && m->channel == 1 && (m->is(60, 80) || m->is(60, 120) || m->is(60, 90))) ++late;
        p.answer(*m);
      }
    });
    auto conn = AmqpConnection::open(broker.uri(), quick().amqp).value();
    auto deliveries = conn->consume("q", "c").value();
    const AmqpDelivery first = deliveries->next(20s).value().value();
    const AmqpDelivery second = deliveries->next(20s).value().value();
    for (auto until = Clock::now() + 20s; deliveries->size() == 0 && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);  // the third waits, untaken
    const AmqpSettlement ack{first.tag, first.generation, AmqpSettle::Ack};
    const auto acked = conn->settle({&ack, 1});
    // Its round trip met the close, or was answered.
    EXPECT_EQ(acked.has_value(), write == Write::CancelMeetingTheClose) << at;
    const AmqpSettle how[] = {AmqpSettle::Requeue, AmqpSettle::Requeue, AmqpSettle::Ack, AmqpSettle::Requeue,
                              AmqpSettle::Reject};
    const AmqpSettlement held{second.tag, second.generation, how[at]};
    if (write == Write::CancelHolding || write == Write::CancelMeetingTheClose) {
      (void)conn->cancel("c", {held});
    } else {
      auto r = conn->settle({&held, 1});
      ASSERT_FALSE(r) << at;
      EXPECT_EQ(r.error().kind, AmqpSettleFailure::Kind::Requeued) << at;
    }
    conn.reset();
    broker.join();
    EXPECT_EQ(late.load(), 0) << at << ": a settlement written after the channel closed";
  }
}

// One long write: the broker reads a 16 MiB message slowly. With a 1 s
// heartbeat that the broker keeps sending, the connection stays (what came
// meanwhile is read before the heartbeat is judged missed); with a 1 s reply
// timeout, the message's write ends within it, whatever the pace of its
// pieces, and a message cut off before its end was not taken.
TEST(RabbitMQWrites, ALongWriteHasOneDeadlineAndMissesNoHeartbeat) {
  const std::string big(16 << 20, 'x');
  for (const bool heartbeats : {true, false}) {
    std::atomic<bool> read_whole{false};
    FakeBroker broker([&](Peer& p) {
      if (!set_up(p, heartbeats ? 1 : 0)) return;
      if (!read_publish_slowly(p, heartbeats)) return;
      read_whole = true;
      p.send(1, 60, 80, Args().u64(1).u8(0));
      serve_rest(p);
    });
    auto options = quick().amqp;
    options.reply_timeout = heartbeats ? 60s : 1s;
    auto conn = AmqpConnection::open(broker.uri(), options).value();
    auto sent = conn->publish("q", {&big, 1});
    if (heartbeats) {
      EXPECT_TRUE(sent) << sent.error().reason;
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().reason.view(),
                "the connection dropped before the whole message was written; the broker did not take it: "
                "basic.publish: timed out waiting for the broker");
    }
    conn.reset();
    broker.join();
    EXPECT_EQ(read_whole.load(), heartbeats);
  }
}

// A message cut off inside its body was not taken; one written whole and
// then cut off may have been delivered.
TEST(RabbitMQWrites, OnlyAMessageWrittenWholeMayHaveBeenDelivered) {
  const std::string big(16 << 20, 'x');
  for (const bool whole : {false, true}) {
    FakeBroker broker([&](Peer& p) {
      if (!set_up(p)) return;
      if (whole) {
        if (p.next()) p.reset();
        return;
      }
      std::string some;
      if (p.read(1 << 20, some)) p.reset();
    });
    auto conn = AmqpConnection::open(broker.uri(), quick().amqp).value();
    const std::string small = "m";
    auto sent = conn->publish("q", {whole ? &small : &big, 1});
    ASSERT_FALSE(sent) << whole;
    const std::string_view said = whole ? "the broker may have delivered it" : "the broker did not take it";
    EXPECT_NE(sent.error().reason.view().find(said), std::string::npos) << whole << ": " << sent.error().reason;
    conn.reset();
    broker.join();
  }
}

// inspect_queue's three exchanges share one deadline, the reply timeout:
// each answered within it but all three past it fail.
TEST(RabbitMQWrites, InspectingAQueueHasOneDeadline) {
  FakeBroker broker([&](Peer& p) {
    if (!set_up(p)) return;
    for (auto m = p.next(); m; m = p.next()) {
      if (m->channel == 2) std::this_thread::sleep_for(700ms);
      if (m->is(50, 10)) {
        p.send(m->channel, 50, 11, Args().shortstr("q").u32(3).u32(0));
        continue;
      }
      p.answer(*m);
      if (m->is(20, 40)) p.send(m->channel, 20, 41);
    }
  });
  auto options = quick().amqp;
  options.reply_timeout = 1s;
  auto conn = AmqpConnection::open(broker.uri(), options).value();
  auto r = conn->inspect_queue("q");
  ASSERT_FALSE(r) << "answered in about three times the reply timeout, yet reported";
  EXPECT_NE(r.error().view().find("timed out waiting for the broker"), std::string::npos) << r.error();
  conn.reset();
  broker.join();
}

// The broker cancels the consumer (its queue deleted) between a settlement
// and the reply that follows it: the broker may have dropped the settlement,
// which fails as one of a message no longer held, the same when asked again.
// A give-back, which asks only that the message be held no more, succeeds.
TEST(RabbitMQWrites, ASettlementFollowedByTheBrokersCancelFails) {
  const std::string body = encode_message(QELMQueueMessage::create({1})).value();
  enum class How { Ack, Nack, GiveBack };
  for (const How how : {How::Ack, How::Nack, How::GiveBack}) {
    const int at = static_cast<int>(how);
    FakeBroker broker([&](Peer& p) {
      if (!set_up(p) || !p.serve_until(60, 20)) return;
      p.deliver("c", 1);
      p.content(1, body);
      bool settled = false;
      for (auto m = p.next(); m; m = p.next()) {
        settled = settled || m->is(60, 80) || m->is(60, 120);
        if (settled && m->is(60, 10)) p.send(1, 60, 30, Args().shortstr("c").u8(1));
        p.answer(*m);
      }
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), quick()).value();
    auto c = b->create_consumer("c").value();
    auto m = c->receive().value();
    ASSERT_TRUE(m) << at;
    const std::string ids[] = {m->id};
    for (int ask = 0; ask < 2; ++ask) {
      if (how == How::GiveBack) {
        auto r = c->give_back(ids);
        EXPECT_TRUE(r) << ask << ": " << r.error().message();
        continue;
      }
      auto r = how == How::Ack ? c->ack(m->id) : c->nack(m->id);
      ASSERT_FALSE(r) << at << " " << ask;
      EXPECT_EQ(r.error().message(),
                std::string(how == How::Ack ? "Failed to ack message: " : "Failed to nack message: ") +
                    "message no longer held by this consumer: the broker cancelled the "
                    "consumer (its queue may have been deleted)")
          << at << " " << ask;
    }
    c.reset();
    b.reset();
    broker.join();
  }
}

// Returns that come before one confirmation of several messages each refuse
// their own message; send_batch names the first refused.
TEST(RabbitMQWrites, EachReturnedMessageIsRefused) {
  const std::vector<std::vector<std::size_t>> rows = {{0, 2}, {1}, {0, 1, 2}, {2}};
  for (const auto& returned : rows) {
    const std::string at = fmt::format("{}", fmt::join(returned, ","));
    FakeBroker broker([&](Peer& p) {
      if (!set_up(p) || !p.serve_until(50, 10)) return;
      std::vector<std::string> bodies;
      while (bodies.size() < 3) {
        auto m = p.next();
        if (!m) return;
        if (m->is(60, 40)) bodies.push_back(m->body);
      }
      for (std::size_t i : returned) {
        p.send(1, 60, 50, Args().u16(312).shortstr("NO_ROUTE").shortstr("").shortstr("q"));
        p.content(1, bodies[i]);
      }
      p.send(1, 60, 80, Args().u64(3).u8(1));
      serve_rest(p);
    });
    auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), quick()).value();
    auto producer = b->create_producer().value();
    std::vector<QELMQueueMessage> batch;
    for (std::uint8_t i = 0; i < 3; ++i) batch.push_back(QELMQueueMessage::create({i}));
    auto sent = producer->send_batch(batch);
    ASSERT_FALSE(sent) << at;
    EXPECT_EQ(sent.error().message(),
              fmt::format("RabbitMQ error: message {} of the batch: message returned: 312 NO_ROUTE", returned[0]))
        << at;
    producer.reset();
    b.reset();
    broker.join();
  }
}

// Receives on one consumer from several threads wait side by side: each ends
// within about its own wait, not behind the others'.
TEST(RabbitMQWrites, ReceivesSharingAConsumerWaitSideBySide) {
  FakeBroker broker([&](Peer& p) {
    if (set_up(p)) serve_rest(p);
  });
  auto options = quick();
  options.receive_timeout = 1s;
  auto b = QELMRabbitMQQueueBackend::create("q", broker.uri(), options).value();
  auto consumer = b->create_consumer("c").value();
  constexpr int kThreads = 8;
  std::vector<Clock::duration> took(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        const auto t0 = Clock::now();
        auto r = consumer->receive();
        took[i] = Clock::now() - t0;
        EXPECT_TRUE(r && !*r);
      });
  }
  // In turn, the last would take eight waits.
  for (const auto t : took) EXPECT_LT(t, 4s);
  consumer.reset();
  b.reset();
  broker.join();
}

// A connection opened before a fork serves only the process that opened
// it: in the child every call fails at once with a clear error and writes
// nothing; the parent's connection goes on as before.
TEST(RabbitMQWrites, AConnectionServesOnlyTheProcessThatOpenedIt) {
  std::atomic<int> publishes{0};
  Latch child_done;
  std::atomic<int> before_child_done{0};
  FakeBroker broker([&](Peer& p) {
    if (!set_up(p) || !p.serve_until(60, 20)) return;
    p.deliver("c", 1);
    p.content(1, "m");
    for (auto m = p.serve(); m; m = p.serve()) {
      if (!child_done.wait(0ms)) ++before_child_done;
      if (m->is(60, 40)) p.send(1, 60, 80, Args().u64(static_cast<std::uint64_t>(++publishes)).u8(0));
    }
  });
  auto conn = AmqpConnection::open(broker.uri(), quick().amqp).value();
  auto b = QELMRabbitMQQueueBackend::on_connection("q", conn, quick()).value();
  auto producer = b->create_producer().value();
  auto deliveries = conn->consume("q", "c").value();
  const AmqpDelivery d = deliveries->next(20s).value().value();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-safe exits: a failed check ends the child with its number.
    const std::string body = "m";
    int failed = 0;
    const auto forked = [](const ErrorText& text) { return text.view() == kConnectionOfAnotherProcess; };
    const auto t0 = Clock::now();
    if (auto r = conn->publish("q", {&body, 1}); r || !forked(r.error().reason)) failed |= 1;
    if (auto r = conn->declare_queue("q"); r || !forked(r.error())) failed |= 2;
    const AmqpSettlement s{d.tag, d.generation, AmqpSettle::Ack};
    if (auto r = conn->settle({&s, 1}); r || !forked(r.error().reason)) failed |= 4;
    if (auto r = conn->receive(*deliveries, 1s); r || !forked(r.error())) failed |= 8;
    if (auto r = conn->cancel("c"); r || !forked(r.error())) failed |= 16;
    // A batch fails at its first message that fails, here by its encoding;
    // an empty one writes nothing.
    auto unencodable = QELMQueueMessage::create({1});
    unencodable.id = "\xff";
    if (auto r = producer->send_batch({unencodable});
        r ||
        r.error().message() != "Serialization error: message 0 of the batch: " + std::string(queue_json::kIdNotUtf8))
      failed |= 64;
    if (!producer->send_batch({})) failed |= 128;
    producer.reset();
    b.reset();
    conn.reset();  // no close goes to the broker
    if (Clock::now() - t0 > 5s) failed |= 32;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  child_done.open();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(before_child_done.load(), 0) << "the child wrote on the parent's connection";
  const std::string body = "m";
  EXPECT_TRUE(conn->publish("q", {&body, 1}));
  const AmqpSettlement s{d.tag, d.generation, AmqpSettle::Ack};
  EXPECT_TRUE(conn->settle({&s, 1}));
  producer.reset();
  b.reset();
  conn.reset();
  broker.join();
  EXPECT_EQ(publishes.load(), 1);
}

// A TLS front for a fake broker: takes one client's TLS, relays it to the
// broker in plain TCP, and when the broker's side ends (or `raw_cut`, at
// once after the client's first bytes) ends the client's with a FIN and then
// a reset.
class TlsFront {
 public:
  TlsFront(const std::string& dir, int broker_port, bool raw_cut) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, (dir + "/server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this, broker_port, raw_cut] { serve(broker_port, raw_cut); });
  }
  ~TlsFront() {
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string uri() const { return "amqps://u:p@127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  static void fin_then_reset(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(20ms);  // the FIN goes first
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }
  void serve(int broker_port, bool raw_cut) {
    pollfd a{listener_, POLLIN, 0};
    if (::poll(&a, 1, 10000) <= 0) return;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    if (raw_cut) {
      char hello[64];
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 5000) > 0) [[maybe_unused]]
        auto n = ::recv(client, hello, sizeof hello, 0);
      return fin_then_reset(client);
    }
    SSL* ssl = SSL_new(ctx_);
    attach_tls_socket(ssl, client);
    const int broker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(broker_port));
    if (SSL_accept(ssl) == 1 && ::connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      char buf[65536];
      for (bool open = true; open;) {
        pollfd p[2] = {{client, POLLIN, 0}, {broker, POLLIN, 0}};
        if (SSL_pending(ssl) == 0 && ::poll(p, 2, 10000) <= 0) break;
        if (SSL_pending(ssl) > 0 || p[0].revents) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || ::send(broker, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
        if (open && p[1].revents) {
          const ssize_t n = ::recv(broker, buf, sizeof buf, 0);
          if (n <= 0) break;  // the broker's cut
          if (SSL_write(ssl, buf, static_cast<int>(n)) != n) open = false;
        }
      }
    }
    ::close(broker);
    SSL_free(ssl);
    ERR_clear_error();
    fin_then_reset(client);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A C++ host keeps SIGPIPE at its default: a broker that ends the connection
// (FIN, then a reset) at any phase fails the call, over TCP and over TLS,
// and never raises SIGPIPE (which would end this test's process).
TEST(RabbitMQWrites, ABrokerThatCutsAtAnyPhaseNeverRaisesSigpipe) {
  struct sigaction was {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &was), 0);
  ASSERT_EQ(was.sa_handler, SIG_DFL) << "the test needs SIGPIPE at its default";
  test::HttpStandin https(test::HttpStandin::Scheme::Https);  // its certificates
  const std::string dir = std::filesystem::path(https.ca_file()).parent_path().string();
  const char* const saved = std::getenv("SSL_CERT_FILE");
  const std::string was_file = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", https.ca_file().c_str(), 1);
  enum class Phase { InTheHandshake, InTheBrokersFirstBytes, InsideAPublish, AfterAPublish, WhileIdle };
  const std::string big(16 << 20, 'x');
  for (const Phase phase : {Phase::InTheHandshake, Phase::InTheBrokersFirstBytes, Phase::InsideAPublish,
                            Phase::AfterAPublish, Phase::WhileIdle}) {
    for (const bool tls : {false, true}) {
      const std::string at = fmt::format("{} {}", static_cast<int>(phase), tls ? "amqps" : "amqp");
      Latch idle;
      FakeBroker broker([&](Peer& p) {
        if (phase == Phase::InTheHandshake) {
          p.hold(Peer::Manner::Silent, 300ms);
        } else if (phase == Phase::InTheBrokersFirstBytes) {
          if (!p.protocol_header()) return;
          const std::string start = Peer::method_bytes(0, 10, 10, Args().u8(0).u8(9).table().longstr("PLAIN"));
          p.raw(start.substr(0, start.size() / 2));
          std::this_thread::sleep_for(50ms);
        } else {
          if (!set_up(p)) return;
          std::string some;
          if (phase == Phase::InsideAPublish) (void)p.read(1 << 20, some);
          if (phase == Phase::AfterAPublish) (void)p.next();
          if (phase == Phase::WhileIdle) (void)idle.wait();
        }
        if (!tls) p.fin_then_reset();  // over TLS, the front does it
      });
      std::optional<TlsFront> front;
      if (tls) {
        const std::string port = broker.uri().substr(broker.uri().rfind(':') + 1);
        front.emplace(dir, std::stoi(port.substr(0, port.size() - 1)), phase == Phase::InTheHandshake);
      }
      auto options = quick().amqp;
      options.reply_timeout = 2s;
      auto conn = AmqpConnection::open(tls ? front->uri() : broker.uri(), options);
      if (phase == Phase::InTheHandshake || phase == Phase::InTheBrokersFirstBytes) {
        EXPECT_FALSE(conn) << at;
      } else {
        ASSERT_TRUE(conn) << at << ": " << conn.error();
        if (phase == Phase::WhileIdle) {
          idle.open();
          broker.join();
          front.reset();
        }
        for (int i = 0; i < 2; ++i) EXPECT_FALSE((*conn)->publish("q", {&big, 1})) << at;
      }
      conn = std::unexpected(ErrorText());
      front.reset();
      broker.join();
    }
  }
  if (saved)
    ::setenv("SSL_CERT_FILE", was_file.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

// A failed verification leaves nothing in the thread's OpenSSL error queue:
// the next failure on the thread says its own cause.
TEST(RabbitMQWrites, AnOpenSslErrorIsReadForItsOwnFailureOnly) {
  test::HttpStandin https(test::HttpStandin::Scheme::Https);
  const std::string uri = "amqps://u:p@127.0.0.1:" + std::to_string(https.port()) + "/";
  const char* const saved = std::getenv("SSL_CERT_FILE");
  const std::string was = saved ? saved : "";
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = AmqpConnection::open(uri, quick().amqp);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().view().find("verification failed"), std::string::npos) << untrusted.error();
  ::setenv("SSL_CERT_FILE", "/nonexistent/qelm-roots.pem", 1);
  auto missing = AmqpConnection::open(uri, quick().amqp);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().view().find("cannot read the trusted certificates in /nonexistent/qelm-roots.pem"),
            std::string::npos)
      << missing.error();
  EXPECT_EQ(missing.error().view().find("verif"), std::string::npos) << missing.error();
  EXPECT_EQ(ERR_peek_error(), 0u);
  if (saved)
    ::setenv("SSL_CERT_FILE", was.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace qelm
