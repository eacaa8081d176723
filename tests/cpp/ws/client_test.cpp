// The client against Beast peers written here: a peer that falls silent, one
// that never reads, and one that sends more than max_message_size.

#include "ws/client/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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
  // With `receive_buffer`, the accepted socket's receive buffer is that small.
  explicit BeastPeer(Behaviour behave, int receive_buffer = 0)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (receive_buffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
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

// Accepts WebSocket clients on 127.0.0.1. On the first it writes `frames`
// as they stand, reads the client's close frame and keeps the socket open;
// later ones it reads and answers as a WebSocket server does.
class RawFramePeer {
 public:
  explicit RawFramePeer(std::string frames) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, frames = std::move(frames)] {
      try {
        websocket::stream<tcp::socket> first(acceptor_.accept());
        first.accept();
        auto& raw = first.next_layer();
        asio::write(raw, asio::buffer(frames));
        close_code_.set_value(read_close_code(raw));
        websocket::stream<tcp::socket> second(acceptor_.accept());
        second.accept();
        boost::beast::flat_buffer b;
        second.read(b);
        second_message_.set_value(b.size());
        boost::system::error_code ec;
        second.read(b, ec);  // the close, answered
      } catch (const std::exception&) {
      }
    });
  }
  ~RawFramePeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends an accept() still waiting
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // The code of the client's close frame; -1 for a frame without one.
  std::future<int> close_code() { return close_code_.get_future(); }
  std::future<std::size_t> second_message() { return second_message_.get_future(); }

 private:
  static int read_close_code(tcp::socket& raw) {
    for (;;) {  // client frames are masked: 2 header bytes, a 4-byte key, a short payload
      unsigned char head[2];
      asio::read(raw, asio::buffer(head));
      const std::size_t size = head[1] & 0x7f;
      std::vector<unsigned char> rest(4 + size);
      asio::read(raw, asio::buffer(rest));
      if ((head[0] & 0x0f) != 0x8) continue;
      if (size < 2) return -1;
      return ((rest[4] ^ rest[0]) << 8) | (rest[5] ^ rest[1]);
    }
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::promise<int> close_code_;
  std::promise<std::size_t> second_message_;
  std::thread thread_;
};

