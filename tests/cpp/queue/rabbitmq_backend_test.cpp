// The RabbitMQ queue on the broker of the test services, checked through its
// management API.
#include "queue/backends/rabbitmq_backend.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "support/outside_text.hpp"
#include "support/services.hpp"
#include "support/uuid_check.hpp"
#include "unencodable_batches.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

QELMQueueMessage msg(std::uint8_t b) { return QELMQueueMessage::create({b}); }

std::string fmt_pct(char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto u = static_cast<unsigned char>(c);
  return std::string{'%', kHex[u >> 4], kHex[u & 15]};
}

// A TCP proxy on loopback in front of the broker, for outages of the test's
// own: while down it cuts what it carries and closes what it accepts.
class Proxy {
 public:
  explicit Proxy(int target_port) : target_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~Proxy() {
    accepter_.request_stop();
    accepter_.join();
    std::lock_guard g(lock_);
    for (auto& t : pipes_) t.request_stop();
    pipes_.clear();  // joins
    ::close(listener_);
  }
  int port() const { return port_; }
  // Returns once everything carried is cut.
  void down() {
    up_ = false;
    ++epoch_;
    std::lock_guard g(lock_);
    pipes_.clear();  // joins
  }
  void up() { up_ = true; }
  // Connections carried so far.
  int accepted() const { return accepted_; }

 private:
  void accept_loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      if (!up_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++accepted_;
      std::lock_guard g(lock_);
      pipes_.emplace_back(
          [this, client, server, epoch = epoch_.load()](std::stop_token s) { pipe(s, client, server, epoch); });
    }
  }
  // Carries bytes both ways until either side ends, the proxy goes down or stops.
  void pipe(const std::stop_token& stop, int a, int b, int epoch) {
    char buf[65536];
    while (!stop.stop_requested() && epoch_ == epoch) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> up_{true};
  std::atomic<int> epoch_{0};
  std::atomic<int> accepted_{0};
  std::mutex lock_;
  std::vector<std::jthread> pipes_;
  std::jthread accepter_;
};

class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELM_REQUIRE_SETTING(url, "QELM_TEST_AMQP_URL");
    QELM_REQUIRE_SETTING(mgmt, "QELM_TEST_RABBITMQ_MGMT_URL");
    QELM_REQUIRE_SETTING(user, "QELM_TEST_AMQP_USER");
    QELM_REQUIRE_SETTING(password, "QELM_TEST_AMQP_PASSWORD");
    QELM_REQUIRE_SETTING(port, "QELM_TEST_AMQP_PORT");
    url_ = url;
    mgmt_ = mgmt;
    user_ = user;
    password_ = password;
    port_ = port;
    q_ = "qelm-test-" + new_uuid_v4();
    options_.receive_timeout = 3s;  // far past a delivery's way; what waits for none takes it in full
  }
  void TearDown() override {
    if (q_.empty()) return;  // SetUp skipped
    for (const auto& q : {q_, q_ + "-other", q_ + "-third"}) api("DELETE", "/api/queues/%2f/" + q);
  }

  // The management API with the test user's credentials.
  HttpResponse api(const std::string& method, const std::string& path, std::string body = {}) {
    HttpRequest r;
    r.method = method;
    r.url = "http://" + user_ + ":" + password_ + "@" + mgmt_.substr(mgmt_.find("://") + 3) + path;
    r.body = std::move(body);
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    auto reply = HttpClient().send(r);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : HttpResponse{};
  }
  std::size_t connections() { return json::parse(api("GET", "/api/connections").body).size(); }
  // Waits until the broker lists `n` connections.
  bool connections_become(std::size_t n) {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms))
      if (connections() == n) return true;
    return false;
  }
  // Closes, through the API, the connection that serves the consumer on `queue`.
  bool close_connection_of(const std::string& queue) {
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      for (const auto& c : json::parse(api("GET", "/api/consumers").body)) {
        // Details not known yet show as [].
        if (!c["queue"].is_object() || c["queue"]["name"] != queue || !c["channel_details"].is_object()) continue;
        const std::string name = c["channel_details"]["connection_name"];
        std::string encoded;
        for (char ch : name) encoded += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : fmt_pct(ch);
        return api("DELETE", "/api/connections/" + encoded).status / 100 == 2;
      }
    }
    return false;
  }
  std::shared_ptr<QELMRabbitMQQueueBackend> backend(std::string name = {}) {
    auto b = QELMRabbitMQQueueBackend::create(name.empty() ? q_ : name, url_, options_);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : nullptr;
  }

  std::string url_, mgmt_, user_, password_, port_, q_;
  QELMRabbitMQOptions options_;
};

