// The client against Beast peers written here: a peer that falls silent, one
// that never reads, and one that sends more than max_message_size.

#include "ws/client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <thread>

namespace qelm {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Accepts one WebSocket client on 127.0.0.1, then runs `behave` on it.
class BeastPeer {
 public:
  using Behaviour = std::function<void(websocket::stream<tcp::socket>&)>;
  explicit BeastPeer(Behaviour behave) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, behave = std::move(behave)] {
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        behave(ws);
        done_.get_future().wait_for(std::chrono::seconds(20));
      } catch (const std::exception&) {
      }
    });
  }
  ~BeastPeer() {
    done_.set_value();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::promise<void> done_;
  std::thread thread_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

QELMWSClientConfig short_config() {
  QELMWSClientConfig c;
  c.heartbeat_interval = 1;
  c.heartbeat_timeout = 1;
  c.connect_timeout = 2;
  return c;
}

TEST(WSClientTest, SilentPeerIsDropped) {
  BeastPeer peer([](auto&) {});  // completes the handshake, then never reads: no pong
  QELMWSClient client(peer.url(), short_config());
  ASSERT_TRUE(client.connect());
  EXPECT_TRUE(client.is_connected());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return !client.is_connected(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  auto sent = client.send(std::vector<std::uint8_t>{1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "WebSocket error: Connection error: Not connected to WebSocket server");
}

TEST(WSClientTest, StalledWriteEndsTheConnection) {
  BeastPeer peer([](auto& ws) {  // never reads, but is heard from: only the stalled write can end it
    for (int i = 0; i < 12; ++i) {
      boost::system::error_code ec;
      ws.ping({}, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto config = short_config();
  config.heartbeat_interval = 0;  // no pings: only the write's own limit applies
  config.heartbeat_timeout = 1;
  const std::vector<std::uint8_t> huge(64 << 20, 1);
  QELMWSClient client(peer.url(), config);
  ASSERT_TRUE(client.connect());
  auto sent = client.send(huge);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("WebSocket error: Connection error: Failed to send message: "))
      << sent.error().message();
  EXPECT_FALSE(client.is_connected());
  EXPECT_EQ(client.get_stats().total_messages_sent, 0u);
}

TEST(WSClientTest, CloseFromAnotherThreadEndsABlockedSend) {
  BeastPeer peer([](auto&) {});  // never reads
  auto config = short_config();
  config.heartbeat_interval = 0;
  config.heartbeat_timeout = 0;  // no limit of its own on a write
  config.connect_timeout = 1;
  QELMWSClient client(peer.url(), config);
  ASSERT_TRUE(client.connect());
  std::promise<std::pair<std::string, std::chrono::steady_clock::time_point>> ended;
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> in_send_since{0};  // 0: between sends
  std::thread sender([&] {
    const std::vector<std::uint8_t> chunk(64 * 1024, 1);
    for (;;) {
      in_send_since = Clock::now().time_since_epoch().count();
      auto sent = client.send(chunk);
      in_send_since = 0;
      if (!sent) {
        ended.set_value({sent.error().message(), Clock::now()});
        return;
      }
    }
  });
  // Socket buffers and the queue fill up: one send has waited for a while.
  ASSERT_TRUE(wait_until([&] {
    const auto since = in_send_since.load();
    return since != 0 && Clock::now() - Clock::time_point(Clock::duration(since)) > std::chrono::milliseconds(200);
  }));
  // connect_timeout bounds the close; a send that the close does not end
  // would wait for ever.
  const auto timeout = std::chrono::seconds(config.connect_timeout);
  const auto start = std::chrono::steady_clock::now();
  client.close();
  const auto closed = std::chrono::steady_clock::now();
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(3 * timeout), std::future_status::ready);
  sender.join();
  auto [message, when] = future.get();
  EXPECT_EQ(message, "WebSocket error: Connection error: Failed to send message: connection closed");
  EXPECT_LT(when - start, 2 * timeout);
  EXPECT_LT(closed - start, 2 * timeout);
  EXPECT_FALSE(client.is_connected());
}

TEST(WSClientTest, QueuedSendsAllArriveInOrder) {
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  BeastPeer peer([&](auto& ws) {
    boost::beast::flat_buffer b;
    for (int i = 0; i < 2000; ++i) {
      ws.read(b);
      if (b.size() != 1024 || static_cast<const unsigned char*>(b.data().data())[0] != static_cast<unsigned char>(i))
        in_order = false;
      b.clear();
      ++received;
    }
    boost::system::error_code ec;
    ws.read(b, ec);  // the close, answered
  });
  QELMWSClient client(peer.url(), QELMWSClientConfig{});
  ASSERT_TRUE(client.connect());
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> m(1024, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(client.send(m));
  }
  client.close();  // what was queued goes out before the close
  EXPECT_EQ(received.load(), 2000);
  EXPECT_TRUE(in_order.load());
  EXPECT_EQ(client.get_stats().total_messages_sent, 2000u);
}

TEST(WSClientTest, OversizedMessageIsAProtocolError) {
  BeastPeer peer([](auto& ws) {
    ws.binary(true);
    ws.write(asio::buffer(std::string(65537, 'x')));
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
  });
  QELMWSClient client(peer.url(), QELMWSClientConfig{});
  ASSERT_TRUE(client.connect());
  EXPECT_TRUE(wait_until([&] { return !client.is_connected(); }));
  auto stats = client.get_stats();
  EXPECT_EQ(stats.message_errors, 1u);
  EXPECT_EQ(stats.total_messages_received, 0u);
  client.close();
}

}  // namespace
}  // namespace qelm
