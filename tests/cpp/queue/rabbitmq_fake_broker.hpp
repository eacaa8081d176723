#pragma once
// A scripted AMQP 0-9-1 broker on loopback for tests: just enough of the
// protocol to answer as a broker would only under load, or as a hostile one does.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "queue/backends/rabbitmq_backend.hpp"

namespace qelm::test {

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

inline std::uint64_t be(std::string_view s) {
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
  // A FIN, then a reset.
  void fin_then_reset() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reset();
  }
  // Closed with a reset rather than a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    cut();
  }
  bool keep_bodies = true;
  std::size_t held_bytes = 0;  // read by hold()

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
        const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
        if (n <= 0) return true;
        held_bytes += static_cast<std::size_t>(n);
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
  void tune(std::uint16_t channel_max = 2047, std::uint16_t heartbeat = 0) {
    send(0, 10, 30, Args().u16(channel_max).u32(131072).u16(heartbeat));
  }
  bool expect(std::uint16_t cls, std::uint16_t id) {
    auto m = next();
    return m && m->is(cls, id);
  }
  bool handshake(std::uint16_t channel_max = 2047, std::uint16_t heartbeat = 0) {
    if (!protocol_header()) return false;
    return handshake_after_header(channel_max, heartbeat);
  }
  bool handshake_after_header(std::uint16_t channel_max = 2047, std::uint16_t heartbeat = 0) {
    start();
    if (!expect(10, 11)) return false;
    tune(channel_max, heartbeat);
    if (!expect(10, 31) || !expect(10, 40)) return false;
    send(0, 10, 41, Args().shortstr(""));
    return true;
  }

  // The next method, answered first when it is one of the set-up calls.
  std::optional<Method> serve() {
    auto m = next();
    if (m) answer(*m);
    return m;
  }
  // Answers a set-up call as a broker would.
  void answer(const Method& method) {
    const Method* m = &method;
    const auto ch = m->channel;
    if (m->is(20, 10)) send(ch, 20, 11, Args().longstr(""));
    if (m->is(85, 10)) send(ch, 85, 11);
    if (m->is(60, 10)) send(ch, 60, 11);
    if (m->is(50, 10)) send(ch, 50, 11, Args().shortstr(m->shortstr(2)).u32(0).u32(0));
    if (m->is(60, 20)) send(ch, 60, 21, Args().shortstr(m->shortstr(2 + 1 + m->shortstr(2).size())));
    if (m->is(60, 30)) send(ch, 60, 31, Args().shortstr(m->shortstr(0)));
    if (m->is(20, 40)) send(ch, 20, 41);
    if (m->is(10, 50)) send(0, 10, 51);
  }
  std::optional<Method> serve_until(std::uint16_t cls, std::uint16_t id) {
    for (auto m = serve(); m; m = serve())
      if (m->is(cls, id)) return m;
    return std::nullopt;
  }

 private:
  int fd_;
};

// A socket listening on a port of its own on 127.0.0.1, and the port.
inline int loopback_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts `connections` connections one after another and runs `script` on
// each (with its number, from 0); later connections are refused. Each accept
// waits at most 10 s.
class FakeBroker {
 public:
  explicit FakeBroker(std::function<void(Peer&)> script)
      : FakeBroker(1, [script = std::move(script)](Peer& p, int) { script(p); }) {}
  FakeBroker(int connections, std::function<void(Peer&, int)> script) {
    listener_ = loopback_listener(port_);
    thread_ = std::thread([this, connections, script = std::move(script)] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{listener_, POLLIN, 0};
        const int fd = ::poll(&p, 1, 10000) > 0 ? ::accept(listener_, nullptr, nullptr) : -1;
        if (i + 1 == connections || fd < 0) {
          ::close(listener_);
          listener_ = -1;
        }
        if (fd < 0) return;
        // Each write leaves at once, not held behind the last one's acknowledgement.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Peer peer(fd);
        script(peer, i);
      }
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

// Set once by one thread, waited for by another for at most `most`.
class Latch {
 public:
  void open() {
    {
      std::lock_guard g(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds most = 20s) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, most, [&] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Deadlines not under test, far past the work.
inline QELMRabbitMQOptions quick() {
  QELMRabbitMQOptions o;
  o.amqp.connect_timeout = 20s;
  o.amqp.reply_timeout = 5s;
  o.receive_timeout = 5s;
  return o;
}

}  // namespace qelm::test
