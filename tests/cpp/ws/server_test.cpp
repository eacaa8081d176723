// The server against Beast clients and raw TCP written here: echo and
// counters, the connection limit, the heartbeat sweep on an injected clock,
// the message size limit and stop.

#include "ws/server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "descriptor_limit.hpp"
#include "support/heap.hpp"
#include "ws/client/client.hpp"

namespace qelm {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<tcp::socket>;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {  // far past the work
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads until the connection ends; false when it is still open after `limit`.
bool ends_within(tcp::socket& s, std::chrono::milliseconds limit) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// A connection is counted down just after its session leaves the lists.
bool no_connection_counted(QELMWSServer& server) {
  return wait_until([&] { return server.get_stats().active_connections == 0; });
}

struct Fixture {
  explicit Fixture(QELMWSServerConfig config = {}, QELMWSServerOptions options = {})
      : server((config.port = 0, config), std::move(options)) {
    EXPECT_TRUE(server.start());
  }
  std::unique_ptr<Ws> connect() {
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), server.bound_port()});
    ws->handshake("127.0.0.1", "/");
    return ws;
  }
  asio::io_context ioc;
  QELMWSServer server;
};

TEST(WSServerTest, EchoCountersAndRemoval) {
  Fixture f;
  auto ws = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  auto info = f.server.get_all_sessions().at(0);
  EXPECT_EQ(info.session_id.size(), 36u);
  EXPECT_EQ(info.session_id[14], '4');
  EXPECT_TRUE(info.remote_addr.starts_with("127.0.0.1:"));
  ws->binary(true);
  ws->write(asio::buffer(std::string("\x00\x01\xff", 3)));
  boost::beast::flat_buffer b;
  ws->read(b);
  EXPECT_TRUE(ws->got_binary());
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), std::string("\x00\x01\xff", 3));
  ws->text(true);
  ws->write(asio::buffer(std::string("hey")));
  ws->ping("pp");
  b.clear();
  ws->read(b);  // the ping's payload, as binary; the text got no answer
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "pp");
  auto s = f.server.get_stats();
  EXPECT_EQ(s.total_connections, 1u);
  EXPECT_EQ(s.active_connections, 1u);
  EXPECT_EQ(s.total_messages_received, 2u);
  EXPECT_EQ(s.total_bytes_received, 6u);
  EXPECT_EQ(s.total_messages_sent, 1u);
  EXPECT_EQ(s.total_bytes_sent, 3u);
  ws->close(websocket::close_code::normal);
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));
  EXPECT_TRUE(no_connection_counted(f.server));
  EXPECT_EQ(f.server.get_stats().message_errors, 0u);
}

TEST(WSServerTest, ProtocolErrorFailsTheConnectionAtOnce) {
  QELMWSServerOptions options;
  options.handshake_timeout = std::chrono::seconds(10);  // what failing may not wait for
  Fixture f({}, options);
  // Unmasked frames from clients are protocol violations; the clients then
  // neither close nor read on. Each is failed at once: close 1002, TCP closed,
  // session gone, counted.
  std::vector<std::unique_ptr<Ws>> bad;
  for (int i = 0; i < 30; ++i) bad.push_back(f.connect());
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 30; }));
  const unsigned char frame[] = {0x82, 0x01, 0x41};
  for (auto& ws : bad) asio::write(ws->next_layer(), asio::buffer(frame));
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }, options.handshake_timeout / 4));
  EXPECT_EQ(f.server.get_stats().message_errors, 30u);
  EXPECT_TRUE(no_connection_counted(f.server));
  boost::beast::flat_buffer b;
  boost::system::error_code ec;
  bad[0]->read(b, ec);  // the close frame; the answer to it may meet a closed socket
  EXPECT_TRUE(ec);
  EXPECT_EQ(bad[0]->reason().code, websocket::close_code::protocol_error);
  EXPECT_TRUE(ends_within(bad[1]->next_layer(), options.handshake_timeout / 4));

  tcp::socket raw(f.ioc);
  raw.connect({asio::ip::make_address("127.0.0.1"), f.server.bound_port()});
  asio::write(raw, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(wait_until([&] { return f.server.get_stats().connection_errors == 1; }));
  EXPECT_EQ(f.server.get_stats().active_connections, 0u);
}

TEST(WSServerTest, SilentConnectionHoldsUpNobody) {
  QELMWSServerOptions options;
  options.handshake_timeout = std::chrono::milliseconds(300);
  Fixture f({}, options);
  tcp::socket silent(f.ioc);
  silent.connect({asio::ip::make_address("127.0.0.1"), f.server.bound_port()});
  auto ws = f.connect();  // not delayed by the silent one
  ASSERT_TRUE(wait_until([&] { return f.server.get_stats().connection_errors == 1; }, std::chrono::seconds(2)));
  char byte;
  boost::system::error_code ec;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);  // closed by the server
}

TEST(WSServerTest, LimitRefusesWith503) {
  QELMWSServerConfig config;
  config.max_connections = 2;
  Fixture f(config);
  auto a = f.connect();
  auto b = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 2; }));
  Ws third(f.ioc);
  third.next_layer().connect({asio::ip::make_address("127.0.0.1"), f.server.bound_port()});
  websocket::response_type res;
  boost::system::error_code ec;
  third.handshake(res, "127.0.0.1", "/", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_TRUE(wait_until([&] { return f.server.get_stats().connection_errors == 1; }));
  EXPECT_EQ(f.server.get_active_session_count(), 2u);
  a->close(websocket::close_code::normal);
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  auto c = f.connect();
  EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 2; }));
}

TEST(WSServerTest, MessageSizeLimit) {
  Fixture f;
  auto ws = f.connect();
  ws->binary(true);
  ws->write(asio::buffer(std::string(65536, 'a')));
  boost::beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(b.size(), 65536u);
  ws->write(asio::buffer(std::string(65537, 'a')));
  b.clear();
  boost::system::error_code ec;
  ws->read(b, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(wait_until([&] { return f.server.get_stats().message_errors == 1; }));
}

TEST(WSServerTest, SweepOnInjectedClock) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1000);
  QELMWSServerConfig config;
  config.heartbeat_interval = 1;
  config.heartbeat_timeout = 2;
  QELMWSServerOptions options;
  options.clock = [clock] { return clock->load(); };
  Fixture f(config, options);
  auto stale = f.connect();   // never reads: answers no ping
  auto future = f.connect();  // its last heartbeat will lie ahead of the clock
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 2; }));
  clock->store(1002);  // exactly the timeout: both survive
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(f.server.get_active_session_count(), 2u);
  clock->store(1003);  // one second more: both are closed
  auto inactive = [&] {
    auto list = f.server.get_all_sessions();
    return std::count_if(list.begin(), list.end(), [](const auto& i) { return !i.is_active; });
  };
  ASSERT_TRUE(wait_until([&] { return inactive() == 2; }, std::chrono::seconds(3)));
  for (auto* ws : {stale.get(), future.get()}) {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    ws->read(b, ec);  // the server's close, without status code
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::none);
  }
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));

  clock->store(900);  // a new session's heartbeat (900) ... then the clock goes back
  auto back = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  clock->store(800);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(f.server.get_active_session_count(), 1u);
}

TEST(WSServerTest, ClientAnsweringPingsSurvives) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1000);
  QELMWSServerConfig config;
  config.heartbeat_interval = 1;
  config.heartbeat_timeout = 3;
  QELMWSServerOptions options;
  options.clock = [clock] { return clock->load(); };
  Fixture f(config, options);
  QELMWSClientConfig cc;
  cc.heartbeat_interval = 0;  // the client only answers the server's pings
  cc.heartbeat_timeout = 0;
  QELMWSClient client("ws://127.0.0.1:" + std::to_string(f.server.bound_port()) + "/", cc);
  ASSERT_TRUE(client.connect());
  for (int i = 0; i < 8; ++i) {  // the clock runs at twice the real pace
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    clock->fetch_add(1);
  }
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(f.server.get_active_session_count(), 1u);
}

TEST(WSServerTest, StopClosesEverySession) {
  Fixture f;
  std::vector<std::unique_ptr<Ws>> clients;
  for (int i = 0; i < 50; ++i) clients.push_back(f.connect());
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 50; }));
  std::atomic<int> closed{0};
  std::vector<std::thread> readers;
  for (auto& ws : clients)
    readers.emplace_back([&closed, w = ws.get()] {
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      w->read(b, ec);  // answers the close
      if (ec == websocket::error::closed) ++closed;
    });
  const auto port = f.server.bound_port();
  ASSERT_TRUE(f.server.stop());
  for (auto& t : readers) t.join();
  EXPECT_EQ(closed.load(), 50);
  EXPECT_EQ(f.server.get_active_session_count(), 0u);
  EXPECT_FALSE(f.server.is_running());
  tcp::acceptor again(f.ioc, {asio::ip::make_address("127.0.0.1"), port});  // the port is free
}