// Joins a thread the test started, however the test leaves.
struct JoinOnExit {
  std::thread& t;
  ~JoinOnExit() {
    if (t.joinable()) t.join();
  }
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {  // far past the work
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A close frame from the server: its code and reason as they stand.
std::string close_frame(int code, std::string_view reason) {
  std::string f = {'\x88', static_cast<char>(2 + reason.size()), static_cast<char>(code >> 8), static_cast<char>(code)};
  return f.append(reason);
}

QELMWSClientConfig short_config() {
  QELMWSClientConfig c;
  c.heartbeat_interval = 1;
  c.heartbeat_timeout = 1;
  c.connect_timeout = 2;
  return c;
}

// No pings and no limit on a write: only the connection's end and
// connect_timeout bound a wait.
QELMWSClientConfig without_heartbeat(std::uint64_t connect_timeout) {
  QELMWSClientConfig c;
  c.heartbeat_interval = 0;
  c.heartbeat_timeout = 0;
  c.connect_timeout = connect_timeout;
  return c;
}

// Once a close frame is sent or received, the client is not connected,
// sends fail, and connect() opens a new connection; the peer holding the
// socket open changes nothing.
TEST(WSClientTest, EveryCloseEndsTheConnectedState) {
  const std::string ping200 = std::string("\x89\x7e\x00\xc8", 4) + std::string(200, 'p');
  const std::string too_big = std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x01", 10) + "x";
  const struct {
    const char* cause;
    std::string frames;
    int code;  // the client's close code
  } cases[] = {
      {"close 1000", std::string("\x88\x02\x03\xe8", 4), 1000},
      {"close 4000 with a reason",
       std::string("\x88\x04\x0f\xa0"
                   "ok",
                   6),
       4000},
      {"close without a code", std::string("\x88\x00", 2), 1000},
      // A reason is never shown: whatever it holds, the close is the same.
      {"reason with CR and LF", close_frame(1000, "one\r\ntwo\n2026-01-01 INFO forged"), 1000},
      {"reason with ESC", close_frame(1000, "\x1b[31mred\x1b]0;title\x07"), 1000},
      {"reason with C1",
       close_frame(1000,
                   "\xc2\x85next \xc2\x9b"
                   "csi"),
       1000},
      {"reason of 123 bytes", close_frame(1000, std::string(123, '\x01')), 1000},
      {"reason not UTF-8", close_frame(1000, "caf\xe9 \xff"), 1002},
      {"text not UTF-8", std::string("\x81\x02\xc3\x28", 4), 1007},
      {"text not UTF-8 across fragments", std::string("\x01\x01\xc3\x80\x01\x28", 6), 1007},
      {"opcode 3", std::string("\x83\x00", 2), 1002},
      {"200-byte ping", ping200, 1002},
      {"fragmented ping", std::string("\x09\x00", 2), 1002},
      {"masked frame", std::string("\x82\x81\x01\x02\x03\x04\x05", 7), 1002},
      {"reserved bit", std::string("\xc2\x00", 2), 1002},
      {"continuation without a message", std::string("\x80\x00", 2), 1002},
      {"new message inside a fragmented one",
       std::string("\x02\x01"
                   "a\x82\x01"
                   "b",
                   6),
       1002},
      {"close with a reserved code", std::string("\x88\x02\x03\xed", 4), 1002},
      {"close with a one-byte body", std::string("\x88\x01\x03", 3), 1002},
      {"over-bound message", too_big, 1009},
  };
  QELMWSClientConfig config;
  config.heartbeat_interval = 0;
  config.heartbeat_timeout = 0;  // only the close can end the connection
  config.connect_timeout = 120;  // the peer may hold the socket this long
  const auto far = std::chrono::seconds(20);
  for (const auto& c : cases)
    [&] {
      SCOPED_TRACE(c.cause);
      RawFramePeer peer(c.frames);
      auto code = peer.close_code();
      auto second = peer.second_message();
      QELMWSClient client(peer.url(), config);
      ASSERT_TRUE(client.connect());
      ASSERT_EQ(code.wait_for(far), std::future_status::ready);
      EXPECT_EQ(code.get(), c.code);
      EXPECT_TRUE(wait_until([&] { return !client.is_connected(); }, far));
      for (auto sent : {client.send(std::vector<std::uint8_t>{1}), client.send_text("important")}) {
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), "WebSocket error: Connection error: Not connected to WebSocket server");
      }
      EXPECT_EQ(client.get_stats().total_messages_sent, 0u);
      ASSERT_TRUE(client.connect());
      EXPECT_TRUE(client.is_connected());
      ASSERT_TRUE(client.send(std::vector<std::uint8_t>{1, 2, 3}));
      ASSERT_EQ(second.wait_for(far), std::future_status::ready);
      EXPECT_EQ(second.get(), 3u);
      EXPECT_EQ(client.get_stats().total_connections, 2u);
      client.close();
    }();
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
  // Never reads, but is heard from until the test is over (a minute at
  // most): only the stalled write can end the connection.
  std::atomic<bool> over{false};
  BeastPeer peer([&over](auto& ws) {
    for (int i = 0; i < 300 && !over; ++i) {
      boost::system::error_code ec;
      ws.ping({}, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  struct Over {
    std::atomic<bool>& flag;
    ~Over() { flag = true; }
  } over_at_the_end{over};
  auto config = short_config();
  config.heartbeat_interval = 0;  // no pings: only the write's own limit applies
  config.heartbeat_timeout = 1;
  const std::vector<std::uint8_t> huge(64 << 20, 1);
  QELMWSClient client(peer.url(), config);
  ASSERT_TRUE(client.connect());
  auto sent = client.send(huge);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "WebSocket error: Connection error: Failed to send message: no progress for 1 s");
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
  // A send the close does not end waits for ever: the bounds are far past
  // the close's own connect_timeout.
  ASSERT_EQ(future.wait_for(30 * timeout), std::future_status::ready);
  sender.join();
  auto [message, when] = future.get();
  EXPECT_EQ(message, "WebSocket error: Connection error: Failed to send message: connection closed");
  EXPECT_LT(when - start, 10 * timeout);
  EXPECT_LT(closed - start, 10 * timeout);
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

// A refused opening handshake fails connect() with our own words: nothing
// of the status line, fields or body the peer sent reaches the error.
TEST(WSClientTest, ARefusedHandshakeShowsNoneOfThePeersText) {
  const std::string mb(1 << 20, 'x');
  const struct {
    const char* what;
    std::string reply;
  } cases[] = {
      {"reason not UTF-8", "HTTP/1.1 403 peer words caf\xe9 \xff\r\nContent-Length: 0\r\n\r\n"},
      {"reason with ESC", "HTTP/1.1 403 peer words \x1b[31mred\r\nContent-Length: 0\r\n\r\n"},
      {"reason with C1", "HTTP/1.1 403 peer words \xc2\x85\xc2\x9b\r\nContent-Length: 0\r\n\r\n"},
      {"field with ESC and C1",
       "HTTP/1.1 403 Forbidden\r\nX-Why: peer words \x1b[0m\xc2\x9b\r\nContent-Length: 0\r\n\r\n"},
      {"body with CR, LF and ESC",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 33\r\n\r\npeer words\r\n2026 INFO forged\x1b[0m\xff"},
      {"1 MB reason", "HTTP/1.1 403 peer words " + mb + "\r\nContent-Length: 0\r\n\r\n"},
      {"1 MB body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 1048587\r\n\r\npeer words " + mb},
      {"101 with a 1 MB field", "HTTP/1.1 101 Switching Protocols\r\nX-Why: peer words " + mb + "\r\n\r\n"},
  };
  const std::string prefix = "WebSocket error: Connection error: Failed to connect to WebSocket server: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread peer([&] {
      try {
        tcp::socket s = acceptor.accept();
        std::string head;
        while (!head.contains("\r\n\r\n")) {
          char chunk[4096];
          head.append(chunk, s.read_some(asio::buffer(chunk)));
        }
        asio::write(s, asio::buffer(c.reply));
        s.shutdown(tcp::socket::shutdown_send);
        char rest[4096];
        boost::system::error_code ec;
        while (!ec) s.read_some(asio::buffer(rest), ec);  // until the client lets go
      } catch (const std::exception&) {
      }
    });
    QELMWSClient client("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", short_config());
    auto r = client.connect();
    peer.join();
    ASSERT_FALSE(r);
    const std::string message = r.error().message();
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_FALSE(message.contains("peer words")) << message;
    EXPECT_LT(message.size(), 256u) << message;
    for (unsigned char ch : message) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << message;
    EXPECT_FALSE(client.is_connected());
  }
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
  EXPECT_TRUE(wait_until([&] { return client.get_stats().message_errors == 1; }));  // counted once the read ends
  auto stats = client.get_stats();
  EXPECT_EQ(stats.message_errors, 1u);
  EXPECT_EQ(stats.total_messages_received, 0u);
  client.close();
}

TEST(WSClientTest, APeersCloseIsBoundedAsTheClientsOwn) {
  // The peer closes, reads the client's reply and keeps its socket: the
  // client lets go within connect_timeout (1 s; 10 s with 0); the peer's
  // wait is far past it.
  for (const std::uint64_t connect_timeout : {1, 0}) {
    SCOPED_TRACE("connect_timeout " + std::to_string(connect_timeout));
    std::promise<bool> let_go;
    BeastPeer peer([&](websocket::stream<tcp::socket>& ws) {
      auto& raw = ws.next_layer();
      asio::write(raw, asio::buffer(std::string("\x88\x02\x03\xe8", 4)));
      timeval tv{40, 0};
      ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      for (;;) {  // the client's close reply, then the end of its stream
        const auto n = ::recv(raw.native_handle(), buf, sizeof buf, 0);
        if (n > 0) continue;
        let_go.set_value(n == 0);
        return;
      }
    });
    QELMWSClient client(peer.url(), without_heartbeat(connect_timeout));
    ASSERT_TRUE(client.connect());
    auto future = let_go.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_FALSE(client.is_connected());
  }
}

// "Failed to send message: N of the messages sent before were not written: <cause>".
std::uint64_t lost_count(const std::string& message, const std::string& cause) {
  const std::string head = "WebSocket error: Connection error: Failed to send message: ";
  const std::string tail = " of the messages sent before were not written: " + cause;
  if (message.rfind(head, 0) != 0 || message.size() < head.size() + tail.size() ||
      message.compare(message.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  return std::stoull(message.substr(head.size(), message.size() - head.size() - tail.size()));
}

// 1 KiB sends until three have failed (or 20,000 calls): how many returned,
// and the failures' texts in order.
struct SendRun {
  std::uint64_t returned = 0;
  std::vector<std::string> failures;
};
SendRun send_until_three_fail(QELMWSClient& client) {
  const std::vector<std::uint8_t> message(1024, 1);
  SendRun run;
  for (int i = 0; i < 20000 && run.failures.size() < 3; ++i) {
    auto sent = client.send(message);
    if (sent)
      ++run.returned;
    else
      run.failures.push_back(sent.error().message());
  }
  return run;
}

TEST(WSClientTest, APeersEndMidBatchLosesNothingUnsaid) {
  // The peer reads 200 messages and then ends the connection, by each
  // cause, while the client sends a batch of 1 KiB messages: every message
  // send() returned for is either counted sent (the socket took it) or
  // reported lost by a later send, with the cause's one text; none says
  // "Operation canceled".
  const struct {
    const char* name;
    std::function<void(websocket::stream<tcp::socket>&)> end;
    std::string cause;
  } causes[] = {
      {"close frame", [](auto& ws) { asio::write(ws.next_layer(), asio::buffer(std::string("\x88\x02\x03\xe8", 4))); },
       "the peer closed the connection"},
      {"FIN", [](auto& ws) { ws.next_layer().shutdown(tcp::socket::shutdown_send); }, "the peer ended the connection"},
      {"reset",
       [](auto& ws) {
         const linger reset{1, 0};
         ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         ws.next_layer().close();
       },
       "the peer reset the connection"},
  };
  for (const auto& c : causes) {
    SCOPED_TRACE(c.name);
    BeastPeer peer(
        [&](websocket::stream<tcp::socket>& ws) {
          boost::beast::flat_buffer b;
          for (int i = 0; i < 200; ++i) {
            ws.read(b);
            b.clear();
          }
          c.end(ws);
        },
        4096);  // the client's sends outrun the socket
    QELMWSClient client(peer.url(), without_heartbeat(5));
    ASSERT_TRUE(client.connect());
    auto [returned, failures] = send_until_three_fail(client);
    ASSERT_FALSE(failures.empty()) << "the peer's end was never seen";
    auto after = client.send(std::vector<std::uint8_t>(1024, 1));  // reports the loss, if it did not come first
    if (!after) failures.push_back(after.error().message());
    std::uint64_t lost = 0;
    for (const auto& f : failures) {
      EXPECT_EQ(f.find("Operation canceled"), std::string::npos) << f;
      std::uint64_t lost_here = 0;
      bool known = f == "WebSocket error: Connection error: Not connected to WebSocket server";
      lost_here += lost_count(f, c.cause);
      known = known || f == "WebSocket error: Connection error: Failed to send message: " + c.cause;
      lost += lost_here;
      known = known || lost_here > 0;
      EXPECT_TRUE(known) << f;
    }
    EXPECT_EQ(client.get_stats().total_messages_sent + lost, returned);
    EXPECT_GE(client.get_stats().total_messages_sent, 200u);
  }
}

// A loss the end of a connection left untold is told by the next send,
// once, whether connect() or close() came first; the count stays exact.
// The socket may take every message before the peer's reset (its buffer
// grows): such a run has nothing to tell, and the row runs again.
TEST(WSClientTest, ALossOutlivesTheConnectionThatMadeIt) {
  enum class Then { Connect, CloseThenConnect, Close };
  const struct {
    const char* name;
    Then then;
  } cases[] = {
      {"connect()", Then::Connect},
      {"close(), connect()", Then::CloseThenConnect},
      {"close()", Then::Close},
  };
  const std::string prefix = "WebSocket error: Connection error: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool lost_once = false;
    for (int run = 0; run < 20 && !lost_once; ++run) {
      asio::io_context ioc;
      tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
      acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
      std::promise<void> all_returned;
      auto returned_latch = all_returned.get_future();
      // The first connection is read a little once every send has returned,
      // then reset; the second is read to its end.
      std::thread peer([&] {
        try {
          websocket::stream<tcp::socket> first(acceptor.accept());
          first.accept();
          if (returned_latch.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
          std::vector<char> part(8192);
          asio::read(first.next_layer(), asio::buffer(part));
          const linger reset{1, 0};
          ::setsockopt(first.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          first.next_layer().close();
          websocket::stream<tcp::socket> second(acceptor.accept());
          second.accept();
          boost::beast::flat_buffer b;
          for (boost::system::error_code ec; !ec; b.clear()) second.read(b, ec);
        } catch (const std::exception&) {
        }
      });
      struct Join {
        tcp::acceptor& a;
        std::thread& t;
        std::promise<void>& latch;
        bool released = false;
        ~Join() {
          if (!released) latch.set_value();
          ::shutdown(a.native_handle(), SHUT_RDWR);  // ends an accept() still waiting
          t.join();
        }
      } join{acceptor, peer, all_returned};
      const auto url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
      QELMWSClient client(url, without_heartbeat(5));
      ASSERT_TRUE(client.connect());
      const std::vector<std::uint8_t> message(20000, 1);
      const std::uint64_t returned = 30;  // 600,000 B: under the 1 MiB a send waits at
      for (std::uint64_t i = 0; i < returned; ++i) ASSERT_TRUE(client.send(message));
      join.released = true;
      all_returned.set_value();
      ASSERT_TRUE(wait_until([&] { return !client.is_connected(); }));
      if (c.then == Then::CloseThenConnect || c.then == Then::Close) client.close();
      if (c.then != Then::Close) {
        ASSERT_TRUE(client.connect());
      }
      const auto sent = client.get_stats().total_messages_sent;  // final: that connection is gone
      auto told = client.send(message);
      if (sent < returned) {
        lost_once = true;
        ASSERT_FALSE(told);
        EXPECT_EQ(lost_count(told.error().message(), "the peer reset the connection"), returned - sent)
            << told.error().message();
        told = client.send(message);  // told once
      } else {
        EXPECT_EQ(sent, returned);
      }
      if (c.then == Then::Close)
        EXPECT_EQ(told.error().message(), prefix + "Not connected to WebSocket server");
      else
        EXPECT_TRUE(told) << told.error().message();
    }
    EXPECT_TRUE(lost_once) << "the socket took every message in every run";
  }
}

TEST(WSClientTest, ASendCutByTheHeartbeatsSilenceDropSaysNoProgress) {
  // The peer never reads nor answers pings; a large send after an idle
  // while is cut by the heartbeat (silence past heartbeat_timeout) or by its
  // own write limit, whichever comes first: the same cause, the same text.
  // Idle for 1 s, or for 2.5 s, the silence's limit falling inside the send.
  const std::vector<std::uint8_t> huge(32 << 20, 1);
  for (const auto idle : {std::chrono::milliseconds(1000), std::chrono::milliseconds(2500)}) {
    SCOPED_TRACE("idle " + std::to_string(idle.count()) + " ms");
    BeastPeer peer([](auto&) {});
    QELMWSClientConfig config;
    config.heartbeat_interval = 1;
    config.heartbeat_timeout = 3;
    config.connect_timeout = 5;
    QELMWSClient client(peer.url(), config);
    ASSERT_TRUE(client.connect());
    std::this_thread::sleep_for(idle);
    auto sent = client.send(huge);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "WebSocket error: Connection error: Failed to send message: no progress for 3 s");
  }
}

TEST(WSClientTest, APeersEndAtEveryByteOfABatchIsCountedOrReportedOnceWithItsOwnCause) {
  // The peer reads the client's stream raw up to a byte (none, inside the
  // first header, inside a payload, on a frame's edge, deep in the batch)
  // and ends there by each cause: every message send() returned for is
  // counted sent or reported lost, the loss once, and only the text of
  // that cause appears.
  const std::string prefix = "WebSocket error: Connection error: ";
  const struct {
    const char* name;
    std::function<void(tcp::socket&)> end;
    std::vector<std::string> texts;  // the causes this end may be told by
  } causes[] = {
      {"close frame",
       [](tcp::socket& s) { asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4))); },
       {"the peer closed the connection"}},
      {"FIN", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }, {"the peer ended the connection"}},
      {"reset",
       [](tcp::socket& s) {
         const linger reset{1, 0};
         ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         s.close();
       },
       {"the peer reset the connection"}},
  };
  const std::size_t frame = 1024 + 8;  // a 1 KiB masked binary frame
  const std::size_t positions[] = {0, 1, 5, frame, frame * 37 + 700, frame * 400 + 3};
  // 0: no limit on the end, whose count the report then waits for all the same.
  for (const std::uint64_t connect_timeout : {5, 0})
    for (const auto& c : causes) {
      for (const auto position : positions) {
        SCOPED_TRACE(std::string(c.name) + " at byte " + std::to_string(position) + ", connect_timeout " +
                     std::to_string(connect_timeout));
        BeastPeer peer(
            [&](websocket::stream<tcp::socket>& ws) {
              auto& raw = ws.next_layer();
              std::vector<char> buf(position);
              if (position > 0) asio::read(raw, asio::buffer(buf));
              c.end(raw);
            },
            4096);
        QELMWSClient client(peer.url(), without_heartbeat(connect_timeout));
        ASSERT_TRUE(client.connect());
        const auto [returned, failures] = send_until_three_fail(client);
        ASSERT_FALSE(failures.empty()) << "the peer's end was never seen";
        std::uint64_t lost = 0;
        int losses = 0;
        for (const auto& f : failures) {
          bool known = f == prefix + "Not connected to WebSocket server";
          for (const auto& cause : c.texts) {
            const auto n = lost_count(f, cause);
            if (n > 0) ++losses, lost += n, known = true;
            known = known || f == prefix + "Failed to send message: " + cause;
          }
          EXPECT_TRUE(known) << f;
        }
        EXPECT_LE(losses, 1);
        // A loss is told by the first call after the end that is not itself cut: never "Not connected" first.
        if (lost > 0) {
          for (const auto& f : failures) {
            if (lost_count(f, c.texts.front()) > 0 || lost_count(f, c.texts.back()) > 0) break;
            EXPECT_NE(f, prefix + "Not connected to WebSocket server") << "before the loss was told";
          }
        }
        // Each message send() returned for is counted sent or lost, never both.
        EXPECT_EQ(client.get_stats().total_messages_sent + lost, returned) << returned << " returned";
      }
    }
}

// A peer of our own for the attacks below: the opening handshake through
// Beast, then the raw socket to `behave`.
class RawSocketPeer {
 public:
  using Behaviour = std::function<void(tcp::socket&)>;
  explicit RawSocketPeer(Behaviour behave) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    thread_ = std::thread([this, behave = std::move(behave)] {
      try {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.accept();
        behave(ws.next_layer());
      } catch (const std::exception&) {
      }
    });
  }
  ~RawSocketPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One of the client's frames read raw from `s`: its opcode and unmasked
// payload; none at the end of the stream.
std::optional<std::pair<int, std::string>> read_client_frame(tcp::socket& s) {
  boost::system::error_code ec;
  unsigned char head[2];
  if (asio::read(s, asio::buffer(head), ec) != 2) return std::nullopt;
  std::uint64_t size = head[1] & 0x7f;
  if (size >= 126) {
    unsigned char ext[8];
    const std::size_t n = size == 126 ? 2 : 8;
    if (asio::read(s, asio::buffer(ext, n), ec) != n) return std::nullopt;
    size = 0;
    for (std::size_t i = 0; i < n; ++i) size = (size << 8) | ext[i];
  }
  unsigned char key[4];
  std::string payload(size, '\0');
  if (asio::read(s, asio::buffer(key), ec) != 4 || asio::read(s, asio::buffer(payload), ec) != size)
    return std::nullopt;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  return std::pair<int, std::string>(head[0] & 0x0f, std::move(payload));
}

// The client's frames read raw from `s` until its close frame, the end of
// the stream or `limit` frames: the payload sizes of the whole data frames.
std::vector<std::uint64_t> read_client_frames(tcp::socket& s, std::size_t limit = SIZE_MAX) {
  std::vector<std::uint64_t> frames;
  while (frames.size() < limit) {
    const auto frame = read_client_frame(s);
    if (!frame || frame->first == 0x8) return frames;
    frames.push_back(frame->second.size());
  }
  return frames;
}

// Every beginning of the connection's end, arriving while a send is blocked
// on a peer that stopped reading, ends that send within the close's limit
// with its cause, with or without a write limit of its own (far past).
TEST(WSClientTest, AnEndThatArrivesWhileASendIsBlockedIsBoundedByTheClose) {
  const auto frame = [](std::string f) { return [f](tcp::socket& s) { asio::write(s, asio::buffer(f)); }; };
  const std::string refused = "the client refused a frame of the peer";
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> end;
    std::string cause;
  };
  // A control frame before the end: the read answers a ping after the
  // blocked write, and reads on meanwhile.
  const std::string ping("\x89\x00", 2), pong("\x8a\x00", 2), pings = std::string("\x89\x02hi\x89\x00", 6);
  const auto then_fin = [](std::string before) {
    return [before](tcp::socket& s) {
      asio::write(s, asio::buffer(before));
      s.shutdown(tcp::socket::shutdown_send);
    };
  };
  const Case cases[] = {
      {"opcode 3", frame(std::string("\x83\x00", 2)), refused},
      {"close 1005", frame(close_frame(1005, "")), refused},
      {"1-byte close", frame(std::string("\x88\x01\x00", 3)), refused},
      {"past max_message_size", frame(std::string("\x82\x7e\x04\x00", 4) + std::string(1024, 'x')), refused},
      {"bad UTF-8 text", frame(std::string("\x81\x01\xff", 3)), refused},
      {"close 1000", frame(close_frame(1000, "")), "the peer closed the connection"},
      {"FIN", [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); }, "the peer ended the connection"},
      {"reset",
       [](tcp::socket& s) {
         const linger reset{1, 0};
         ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         s.close();
       },
       "the peer reset the connection"},
      {"a ping, then opcode 3", frame(ping + std::string("\x83\x00", 2)), refused},
      {"a ping, then close 1000", frame(ping + close_frame(1000, "")), "the peer closed the connection"},
      {"a ping, then FIN", then_fin(ping), "the peer ended the connection"},
      {"a pong, then opcode 3", frame(pong + std::string("\x83\x00", 2)), refused},
      {"a pong, then close 1000", frame(pong + close_frame(1000, "")), "the peer closed the connection"},
      {"a pong, then FIN", then_fin(pong), "the peer ended the connection"},
      {"two pings, then opcode 3", frame(pings + std::string("\x83\x00", 2)), refused},
      {"two pings, then close 1000", frame(pings + close_frame(1000, "")), "the peer closed the connection"},
      {"two pings, then FIN", then_fin(pings), "the peer ended the connection"},
      {"a ping inside a refused message", frame(std::string("\x01\x01a", 3) + ping + std::string("\x80\x01\xff", 3)),
       refused},
  };
  for (const auto& c : cases)
    for (const std::uint64_t write_limit : {0, 120}) {
      SCOPED_TRACE(std::string(c.name) + ", heartbeat_timeout " + std::to_string(write_limit));
      std::promise<void> over;
      auto over_future = over.get_future().share();
      RawSocketPeer peer([&](tcp::socket& s) {
        // The client's message has begun to arrive: its write holds the
        // stream, and cannot finish while nothing is read.
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) return;
        c.end(s);
        over_future.wait_for(std::chrono::seconds(60));
      });
      auto config = without_heartbeat(1);
      config.heartbeat_timeout = write_limit;
      config.max_message_size = 512;
      QELMWSClient client(peer.url(), config);
      ASSERT_TRUE(client.connect());
      std::promise<std::string> ended;
      std::thread sender([&] {
        const std::vector<std::uint8_t> huge(16 << 20, 1);
        auto sent = client.send(huge);
        ended.set_value(sent ? "sent" : sent.error().message());
      });
      JoinOnExit joined{sender};
      auto future = ended.get_future();
      // Unbounded, the send waits for ever: the wait here is far past the limit (1 s).
      const bool bounded = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      if (!bounded) client.close();
      over.set_value();
      ASSERT_TRUE(bounded);
      EXPECT_EQ(future.get(), std::string("WebSocket error: Connection error: Failed to send message: ") + c.cause);
      EXPECT_FALSE(client.is_connected());
    }
}