TEST_F(RabbitTest, DeclaresADurableQueue) {
  auto b = backend();
  auto q = json::parse(api("GET", "/api/queues/%2f/" + q_).body);
  EXPECT_EQ(q["durable"], true);
  EXPECT_EQ(q["auto_delete"], false);
  EXPECT_EQ(q["exclusive"], false);
  EXPECT_EQ(b->queue().queue, q_);
  EXPECT_TRUE(backend());  // a second declaration of the same queue
  auto unnamed = QELMRabbitMQQueueBackend::create("", url_, options_);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)->queue().queue.rfind("amq.gen-", 0), 0u);
  EXPECT_EQ((*unnamed)->queue_name(), "");
  auto s = b->get_queue_stats().value();
  EXPECT_EQ(s.queue_name, q_);
  EXPECT_EQ(s.message_count, 0u);
}

TEST_F(RabbitTest, RefusedConnectionsLeaveNothingAndShowNoPassword) {
  const std::size_t before = connections();
  api("PUT", "/api/queues/%2f/" + q_, R"({"durable":false,"auto_delete":false})");
  auto bad = QELMRabbitMQQueueBackend::create(q_, url_, options_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("RabbitMQ error: ", 0), 0u);
  EXPECT_NE(bad.error().message().find("PRECONDITION_FAILED"), std::string::npos) << bad.error().message();

  std::string wrong = url_;
  wrong.replace(wrong.find(password_), password_.size(), "Wr0ngSecret");
  options_.amqp.connect_timeout = 20s;  // far past the broker's refusal on a loaded machine
  const std::string cases[] = {wrong, "amqp://u:Wr0ngSecret@127.0.0.1:1/%2f", "redis://127.0.0.1:6379"};
  for (const auto& uri : cases) {
    auto r = QELMRabbitMQQueueBackend::create(q_ + "-other", uri, options_);
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error().message().rfind("RabbitMQ error: ", 0), 0u) << r.error().message();
    EXPECT_EQ(r.error().message().find("Wr0ngSecret"), std::string::npos) << r.error().message();
  }
  // The broker's own refusal, with its code.
  auto refused = QELMRabbitMQQueueBackend::create(q_ + "-other", wrong, options_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "RabbitMQ error: login failed: connection closed by the broker: 403 ACCESS_REFUSED"))
      << refused.error().message();
  EXPECT_TRUE(connections_become(before));
}

TEST_F(RabbitTest, SilentPeerFailsAfterTheConnectTimeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel accepts; nobody ever answers
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  options_.amqp.connect_timeout = 500ms;
  const auto t0 = Clock::now();
  auto r = QELMRabbitMQQueueBackend::create(q_, "amqp://u:p@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                                            options_);
  const auto took = Clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("RabbitMQ error: ", 0), 0u);
  EXPECT_LT(took, 20s);  // a connection without its timeout would wait for good
}

