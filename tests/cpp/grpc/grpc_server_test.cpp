// The gRPC server over real loopback sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc/framing.hpp"
#include "grpc/server.hpp"
#include "net/accept_backoff.hpp"
#include "tcp_states.hpp"

namespace qelm {
namespace {

using namespace std::chrono_literals;

// Waits for what a local peer needs: far longer than it takes even on a
// loaded machine or under a sanitizer; a wait that ends early costs nothing.
constexpr auto kLongWait = 60s;

// True once `done()` holds, polled until kLongWait has passed.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A plain TCP peer with bounded waits.
class Peer {
 public:
  // Only the socket; connect() later.
  Peer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  explicit Peer(std::uint16_t port) : Peer() { connect(port); }
  void connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Peer() { close(); }
  bool ok() const { return ok_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Sends what the connection still takes.
  void drip(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Exactly n bytes, or what came before the end or the wait.
  std::string read(std::size_t n, std::chrono::milliseconds wait = kLongWait) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[65536];
      auto got = ::recv(fd_, b, std::min(sizeof b, n - out.size()), 0);
      if (got <= 0) break;
      out.append(b, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the server closed the connection (within the wait).
  bool closed(std::chrono::milliseconds wait = kLongWait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string ok_reply(std::string_view payload) {
  return grpc_frame::ok_response({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

// Answers "method:body"; method "fail" fails; method "wait" blocks until released.
class Echo final : public GrpcServiceHandler {
 public:
  explicit Echo(std::string name) : name_(std::move(name)) {}
  QELMResult<std::vector<std::uint8_t>> handle(std::string_view method, std::span<const std::uint8_t> body) override {
    if (method.starts_with("fail")) return fail(QELMError::other("secret detail"));
    if (method == "wait")
      while (!release) std::this_thread::sleep_for(1ms);
    std::string out = std::string(method) + ":" + std::string(body.begin(), body.end());
    return std::vector<std::uint8_t>(out.begin(), out.end());
  }
  std::string service_name() const override { return name_; }
  std::string reply_text(const QELMError&) const override { return "Echo failed"; }
  std::atomic<bool> release{false};

 private:
  std::string name_;
};

std::string request(std::string_view path, std::string_view body = {}) {
  std::string r = ":path " + std::string(path) + "\r\n";
  if (!body.empty()) r += "content-length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

struct Fixture : ::testing::Test {
  QELMGrpcServiceRegistry registry;
  std::shared_ptr<Echo> echo = std::make_shared<Echo>("pkg.Echo");
  std::mutex log_mutex;
  std::vector<std::string> logged;
  std::unique_ptr<QELMGrpcServer> server;

  void start(std::uint32_t permits = 100, QELMGrpcServerLimits limits = {}) {
    registry.register_handler(echo);
    QELMGrpcConfig config;
    config.port = 0;
    config.max_concurrent_requests = permits;
    server = std::make_unique<QELMGrpcServer>(config, registry, limits, [this](const ErrorText& m) {
      std::lock_guard lock(log_mutex);
      logged.emplace_back(m.view());
    });
    ASSERT_TRUE(server->start());
  }
  std::uint16_t port() const { return server->local_port(); }
  void TearDown() override {
    echo->release = true;
    server.reset();
  }
};

TEST_F(Fixture, RequestsAreFramedByHeadersAndLength) {
  start();
  Peer p(port());
  // Byte by byte.
  for (char c : request("/pkg.Echo/Say", "hi")) p.send(std::string(1, c));
  EXPECT_EQ(p.read(ok_reply("Say:hi").size()), ok_reply("Say:hi"));
  // Two in one write, in order; a body holding CR LF CR LF and a ":path" line.
  const std::string tricky = "a\r\n\r\n:path /other/x\r\n";
  p.send(request("/pkg.Echo/One", tricky) + "x-other: 1\n:path /pkg.Echo/Two\n\n");
  const std::string want = ok_reply("One:" + tricky) + ok_reply("Two:");
  EXPECT_EQ(p.read(want.size()), want);
  // A path line after the first header line, invalid UTF-8 in the method.
  p.send("x: y\r\n:path /pkg.Echo/m\xFF\r\n\r\n");
  EXPECT_EQ(p.read(ok_reply("m\xEF\xBF\xBD:").size()), ok_reply("m\xEF\xBF\xBD:"));
  auto s = server->stats();
  EXPECT_EQ(s.requests_received, 4u);
  EXPECT_EQ(s.requests_completed, 4u);
  EXPECT_EQ(s.bytes_received, 2 + tricky.size());
  EXPECT_EQ(s.active_connections, 1u);
}

TEST_F(Fixture, BadRequestsAreAnsweredThenClosed) {
  QELMGrpcServerLimits limits;
  limits.max_request_bytes = 1000;
  start(100, limits);
  struct Case {
    std::string bytes;
    std::string reply;  // empty: closed without a reply
  };
  const std::vector<Case> cases = {
      {":path /pkg.Echo/m\r\ncontent-length: 2000\r\n\r\n", grpc_frame::error_response("Request too large")},
      {request("/pkg.Echo/m", std::string(990, 'b')), grpc_frame::error_response("Request too large")},
      {":path /pkg.Echo/m\r\ncontent-length: 1x\r\n\r\n", grpc_frame::error_response("Invalid content-length")},
      {":path /pkg.Echo/m\r\nContent-Length: -1\r\n\r\n", grpc_frame::error_response("Invalid content-length")},
      {":path /pkg.Echo/m\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\n",
       grpc_frame::error_response("Invalid content-length")},
      {std::string(70000, 'h'), grpc_frame::error_response("Request too large")},
      {"no path here\r\n\r\n", ""},
      {":path /svc\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    Peer p(port());
    p.send(c.bytes);
    if (!c.reply.empty()) {
      EXPECT_EQ(p.read(c.reply.size()), c.reply);
    }
    EXPECT_TRUE(p.closed());
  }
}

TEST_F(Fixture, ARefusalReachesAPeerThatSendsItsWholeRequestFirst) {
  QELMGrpcServerLimits limits;
  limits.max_request_bytes = 1000;
  start(100, limits);
  const std::string body(4 << 20, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":path /pkg.Echo/m\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body, "Request too large"},
      {std::string(4 << 20, 'h'), "Request too large"},
      {":path /pkg.Echo/m\r\ncontent-length: 1x\r\n\r\n" + body, "Invalid content-length"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    Peer p(port());
    // All of it is written before anything is read, as a blocking client does.
    std::thread writer([&] { p.send(bytes); });
    writer.join();
    const auto want = grpc_frame::error_response(text);
    EXPECT_EQ(p.read(want.size()), want);
    EXPECT_TRUE(p.closed());
  }
}

TEST_F(Fixture, UnknownServiceAndHandlerFailures) {
  start();
  {
    Peer p(port());
    p.send(request("/pkg.Svc/M"));
    const auto want = grpc_frame::error_response("Service not found: pkg.Svc");
    EXPECT_EQ(want.size(), 113u);
    EXPECT_EQ(p.read(want.size()), want);
    auto s = server->stats();
    EXPECT_EQ(s.requests_failed, 1u);
    EXPECT_EQ(s.requests_received, 0u);
    EXPECT_EQ(s.active_connections, 1u);
    p.send(request("/pkg.Echo/fail", "zz"));
    EXPECT_EQ(p.read(grpc_frame::error_response("Echo failed").size()), grpc_frame::error_response("Echo failed"));
  }
  EXPECT_TRUE(eventually([&] { return server->stats().active_connections == 0; }));
  auto s = server->stats();
  EXPECT_EQ(s.requests_failed, 2u);
  EXPECT_EQ(s.requests_received, 1u);
  EXPECT_EQ(s.bytes_received, 2u);
  std::lock_guard lock(log_mutex);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("pkg.Echo"), std::string::npos);
  EXPECT_NE(logged[0].find("fail"), std::string::npos);
  EXPECT_NE(logged[0].find("secret detail"), std::string::npos);
}

TEST_F(Fixture, RequestNamesReachTheLogAndTheReplyEscapedAndBounded) {
  echo = std::make_shared<Echo>("e\x1b[1m\x7f");
  start();
  const std::string long_name(60000, 'n');
  struct Case {
    std::string path;
    std::string reply_text;  // the reply's message
    std::string logged;      // the log record, empty: none
  };
  const std::vector<Case> cases = {
      {"/s\x1b[31m\x07\x7f/M", "Service not found: s\\x1b[31m\\x07\\x7f", ""},
      {"/" + long_name + "/M", "Service not found: " + std::string(253, 'n') + "...", ""},
      {"/e\x1b[1m\x7f/fail\x1b]0;x\x07", "Echo failed",
       "gRPC handler failed (service e\\x1b[1m\\x7f, method fail\\x1b]0;x\\x07): secret detail"},
      {"/e\x1b[1m\x7f/fail" + long_name, "Echo failed",
       "gRPC handler failed (service e\\x1b[1m\\x7f, method fail" + std::string(249, 'n') + "...): secret detail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    {
      std::lock_guard lock(log_mutex);
      logged.clear();
    }
    Peer p(port());
    p.send(request(c.path));
    const auto want = grpc_frame::error_response(c.reply_text);
    EXPECT_EQ(p.read(want.size()), want);
    std::lock_guard lock(log_mutex);
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], c.logged);
    }
  }
}

TEST_F(Fixture, BusyConnectionsKeepTheirSlotsIdleOnesMakeRoom) {
  start(2);
  // Both slots handling: a third connection waits unread.
  Peer a(port()), b(port());
  a.send(request("/pkg.Echo/wait"));
  b.send(request("/pkg.Echo/wait"));
  ASSERT_TRUE(eventually([&] { return server->stats().requests_received == 2; }));
  Peer c(port());
  ASSERT_TRUE(c.ok());
  c.send(request("/pkg.Echo/c"));
  EXPECT_EQ(c.read(1, 200ms), "");
  echo->release = true;
  EXPECT_EQ(a.read(ok_reply("wait:").size()), ok_reply("wait:"));
  EXPECT_EQ(b.read(ok_reply("wait:").size()), ok_reply("wait:"));
  EXPECT_EQ(c.read(ok_reply("c:").size()), ok_reply("c:"));
  // c took the place of whichever of a and b was idle first.
  const bool a_left = a.closed(300ms);
  Peer& survivor = a_left ? b : a;
  EXPECT_FALSE(survivor.closed(100ms));
  // The survivor's request makes it the newest waiter: a newcomer closes c.
  survivor.send(request("/pkg.Echo/s"));
  EXPECT_EQ(survivor.read(ok_reply("s:").size()), ok_reply("s:"));
  Peer d(port());
  d.send(request("/pkg.Echo/d"));
  EXPECT_EQ(d.read(ok_reply("d:").size()), ok_reply("d:"));
  EXPECT_TRUE(c.closed());
  survivor.send(request("/pkg.Echo/s2"));
  EXPECT_EQ(survivor.read(ok_reply("s2:").size()), ok_reply("s2:"));
}

// 100 connections that never send, or that drip a request, hold every slot;
// a bystander is still answered at once, again and again.
TEST_F(Fixture, IdleAndDrippingCrowdsDoNotLockOthersOut) {
  for (const bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "dripping" : "idle");
    start();
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 100; ++i) {
      crowd.push_back(std::make_unique<Peer>(port()));
      if (drip) crowd.back()->send(":pa");
    }
    ASSERT_TRUE(eventually([&] { return server->stats().active_connections == 100; }));
    std::chrono::steady_clock::duration worst{};
    for (int round = 0; round < 3; ++round) {
      if (drip)
        for (auto& p : crowd) p->drip("t");
      const auto t0 = std::chrono::steady_clock::now();
      Peer bystander(port());
      bystander.send(request("/pkg.Echo/b"));
      EXPECT_EQ(bystander.read(ok_reply("b:").size()), ok_reply("b:"));
      worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    }
    // Locked out, it would wait for a transfer (30 s) or idle (60 s) limit.
    EXPECT_LT(worst, 10s);
    std::cout << (drip ? "dripping" : "idle")
              << " crowd, slowest bystander: " << std::chrono::duration_cast<std::chrono::microseconds>(worst).count()
              << " us\n";
    server.reset();
  }
}

TEST_F(Fixture, SlowHandlerDelaysOnlyItsConnection) {
  start();
  Peer slow(port()), quick(port());
  slow.send(request("/pkg.Echo/wait"));
  quick.send(request("/pkg.Echo/q"));
  EXPECT_EQ(quick.read(ok_reply("q:").size()), ok_reply("q:"));
  // Two connections and one handler call, once the slow request is read.
  EXPECT_TRUE(eventually([&] { return server->stats().active_connections == 3; }));
  echo->release = true;
  EXPECT_EQ(slow.read(ok_reply("wait:").size()), ok_reply("wait:"));
}

TEST_F(Fixture, IdleAndSlowPeersAreClosed) {
  QELMGrpcServerLimits limits;
  limits.idle_timeout = 100ms;
  limits.transfer_timeout = 100ms;
  start(1, limits);
  Peer idle(port());
  EXPECT_TRUE(idle.closed());
  Peer partial(port());
  partial.send(":path /pkg.Echo/m\r\n");
  EXPECT_TRUE(partial.closed());
  // The permit came back.
  Peer next(port());
  next.send(request("/pkg.Echo/n"));
  EXPECT_EQ(next.read(ok_reply("n:").size()), ok_reply("n:"));
}

TEST_F(Fixture, StopAnswersHandlersThatEndWithinTheGrace) {
  QELMGrpcServerLimits limits;
  limits.stop_grace = kLongWait;
  start(100, limits);
  const auto at = port();
  Peer idle(at), partial(at), busy(at);
  partial.send(":path /pkg.Echo/m\r\n");
  busy.send(request("/pkg.Echo/wait"));
  ASSERT_TRUE(eventually([&] { return server->stats().requests_received == 1; }));
  std::thread releaser([&] {
    // Accepting and reading end at once, long before the grace.
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(partial.closed());
    echo->release = true;
  });
  server->stop();
  releaser.join();
  EXPECT_EQ(busy.read(ok_reply("wait:").size()), ok_reply("wait:"));
  EXPECT_TRUE(busy.closed());
  EXPECT_FALSE(server->is_running());
  EXPECT_EQ(server->local_port(), 0u);
  Peer refused(at);
  EXPECT_FALSE(refused.ok());
  server->stop();
}

// A handler still running when the grace ends goes on on the pool; its reply
// is dropped and nothing it touches is freed under it.
TEST_F(Fixture, StopReturnsAfterTheGraceWhateverAHandlerDoes) {
  // A grace longer than the default 5 s: a stop that waited the default
  // instead would return early, whatever the machine's speed.
  QELMGrpcServerLimits limits;
  limits.stop_grace = 6s;
  start(100, limits);
  const auto held = echo.use_count();
  Peer busy(port());
  busy.send(request("/pkg.Echo/wait", std::string(1000, 'x')));
  ASSERT_TRUE(eventually([&] { return server->stats().requests_received == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  server->stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, limits.stop_grace - 10ms);  // the grace given, not the default
  EXPECT_TRUE(busy.closed());                 // without a reply
  server.reset();
  echo->release = true;
  // The handler ends on the pool and its call lets go of everything.
  EXPECT_TRUE(eventually([&] { return echo.use_count() == held; })) << echo.use_count() << " vs " << held;
}

// Requests cut off just as their transfer limit expires: the timer may fire
// after the connection's task ended. Each round starts once the server has
// finished with the peers of the round before, so a server that lags behind
// (a loaded machine, a sanitizer) still meets the race on its own time.
TEST_F(Fixture, PeersLeavingAsTheirLimitExpires) {
  QELMGrpcServerLimits limits;
  limits.transfer_timeout = 20ms;
  start(400, limits);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 300; ++i) {
      peers.push_back(std::make_unique<Peer>(port()));
      peers.back()->send(":path /pkg.Echo/m\r\ncontent-length: 10\r\n\r\nabc");
    }
    std::this_thread::sleep_for(19ms);
    for (auto& p : peers) p->close();
    ASSERT_TRUE(eventually([&] { return test::unfinished_at(port()) == 0 && server->stats().active_connections == 0; }))
        << test::states_at(port()) << "; " << server->stats().active_connections << " counted";
  }
  Peer p(port());
  p.send(request("/pkg.Echo/ok"));
  EXPECT_EQ(p.read(ok_reply("ok:").size()), ok_reply("ok:"));
}

// Out of descriptors, the accept loop pauses instead of spinning, logs once,
// and serves the waiting peer once descriptors free.
TEST_F(Fixture, AcceptPausesWhileOutOfDescriptors) {
  start();
  // Gives the descriptors and the limit back however the test ends.
  struct OutOfDescriptors {
    rlimit old{};
    std::vector<int> filler;
    bool lowered = false;
    OutOfDescriptors() {
      if (getrlimit(RLIMIT_NOFILE, &old) != 0) return;
      rlimit low = old;
      low.rlim_cur = 256;
      lowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
      for (int fd; lowered && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    }
    ~OutOfDescriptors() { restore(); }
    void restore() {
      for (int fd : filler) ::close(fd);
      filler.clear();
      if (lowered) setrlimit(RLIMIT_NOFILE, &old);
      lowered = false;
    }
  };
  auto waiting = std::make_unique<Peer>();  // its descriptor before they run out
  OutOfDescriptors out;
  ASSERT_TRUE(out.lowered);
  waiting->connect(port());  // accepted by the kernel only
  ASSERT_TRUE(waiting->ok());
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto c0 = cpu();
  std::this_thread::sleep_for(500ms);
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - c0);
  out.restore();
  std::cout << "CPU while out of descriptors: " << used.count() << " ms in 500 ms\n";
  EXPECT_LT(used, 100ms);
  waiting->send(request("/pkg.Echo/w"));
  EXPECT_EQ(waiting->read(ok_reply("w:").size()), ok_reply("w:"));
  std::lock_guard lock(log_mutex);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with(kAcceptBackoffLogPrefix)) << logged[0];
}

TEST(GrpcServerLifecycle, StartFailuresLeaveTheServerAsItWas) {
  QELMGrpcConfig config;
  config.port = 0;
  QELMGrpcServer first(config, QELMGrpcServiceRegistry());
  ASSERT_TRUE(first.start());
  config.port = first.local_port();
  QELMGrpcServer second(config, QELMGrpcServiceRegistry());
  auto r = second.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gRPC error: Server error: Failed to bind: Address already in use");
  EXPECT_FALSE(second.is_running());
  first.stop();
  ASSERT_TRUE(second.start());  // start, stop, start on one port
  second.stop();
  ASSERT_TRUE(second.start());
  EXPECT_FALSE(second.start());  // its port is its own listener's
  EXPECT_TRUE(second.is_running());
  Peer p(second.local_port());
  p.send(request("/x/y"));
  EXPECT_EQ(p.read(grpc_frame::error_response("Service not found: x").size()),
            grpc_frame::error_response("Service not found: x"));

  struct Bad {
    std::string addr;
    bool tls;
    std::string text;
  };
  for (const auto& b : std::vector<Bad>{{"localhost", false, "Invalid address: "},
                                        {"::1", false, "Invalid address: "},
                                        {"", false, "Invalid address: "},
                                        {"127.0.0.1", true, "TLS is not supported"}}) {
    QELMGrpcConfig c;
    c.addr = b.addr;
    c.port = 0;
    c.enable_tls = b.tls;
    QELMGrpcServer s(c, QELMGrpcServiceRegistry());
    auto e = s.start();
    ASSERT_FALSE(e) << b.addr;
    EXPECT_TRUE(e.error().message().starts_with("gRPC error: Server error: " + b.text)) << e.error().message();
    EXPECT_FALSE(s.is_running());
  }
  QELMGrpcConfig v6;
  v6.addr = "[::1]";
  v6.port = 0;
  QELMGrpcServer s6(v6, QELMGrpcServiceRegistry());
  if (auto e = s6.start(); !e) {
    EXPECT_TRUE(e.error().message().find("Failed to bind") != std::string::npos);
  }
}

}  // namespace
}  // namespace qelm