// Pings that arrive while a send is blocked on a peer that stopped reading
// are answered once its message is out, never inside it, each with its
// payload in turn; the same to an idle client.
TEST(WSClientTest, PingsAreAnsweredAfterTheWriteInProgress) {
  for (const bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "behind a blocked send" : "idle");
    std::promise<std::vector<std::pair<int, std::string>>> read;
    std::promise<void> answered;
    RawSocketPeer peer([&](tcp::socket& s) {
      if (blocked) {  // the client's message has begun to arrive: its write holds the stream
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) return;
      }
      asio::write(s, asio::buffer(std::string("\x89\x01"
                                              "a"
                                              "\x89\x02"
                                              "bc",
                                              7)));
      // Up to the client's close frame.
      std::vector<std::pair<int, std::string>> frames;
      bool told = false;
      while (auto frame = read_client_frame(s)) {
        if (frame->first == 0xa && frame->second == "bc" && !std::exchange(told, true)) answered.set_value();
        frames.push_back(std::move(*frame));
        if (frames.back().first == 0x8) break;
      }
      if (!told) answered.set_value();
      read.set_value(std::move(frames));
    });
    QELMWSClient client(peer.url(), without_heartbeat(5));
    ASSERT_TRUE(client.connect());
    std::thread sender([&] {
      if (blocked) (void)client.send(std::vector<std::uint8_t>(4 << 20, 1));
    });
    JoinOnExit joined{sender};
    auto future = read.get_future();
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    client.close();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto frames = future.get();
    std::vector<std::string> pongs;
    std::size_t data = 0;
    for (const auto& [op, payload] : frames) {
      if (op == 0xa) pongs.push_back(payload);
      if (op == 0x1 || op == 0x2) {
        ++data;
        EXPECT_TRUE(pongs.empty()) << "the message after " << pongs.size() << " pongs";
      }
    }
    EXPECT_EQ(data, blocked ? 1u : 0u);
    EXPECT_EQ(pongs, (std::vector<std::string>{"a", "bc"}));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, 0x8);
  }
}