TEST_F(RabbitTest, ReceiveAckNack) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c1").value();
  const auto a = msg(1), x = msg(2);
  ASSERT_TRUE(p->send(a));
  ASSERT_TRUE(p->send_batch({x}));
  auto got_a = c->receive().value().value();
  auto got_x = c->receive().value().value();
  for (const auto* m : {&got_a, &got_x}) {
    EXPECT_EQ(m->id.size(), 40u);
    EXPECT_TRUE(test::is_uuid_v4(m->id.substr(4))) << m->id;
  }
  EXPECT_NE(got_a.id, got_x.id);
  EXPECT_EQ(got_a.payload, a.payload);
  EXPECT_EQ(got_a.timestamp, a.timestamp);

  ASSERT_TRUE(c->ack(got_a.id));
  // Settled already, or never handed out (the producer's id): nothing sent, and said.
  const std::string not_held = "Failed to ack message: " + std::string(kRabbitMQNotHeld);
  for (const auto& id : {got_a.id, a.id, got_a.id}) {
    auto r = c->ack(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), not_held) << id;
  }
  ASSERT_TRUE(c->nack(got_x.id));
  EXPECT_FALSE(c->nack(got_x.id));
  EXPECT_FALSE(c->ack(got_x.id));
  auto again = c->receive().value().value();
  EXPECT_NE(again.id, got_x.id);
  EXPECT_EQ(again.payload, x.payload);
  EXPECT_EQ(again.retry_count, x.retry_count);

  // Two threads settling one id: one settlement, the channel stays open.
  std::atomic<int> settled{0};
  std::thread t1([&] { settled += c->ack(again.id).has_value(); });
  std::thread t2([&] { settled += c->ack(again.id).has_value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(settled.load(), 1);
  ASSERT_TRUE(p->send(msg(3)));
  auto third = c->receive().value().value();
  ASSERT_TRUE(c->ack(third.id));  // would fail had a double ack closed the channel
  EXPECT_FALSE(c->receive().value());
  auto reused = b->create_consumer("c1");  // refused here, before the broker would close the connection
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message(), "RabbitMQ error: consumer tag already in use: c1");
}

TEST_F(RabbitTest, OtherThreadsGoOnDuringAWaitingReceive) {
  options_.receive_timeout = 20s;
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c").value();
  ASSERT_TRUE(p->send(msg(1)));
  ASSERT_TRUE(p->send(msg(2)));
  const auto first = c->receive().value().value();
  const auto second = c->receive().value().value();
  std::optional<QELMQueueMessage> waited;
  std::jthread waiter([&] { waited = c->receive().value(); });
  std::this_thread::sleep_for(200ms);  // most likely waiting by now; the verdict holds either way
  const auto t0 = Clock::now();
  ASSERT_TRUE(c->ack(first.id));
  ASSERT_TRUE(c->pause());
  ASSERT_TRUE(c->resume());
  ASSERT_TRUE(c->nack(second.id));    // comes back to the waiting receive
  EXPECT_LT(Clock::now() - t0, 10s);  // not after the receive's 20 s
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->payload, second.payload);
  ASSERT_TRUE(c->ack(waited->id));

  c.reset();  // cancelled: the next messages go to the consumer below
  options_.receive_timeout = 2s;
  auto quick = b->create_consumer("quick").value();
  auto t1 = Clock::now();
  EXPECT_FALSE(quick->receive().value());
  EXPECT_GE(Clock::now() - t1, 2s);
  ASSERT_TRUE(quick->pause());
  ASSERT_TRUE(p->send(msg(4)));
  t1 = Clock::now();
  EXPECT_FALSE(quick->receive().value());
  EXPECT_LT(Clock::now() - t1, 1s);  // not after the receive timeout
  ASSERT_TRUE(quick->resume());
  EXPECT_TRUE(quick->receive().value());
}

TEST_F(RabbitTest, PoisonDeliveriesAndADeletedQueue) {
  auto b = backend();
  auto c = b->create_consumer("c").value();
  const std::string raw[] = {"not json"};
  ASSERT_TRUE(b->connection()->publish(q_, raw));
  auto r = c->receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Serialization error: expected ident at line 1 column 2");
  EXPECT_FALSE(c->receive().value());  // rejected, not redelivered

  auto p = b->create_producer().value();
  ASSERT_TRUE(b->delete_queue());
  auto sent = p->send(msg(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "RabbitMQ error: message returned: 312 NO_ROUTE");
  auto stats = b->get_queue_stats();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message().rfind("RabbitMQ error: ", 0), 0u);
  EXPECT_NE(stats.error().message().find("NOT_FOUND"), std::string::npos) << stats.error().message();

  // The connection goes on serving: another queue on it.
  auto other = QELMRabbitMQQueueBackend::on_connection(q_ + "-other", b->connection(), options_).value();
  auto oc = other->create_consumer("oc").value();
  ASSERT_TRUE(other->create_producer().value()->send(msg(9)));
  EXPECT_TRUE(oc->receive().value());
  EXPECT_EQ(other->get_queue_stats()->consumer_count, 1u);
}