TEST(WSServerTest, StopRefusesHandshakesThatCompleteDuringItsGrace) {
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  QELMWSServerOptions options;
  options.stop_grace = std::chrono::milliseconds(400);
  options.handshake_timeout = std::chrono::seconds(10);  // the deaf one's close handshake, not waited for
  Fixture f({}, options);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto deaf = f.connect();  // never answers the close: stop waits its whole grace
    std::vector<std::unique_ptr<tcp::socket>> late;
    for (int i = 0; i < 40; ++i) {
      late.push_back(std::make_unique<tcp::socket>(f.ioc));
      late.back()->connect({asio::ip::make_address("127.0.0.1"), f.server.bound_port()});
    }
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted, handshakes pending
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      EXPECT_TRUE(f.server.stop());
      stopped = true;
    });
    for (auto& s : late) {  // the handshakes complete all through the stop
      boost::system::error_code ec;
      asio::write(*s, asio::buffer(upgrade), ec);
      if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    stopper.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, options.handshake_timeout / 4);
    EXPECT_EQ(f.server.get_active_session_count(), 0u);
    EXPECT_TRUE(f.server.get_all_sessions().empty());
    EXPECT_TRUE(no_connection_counted(f.server));
    for (auto& s : late) EXPECT_TRUE(ends_within(*s, options.handshake_timeout / 4));
    EXPECT_TRUE(ends_within(deaf->next_layer(), options.handshake_timeout / 4));
    ASSERT_TRUE(f.server.start());
    EXPECT_EQ(f.server.broadcast(std::vector<std::uint8_t>{1}), 0u);
    EXPECT_EQ(f.server.get_active_session_count(), 0u);
  }
}

// Clients that send a binary message every millisecond until the server's
// close arrives, and answer it; all on one io_context of their own.
class ChattyClients {
 public:
  ChattyClients(std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      auto c = std::make_shared<Client>(asio::make_strand(ioc_));
      c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
      c->ws.handshake("127.0.0.1", "/");
      c->ws.binary(true);
      clients_.push_back(std::move(c));
    }
  }
  ~ChattyClients() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  void start() {
    for (auto& c : clients_) {
      asio::post(c->ws.get_executor(), [this, c] {
        read(c);
        tick(c);
      });
    }
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  int closed() const { return closed_.load(); }

 private:
  struct Client {
    explicit Client(asio::any_io_executor ex) : ws(ex), timer(ex) {}
    websocket::stream<boost::beast::tcp_stream> ws;
    asio::steady_timer timer;
    boost::beast::flat_buffer in;
    std::string out = "tick";
    bool writing = false, done = false;
  };
  void read(std::shared_ptr<Client> c) {
    c->ws.async_read(c->in, [this, c](boost::system::error_code ec, std::size_t) {
      if (ec) {  // the server's close, answered by the read
        c->done = true;
        c->timer.cancel();
        ++closed_;
        return;
      }
      c->in.clear();
      read(c);
    });
  }
  void tick(std::shared_ptr<Client> c) {
    if (c->done) return;
    if (!c->writing) {
      c->writing = true;
      c->ws.async_write(asio::buffer(c->out), [c](boost::system::error_code, std::size_t) { c->writing = false; });
    }
    c->timer.expires_after(std::chrono::milliseconds(1));
    c->timer.async_wait([this, c](boost::system::error_code ec) {
      if (!ec) tick(c);
    });
  }
  asio::io_context ioc_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
  std::atomic<int> closed_{0};
};

TEST(WSServerTest, SweptSessionsOfChattyClientsAllEnd) {
  // Frozen while the clients connect; then each reading moves two seconds on,
  // so every session is stale at the next sweep although its client sends.
  auto ticks = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto racing = std::make_shared<std::atomic<bool>>(false);
  QELMWSServerConfig config;
  config.heartbeat_interval = 1;
  config.heartbeat_timeout = 1;
  QELMWSServerOptions options;
  options.clock = [ticks, racing] { return 1000 + (racing->load() ? ticks->fetch_add(2) : 0); };
  options.sweep_period = std::chrono::milliseconds(50);
  options.handshake_timeout = std::chrono::seconds(5);  // far past a loaded handshake; bounds a close one too
  options.stop_grace = std::chrono::seconds(5);         // not waited for: nothing is left
  Fixture f(config, options);
  constexpr int kClients = 100;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    racing->store(false);
    ChattyClients clients(f.server.bound_port(), kClients);
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == kClients; }));
    clients.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // messages under way
    racing->store(true);
    ASSERT_TRUE(wait_until([&] { return clients.closed() == kClients; }, std::chrono::seconds(20)))
        << clients.closed() << " closed; sessions " << f.server.get_active_session_count() << " "
        << (f.server.get_all_sessions().empty() ? std::string() : f.server.get_all_sessions()[0].session_id);
    EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }, std::chrono::seconds(5)))
        << f.server.get_active_session_count() << " sessions left";
    EXPECT_TRUE(f.server.get_all_sessions().empty());
    EXPECT_TRUE(no_connection_counted(f.server));
    if (HasFailure()) break;
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.server.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, options.stop_grace / 2);
}

TEST(WSServerTest, StopWhileClientsSendEndsWithinItsGrace) {
  QELMWSServerOptions options;
  options.stop_grace = std::chrono::milliseconds(300);
  options.handshake_timeout = std::chrono::seconds(10);  // the close handshakes get the grace, not this
  QELMWSServerConfig config;
  config.port = 0;
  QELMWSServer server(config, options);
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(server.start());
    ChattyClients clients(server.bound_port(), 50);
    ASSERT_TRUE(wait_until([&] { return server.get_active_session_count() == 50; }));
    clients.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // messages under way
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.stop());
    const auto took = std::chrono::steady_clock::now() - start;
    // The close handshakes get the grace; then the stop cuts what is left.
    EXPECT_LT(took, options.handshake_timeout / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(server.get_active_session_count(), 0u);
    EXPECT_EQ(server.get_stats().active_connections, 0u);
    if (HasFailure()) break;
  }
}

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

using test::DescriptorLimit;
using test::ForkedFlood;

TEST(WSServerTest, OutOfDescriptorsTheAcceptLoopPauses) {
  std::mutex mutex;
  std::vector<std::string> logged;
  QELMWSServerOptions options;
  options.error_log = [&](const ErrorText& m) {
    std::lock_guard lock(mutex);
    logged.emplace_back(m.view());
  };
  // On an address of its own: a stray connection of another test to a port
  // it thinks free would be a handshake for the loop to close instead.
  QELMWSServerConfig config;
  config.addr = "127.0.0.3";
  Fixture f(config, options);
  tcp::socket client(f.ioc);
  client.open(tcp::v4());  // its descriptor before they run out
  DescriptorLimit limit(16);
  ASSERT_TRUE(limit.lowered());
  std::vector<int> hog;
  for (int fd; (fd = ::dup(0)) >= 0;) hog.push_back(fd);
  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  client.connect({asio::ip::make_address("127.0.0.3"), f.server.bound_port()});  // accepted by the kernel only
  // Pauses of 10 ms doubling: the k-th retry comes no sooner than 10 (2^k - 1)
  // ms after the first failure, so t ms in there are at most 1 + log2(t / 10 + 1)
  // failures; a slower machine only has fewer. Seven take 630 ms at least.
  bool paced = true;
  std::uint64_t errors = 0;
  std::chrono::milliseconds wall{0};
  const auto deadline = wall_before + std::chrono::seconds(60);
  while (errors < 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    errors = f.server.get_stats().connection_errors;
    wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
    const auto most = 1 + static_cast<std::uint64_t>(std::log2(static_cast<double>(wall.count()) / 10 + 1));
    if (errors > most) paced = false;
  }
  const auto cpu = process_cpu() - cpu_before;
  for (int fd : hog) ::close(fd);
  limit.restore();
  EXPECT_GE(errors, 7u);
  EXPECT_TRUE(paced) << errors << " failures in " << wall.count() << " ms";
  EXPECT_LT(cpu, wall / 4);  // a loop that retries at once keeps a thread busy all along
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("Accept failed, pausing accepts until descriptors free: ")) << logged[0];
  }
  Ws ws(std::move(client));  // accepted once a descriptor is free again
  ws.handshake("127.0.0.1", "/");
  EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
}