// A flood of pings of 125 B from a peer whose reading stopped while the
// client's send is blocked on it: the client reads them all meanwhile. Once
// the peer reads again, the message comes whole, then pongs answering pings
// in order, the last one among them, then the close of client.close(),
// last. A peer that never reads again: close() ends the connection within
// the close's limit (connect_timeout) all the same.
TEST(WSClientTest, APingFloodBehindABlockedSendIsAnsweredInOrderAndTheCloseIsLast) {
  for (const int count : {1, 64, 65, 200, 10'000})
    for (const bool reads_again : {true, false}) {
      SCOPED_TRACE(std::to_string(count) + " pings" + (reads_again ? "" : ", the peer never reads again"));
      std::string flood;
      for (int i = 0; i < count; ++i) {
        auto payload = std::to_string(i);
        payload.resize(125, 'p');
        flood += std::string("\x89\x7d", 2) + payload;
      }
      std::promise<std::vector<std::pair<int, std::string>>> read;
      std::promise<void> last_pong, closed;
      auto closed_future = closed.get_future().share();
      RawSocketPeer peer([&](tcp::socket& s) {
        pollfd p{s.native_handle(), POLLIN, 0};  // the client's message has begun: its write holds the stream
        if (::poll(&p, 1, 30'000) != 1) return;
        asio::write(s, asio::buffer(flood));
        if (!reads_again) {
          last_pong.set_value();
          closed_future.wait_for(std::chrono::seconds(60));
          return;
        }
        const timeval limit{30, 0};  // far past the work
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<std::pair<int, std::string>> frames;
        bool told = false;
        while (auto frame = read_client_frame(s)) {
          frames.push_back(std::move(*frame));
          if (frames.back().first == 0xa && std::stoi(frames.back().second) == count - 1 && !std::exchange(told, true))
            last_pong.set_value();
          if (frames.back().first == 0x8) break;
        }
        if (!told) last_pong.set_value();
        // Whatever follows the close, up to the end.
        while (auto frame = read_client_frame(s)) frames.push_back(std::move(*frame));
        read.set_value(std::move(frames));
      });
      QELMWSClient client(peer.url(), without_heartbeat(1));
      ASSERT_TRUE(client.connect());
      std::thread sender([&] { (void)client.send(std::vector<std::uint8_t>(4 << 20, 1)); });
      JoinOnExit joined{sender};
      ASSERT_EQ(last_pong.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
      const auto start = std::chrono::steady_clock::now();
      client.close();
      // The close's limit is 1 s: an unbounded close waits for ever.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      EXPECT_FALSE(client.is_connected());
      closed.set_value();
      if (!reads_again) continue;
      auto future = read.get_future();
      ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      const auto frames = future.get();
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().first, 0x8);
      int last = -1;
      std::size_t data = 0, pongs = 0;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& [op, payload] = frames[i];
        if (op == 0x8) {
          EXPECT_EQ(i + 1, frames.size()) << "frames after the close";
        } else if (op == 0xa) {
          ++pongs;
          ASSERT_EQ(payload.size(), 125u);
          const int n = std::stoi(payload);
          EXPECT_GT(n, last) << "pong " << pongs << " out of order";
          std::string expected = std::to_string(n);
          expected.resize(125, 'p');
          EXPECT_EQ(payload, expected);
          last = n;
        } else {
          ++data;
          EXPECT_EQ(pongs, 0u) << "a data frame after a pong";
        }
      }
      EXPECT_GE(data, 1u);
      EXPECT_EQ(last, count - 1);
      EXPECT_LE(pongs, static_cast<std::size_t>(count));
    }
}

// The frames a peer sends, whole or a byte at a time (every header and
// ping split across reads): the pings taken out of the stream are answered
// each with its payload, and every message arrives whole, also one whose
// payload holds a ping's bytes or that has a ping between its fragments.
TEST(WSClientTest, PingsAmongFramesSplitAnywhereAreAnsweredAndTheMessagesArriveWhole) {
  const std::string ping_bytes("\x89\x00\x89\x01x", 5);
  const std::string frames = std::string("\x82\x05", 2) + ping_bytes +  // a message holding a ping's bytes
                             std::string(
                                 "\x89\x01"
                                 "a",
                                 3) +  // ping "a"
                             std::string("\x82\x7e\x01\x2c", 4) +
                             std::string(300, '\x89') +  // 300 B
                             std::string(
                                 "\x02\x02"
                                 "ab",
                                 4) +
                             std::string(
                                 "\x89\x02"
                                 "bc",
                                 4) +
                             std::string(
                                 "\x80\x01"
                                 "c",
                                 3) +  // a fragmented message, a ping inside
                             std::string("\x89\x7d", 2) +
                             std::string(125, 'p');  // the largest ping
  for (const bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "a byte at a time" : "whole");
    std::promise<std::vector<std::string>> pongs_read;
    RawSocketPeer peer([&](tcp::socket& s) {
      s.set_option(tcp::no_delay(true));
      if (drip) {
        for (const char c : frames) asio::write(s, asio::buffer(&c, 1));
      } else {
        asio::write(s, asio::buffer(frames));
      }
      std::vector<std::string> pongs;
      while (pongs.size() < 3) {
        auto frame = read_client_frame(s);
        if (!frame) break;
        if (frame->first == 0xa) pongs.push_back(std::move(frame->second));
      }
      pongs_read.set_value(std::move(pongs));
      (void)read_client_frames(s);  // up to the client's close
    });
    QELMWSClient client(peer.url(), without_heartbeat(5));
    ASSERT_TRUE(client.connect());
    auto future = pongs_read.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::vector<std::string>{"a", "bc", std::string(125, 'p')}));
    ASSERT_TRUE(wait_until([&] { return client.get_stats().total_messages_received == 3; }));
    const auto stats = client.get_stats();
    EXPECT_EQ(stats.total_bytes_received, 5u + 300u + 3u);
    EXPECT_EQ(stats.message_errors, 0u);
    EXPECT_TRUE(client.is_connected());
    client.close();
  }
}

