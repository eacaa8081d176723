#pragma once
// A TCP relay in front of a peer, for tests of what a client does with a
// connection that goes wrong: each connection it accepts is relayed as the
// mode set at that moment says.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qelm::test {

class TcpRelay {
 public:
  enum class Mode {
    Relay,  // both ways as they come
    Drip,   // the peer's first 16 KiB (its handshakes), then one every 2 ms: a reply ends inside a frame
    Hole,   // accepted, the client's bytes read, nothing relayed nor said
    Cut,    // accepted and closed at once
  };

  explicit TcpRelay(std::uint16_t target) : target_(target) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 64) != 0)
      throw std::runtime_error("relay listen");
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpRelay() {
    std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    if (listener_ >= 0) close(listener_);
    close(stop_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  void set_mode(Mode m) { mode_ = m; }
  // Rewrites the peer's first bytes on each connection relayed from now on
  // (its greeting, which arrives in one read on loopback).
  void rewrite_first_reply(std::function<void(std::string&)> rewrite) {
    std::lock_guard lock(m_);
    rewrite_ = std::move(rewrite);
  }
  // The modes of the next connections accepted, in order; then set_mode's.
  void script(std::vector<Mode> modes) {
    std::lock_guard lock(m_);
    script_.insert(script_.end(), modes.begin(), modes.end());
  }
  // Stops listening: later connections are refused.
  void refuse() {
    refused_ = true;
    shutdown(listener_, SHUT_RDWR);
  }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  Mode next_mode() {
    std::lock_guard lock(m_);
    if (script_.empty()) return mode_;
    const Mode m = script_.front();
    script_.pop_front();
    return m;
  }

  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents) return;
      int c = refused_ ? -1 : accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && refused_) {
        pollfd s{stop_, POLLIN, 0};  // refused from now on: wait for the end
        poll(&s, 1, -1);
        return;
      }
      if (c < 0) continue;
      ++accepted_;
      const Mode mode = next_mode();
      if (mode == Mode::Cut) {
        close(c);
        continue;
      }
      int t = -1;
      if (mode != Mode::Hole) {
        t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        if (connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(t), close(c);
          continue;
        }
      }
      std::function<void(std::string&)> rewrite;
      {
        std::lock_guard lock(m_);
        rewrite = rewrite_;
      }
      pumps_.emplace_back([this, c, t, mode, rewrite] { pump(c, t, mode, rewrite); });
    }
  }

  // Until either side closes or the relay stops.
  void pump(int c, int t, Mode mode, std::function<void(std::string&)> rewrite) {
    std::vector<char> buf(65536);
    std::string pending;  // the peer's bytes not yet dripped
    std::size_t dripped = 0;
    for (;;) {
      pollfd p[3] = {{c, POLLIN, 0}, {t, POLLIN, 0}, {stop_, POLLIN, 0}};
      const int timeout = mode == Mode::Drip && !pending.empty() ? 2 : -1;
      if (poll(p, 3, timeout) < 0 || p[2].revents) break;
      if (p[0].revents) {
        const auto n = read(c, buf.data(), buf.size());
        if (n <= 0) break;
        if (t >= 0 && send(t, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (t >= 0 && p[1].revents) {
        auto n = read(t, buf.data(), buf.size());
        if (n <= 0) break;
        if (rewrite) {
          std::string first(buf.data(), static_cast<std::size_t>(n));
          rewrite(first);
          rewrite = nullptr;
          if (first.size() > buf.size()) break;
          std::copy(first.begin(), first.end(), buf.begin());
          n = static_cast<ssize_t>(first.size());
        }
        if (mode == Mode::Drip) {
          pending.append(buf.data(), static_cast<std::size_t>(n));
          const auto now = std::min(pending.size(), kDripFrom - std::min(dripped, kDripFrom));
          if (now > 0 && send(c, pending.data(), now, MSG_NOSIGNAL) != static_cast<ssize_t>(now)) break;
          pending.erase(0, now);
          dripped += now;
        } else if (send(c, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          break;
      }
      if (mode == Mode::Drip && !pending.empty()) {
        if (send(c, pending.data(), 1, MSG_NOSIGNAL) != 1) break;
        pending.erase(0, 1);
        ++dripped;
      }
    }
    close(c);
    if (t >= 0) close(t);
  }

  static constexpr std::size_t kDripFrom = 16384;
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_ = -1;
  std::atomic<Mode> mode_{Mode::Relay};
  std::atomic<int> accepted_{0};
  std::atomic<bool> refused_{false};
  std::mutex m_;
  std::deque<Mode> script_;
  std::function<void(std::string&)> rewrite_;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // started by the acceptor only
};

}  // namespace qelm::test