// A child process that keeps `n` handshakes open against `port`, each sending
// one byte of its request every 200 ms, and opens a new one for each that
// the server closes. Only system calls after the fork.
pid_t fork_dripper(std::uint16_t port, int n) {
  static const char request[] =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";  // never ends
  std::vector<int> fds(static_cast<std::size_t>(n), -1);
  std::vector<std::size_t> sent(fds.size(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  for (;;) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) {
        fds[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fds[i] >= 0 && ::connect(fds[i], reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        sent[i] = 0;
        continue;
      }
      if (::send(fds[i], request + sent[i] % (sizeof request - 1), 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 &&
          errno != EAGAIN) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      ++sent[i];
    }
    const timespec pause{0, 200'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

TEST(WSServerTest, AtTheDescriptorLimitAHandshakeDripDelaysNobody) {
  QELMWSServerOptions options;
  options.handshake_timeout = std::chrono::seconds(10);  // what a bystander may not wait for
  options.error_log = [](const ErrorText&) {};
  Fixture f({}, options);
  const auto port = f.server.bound_port();
  struct Child {
    pid_t pid;
    ~Child() {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    }
  } dripper{fork_dripper(port, 300)};
  ASSERT_GT(dripper.pid, 0);
  constexpr int kBystanders = 5;
  std::vector<std::unique_ptr<Ws>> bystanders;
  for (int i = 0; i < kBystanders; ++i) {
    bystanders.push_back(std::make_unique<Ws>(f.ioc));
    bystanders.back()->next_layer().open(tcp::v4());  // their descriptors before the limit
  }
  DescriptorLimit limit(32);  // the server's share: about 30 connections
  ASSERT_TRUE(limit.lowered());
  // The drip has taken every descriptor the server has.
  const bool exhausted =
      wait_until([&] { return f.server.get_stats().connection_errors > 0; }, std::chrono::seconds(10));
  std::vector<std::chrono::milliseconds> took;
  for (auto& ws : bystanders) {
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    timeval tv{5, 0};
    ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!ec) ws->handshake("127.0.0.1", "/", ec);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    EXPECT_FALSE(ec) << ec.message();
  }
  limit.restore();
  ASSERT_TRUE(exhausted);
  for (auto t : took) EXPECT_LT(t, options.handshake_timeout / 4) << t.count() << " ms";
}

// A child process that keeps `n` idle connections open against the port
// last written to `ports` (a pipe) on 127.0.0.4, opening a new one at once for
// each that the server closes or refuses. Only system calls after the fork.
// The address is this flood's own: between a stop and the next start its
// port may be taken by another test's listener.
pid_t fork_connect_flood(int ports, int n) {
  std::vector<int> fds(static_cast<std::size_t>(n), -1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000004);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  rlimit room{};
  ::getrlimit(RLIMIT_NOFILE, &room);
  room.rlim_cur = room.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &room);
  for (;;) {
    std::uint16_t port = 0;
    while (::read(ports, &port, sizeof port) == sizeof port) to.sin_port = htons(port);
    for (int& fd : fds) {
      char byte;
      if (fd >= 0) {
        const auto got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        ::close(fd);  // closed or refused by the server
        fd = -1;
      }
      if (to.sin_port == 0) continue;
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        fd = -1;
      }
    }
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

TEST(WSServerTest, StopAndStartAtTheDescriptorLimitUnderAConnectFlood) {
  QELMWSServerConfig config;
  config.addr = "127.0.0.4";
  config.port = 0;
  QELMWSServerOptions options;
  options.error_log = [](const ErrorText&) {};
  options.stop_grace = std::chrono::milliseconds(200);
  QELMWSServer server(config, options);
  int ports[2];
  ASSERT_EQ(::pipe2(ports, O_NONBLOCK), 0);
  ForkedFlood flood{fork_connect_flood(ports[0], 2000), ports[0], ports[1]};
  ASSERT_GT(flood.pid, 0);
  DescriptorLimit limit(32);
  ASSERT_TRUE(limit.lowered());
  int exhausted = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().message();
    const std::uint16_t port = server.bound_port();
    ASSERT_EQ(::write(ports[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // Stopped once the accept loop is busy making room for newcomers.
    const auto errors = server.get_stats().connection_errors;
    if (wait_until([&] { return server.get_stats().connection_errors >= errors + 20; }, std::chrono::seconds(2)))
      ++exhausted;
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(server.get_active_session_count(), 0u);
    EXPECT_EQ(server.get_stats().active_connections, 0u);
  }
  limit.restore();
  EXPECT_GT(exhausted, 10);
}

// Counts the binary messages a client reads until its connection ends.
struct Reader {
  explicit Reader(Ws& w)
      : ws(w), thread([this] {
          boost::beast::flat_buffer b;
          boost::system::error_code ec;
          for (;;) {
            ws.read(b, ec);
            if (ec) break;
            b.clear();
            ++received;
          }
          ended = true;
        }) {}
  ~Reader() {
    boost::system::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    thread.join();
  }
  Ws& ws;
  std::atomic<int> received{0};
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(WSServerTest, TightBroadcastsReachAReadingClient) {
  Fixture f;
  auto ws = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  Reader reader(*ws);
  const std::vector<std::uint8_t> payload(1024, 7);
  std::uint64_t counted = 0;
  for (int i = 0; i < 1000; ++i) counted += f.server.broadcast(payload);
  EXPECT_GT(counted, 0u);
  EXPECT_TRUE(wait_until([&] { return static_cast<std::uint64_t>(reader.received.load()) == counted; }))
      << reader.received.load() << " of " << counted;
  EXPECT_FALSE(reader.ended.load());
  EXPECT_EQ(f.server.get_active_session_count(), 1u);
}

TEST(WSServerTest, BroadcastsWakeEveryWaitingWriter) {
  // Each broadcast finds every writer waiting for a message: all of them are
  // woken by the broadcast's one hand-off, and no reader misses a message.
  Fixture f;
  constexpr int kClients = 10;
  std::vector<std::unique_ptr<Ws>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(f.connect());
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == kClients; }));
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& ws : clients) readers.push_back(std::make_unique<Reader>(*ws));
  const std::vector<std::uint8_t> payload(64, 7);
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(f.server.broadcast(payload), static_cast<std::uint64_t>(kClients));
    ASSERT_TRUE(wait_until([&] {
      return std::all_of(readers.begin(), readers.end(), [&](const auto& r) { return r->received.load() == round; });
    }));
  }
  EXPECT_EQ(f.server.get_stats().total_bytes_sent, 30u * kClients * payload.size());
}

// A peer that sends binary messages of `size` bytes without reading a
// single echo until its sends block (the server stopped reading), then
// resets the connection.
void flood_then_reset(Ws& ws, std::size_t size, int most) {
  const int fd = ws.next_layer().native_handle();
  std::string frame = {'\x82', size <= 0xffff ? '\xfe' : '\xff'};
  for (int i = size <= 0xffff ? 1 : 7; i >= 0; --i) frame += static_cast<char>((size >> (8 * i)) & 0xff);
  frame.append(4, '\0');
  frame.append(size, 'x');  // mask 0: the payload goes as it is
  timeval tv{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto send_frame = [&] {
    for (std::size_t off = 0; off < frame.size();) {
      const auto n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (int i = 0; i < most && send_frame(); ++i) {
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

TEST(WSServerTest, PeersResetWhileTheirEchoesWaitForRoomLeaveAtOnce) {
  QELMWSServerConfig config;
  config.heartbeat_interval = 0;  // no sweep to clean up after them
  config.heartbeat_timeout = 2;
  config.max_connections = 3;
  config.max_message_size = 1 << 20;
  Fixture f(config);
  // Echoes that wait for a queue full in messages (60 KiB) or in bytes (1 MiB).
  const std::size_t sizes[] = {60 * 1024, 1 << 20, 60 * 1024};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Ws>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(f.connect());
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 3; }));
    std::vector<std::thread> floods;
    for (auto& ws : peers)
      floods.emplace_back([w = ws.get(), size = sizes[round]] { flood_then_reset(*w, size, 400); });
    for (auto& t : floods) t.join();
    EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }, std::chrono::seconds(3)))
        << f.server.get_active_session_count() << " sessions left";
    EXPECT_TRUE(f.server.get_all_sessions().empty());
    EXPECT_TRUE(no_connection_counted(f.server));
    // A newcomer gets a slot and its echo.
    Ws newcomer(f.ioc);
    newcomer.next_layer().connect({asio::ip::make_address("127.0.0.1"), f.server.bound_port()});
    boost::system::error_code ec;
    newcomer.handshake("127.0.0.1", "/", ec);
    ASSERT_FALSE(ec) << ec.message();
    newcomer.binary(true);
    newcomer.write(asio::buffer(std::string("hi")));
    boost::beast::flat_buffer b;
    newcomer.read(b);
    EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "hi");
    newcomer.close(websocket::close_code::normal);
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));
    if (HasFailure()) break;
  }
}