// The peer reads 200 messages, sends FIN and reads to the end: every
// message it read whole was counted sent, and every other one send()
// returned for is told lost; a message the socket took as the end came in
// is one of them, never neither nor both.
TEST(WSClientTest, AfterAPeersFinTheCountIsWhatThePeerRead) {
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::promise<std::size_t> read_whole;
    RawSocketPeer peer([&](tcp::socket& s) {
      auto first = read_client_frames(s, 200);
      s.shutdown(tcp::socket::shutdown_send);
      auto rest = read_client_frames(s);
      read_whole.set_value(first.size() + rest.size());
    });
    QELMWSClient client(peer.url(), without_heartbeat(5));
    ASSERT_TRUE(client.connect());
    auto [returned, failures] = send_until_three_fail(client);
    auto after = client.send(std::vector<std::uint8_t>(1024, 1));
    if (!after) failures.push_back(after.error().message());
    std::uint64_t lost = 0;
    for (const auto& f : failures) lost += lost_count(f, "the peer ended the connection");
    auto future = read_whole.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto read = future.get();
    EXPECT_EQ(client.get_stats().total_messages_sent, read);
    EXPECT_EQ(client.get_stats().total_messages_sent + lost, returned);
  }
}

// A send that is told it failed must not have its message reach the peer,
// nor be counted sent: the caller would send it again. The message is large
// (8 MiB, past the queue's bound: the send waits until it is written) and
// its write is under way when the connection ends: by close() from another
// thread, or by the peer's close frame.
TEST(WSClientTest, ASendToldItFailedNeverReachesThePeer) {
  for (const bool by_peer : {false, true}) {
    SCOPED_TRACE(by_peer ? "the peer's close frame" : "close() from another thread");
    std::promise<void> mid_message, send_returned;
    auto returned_future = send_returned.get_future().share();
    std::promise<bool> got;  // the peer read the whole message
    RawSocketPeer peer([&](tcp::socket& s) {
      const std::size_t frame = 2 + 8 + 4 + (8 << 20);  // header, 64-bit length, mask key, payload
      std::vector<char> bytes(frame);
      const std::size_t first = 256 * 1024;  // well inside the message
      asio::read(s, asio::buffer(bytes.data(), first));
      if (by_peer) asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)));
      mid_message.set_value();
      // A send that fails at once has returned by then; one that waits for
      // its write returns only once this reads on.
      (void)returned_future.wait_for(std::chrono::seconds(2));
      boost::system::error_code ec;
      const bool whole = asio::read(s, asio::buffer(bytes.data() + first, frame - first), ec) == frame - first;
      got.set_value(whole);
      (void)read_client_frames(s);                                                         // up to the client's close
      if (!by_peer) asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);  // answered
    });
    QELMWSClient client(peer.url(), without_heartbeat(30));  // a bound far past the work
    ASSERT_TRUE(client.connect());
    const std::vector<std::uint8_t> huge(8 << 20, 7);
    std::thread closer;
    JoinOnExit join{closer};
    auto mid = mid_message.get_future();
    if (!by_peer)
      closer = std::thread([&] {
        mid.wait();
        client.close();
      });
    auto sent = client.send(huge);
    send_returned.set_value();
    auto whole = got.get_future();
    ASSERT_EQ(whole.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const bool arrived = whole.get();
    if (closer.joinable()) closer.join();
    client.close();
    const auto stats = client.get_stats();
    const std::string told = sent ? "returned" : sent.error().message();
    EXPECT_EQ(arrived, bool(sent)) << told;
    EXPECT_EQ(stats.total_messages_sent, sent ? 1u : 0u) << told;
    EXPECT_TRUE(sent) << told;  // the peer read on: its write ended well
  }
}