// A body another client published that does not decode shows its keys and
// values as peer texts, and is rejected.
TEST_F(RabbitTest, ABodyThatDoesNotDecodeShowsItsTextEscaped) {
  auto b = backend();
  auto c = b->create_consumer("c").value();
  for (const auto& t : test::outside_texts()) {
    const std::string q = test::json_quoted(t.bytes);
    for (const std::string& body : {"{\"timestamp\":{" + q + ":1}}", "{\"payload\":" + q + "}", q}) {
      const std::string raw[] = {body};
      ASSERT_TRUE(b->connection()->publish(q_, raw));
      auto r = c->receive();
      ASSERT_FALSE(r) << t.name;
      EXPECT_TRUE(test::fit_to_show(r.error().message(), 512)) << t.name;
    }
  }
  EXPECT_FALSE(c->receive().value());
}

// A consumer id is the application's: a refusal that names it shows it escaped and bounded.
TEST_F(RabbitTest, ATagInUseIsShownEscaped) {
  for (const auto& t : test::outside_texts()) {
    auto b = backend();
    auto first = b->create_consumer(t.bytes);
    if (!first) {
      EXPECT_TRUE(test::fit_to_show(first.error().message(), 512)) << t.name;
      continue;
    }
    auto reused = b->create_consumer(t.bytes);
    ASSERT_FALSE(reused) << t.name;
    EXPECT_TRUE(reused.error().message().starts_with("RabbitMQ error: consumer tag already in use: ")) << t.name;
    EXPECT_TRUE(test::fit_to_show(reused.error().message(), 512)) << t.name;
  }
}

TEST_F(RabbitTest, ABrokerClosedConnectionIsReopened) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c").value();
  ASSERT_TRUE(p->send(msg(1)));
  const auto before = c->receive().value().value();
  // Close every connection of this backend's user agent through the API.
  json list;
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    list = json::parse(api("GET", "/api/connections").body);
    if (!list.empty()) break;
  }
  for (const auto& conn : list) {
    const std::string name = conn["name"];
    std::string encoded;
    for (char ch : name) encoded += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : fmt_pct(ch);
    api("DELETE", "/api/connections/" + encoded);
  }
  // The close takes effect at the broker's pace: an ack that still went through
  // settles the first message, one that failed leaves it requeued, and one cut
  // off before the broker was known to have it may have done either.
  auto failed_ack = c->ack(before.id);
  bool unknown = false;
  if (!failed_ack) {
    EXPECT_EQ(failed_ack.error().message().rfind("Failed to ack message: ", 0), 0u);
    unknown = failed_ack.error().message().contains("not known to be applied");
  }
  const std::size_t expected = failed_ack ? 1u : 2u;
  QELMResult<void> sent = fail(QELMError::other("not tried"));
  for (auto end = Clock::now() + 10s; Clock::now() < end && !sent; std::this_thread::sleep_for(100ms))
    sent = p->send(msg(2));
  ASSERT_TRUE(sent) << sent.error().message();
  std::vector<std::vector<std::uint8_t>> got;
  for (auto end = Clock::now() + 10s; Clock::now() < end && got.size() < expected;)
    if (auto m = c->receive(); m && *m) {
      got.push_back((*m)->payload);
      ASSERT_TRUE(c->ack((*m)->id));
    }
  if (unknown && got.size() == 1) return;
  EXPECT_EQ(got.size(), expected);  // the new one, after the requeued one if the ack failed
}