TEST(WSServerTest, BroadcastDropsAStalledClientOnlyAfterTheTimeout) {
  QELMWSServerConfig config;
  config.heartbeat_interval = 0;  // no sweep: only the full queue counts
  config.heartbeat_timeout = 2;
  const auto timeout = std::chrono::seconds(config.heartbeat_timeout);
  Fixture f(config);
  auto stalled = f.connect();  // never reads
  auto ws = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 2; }));
  Reader reader(*ws);
  const std::vector<std::uint8_t> payload(64 * 1024, 7);
  const auto start = std::chrono::steady_clock::now();
  std::chrono::nanoseconds slowest{0};
  int sent = 0;
  while (f.server.get_active_session_count() == 2 && std::chrono::steady_clock::now() - start < 3 * timeout) {
    const auto t = std::chrono::steady_clock::now();
    f.server.broadcast(payload);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    ++sent;
    ASSERT_TRUE(wait_until([&] { return reader.received.load() == sent; }));  // the reader keeps pace
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  ASSERT_EQ(f.server.get_active_session_count(), 1u);
  // A broadcast that waited for the stalled queue would wait until its drop,
  // about heartbeat_timeout; one that never waits stays far below that.
  EXPECT_LT(slowest, timeout / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_FALSE(reader.ended.load());
}

TEST(WSServerTest, SmallAndLargeBroadcastsArriveWholeAndInOrder) {
  // Small frames leave together, large ones go to the socket as they are:
  // mixed, to a client that reads only once all are queued.
  Fixture f;
  auto ws = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  // Around each length form of the frame header too (125 / 126, 65535 / 65536).
  const std::size_t sizes[] = {64, 1, 20000, 64, 70000, 0, 300000, 64, 16383, 16384, 65536, 64, 125, 126, 127, 65535};
  std::vector<std::vector<std::uint8_t>> sent;
  for (int round = 0; round < 5; ++round)
    for (const auto size : sizes) {
      sent.emplace_back(size, static_cast<std::uint8_t>(sent.size()));
      ASSERT_EQ(f.server.broadcast(sent.back()), 1u);
    }
  boost::beast::flat_buffer b;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ws->read(b);
    const auto got = boost::beast::buffers_to_string(b.data());
    b.consume(b.size());
    ASSERT_EQ(got, std::string(sent[i].begin(), sent[i].end()));
  }
}

TEST(WSServerTest, BroadcastFramesAndTheServersOwnFramesArriveWhole) {
  // Broadcast frames (encoded once for all sessions) queued while the
  // server answers a stream of pings: pongs, the pings' payloads as
  // messages and the broadcasts interleave, each frame whole, the
  // broadcasts in order. Beast's reader is strict about framing.
  Fixture f;
  auto ws = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  // Pings that arrive faster than their pongs leave may be answered only by
  // the most recent (RFC 6455 5.5.3): the pongs answer pings in their order,
  // the last one among them.
  std::vector<int> pongs;
  ws->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.push_back(std::stoi(std::string(payload)));
  });
  std::vector<std::string> accepted;
  std::thread broadcaster([&] {
    for (int i = 0; i < 400; ++i) {
      std::string m = "b" + std::to_string(i) + std::string(i % 200, 'x');
      if (f.server.broadcast({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}) == 1)
        accepted.push_back(std::move(m));
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{broadcaster};
  constexpr int kPings = 200;
  for (int i = 0; i < kPings; ++i) ws->ping(websocket::ping_data(std::to_string(i)));
  broadcaster.join();
  ws->binary(true);
  ws->write(asio::buffer(std::string("sync")));  // its echo comes after all of the above
  std::vector<std::string> broadcasts;
  boost::beast::flat_buffer b;
  for (;;) {
    ws->read(b);
    auto got = boost::beast::buffers_to_string(b.data());
    b.consume(b.size());
    if (got == "sync") break;
    if (got.rfind('b', 0) == 0) broadcasts.push_back(std::move(got));
  }
  ASSERT_FALSE(pongs.empty());
  EXPECT_LE(pongs.size(), static_cast<std::size_t>(kPings));
  EXPECT_TRUE(std::ranges::is_sorted(pongs) && std::ranges::adjacent_find(pongs) == pongs.end());
  EXPECT_EQ(pongs.back(), kPings - 1);
  EXPECT_FALSE(accepted.empty());
  EXPECT_EQ(broadcasts, accepted);
}

TEST(WSServerTest, TheOpeningHandshakesLimitDoesNotBoundLaterWrites) {
  // A broadcast larger than the socket buffers waits for a client that reads
  // only after the handshake's limit has passed: it arrives whole, and the
  // connection stays (the limit once stayed on the socket's writes and cut
  // any write still waiting then).
  QELMWSServerOptions options;
  options.handshake_timeout = std::chrono::milliseconds(200);
  Fixture f({}, options);
  auto ws = f.connect();
  ws->read_message_max(0);
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  const std::vector<std::uint8_t> big(16 << 20, 5);
  ASSERT_EQ(f.server.broadcast(big), 1u);
  std::this_thread::sleep_for(5 * options.handshake_timeout);  // the limit has passed
  boost::beast::flat_buffer b;
  ws->read(b);
  EXPECT_EQ(b.size(), big.size());
  EXPECT_EQ(f.server.get_active_session_count(), 1u);
}

TEST(WSServerTest, AWriteThatDoesNotFinishEndsTheConnectionAfterTheTimeout) {
  // One message larger than the socket buffers hold, to a client that never
  // reads: its queue never fills and no sweep runs, so only the bound on a
  // write can end it, and not before heartbeat_timeout.
  QELMWSServerConfig config;
  config.heartbeat_interval = 0;
  config.heartbeat_timeout = 1;
  const auto timeout = std::chrono::seconds(config.heartbeat_timeout);
  Fixture f(config);
  auto stalled = f.connect();
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(f.server.broadcast(std::vector<std::uint8_t>(64 << 20, 7)), 1u);
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  EXPECT_TRUE(ends_within(stalled->next_layer(), std::chrono::seconds(30)));
}

// Masked client frames with a zero mask key: the payload goes as it is.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  const std::size_t length_bytes = payload.size() < 126 ? 0 : payload.size() <= 0xffff ? 2 : 8;
  f += static_cast<char>(0x80 | (length_bytes == 0 ? payload.size() : length_bytes == 2 ? 126 : 127));
  for (std::size_t i = length_bytes; i-- > 0;) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  f.append(4, '\0');
  f += payload;
  return f;
}

TEST(WSServerTest, APeerThatDoesNotReadHoldsABoundedAmountOfServerMemory) {
  // The application broadcasts 8 KiB frames to one peer that never reads
  // (or reads a little) while it sends pings, messages or a close: every
  // byte queued for the connection (broadcasts, pongs, echoes, the close) is
  // bounded, and past the bound the server stops reading that peer. On the
  // old code the pongs piled up behind a broadcast frame without end.
  const std::string ping = client_frame(0x9, std::string(125, 'p'));
  const std::string message = client_frame(0x2, std::string(1000, 'm'));
  const std::string close = client_frame(0x8, std::string("\x03\xe8", 2));
  struct Manner {
    const char* name;
    std::string pattern;  // sent again and again
    std::string first;    // sent once, before the pattern
    bool reads;
  };
  const Manner manners[] = {
      {"pings", ping, "", false},
      {"messages", message, "", false},
      {"pings and messages", ping + ping + message, "", false},
      {"pings, reading a little", ping, "", true},
      {"a close, then pings", ping, close, false},
  };
  constexpr std::size_t kOffered = 20u << 20;  // far past any bound
  constexpr std::ptrdiff_t kLimit = 16 << 20;  // the session's share, with room to spare
  QELMWSServerConfig config;
  config.heartbeat_interval = 0;
  config.heartbeat_timeout = 600;  // no cut while the loop runs
  for (const auto& manner : manners) {
    SCOPED_TRACE(manner.name);
    Fixture f(config);
    auto ws = f.connect();
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
    const int fd = ws->next_layer().native_handle();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    if (!manner.first.empty()) {
      ASSERT_EQ(::send(fd, manner.first.data(), manner.first.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(manner.first.size()));
    }
    std::string chunk;
    while (chunk.size() < 4 * 1024) chunk += manner.pattern;
    const std::vector<std::uint8_t> payload(8 * 1024, 7);
    const auto base = static_cast<std::ptrdiff_t>(test::heap_in_use());
    std::ptrdiff_t peak = 0;
    std::size_t offered = 0, at = 0;
    int blocked = 0;  // broadcasts in a row during which the server read nothing of the peer
    char sink[4096];
    while (offered < kOffered && blocked < 1000) {
      for (int i = 0; i < 20; ++i) f.server.broadcast(payload);  // the queue stays full of broadcasts
      const auto n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        offered += static_cast<std::size_t>(n);
        at = (at + static_cast<std::size_t>(n)) % manner.pattern.size();
        blocked = 0;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        break;  // the server ended the connection
      } else {
        ++blocked;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (manner.reads) (void)::recv(fd, sink, sizeof sink, 0);
      peak = std::max(peak, static_cast<std::ptrdiff_t>(test::heap_in_use()) - base);
      if (peak >= kLimit) break;
    }
    EXPECT_LT(peak, kLimit) << offered << " bytes offered";
  }
}

TEST(WSServerTest, AClientsCloseWhileBroadcastsAreQueuedGetsTheServersReplyAfterWholeFrames) {
  // The client closes (1000) while broadcasts wait for it, of every size
  // around the buffer's thresholds: Beast's close reads the frames still on
  // their way, strictly, then the server's close reply, then the end of the
  // stream. A reply lost or a frame cut short fails the close.
  Fixture f;
  const std::size_t sizes[] = {126, 1000, 8 * 1024, 20000, 64 * 1024, 1 << 20};
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    auto ws = f.connect();
    ws->read_message_max(0);
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
    for (int i = 0; i < 12; ++i) f.server.broadcast(std::vector<std::uint8_t>(sizes[(trial + i) % 6], 1));
    boost::system::error_code ec;
    ws->close(websocket::close_code::normal, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));
  }
}