// close() from another thread while sends of every size are queued, waiting
// or being written, to a peer that reads all: what a send returned for is
// what the peer got and what was counted sent, whatever the moment.
TEST(WSClientTest, CloseRacingSendsKeepsTheCountsExact) {
  for (const std::size_t size :
       {std::size_t{1000}, std::size_t{64} << 10, std::size_t{700} << 10, std::size_t{3} << 20})
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE(std::to_string(size) + " bytes, run " + std::to_string(run));
      std::promise<int> got;
      BeastPeer peer([&](websocket::stream<tcp::socket>& ws) {
        ws.read_message_max(0);
        boost::beast::flat_buffer b;
        int n = 0;
        boost::system::error_code ec;
        while (!ec) {
          ws.read(b, ec);
          if (!ec) ++n;
          b.clear();
        }
        got.set_value(n);
      });
      QELMWSClient client(peer.url(), without_heartbeat(30));  // a bound far past the work
      ASSERT_TRUE(client.connect());
      std::atomic<int> returned{0};
      std::thread sender([&] {
        const std::vector<std::uint8_t> m(size, 3);
        while (client.send(m)) ++returned;
      });
      struct Join {
        std::thread& t;
        ~Join() {
          if (t.joinable()) t.join();
        }
      } join{sender};
      ASSERT_TRUE(wait_until([&] { return returned.load() > run; }));
      client.close();
      sender.join();
      auto received = got.get_future();
      ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      const int peer_got = received.get();
      EXPECT_EQ(peer_got, returned.load());
      EXPECT_EQ(client.get_stats().total_messages_sent, static_cast<std::uint64_t>(returned.load()));
    }
}

// Fails the test rather than hang: ends the process once `limit` passes
// before the guard is destroyed.
class HangGuard {
 public:
  explicit HangGuard(std::string what, std::chrono::seconds limit = std::chrono::seconds(60)) {
    thread_ = std::thread([this, what = std::move(what), limit, f = done_.get_future()] {
      if (f.wait_for(limit) == std::future_status::ready) return;
      std::fprintf(stderr, "hung: %s\n", what.c_str());
      std::abort();
    });
  }
  ~HangGuard() {
    done_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> done_;
  std::thread thread_;
};

// Whatever the peer does after its close frame (holds the socket without
// reading, without answering), a send waiting for its message's write, a
// send after the end and close() itself come back once close() is called or
// the client destroyed from another thread, with connect_timeout 0 as with a
// bound (close's own limit is then the default's 10 s); and what the peer got
// is what was counted sent.
TEST(WSClientTest, NoWaitOutlivesCloseFromAnotherThread) {
  enum class Peer { ClosesMidMessageAndHolds, StopsReadingMidMessage, ClosesThenHoldsIdle, ReadsAllNeverAnswers };
  enum class End { Close, Destroy, Nothing };  // what the other thread does
  struct Case {
    const char* name;
    Peer peer;
    std::uint64_t connect_timeout;
    End end;
  };
  // The client is destroyed only while its send is surely inside the call
  // (the peer has read part of its message).
  const Case cases[] = {
      {"close frame mid message, held, limit 0, close()", Peer::ClosesMidMessageAndHolds, 0, End::Close},
      {"close frame mid message, held, limit 0, destroyed", Peer::ClosesMidMessageAndHolds, 0, End::Destroy},
      {"close frame mid message, held, limit 3, close()", Peer::ClosesMidMessageAndHolds, 3, End::Close},
      {"close frame mid message, held, limit 3, nothing", Peer::ClosesMidMessageAndHolds, 3, End::Nothing},
      {"stops reading mid message, limit 3, close()", Peer::StopsReadingMidMessage, 3, End::Close},
      {"stops reading mid message, limit 0, close()", Peer::StopsReadingMidMessage, 0, End::Close},
      {"stops reading mid message, limit 0, destroyed", Peer::StopsReadingMidMessage, 0, End::Destroy},
      {"reads all, never answers the close, limit 0, close()", Peer::ReadsAllNeverAnswers, 0, End::Close},
      {"close frame, idle, held, limit 0, send after the end, close()", Peer::ClosesThenHoldsIdle, 0, End::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HangGuard guard(c.name, std::chrono::seconds(20));
    std::promise<void> ready, release;
    auto released = release.get_future().share();
    RawSocketPeer peer([&](tcp::socket& s) {
      boost::system::error_code ec;
      if (c.peer != Peer::ClosesThenHoldsIdle) {
        std::vector<char> part(256 * 1024);
        asio::read(s, asio::buffer(part), ec);
      }
      if (c.peer == Peer::ReadsAllNeverAnswers) {
        ready.set_value();
        std::vector<char> any(64 * 1024);
        while (!ec) s.read_some(asio::buffer(any), ec);  // the message, the client's close, its end
        return;
      }
      if (c.peer != Peer::StopsReadingMidMessage) asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
      ready.set_value();
      (void)released.wait_for(std::chrono::seconds(90));  // holds the socket, reads nothing
    });
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } let_go{release};
    auto client = std::make_unique<QELMWSClient>(peer.url(), without_heartbeat(c.connect_timeout));
    ASSERT_TRUE(client->connect());
    QELMWSClient* const raw = client.get();  // the sender's: it outlives no call
    std::thread closer;
    JoinOnExit join{closer};
    auto is_ready = ready.get_future().share();
    std::atomic<bool> closed{false};
    closer = std::thread([&] {
      is_ready.wait();
      if (c.peer == Peer::ClosesThenHoldsIdle) (void)wait_until([&] { return !client->is_connected(); });
      // The send is waiting by now or returns without a wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (c.end == End::Destroy)
        client.reset();
      else if (c.end == End::Close)
        client->close();
      closed = true;
    });
    QELMResult<void> sent;
    if (c.peer == Peer::ClosesThenHoldsIdle) {
      is_ready.wait();
      ASSERT_TRUE(wait_until([&] { return !raw->is_connected(); }));
      sent = raw->send_text("after the end");
    } else {
      sent = raw->send(std::vector<std::uint8_t>(8 << 20, 7));
    }
    closer.join();
    EXPECT_TRUE(closed);
    const bool read_all = c.peer == Peer::ReadsAllNeverAnswers;
    EXPECT_EQ(static_cast<bool>(sent), read_all);  // the others never read the whole message
    if (c.end != End::Destroy) {
      EXPECT_EQ(client->get_stats().total_messages_sent, read_all ? 1u : 0u);
    }
  }
}

// The peer's close frame while sends of every size are queued, waiting or
// being written, to a peer that reads every frame up to the client's close:
// each message send() returned for is counted sent or told lost, never both,
// and what was counted sent is what the peer got, with a bound and without.
TEST(WSClientTest, APeersCloseRacingSendsKeepsTheCountsExact) {
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{30}})
    for (const std::size_t size :
         {std::size_t{1000}, std::size_t{64} << 10, std::size_t{700} << 10, std::size_t{3} << 20})
      for (int run = 0; run < 4; ++run) {
        const std::string name =
            std::to_string(size) + " bytes, limit " + std::to_string(limit) + ", run " + std::to_string(run);
        SCOPED_TRACE(name);
        HangGuard guard(name);
        std::promise<std::size_t> got;
        const std::size_t before = static_cast<std::size_t>(run) * 3 + 1;  // frames read before the close
        RawSocketPeer peer([&](tcp::socket& s) {
          boost::system::error_code ec;
          std::size_t n = read_client_frames(s, before).size();
          asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
          n += read_client_frames(s).size();
          got.set_value(n);
          s.close();
        });
        QELMWSClient client(peer.url(), without_heartbeat(limit));
        ASSERT_TRUE(client.connect());
        std::uint64_t returned = 0;
        const std::vector<std::uint8_t> m(size, 5);
        QELMResult<void> r;
        while ((r = client.send(m))) ++returned;
        std::uint64_t lost = lost_count(r.error().message(), "the peer closed the connection");
        if (lost == 0) {  // told by the next call
          auto again = client.send(m);
          ASSERT_FALSE(again);
          lost = lost_count(again.error().message(), "the peer closed the connection");
        }
        auto received = got.get_future();
        ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto peer_got = received.get();
        client.close();
        const auto sent = client.get_stats().total_messages_sent;
        EXPECT_EQ(sent + lost, returned) << r.error().message();
        EXPECT_EQ(sent, peer_got);
      }
}