TEST_F(RabbitTest, StatisticsFromTheManagementApi) {
  auto b = QELMRabbitMQQueueBackend::new_with_management(q_, url_, mgmt_ + "/", user_, password_, options_).value();
  auto p = b->create_producer().value();
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(p->send(msg(i)));
  QELMQueueStats s;
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(250ms)) {
    s = b->get_queue_stats().value();
    if (s.messages_processed == 3 && s.message_count == 3) break;
  }
  EXPECT_EQ(s.queue_name, q_);
  EXPECT_EQ(s.message_count, 3u);
  EXPECT_EQ(s.messages_processed, 3u);
  auto wrong = QELMRabbitMQQueueBackend::new_with_management(q_, url_, mgmt_, user_, "nope", options_).value();
  EXPECT_EQ(wrong->get_queue_stats()->message_count, 3u);  // the API refused: a passive declaration answered
}

// Deleting a queue ends its consumers, here or behind the connection's back,
// and no reconnection brings them back to fail the rest.
TEST_F(RabbitTest, ADeletedQueuesConsumersEndAndTheConnectionServesOn) {
  auto b = backend();
  auto other = QELMRabbitMQQueueBackend::on_connection(q_ + "-other", b->connection(), options_).value();
  auto third = QELMRabbitMQQueueBackend::on_connection(q_ + "-third", b->connection(), options_).value();
  auto gone = b->create_consumer("gone").value();
  auto cancelled = third->create_consumer("cancelled").value();
  auto oc = other->create_consumer("oc").value();
  ASSERT_TRUE(b->delete_queue());
  auto r = gone->receive();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Consumer error: the queue was deleted");
  api("DELETE", "/api/queues/%2f/" + q_ + "-third");
  for (auto end = Clock::now() + 5s; Clock::now() < end && (r = cancelled->receive()) && !*r;) {
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Consumer error: the broker cancelled the consumer"))
      << r.error().message();

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(close_connection_of(q_ + "-other")) << round;
    QELMResult<void> sent = fail(QELMError::other("not tried"));
    auto p = other->create_producer().value();
    for (auto end = Clock::now() + 10s; Clock::now() < end && !sent; std::this_thread::sleep_for(100ms))
      sent = p->send(msg(static_cast<std::uint8_t>(round)));
    ASSERT_TRUE(sent) << round << ": " << sent.error().message();
    std::optional<QELMQueueMessage> got;
    for (auto end = Clock::now() + 10s; Clock::now() < end && !got;)
      if (auto m = oc->receive();
          m && *m && (*m)->payload == std::vector<std::uint8_t>{static_cast<std::uint8_t>(round)})
        got = std::move(**m);
    ASSERT_TRUE(got) << round;
    EXPECT_TRUE(oc->ack(got->id));
    EXPECT_TRUE(other->get_queue_stats()) << round;
  }
}

// A message whose queue was deleted after it was received is settled by
// nothing (the broker drops the ack or nack): an ack, a nack or an
// ack_batch of it fails, the same each time it is asked, whoever deleted the
// queue; the connection serves on.
TEST_F(RabbitTest, SettlingAMessageWhoseQueueWasDeletedFails) {
  enum Settle { Ack, Nack, AckBatch };
  const struct {
    bool by_this_backend;  // else by another client, the broker cancelling the consumer
    const char* why;
  } deletions[] = {{true, "the queue was deleted"},
                   {false, "the broker cancelled the consumer (its queue may have been deleted)"}};
  auto other = backend(q_ + "-other");
  auto other_consumer = other->create_consumer("other").value();
  for (const auto& d : deletions) {
    for (const Settle how : {Ack, Nack, AckBatch}) {
      const std::string at = std::string(d.why) + " " + std::to_string(how);
      auto b = QELMRabbitMQQueueBackend::on_connection(q_, other->connection(), options_).value();
      ASSERT_TRUE(b->create_producer().value()->send(msg(1))) << at;
      auto c = b->create_consumer("c").value();
      auto got = c->receive().value();
      ASSERT_TRUE(got) << at;
      if (d.by_this_backend) {
        ASSERT_TRUE(b->delete_queue()) << at;
      } else {
        ASSERT_EQ(api("DELETE", "/api/queues/%2f/" + q_).status, 204) << at;
        QELMResult<std::optional<QELMQueueMessage>> r = std::nullopt;
        for (auto end = Clock::now() + 10s; Clock::now() < end && r && !*r;) r = c->receive();
        ASSERT_FALSE(r) << at << ": the broker's cancel did not come";
      }
      const std::string prefix = how == Nack ? "Failed to nack message: " : "Failed to ack message: ";
      const std::string ids[] = {got->id};
      for (int ask = 0; ask < 2; ++ask) {
        auto r = how == Ack ? c->ack(got->id) : how == Nack ? c->nack(got->id) : c->ack_batch(ids);
        ASSERT_FALSE(r) << at << " " << ask;
        EXPECT_EQ(r.error().message(), prefix + "message no longer held by this consumer: " + d.why)
            << at << " " << ask;
      }
      // The channel is open: the other queue's messages come and settle.
      ASSERT_TRUE(other->create_producer().value()->send(msg(2))) << at;
      auto m = other_consumer->receive().value();
      ASSERT_TRUE(m) << at;
      EXPECT_TRUE(other_consumer->ack(m->id)) << at;
    }
  }
}