// What a strict reader made of every byte the server sent, in order: each
// frame whole, unmasked, of a minimal length, control frames short and
// final, fragments in order, nothing after a close; `fault` says the first
// thing wrong, empty when none.
struct StrictStream {
  int frames = 0;
  bool closed = false;
  std::uint16_t code = 0;
  std::string fault;
};

StrictStream parse_strictly(const std::string& in) {
  StrictStream out;
  std::size_t at = 0;
  bool in_message = false;
  const auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  while (at < in.size()) {
    if (out.closed) return out.fault = "a frame after the close", out;
    if (in.size() - at < 2) return out.fault = "a frame header cut at its end", out;
    const std::uint8_t b0 = u8(at), b1 = u8(at + 1);
    const bool fin = b0 & 0x80;
    const int opcode = b0 & 0x0f;
    if (b0 & 0x70) return out.fault = "reserved bits set", out;
    if (b1 & 0x80) return out.fault = "a masked frame from the server", out;
    std::uint64_t len = b1 & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (in.size() - at < 4) return out.fault = "a length cut at its end", out;
      len = (std::uint64_t{u8(at + 2)} << 8) | u8(at + 3);
      if (len < 126) return out.fault = "a non-minimal 16-bit length", out;
      head = 4;
    } else if (len == 127) {
      if (in.size() - at < 10) return out.fault = "a length cut at its end", out;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | u8(at + 2 + i);
      if (len < 65536 || (len >> 63)) return out.fault = "a non-minimal 64-bit length", out;
      head = 10;
    }
    if (in.size() - at - head < len) return out.fault = "a frame cut at the end of the stream", out;
    const bool control = opcode & 0x8;
    if (control) {
      if (opcode != 0x8 && opcode != 0x9 && opcode != 0xa) return out.fault = "an unknown control opcode", out;
      if (!fin || len > 125) return out.fault = "a control frame fragmented or long", out;
    } else if (opcode == 0) {
      if (!in_message) return out.fault = "a continuation without a message", out;
      in_message = !fin;
    } else if (opcode == 1 || opcode == 2) {
      if (in_message) return out.fault = "a message inside another", out;
      in_message = !fin;
    } else {
      return out.fault = "an unknown data opcode", out;
    }
    if (opcode == 0x8) {
      if (len == 1) return out.fault = "a close payload of one byte", out;
      if (len >= 2) {
        out.code = static_cast<std::uint16_t>((u8(at + head) << 8) | u8(at + head + 1));
        const auto c = out.code;
        const bool valid = (c >= 1000 && c <= 1014 && c != 1004 && c != 1005 && c != 1006) || (c >= 3000 && c <= 4999);
        if (!valid) return out.fault = "a close code not to be sent: " + std::to_string(c), out;
      }
      if (in_message) return out.fault = "a close inside a fragmented message", out;
      out.closed = true;
    }
    ++out.frames;
    at += head + len;
  }
  return out;
}

// Reads what the server sends until the stream ends (or `limit` passes):
// first `before` bytes, then `after` goes out, then the rest. Returns the
// bytes and how the stream ended ("eof", "reset", "timeout").
std::pair<std::string, std::string> read_around(int fd, std::size_t before, const std::string& after,
                                                std::chrono::milliseconds limit, bool read_after = true) {
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[65536];
  bool sent = false;
  for (;;) {
    if (!sent && got.size() >= before) {
      sent = true;
      if (::send(fd, after.data(), after.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(after.size()))
        return {got, "send failed"};
      if (!read_after) return {got, "not read"};
    }
    const std::size_t want = sent ? sizeof buf : std::min(sizeof buf, before - got.size());
    const auto n = ::recv(fd, buf, want, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return {got, "eof"};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {got, "timeout"};
    return {got, errno == ECONNRESET ? "reset" : std::strerror(errno)};
  }
}

// The frames of a stream parse_strictly found sound: opcode and payload.
std::vector<std::pair<int, std::string>> frames_of(const std::string& in) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (in.size() - at >= 2) {
    const auto b1 = static_cast<std::uint8_t>(in[at + 1]) & 0x7f;
    std::size_t head = b1 == 126 ? 4 : b1 == 127 ? 10 : 2;
    if (in.size() - at < head) break;
    std::uint64_t len = b1;
    if (b1 >= 126) {
      len = 0;
      for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[at + i]);
    }
    if (in.size() - at - head < len) break;
    out.emplace_back(in[at] & 0x0f, in.substr(at + head, len));
    at += head + len;
  }
  return out;
}

TEST(WSServerTest, BroadcastsWrittenAtOnceOrQueuedArriveWholeAndInOrder) {
  // A broadcast writes its frame to the socket at once where the writer is
  // idle; part of it when the socket takes only part, the rest going before
  // anything else; otherwise it queues. Against every manner of the peer,
  // beside the server's own frames (pongs, echoes), each frame arrives
  // whole, the broadcasts in order, and the echo of a last message last.
  enum class Manner { Reading, SilentThenReading, Pinging, Echoing };
  for (const auto manner : {Manner::Reading, Manner::SilentThenReading, Manner::Pinging, Manner::Echoing}) {
    SCOPED_TRACE(static_cast<int>(manner));
    Fixture f;
    auto ws = f.connect();
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
    const int fd = ws->next_layer().native_handle();
    // Above the loopback's segment size: below it the window opens only on the sender's probes (seconds apart).
    const int small = 128 * 1024;
    if (manner == Manner::SilentThenReading) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string got;
    std::atomic<std::size_t> broadcasts_seen{0};
    std::atomic<bool> synced{false};
    const auto read_all = [&] {
      timeval tv{30, 0};  // far past the work
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      while (!synced) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
        std::size_t seen = 0;
        for (const auto& [op, payload] : frames_of(got)) {
          if (op == 2 && payload == "sync") synced = true;
          if (op == 2 && payload.size() >= 4 && payload.compare(0, 4, "bcst") == 0) ++seen;
        }
        broadcasts_seen = seen;
      }
    };
    std::thread reader;
    std::thread peer;
    struct Join {
      std::thread& a;
      std::thread& b;
      ~Join() {
        if (a.joinable()) a.join();
        if (b.joinable()) b.join();
      }
    } join{reader, peer};
    if (manner != Manner::SilentThenReading) reader = std::thread(read_all);
    if (manner == Manner::Pinging || manner == Manner::Echoing)
      peer = std::thread([&] {
        const auto frame = client_frame(manner == Manner::Pinging ? 0x9 : 0x2, "p");
        for (int i = 0; i < 300; ++i) (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      });
    const std::size_t sizes[] = {64, 16383, 125, 126, 1, 9000, 4, 16000};
    std::vector<std::string> accepted;
    // A silent peer: until the socket's buffers and then the queue are full.
    const int most = manner == Manner::SilentThenReading ? 5000 : 400;
    for (int i = 0; i < most; ++i) {
      std::string m = "bcst" + std::to_string(i) + ":";
      m.resize(std::max(sizes[i % std::size(sizes)], m.size()), static_cast<char>('a' + i % 26));
      if (f.server.broadcast({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}) == 1)
        accepted.push_back(std::move(m));
      else if (manner == Manner::SilentThenReading)
        break;
      // An idle gap: the next is written at once where it can, until the socket takes part of one.
      if (manner == Manner::SilentThenReading) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // Read before the next: the writer is idle, the next is written at once.
      if (manner == Manner::Reading) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // far past the work
        while (broadcasts_seen.load() < accepted.size() && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_GE(broadcasts_seen.load(), accepted.size());
      }
    }
    if (peer.joinable()) peer.join();
    const auto sync = client_frame(0x2, "sync");
    ASSERT_EQ(::send(fd, sync.data(), sync.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sync.size()));
    if (manner == Manner::SilentThenReading) reader = std::thread(read_all);
    reader.join();
    ASSERT_TRUE(synced.load());
    const auto strict = parse_strictly(got);
    EXPECT_EQ(strict.fault, "");
    std::vector<std::string> broadcasts;
    std::size_t pongs = 0, echoes = 0;
    const auto frames = frames_of(got);
    for (const auto& [op, payload] : frames) {
      if (op == 2 && payload.compare(0, 4, "bcst") == 0) broadcasts.push_back(payload);
      pongs += op == 0xa;
      echoes += op == 2 && payload == "p";
    }
    EXPECT_EQ(frames.back().second, "sync");
    EXPECT_EQ(broadcasts, accepted);
    // Past the pongs that wait, the latest ping's takes the last one's place.
    if (manner == Manner::Pinging) {
      EXPECT_GE(pongs, 1u);
      EXPECT_LE(pongs, 300u);
    } else {
      EXPECT_EQ(pongs, 0u);
    }
    // A ping's payload goes back only where the queue has room; a message's waits for it.
    if (manner == Manner::Echoing) {
      EXPECT_EQ(echoes, 300u);
    }
    if (manner == Manner::Reading) {
      EXPECT_EQ(accepted.size(), 400u);
    }
    if (manner == Manner::SilentThenReading) {
      EXPECT_LT(accepted.size(), 5000u);
    }
  }
}