// Opened once; a wait on it is bounded far past the work.
class Latch {
 public:
  void open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  bool wait() const { return future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Serves connections, each on its own thread by the script of its rank,
// given the raw socket once the handshake is done; a small receive buffer
// lets a client's sends outrun what the peer reads.
class ScriptedPeer {
 public:
  using Script = std::function<void(tcp::socket&, const ScriptedPeer&)>;
  explicit ScriptedPeer(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] {
      for (const auto& script : scripts_) {
        boost::system::error_code ec;
        auto s = std::make_shared<tcp::socket>(acceptor_.accept(ec));
        if (ec) return;
        served_.emplace_back([this, s, &script] {
          try {
            websocket::stream<tcp::socket&> ws(*s);
            ws.accept();
            script(*s, *this);
          } catch (const std::exception&) {
          }
        });
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends an accept() still waiting
    ::close(stop_[1]);                                 // ends every hold()
    thread_.join();
    for (auto& t : served_) t.join();
    ::close(stop_[0]);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  // Holds the socket without reading until the client lets go of it (by a
  // FIN past what is unread, or a reset), the limit, or the peer's end:
  // whether the client let go.
  bool hold(tcp::socket& s, int limit_ms = 60'000) const {
    pollfd p[2] = {{s.native_handle(), POLLRDHUP, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, limit_ms) > 0 && (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  const std::vector<Script> scripts_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int stop_[2] = {-1, -1};
  std::vector<std::thread> served_;
  std::thread thread_;
};

// Each way a connection can end with messages send() returned for still
// unwritten, then each way the caller replaces it (or races the end being
// seen), twice in a row: every loss is told once, by the next send, and
// each message is counted sent or told lost, never both.
TEST(WSClientTest, EveryLossIsToldOnceWhateverReplacesItsConnection) {
  enum class Cause { CloseFrame, Fin, Reset, Stall };
  enum class Then { Connect, CloseThenConnect, Close, ConnectRacingTheEnd };
  const struct {
    const char* name;
    Cause cause;
    std::string text;
  } causes[] = {
      {"close frame", Cause::CloseFrame, "the peer closed the connection"},
      {"FIN", Cause::Fin, "the peer ended the connection"},
      {"reset", Cause::Reset, "the peer reset the connection"},
      {"stalled write", Cause::Stall, "no progress for 3 s"},
  };
  const struct {
    const char* name;
    Then then;
  } thens[] = {{"connect()", Then::Connect},
               {"close(), connect()", Then::CloseThenConnect},
               {"close()", Then::Close},
               {"connect() racing the end", Then::ConnectRacingTheEnd}};
  const std::string prefix = "WebSocket error: Connection error: ";
  int losses[std::size(causes)] = {};
  for (const auto& cause : causes)
    for (const auto& then : thens) {
      SCOPED_TRACE(std::string(cause.name) + ", then " + then.name);
      HangGuard guard(std::string(cause.name) + ", then " + then.name, std::chrono::seconds(120));
      Latch returned[2];
      auto ending = [&](int round) {
        return [&, round](tcp::socket& s, const ScriptedPeer& self) {
          if (!returned[round].wait()) return;
          std::vector<char> part(8192);
          asio::read(s, asio::buffer(part));
          boost::system::error_code ec;
          switch (cause.cause) {
            case Cause::CloseFrame:
              asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
              break;
            case Cause::Fin:
              s.shutdown(tcp::socket::shutdown_send, ec);
              break;
            case Cause::Reset: {
              const linger reset{1, 0};
              ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
              s.close();
              return;
            }
            case Cause::Stall:
              break;
          }
          (void)self.hold(s);
        };
      };
      ScriptedPeer peer({ending(0), ending(1), [](tcp::socket& s, const ScriptedPeer&) {
                           // Read to the client's close, which it answers.
                           (void)read_client_frames(s);
                           boost::system::error_code ec;
                           asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
                         }});
      struct Open {  // the peer's scripts go on, whatever the test does
        Latch (&l)[2];
        ~Open() {
          for (auto& x : l) x.open();
        }
      } open{returned};
      QELMWSClientConfig config = without_heartbeat(30);
      if (cause.cause == Cause::Stall) config.heartbeat_timeout = 3;
      QELMWSClient client(peer.url(), config);
      ASSERT_TRUE(client.connect());
      const std::vector<std::uint8_t> message(20000, 1);
      std::uint64_t lost_total = 0, returned_total = 0;
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 1 && then.then == Then::Close) {
          ASSERT_TRUE(client.connect());
        }
        std::uint64_t sends = 30;
        if (cause.cause == Cause::Stall) {
          // The stalled write fails the send waiting behind it; sends before returned.
          returned[round].open();
          QELMResult<void> r;
          for (sends = 0; sends < 2000 && (r = client.send(message)); ++sends) {
          }
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), prefix + "Failed to send message: " + cause.text);
        } else {
          for (std::uint64_t i = 0; i < sends; ++i) ASSERT_TRUE(client.send(message)) << i;
          returned[round].open();
        }
        returned_total += sends;
        if (then.then == Then::ConnectRacingTheEnd) {
          // connect() does nothing while the old connection looks alive.
          ASSERT_TRUE(wait_until([&] {
            EXPECT_TRUE(client.connect());
            return client.get_stats().total_connections == static_cast<std::uint64_t>(round) + 2;
          }));
        } else {
          ASSERT_TRUE(wait_until([&] { return !client.is_connected(); }));
          if (then.then != Then::Connect) client.close();
          if (then.then != Then::Close) {
            ASSERT_TRUE(client.connect());
          }
        }
        // The old connection is retired: its count is final.
        const auto sent = client.get_stats().total_messages_sent;
        auto told = client.send(message);
        if (sent + lost_total == returned_total) {  // the socket took every message: nothing to tell
          if (then.then == Then::Close) {
            ASSERT_FALSE(told);
            EXPECT_EQ(told.error().message(), prefix + "Not connected to WebSocket server");
          } else {
            ASSERT_TRUE(told) << told.error().message();
            ++returned_total;
          }
          continue;
        }
        ASSERT_FALSE(told) << "sent " << sent << " of " << returned_total - lost_total;
        const auto lost = lost_count(told.error().message(), cause.text);
        EXPECT_GT(lost, 0u) << told.error().message();
        lost_total += lost;
        ++losses[&cause - causes];
        EXPECT_EQ(sent + lost_total, returned_total);
      }
      auto next = client.send(message);  // each loss told once
      if (then.then == Then::Close) {
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message(), prefix + "Not connected to WebSocket server");
      } else {
        EXPECT_TRUE(next) << next.error().message();
      }
      client.close();
    }
  for (const auto& cause : causes) EXPECT_GT(losses[&cause - causes], 0) << cause.name << ": no loss to tell";
}

// With connect_timeout 0 the close is bounded by the default's 10 s: a peer
// that answers the client's close only after 12 s finds the socket let go
// before it answers, whether close() or the client's end started the close.
TEST(WSClientTest, ACloseAnsweredPastTheDefaultLimitIsCutAtIt) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "close()");
    HangGuard guard("late close answer", std::chrono::seconds(60));
    std::promise<bool> let_go_first;
    ScriptedPeer peer({[&](tcp::socket& s, const ScriptedPeer& self) {
      // The client's frames, up to its close frame (1000, no reason).
      (void)read_client_frames(s);
      const bool let_go = self.hold(s, 12'000);
      boost::system::error_code ec;
      if (!let_go) asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
      let_go_first.set_value(let_go);
    }});
    auto client = std::make_unique<QELMWSClient>(peer.url(), without_heartbeat(0));
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(client->send_text("one"));
    if (destroy)
      client.reset();
    else
      client->close();
    auto f = let_go_first.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(40)), std::future_status::ready);
    EXPECT_TRUE(f.get());
    if (!destroy) {
      EXPECT_FALSE(client->is_connected());
    }
  }
}