// RabbitMQ cuts a text at 252 bytes and adds "...": here inside the "é" of a
// long queue name. The error is still UTF-8.
TEST_F(RabbitTest, ABrokerTextCutInsideACharacterIsShownAsUtf8) {
  const std::string name = q_ + std::string(229 - q_.size(), 'x') + "\xC3\xA9" + std::string(12, 'y');
  q_ = name;  // deleted at the end, if it exists
  auto b = backend(name);
  ASSERT_TRUE(b->delete_queue());
  auto stats = b->get_queue_stats();
  ASSERT_FALSE(stats);
  EXPECT_TRUE(is_valid_utf8(stats.error().message())) << stats.error().message();
  EXPECT_NE(stats.error().message().find("NOT_FOUND"), std::string::npos) << stats.error().message();
}

// A consumer that only receives comes back after an outage longer than a
// round of reconnection attempts, and gets what waited meanwhile.
TEST_F(RabbitTest, AReceiveOnlyConsumerComesBackAfterALongOutage) {
  Proxy proxy(std::stoi(port_));
  std::string via = url_;
  via.replace(via.find(":" + port_), port_.size() + 1, ":" + std::to_string(proxy.port()));
  options_.receive_timeout = 500ms;
  auto b = QELMRabbitMQQueueBackend::create(q_, via, options_).value();
  auto consumer = b->create_consumer("c").value();
  proxy.down();
  // A round of attempts lasts about 13 s: this outage outlasts it.
  const auto back = Clock::now() + 20s;
  auto direct = backend();
  auto producer = direct->create_producer().value();
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(producer->send(msg(i)));
  while (Clock::now() < back) {
    auto r = consumer->receive();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
  proxy.up();
  std::set<std::uint8_t> got;
  for (auto end = Clock::now() + 60s; Clock::now() < end && got.size() < 5;) {
    auto r = consumer->receive();
    ASSERT_TRUE(r) << r.error().message();
    if (!*r) continue;
    got.insert((*r)->payload.at(0));
    EXPECT_TRUE(consumer->ack((*r)->id));
  }
  EXPECT_EQ(got, (std::set<std::uint8_t>{0, 1, 2, 3, 4}));
}

// A consumer whose channel the broker closed (an ack of a tag it never
// delivered) is destroyed within the reply timeout, and what it held comes
// again to the next consumer.
TEST_F(RabbitTest, AConsumerWhoseChannelTheBrokerClosedEndsWithinTheReplyTimeout) {
  options_.amqp.reply_timeout = 2s;
  // Through a proxy that counts connections: the channel's end is no reconnection.
  Proxy proxy(std::stoi(port_));
  std::string via = url_;
  via.replace(via.find(":" + port_), port_.size() + 1, ":" + std::to_string(proxy.port()));
  auto b = QELMRabbitMQQueueBackend::create(q_, via, options_).value();
  auto producer = b->create_producer().value();
  ASSERT_TRUE(producer->send(msg(7)));
  auto consumer = b->create_consumer("c").value();
  auto got = consumer->receive();
  ASSERT_TRUE(got && *got) << (got ? "nothing" : got.error().message());
  // Another consumer on the same connection, registered again on the new channel.
  auto other = b->create_consumer("o").value();
  const int connections = proxy.accepted();
  // The first channel's generation is 1; the broker closes it: PRECONDITION_FAILED.
  const AmqpSettlement bogus{1u << 30, 1, AmqpSettle::Ack};
  (void)b->connection()->settle({&bogus, 1});
  // A publish queued behind the close.
  auto sent = producer->send(msg(8));
  EXPECT_TRUE(sent) << sent.error().message();
  const auto t0 = Clock::now();
  consumer.reset();
  EXPECT_LT(Clock::now() - t0, 2s);
  // What the first held comes again, with the publish; the other's acks hold.
  std::set<std::uint8_t> payloads;
  for (int i = 0; i < 2; ++i) {
    auto r = other->receive();
    ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error().message());
    payloads.insert((*r)->payload.at(0));
    auto acked = other->ack((*r)->id);
    EXPECT_TRUE(acked) << acked.error().message();
  }
  EXPECT_EQ(payloads, (std::set<std::uint8_t>{7, 8}));
  auto none = other->receive();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none) << "an ack was lost";
  EXPECT_EQ(b->get_queue_stats().value().message_count, 0u);
  EXPECT_EQ(proxy.accepted(), connections) << "the connection was opened again";
}
// A give-back of a message taken before the broker closed the channel and of
// its delivery again after it gives the latter back: it comes again, once.
TEST_F(RabbitTest, AGiveBackGoesOnPastAMessageOfAClosedChannel) {
  auto b = backend();
  ASSERT_TRUE(b->create_producer().value()->send(msg(7)));
  auto consumer = b->create_consumer("c").value();
  auto stale = consumer->receive();
  ASSERT_TRUE(stale && *stale) << (stale ? "nothing" : stale.error().message());
  // The first channel's generation is 1; the broker closes it: PRECONDITION_FAILED.
  const AmqpSettlement bogus{1u << 30, 1, AmqpSettle::Ack};
  (void)b->connection()->settle({&bogus, 1});
  auto fresh = consumer->receive();  // requeued with the channel, delivered on the new one
  ASSERT_TRUE(fresh && *fresh) << (fresh ? "nothing" : fresh.error().message());
  const std::string ids[] = {(*stale)->id, (*fresh)->id};
  auto g = consumer->give_back(ids);
  EXPECT_TRUE(g) << g.error().message();
  auto again = consumer->receive();
  ASSERT_TRUE(again && *again) << (again ? "not given back" : again.error().message());
  EXPECT_EQ((*again)->payload, std::vector<std::uint8_t>{7});
  EXPECT_TRUE(consumer->ack((*again)->id));
  auto none = consumer->receive();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A message of a batch that does not encode stops the batch there: those
// before it are sent, it and those after it not, and the error names it.
TEST_F(RabbitTest, SendBatchNamesTheMessageThatDoesNotEncode) {
  auto b = backend();
  auto p = b->create_producer().value();
  auto c = b->create_consumer("c").value();
  for (const auto& k : test::unencodable_batches()) {
    auto r = p->send_batch(k.messages);
    ASSERT_FALSE(r) << k.refused;
    EXPECT_EQ(r.error().kind(), QELMErrorKind::Serde);
    EXPECT_EQ(r.error().message(), k.error);
    for (std::size_t i = 0; i < k.refused; ++i) {
      auto got = c->receive().value();
      ASSERT_TRUE(got) << k.refused << ": message " << i << " was not sent";
      EXPECT_EQ(got->payload, k.messages[i].payload);
      ASSERT_TRUE(c->ack(got->id));
    }
    EXPECT_EQ(b->get_queue_stats().value().message_count, 0u) << k.refused;
  }
}
}  // namespace
}  // namespace qelm