// Eight threads broadcast small frames with idle gaps around 1 ms, so some
// frames are written at once by the broadcasting thread and some queue,
// while each peer reads, reads late, pings, closes, resets; the server's
// sweep closes the sessions or stop() ends them. Every peer that reads
// checks its stream strictly: each frame whole, every broadcaster's frames
// intact, none twice, in the order it sent them.
enum class Peer { Reading, ReadingLate, Pinging, Closing, Resetting };
enum class Ending { Drained, Swept, Stopped };

// A broadcast payload: "<thread>:<seq>:" then its size's fill.
std::string broadcast_payload(int thread, int seq, std::size_t size) {
  std::string m = std::to_string(thread) + ":" + std::to_string(seq) + ":";
  m.resize(std::max(size, m.size()), static_cast<char>('a' + (thread * 7 + seq) % 26));
  return m;
}

// Empty when the broadcasts in `frames` are intact, none twice and in each
// thread's order; the count of broadcasts in `*count`.
std::string check_broadcasts(const std::vector<std::pair<int, std::string>>& frames, int threads, std::size_t* count) {
  std::vector<int> last(static_cast<std::size_t>(threads), -1);
  *count = 0;
  for (const auto& [op, payload] : frames) {
    if (op != 2) continue;
    int t = -1, seq = -1;
    if (std::sscanf(payload.c_str(), "%d:%d:", &t, &seq) != 2 || t < 0 || t >= threads)
      return "a foreign payload: " + payload.substr(0, 32);
    if (payload != broadcast_payload(t, seq, payload.size())) return "a corrupted payload: " + payload.substr(0, 32);
    if (seq <= last[static_cast<std::size_t>(t)])
      return "thread " + std::to_string(t) + ": " + std::to_string(seq) + " after " +
             std::to_string(last[static_cast<std::size_t>(t)]);
    last[static_cast<std::size_t>(t)] = seq;
    ++*count;
  }
  return "";
}

TEST(WSServerTest, BroadcastsFromManyThreadsWithIdleGapsArriveWholeOnceAndInOrderAgainstEveryPeer) {
  constexpr int kThreads = 8, kPerThread = 150;
  const Peer manners[] = {Peer::Reading, Peer::ReadingLate, Peer::Pinging, Peer::Closing, Peer::Resetting};
  for (const auto ending : {Ending::Drained, Ending::Swept, Ending::Stopped}) {
    SCOPED_TRACE(static_cast<int>(ending));
    std::atomic<std::uint64_t> now{1'000'000};
    QELMWSServerConfig config;
    config.heartbeat_timeout = 30;
    QELMWSServerOptions options;
    options.clock = [&now] { return now.load(); };
    options.sweep_period = std::chrono::milliseconds(5);
    Fixture f(config, options);
    // Two peers of every manner, 10 in all: every one may be written at once.
    struct PeerState {
      Peer manner;
      std::unique_ptr<Ws> ws;
      std::string got;
      std::string end;
    };
    std::vector<PeerState> peers;
    for (int i = 0; i < 2; ++i)
      for (const auto m : manners) {
        auto ws = std::make_unique<Ws>(f.ioc);
        auto& s = ws->next_layer();
        s.open(tcp::v4());
        const int room = 65536;  // a reader that sleeps holds the window small, without probes backing off
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        s.connect({asio::ip::make_address("127.0.0.1"), f.server.bound_port()});
        ws->handshake("127.0.0.1", "/");
        peers.push_back({m, std::move(ws), {}, {}});
      }
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == peers.size(); }));

    std::mutex latch_mutex;
    std::condition_variable latch_cv;
    bool halfway = false;
    std::atomic<int> broadcasting{kThreads};
    std::vector<std::thread> threads;
    struct JoinAll {
      std::vector<std::thread>& t;
      ~JoinAll() {
        for (auto& x : t)
          if (x.joinable()) x.join();
      }
    } join{threads};
    const auto release = [&](bool& flag) {
      std::lock_guard lock(latch_mutex);
      flag = true;
      latch_cv.notify_all();
    };
    const auto wait_for = [&](const bool& flag) {
      std::unique_lock lock(latch_mutex);
      latch_cv.wait(lock, [&] { return flag; });
    };
    for (auto& p : peers) {
      threads.emplace_back([&, &p = p] {
        const int fd = p.ws->next_layer().native_handle();
        timeval tv{30, 0};  // far past the work
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (p.manner == Peer::ReadingLate) wait_for(halfway);
        char buf[65536];
        bool acted = false;
        std::size_t frames = 0, at = 0;
        bool synced = false;
        for (;;) {
          if (!acted && frames >= 40) {
            acted = true;
            if (p.manner == Peer::Closing) {
              const auto close = client_frame(0x8, std::string("\x03\xe8", 2));
              (void)::send(fd, close.data(), close.size(), MSG_NOSIGNAL);
            } else if (p.manner == Peer::Resetting) {
              linger l{1, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              ::shutdown(fd, SHUT_RDWR);
              p.end = "reset by us";
              return;
            }
          }
          if (p.manner == Peer::Pinging && frames % 5 == 0) {
            const auto ping = client_frame(0x9, "pg");
            (void)::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
          }
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          if (n == 0) return void(p.end = "eof");
          if (n < 0) return void(p.end = errno == EAGAIN ? "timeout" : std::strerror(errno));
          p.got.append(buf, static_cast<std::size_t>(n));
          // The frames that came whole since the last read.
          while (p.got.size() - at >= 2) {
            const auto b1 = static_cast<std::uint8_t>(p.got[at + 1]) & 0x7f;
            const std::size_t head = b1 == 126 ? 4 : b1 == 127 ? 10 : 2;
            if (p.got.size() - at < head) break;
            std::uint64_t len = b1;
            if (b1 >= 126) {
              len = 0;
              for (std::size_t k = 2; k < head; ++k) len = (len << 8) | static_cast<std::uint8_t>(p.got[at + k]);
            }
            if (p.got.size() - at - head < len) break;
            synced |= (p.got[at] & 0x0f) == 2 && len == 4 && p.got.compare(at + head, 4, "sync") == 0;
            ++frames;
            at += head + len;
          }
          // Once the broadcasts end, a peer that reads on has them all: the sync frame comes last.
          if (synced) return void(p.end = "synced");
        }
      });
    }
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand rng(static_cast<unsigned>(t) * 7919u + 1u);
        for (int seq = 0; seq < kPerThread; ++seq) {
          const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 16000)(rng);
          const auto m = broadcast_payload(t, seq, size);
          (void)f.server.broadcast({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()});
          if (t == 0 && seq == kPerThread / 2) {
            release(halfway);
            if (ending == Ending::Swept) now += 1000;  // every session is past its heartbeat: the sweep closes it
            if (ending == Ending::Stopped) (void)f.server.stop();
          }
          // An idle gap of 0.5 to 1.5 ms: some broadcasts come after the 1 ms the server counts as idle.
          std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 1500)(rng)));
        }
        --broadcasting;
      });
    }
    for (int t = 0; t < kThreads; ++t) threads[peers.size() + static_cast<std::size_t>(t)].join();
    if (ending == Ending::Drained) {
      // A message of the peer's own, echoed behind every broadcast queued before it.
      for (auto& p : peers)
        if (p.manner == Peer::Reading || p.manner == Peer::ReadingLate || p.manner == Peer::Pinging) {
          const auto sync = client_frame(0x2, "sync");
          (void)::send(p.ws->next_layer().native_handle(), sync.data(), sync.size(), MSG_NOSIGNAL);
        }
    }
    if (ending == Ending::Drained) {
      // The readers see their sync first; stop() ends every other peer.
      for (std::size_t i = 0; i < peers.size(); ++i)
        if (peers[i].manner != Peer::Closing && peers[i].manner != Peer::Resetting) threads[i].join();
    }
    const auto sent = f.server.get_all_sessions();
    (void)f.server.stop();
    for (std::size_t i = 0; i < peers.size(); ++i)
      if (threads[i].joinable()) threads[i].join();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto& p = peers[i];
      SCOPED_TRACE("peer " + std::to_string(i) + " manner " + std::to_string(static_cast<int>(p.manner)) + " ended " +
                   p.end);
      EXPECT_NE(p.end, "timeout");
      std::string got = p.got;
      if (p.end != "synced") {
        // Cut by us, or by the server for a full queue (the late reader's): only what came whole counts.
        std::size_t whole = 0;
        for (const auto& fr : frames_of(got)) whole += fr.second.size() + (fr.second.size() < 126 ? 2 : 4);
        got.resize(whole);
      }
      const auto strict = parse_strictly(got);
      EXPECT_EQ(strict.fault, "") << got.size() << " bytes, " << strict.frames << " frames, closed " << strict.closed;
      if (p.end == "synced") {
        auto all = frames_of(got);
        std::erase_if(all, [](const auto& fr) { return fr.first != 2 || fr.second == "pg"; });
        EXPECT_EQ(all.back().second, "sync");  // behind every broadcast
      }
      std::size_t count = 0;
      auto frames = frames_of(got);
      // What the server echoes: the sync message, the pings' payloads.
      std::erase_if(frames, [](const auto& fr) { return fr.first == 2 && (fr.second == "sync" || fr.second == "pg"); });
      EXPECT_EQ(check_broadcasts(frames, kThreads, &count), "");
      if (p.end == "synced" && p.manner != Peer::Pinging) {  // a pinger's last pings may echo after its sync
        // Every message the server took for the session arrived, once: none lost, none twice.
        const auto local = p.ws->next_layer().local_endpoint();
        const auto addr = local.address().to_string() + ":" + std::to_string(local.port());
        std::size_t data = 0;
        for (const auto& fr : frames_of(got)) data += fr.first == 2;
        const auto info = std::find_if(sent.begin(), sent.end(), [&](const auto& i) { return i.remote_addr == addr; });
        ASSERT_NE(info, sent.end());
        EXPECT_EQ(data, info->messages_sent);
      }
    }
  }
}
TEST(WSServerTest, APeersCloseAtEveryPhaseGetsTheServersReplyWholeAndLast) {
  // A raw peer reads some bytes of the broadcasts queued for it (none, into
  // a header, into a payload, past a frame) and then sends its close, of
  // every kind; a strict reader reads the rest: every frame whole, the
  // server's close last, then the end of the stream.
  const std::string reason(123, 'r');
  struct Kind {
    const char* name;
    std::string frames;
    std::uint16_t reply;  // the code the server answers with
  };
  const std::string normal = client_frame(0x8, std::string("\x03\xe8", 2));
  const Kind kinds[] = {
      {"normal", normal, 1000},
      {"125 bytes", client_frame(0x8, std::string("\x03\xe8", 2) + reason), 1000},
      {"empty", client_frame(0x8, ""), 1000},
      {"an invalid code", client_frame(0x8, std::string("\x03\xe7", 2)), 1002},
      {"twice", normal + normal, 1000},
      {"then pings", normal + client_frame(0x9, "a") + client_frame(0x9, "b"), 1000},
  };
  const std::size_t befores[] = {0, 1, 3, 200, 8200, 70000, 1100000};
  const std::size_t sizes[] = {126, 1000, 8 * 1024, 20000, 64 * 1024, 1 << 20};
  Fixture f;
  int trial = 0;
  for (const auto& kind : kinds) {
    for (const auto before : befores) {
      SCOPED_TRACE(std::string(kind.name) + ", after " + std::to_string(before) + " bytes");
      auto ws = f.connect();
      ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
      for (int i = 0; i < 12; ++i) f.server.broadcast(std::vector<std::uint8_t>(sizes[(trial + i) % 6], 1));
      ++trial;
      const auto [bytes, end] =
          read_around(ws->next_layer().native_handle(), before, kind.frames, std::chrono::seconds(30));
      const auto stream = parse_strictly(bytes);
      EXPECT_EQ(stream.fault, "") << bytes.size() << " bytes, " << stream.frames << " frames, ended: " << end;
      EXPECT_TRUE(stream.closed) << bytes.size() << " bytes, " << stream.frames << " frames, ended: " << end;
      EXPECT_EQ(stream.code, kind.reply);
      EXPECT_NE(end, "timeout");
      ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));
    }
  }
}

