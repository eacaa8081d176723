// The WebSocket server stopped and started again and again at the
// descriptor limit, heartbeats on, while a child process floods it: half of
// its connections stay silent, half complete the handshake, send messages
// and pings and read whatever comes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "descriptor_limit.hpp"
#include "ws/server/server.hpp"

namespace qelm {
namespace {

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keeps `n` connections open against the port last written to `ports` (a
// pipe) on 127.0.0.5, opening a new one for each that ends. Only system calls
// after the fork.
pid_t fork_websocket_flood(int ports, int n) {
  static const char request[] =
      "GET / HTTP/1.1\r\nHost: 127.0.0.5\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Masked (key 0): a binary message of 8 bytes, and a ping.
  static const char message[] = "\x82\x88\0\0\0\0abcdefgh";
  static const char ping[] = "\x89\x82\0\0\0\0pp";
  enum State : char { Idle, Requested, Open };
  struct Slot {
    int fd = -1;
    State state = Idle;
    unsigned ticks = 0;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(n));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000005);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
  rlimit room{};
  ::getrlimit(RLIMIT_NOFILE, &room);
  room.rlim_cur = room.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &room);
  char sink[4096];
  for (;;) {
    std::uint16_t port = 0;
    while (::read(ports, &port, sizeof port) == sizeof port) to.sin_port = htons(port);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      const bool talks = i % 2 == 1;
      if (s.fd >= 0) {
        bool ended = false;
        for (int reads = 0; reads < 4; ++reads) {
          const auto got = ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (got > 0) {
            if (s.state == Requested) s.state = Open;  // the server's answer
            continue;
          }
          ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        if (!ended && talks) {
          const char* out = nullptr;
          std::size_t size = 0;
          if (s.state == Idle) out = request, size = sizeof request - 1;
          if (s.state == Open) {
            const bool pinging = ++s.ticks % 8 == 0;
            out = pinging ? ping : message;
            size = pinging ? sizeof ping - 1 : sizeof message - 1;
          }
          if (out) {
            const auto put = ::send(s.fd, out, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put == static_cast<ssize_t>(size) && s.state == Idle) s.state = Requested;
            ended = put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN;
          }
        }
        if (!ended) continue;
        ::close(s.fd);
        s = Slot{};
      }
      if (to.sin_port == 0) continue;
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(s.fd);
        s.fd = -1;
      }
    }
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

TEST(WSServerStressTest, StopAndStartAtTheDescriptorLimitUnderAWebSocketFlood) {
  QELMWSServerConfig config;
  config.addr = "127.0.0.5";  // this flood's own: no other test's listener gets it
  config.port = 0;
  config.heartbeat_interval = 1;
  config.heartbeat_timeout = 1;
  QELMWSServerOptions options;
  // Twenty times the real pace: sessions not heard from for 100 ms are swept.
  const auto epoch = std::chrono::steady_clock::now();
  options.clock = [epoch] {
    return 1000 +
           static_cast<std::uint64_t>((std::chrono::steady_clock::now() - epoch) / std::chrono::milliseconds(50));
  };
  options.sweep_period = std::chrono::milliseconds(10);
  options.handshake_timeout = std::chrono::milliseconds(200);
  options.stop_grace = std::chrono::milliseconds(100);
  options.error_log = [](const ErrorText&) {};
  QELMWSServer server(config, options);
  int ports[2];
  ASSERT_EQ(::pipe2(ports, O_NONBLOCK), 0);
  test::ForkedFlood flood{fork_websocket_flood(ports[0], 1500), ports[0], ports[1]};
  ASSERT_GT(flood.pid, 0);
  test::DescriptorLimit limit(40);
  ASSERT_TRUE(limit.lowered());
  int exhausted = 0;
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE(cycle);
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().message();
    const std::uint16_t port = server.bound_port();
    ASSERT_EQ(::write(ports[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // Stopped once the accept loop is out of descriptors and sessions talk;
    // a loaded machine takes seconds to get there, so the wait is long.
    const auto before = server.get_stats();
    if (wait_until(
            [&] {
              const auto now = server.get_stats();
              return now.connection_errors >= before.connection_errors + 20 &&
                     now.total_messages_received > before.total_messages_received;
            },
            std::chrono::seconds(60)))
      ++exhausted;
    ASSERT_TRUE(server.stop());
    EXPECT_EQ(server.get_active_session_count(), 0u);
    EXPECT_EQ(server.get_stats().active_connections, 0u);
  }
  limit.restore();
  EXPECT_GT(exhausted, 15);
}

}  // namespace
}  // namespace qelm