// A limit past what a clock can hold is no limit: huge values of
// connect_timeout, heartbeat_interval and heartbeat_timeout neither fail
// the connect at once nor end the connection.
TEST(WSClientTest, HugeLimitsMeanNoLimit) {
  for (const std::uint64_t huge : {std::uint64_t{1} << 40, UINT64_MAX}) {
    SCOPED_TRACE(std::to_string(huge));
    std::promise<std::size_t> got;
    ScriptedPeer peer({[&](tcp::socket& s, const ScriptedPeer&) { got.set_value(read_client_frames(s).size()); }});
    QELMWSClientConfig config;
    config.connect_timeout = huge;
    config.heartbeat_interval = huge;
    config.heartbeat_timeout = huge;
    QELMWSClient client(peer.url(), config);
    auto connected = client.connect();
    ASSERT_TRUE(connected) << connected.error().message();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a timer that wrapped fires at once
    EXPECT_TRUE(client.is_connected());
    ASSERT_TRUE(client.send_text("one"));
    client.close();
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), 1u);
  }
}

// The peer's close frame comes while a large send waits for its message's
// write (or a small one is queued), and close() from another thread follows
// at once, racing the senders: every message send() returned for is counted
// sent or told lost (by a failing send or the next one), never both.
TEST(WSClientTest, CloseFromAnotherThreadRacingAPendingLossKeepsTheCountsExact) {
  const std::string cause = "the peer closed the connection";
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HangGuard guard("run " + std::to_string(run), std::chrono::seconds(60));
    const std::size_t before = (std::size_t{1} << 10) * (1 + run * 97 % 2048);  // what the peer reads first
    ScriptedPeer peer({[&](tcp::socket& s, const ScriptedPeer& self) {
      std::vector<char> part(before);
      boost::system::error_code ec;
      asio::read(s, asio::buffer(part), ec);
      asio::write(s, asio::buffer(std::string("\x88\x02\x03\xe8", 4)), ec);
      (void)self.hold(s);
    }});
    QELMWSClient client(peer.url(), without_heartbeat(30));
    ASSERT_TRUE(client.connect());
    std::thread closer([&] {
      (void)wait_until([&] { return !client.is_connected(); }, std::chrono::seconds(30));
      client.close();
    });
    JoinOnExit join{closer};
    std::uint64_t returned = 0;
    std::vector<std::string> failures;
    const std::vector<std::uint8_t> small(1024, 1), large(3 << 20, 2);
    for (int i = 0; failures.empty() && i < 2000; ++i) {
      auto r = client.send(i % 40 == 39 ? large : small);
      if (r)
        ++returned;
      else
        failures.push_back(r.error().message());
    }
    ASSERT_FALSE(failures.empty());
    closer.join();
    for (int i = 0; i < 2; ++i)  // the loss, if not told yet; then not connected
      if (auto r = client.send(small); !r) failures.push_back(r.error().message());
    std::uint64_t lost = 0;
    for (const auto& f : failures) lost += lost_count(f, cause);
    EXPECT_EQ(client.get_stats().total_messages_sent + lost, returned) << ::testing::PrintToString(failures);
  }
}

// The peer's last message and its close come in one read while close()
// runs, sent at the client's message or at its close frame: every close()
// returns within its bound, whichever of its own frame's write and that
// read completes first.
TEST(WSClientTest, ACloseEndsWhenThePeersLastMessageAndCloseArriveTogether) {
  const std::string reply = std::string("\x82\x01x", 3) + std::string("\x88\x02\x03\xe8", 4);
  for (const bool at_close : {false, true}) {
    SCOPED_TRACE(at_close ? "sent at the close frame" : "sent at the message");
    constexpr int kRounds = 300;
    HangGuard guard(at_close ? "close, peer answers the close" : "close, peer answers the message",
                    std::chrono::seconds(120));
    std::vector<ScriptedPeer::Script> scripts(kRounds, [&](tcp::socket& s, const ScriptedPeer&) {
      boost::system::error_code ec;
      (void)read_client_frames(s, 1);
      if (at_close) (void)read_client_frames(s);
      asio::write(s, asio::buffer(reply), ec);
      if (!at_close) (void)read_client_frames(s);
    });
    ScriptedPeer peer(std::move(scripts));
    for (int round = 0; round < kRounds; ++round) {
      QELMWSClient client(peer.url(), without_heartbeat(2));
      ASSERT_TRUE(client.connect()) << round;
      ASSERT_TRUE(client.send_text("one")) << round;
      client.close();
      EXPECT_FALSE(client.is_connected());
    }
  }
}

}  // namespace
}  // namespace qelm