// A peer the server cannot write to: its receive buffer is small and
// unread, and 20 MiB of broadcasts wait for it.
std::unique_ptr<Ws> connect_a_peer_that_does_not_read(Fixture& f) {
  auto ws = f.connect();
  EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  const int small = 4096;
  ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (int i = 0; i < 20; ++i) f.server.broadcast(std::vector<std::uint8_t>(1 << 20, 1));
  return ws;
}

TEST(WSServerTest, APeerThatStopsReadingAfterItsCloseIsCutWithinTheClosingHandshakesLimit) {
  QELMWSServerOptions options;
  options.handshake_timeout = std::chrono::milliseconds(500);
  QELMWSServerConfig config;
  config.heartbeat_interval = 0;
  config.heartbeat_timeout = 600;  // only the close's own limit cuts it
  Fixture f(config, options);
  auto ws = connect_a_peer_that_does_not_read(f);
  (void)read_around(ws->next_layer().native_handle(), 0, client_frame(0x8, std::string("\x03\xe8", 2)),
                    std::chrono::seconds(1), false);
  EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));
  EXPECT_TRUE(no_connection_counted(f.server));
}

// A frame the server refuses, from a peer whose buffers are full (a write
// of the server's is blocked on it), ends the connection as its close does:
// within the closing handshake's limit, whatever heartbeat_timeout is.
TEST(WSServerTest, ARefusedFrameFromAPeerThatDoesNotReadEndsWithinTheClosingHandshakesLimit) {
  std::string fragment = client_frame(0x2, std::string(300, 'x'));
  fragment[0] = '\x02';  // not the last
  std::string flood;     // more pings than the pongs that wait
  for (int i = 0; i < 200; ++i) flood += client_frame(0x9, std::to_string(i) + std::string(120, 'p'));
  const std::pair<const char*, std::string> frames[] = {
      {"opcode 3", client_frame(0x3, "")},
      {"close 1005", client_frame(0x8, std::string("\x03\xed", 2))},
      {"1-byte close", client_frame(0x8, std::string(1, '\0'))},
      {"oversize frame", client_frame(0x2, std::string(600, 'x'))},
      {"message past the limit", fragment + client_frame(0x0, std::string(300, 'x'))},
      {"bad UTF-8 text", client_frame(0x1, "\xff")},
      {"close 1000", client_frame(0x8, std::string("\x03\xe8", 2))},
      // Behind a ping the read goes on: the pong waits for the write in progress.
      {"a ping, then opcode 3", client_frame(0x9, "p") + client_frame(0x3, "")},
      {"a ping, then bad UTF-8 text", client_frame(0x9, "") + client_frame(0x1, "\xff")},
      {"a ping, then close 1000", client_frame(0x9, "p") + client_frame(0x8, std::string("\x03\xe8", 2))},
      {"two pings, then opcode 3", client_frame(0x9, "p") + client_frame(0x9, "q") + client_frame(0x3, "")},
      {"200 pings, then opcode 3", flood + client_frame(0x3, "")},
      {"200 pings, then close 1000", flood + client_frame(0x8, std::string("\x03\xe8", 2))},
      {"a pong, then opcode 3", client_frame(0xa, "p") + client_frame(0x3, "")},
      {"a ping inside a message past the limit",
       fragment + client_frame(0x9, "p") + client_frame(0x0, std::string(300, 'x'))},
  };
  for (const auto& [name, frame] : frames)
    for (const std::uint64_t heartbeat_timeout : {0, 600}) {
      SCOPED_TRACE(std::string(name) + ", heartbeat_timeout " + std::to_string(heartbeat_timeout));
      QELMWSServerOptions options;
      options.handshake_timeout = std::chrono::milliseconds(500);
      QELMWSServerConfig config;
      config.heartbeat_interval = 0;
      config.heartbeat_timeout = heartbeat_timeout;
      config.max_message_size = 512;
      Fixture f(config, options);
      auto ws = connect_a_peer_that_does_not_read(f);
      pollfd p{ws->next_layer().native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30'000), 1);  // the server's write is under way, and cannot finish
      asio::write(ws->next_layer(), asio::buffer(frame));
      // Unbounded, the session stays for ever: the wait is far past the limit.
      EXPECT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; }));
      EXPECT_TRUE(no_connection_counted(f.server));
    }
}

// Each ping is echoed as a binary message, also past the pongs that wait:
// a message, then 90 pings (past the 64 pongs that wait, within the 100
// messages a session queues) and a last message, sent at once (the pings
// behind the message in one read of the server), then the same a frame at
// a time. Read strictly by Beast: the pongs answer pings in order, the
// last one among them.
TEST(WSServerTest, EveryPingOfAFloodIsEchoedAndTheLastAnswered) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "a frame at a time");
    Fixture f;
    auto ws = f.connect();
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
    std::vector<std::string> pongs;
    ws->control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    constexpr int kPings = 90;
    std::vector<std::string> sent = {client_frame(0x2, "m")};
    for (int i = 0; i < kPings; ++i) sent.push_back(client_frame(0x9, std::to_string(i)));
    sent.push_back(client_frame(0x2, "sync"));
    if (at_once) {
      std::string all;
      for (const auto& s : sent) all += s;
      asio::write(ws->next_layer(), asio::buffer(all));
    } else {
      ws->next_layer().set_option(tcp::no_delay(true));
      for (const auto& s : sent) asio::write(ws->next_layer(), asio::buffer(s));
    }
    std::vector<std::string> echoes;
    boost::beast::flat_buffer b;
    const auto read_to = [&](const std::string& last) {
      for (;;) {
        ws->read(b);
        echoes.push_back(boost::beast::buffers_to_string(b.data()));
        b.consume(b.size());
        if (echoes.back() == last) break;
      }
    };
    // The pings behind a message in one read are told once the server
    // reads on: a message sent after "sync"'s echo is read after them.
    read_to("sync");
    ws->binary(true);
    ws->write(asio::buffer(std::string("sync2")));
    read_to("sync2");
    EXPECT_EQ(std::ranges::count(echoes, "sync"), 1);
    std::erase(echoes, "sync");
    std::vector<std::string> expected = {"m"};
    for (int i = 0; i < kPings; ++i) expected.push_back(std::to_string(i));
    expected.push_back("sync2");
    EXPECT_EQ(echoes.size(), expected.size());
    EXPECT_EQ(echoes, expected);
    ASSERT_FALSE(pongs.empty());
    std::vector<int> numbers;
    for (const auto& p : pongs) numbers.push_back(std::stoi(p));
    EXPECT_TRUE(std::ranges::is_sorted(numbers) && std::ranges::adjacent_find(numbers) == numbers.end());
    EXPECT_EQ(numbers.back(), kPings - 1);
    ws->close(websocket::close_code::normal);
  }
}

// Raw peers that never read, each sending its mix of frames (peer i the
// mix i % size) over and over while the application broadcasts 8 KiB frames
// (`broadcasts` a round), until none can send more: the heap grows by less
// than the bound of each connection.
void expect_bounded_while_peers_do_not_read(std::span<const std::string> mixes, int peers, int broadcasts) {
  QELMWSServerConfig config;
  config.max_message_size = 1 << 20;
  config.heartbeat_interval = 0;
  config.heartbeat_timeout = 600;
  Fixture f(config);
  std::vector<std::unique_ptr<Ws>> ws;
  for (int i = 0; i < peers; ++i) {
    ws.push_back(f.connect());
    const int fd = ws.back()->next_layer().native_handle();
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  }
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == static_cast<std::size_t>(peers); }));
  std::vector<std::size_t> at(peers, 0), offered(peers, 0);
  const std::vector<std::uint8_t> payload(8 * 1024, 7);
  const auto base = static_cast<std::ptrdiff_t>(test::heap_in_use());
  std::ptrdiff_t peak = 0;
  int idle = 0;
  for (int round = 0; round < 20000 && idle < 2000; ++round) {
    for (int i = 0; i < broadcasts; ++i) f.server.broadcast(payload);
    bool any = false;
    for (int i = 0; i < peers; ++i) {
      const auto& chunk = mixes[i % mixes.size()];
      const int fd = ws[i]->next_layer().native_handle();
      const auto n = ::send(fd, chunk.data() + at[i], chunk.size() - at[i], MSG_NOSIGNAL);
      if (n > 0) {
        any = true;
        offered[i] += static_cast<std::size_t>(n);
        at[i] = (at[i] + static_cast<std::size_t>(n)) % chunk.size();
      }
    }
    idle = any ? 0 : idle + 1;
    if (!any) std::this_thread::sleep_for(std::chrono::microseconds(500));
    peak = std::max(peak, static_cast<std::ptrdiff_t>(test::heap_in_use()) - base);
  }
  std::string said;
  for (int i = 0; i < peers; ++i) said += std::to_string(offered[i]) + " ";
  std::printf("peak heap growth %td bytes for %d peers; offered %s\n", peak, peers, said.c_str());
  EXPECT_LT(peak, std::ptrdiff_t{peers} * (16 << 20)) << said;
}

TEST(WSServerTest, ManyPeersThatDoNotReadEachHoldABoundedAmountOfServerMemory) {
  // Eight peers at once, each with its own mix (pings, a message in many
  // fragments, whole messages of the largest default size, messages of
  // 1 MB), while the application broadcasts.
  const std::string ping = client_frame(0x9, std::string(125, 'p'));
  std::string fragmented = client_frame(0x2, std::string(100, 'f'));
  fragmented[0] = 0x02;  // not final
  for (int i = 0; i < 50; ++i) {
    auto c = client_frame(0x0, std::string(100, 'f'));
    c[0] = i == 49 ? static_cast<char>(0x80) : 0x00;
    fragmented += c;
  }
  const std::string large = client_frame(0x2, std::string(60000, 'L'));
  const std::string huge = client_frame(0x2, std::string(1000000, 'H'));
  const std::string mixes[] = {ping,         fragmented,          large, ping + fragmented,
                               ping + large, large + ping + ping, huge,  huge + ping + large};
  expect_bounded_while_peers_do_not_read(mixes, 8, 20);
}

TEST(WSServerTest, EchoesOfTheLargestMessagesToAPeerThatDoesNotReadAreBoundedInBytes) {
  // Peers that send messages of 1 MB (alone, or with pings) while nothing
  // is broadcast: the echoes queued for each are bounded in bytes, not only
  // in number. On the old code each peer's queue took 100 echoes of 1 MB.
  const std::string huge = client_frame(0x2, std::string(1000000, 'H'));
  const std::string ping = client_frame(0x9, std::string(125, 'p'));
  const std::string mixes[] = {huge, huge + ping + ping};
  expect_bounded_while_peers_do_not_read(mixes, 2, 0);
}

TEST(WSServerTest, AStopAfterLargeBroadcastsFillAQueueClosesItBehindTheirFrames) {
  // A client that has not read yet when stop() begins, its queue full in
  // bytes with a few broadcasts of 1 MiB: it reads every frame the
  // broadcasts counted it for, then the server's close; it is not cut.
  QELMWSServerOptions options;
  options.stop_grace = std::chrono::seconds(30);  // far past the reads
  options.handshake_timeout = std::chrono::seconds(30);
  QELMWSServerConfig config;
  config.heartbeat_interval = 0;
  Fixture f(config, options);
  auto ws = f.connect();
  ws->read_message_max(0);
  ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
  const std::vector<std::uint8_t> payload(1 << 20, 5);
  std::uint64_t counted = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto n = f.server.broadcast(payload);
    if (n == 0) break;
    counted += n;
  }
  ASSERT_LT(counted, 1000u);
  std::thread stopper([&] { (void)f.server.stop(); });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{stopper};
  // stop() has asked for the close: the session is inactive (or gone, cut).
  ASSERT_TRUE(wait_until([&] {
    const auto list = f.server.get_all_sessions();
    return list.empty() || !list[0].is_active;
  }));
  boost::beast::flat_buffer b;
  boost::system::error_code ec;
  std::uint64_t read = 0;
  for (;;) {
    ws->read(b, ec);
    if (ec) break;
    ASSERT_EQ(b.size(), payload.size());
    b.consume(b.size());
    ++read;
  }
  EXPECT_EQ(read, counted);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
}

// The server closes a session (the sweep) just as the peer's last message
// and its own close arrive in one read: the close ends as soon as both
// closes are through, whichever of the server's close frame and that read
// goes first, never at the closing handshake's limit (far past here).
TEST(WSServerTest, AServersCloseEndsWhenThePeersLastMessageAndCloseArriveTogether) {
  const std::string last = client_frame(0x2, "last") + client_frame(0x8, std::string("\x03\xe8", 2));
  std::atomic<std::uint64_t> now{1000};
  std::atomic<int> armed{-1};  // the peer to send `last` at the next sweep
  QELMWSServerConfig config;
  config.heartbeat_interval = 1;
  config.heartbeat_timeout = 10;
  QELMWSServerOptions options;
  options.sweep_period = std::chrono::milliseconds(1);
  options.handshake_timeout = std::chrono::seconds(120);
  options.clock = [&] {
    // The sweep's call (an idle session makes none): the peer's bytes go
    // out, then the sweep finds the session stale and closes it.
    if (const int fd = armed.exchange(-1); fd >= 0) {
      (void)::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
      now += 1000;
    }
    return now.load();
  };
  Fixture f(config, options);
  for (int round = 0; round < 300; ++round) {
    auto ws = f.connect();
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 1; }));
    armed = ws->next_layer().native_handle();
    ASSERT_TRUE(ends_within(ws->next_layer(), std::chrono::seconds(30))) << "round " << round;
    ASSERT_TRUE(wait_until([&] { return f.server.get_active_session_count() == 0; })) << "round " << round;
  }
}

}  // namespace
}  // namespace qelm
