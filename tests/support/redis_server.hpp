#pragma once
// A private redis-server started by a test, and a plain second client to
// check what a server holds.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qelm::test {

// /usr/bin/redis-server on 127.0.0.1 (and ::1 where there is one) and a free port, without persistence,
// working in a temp dir of its own. Stopping and starting again keeps the
// port, the password and the socket path (for restart tests).
class PrivateRedisServer {
 public:
  struct Settings {
    std::string password;      // not empty: requirepass
    bool unix_socket = false;  // also listen on a socket in the temp dir
  };
  PrivateRedisServer() : PrivateRedisServer(Settings{}) {}
  explicit PrivateRedisServer(Settings settings);
  ~PrivateRedisServer();
  PrivateRedisServer(const PrivateRedisServer&) = delete;
  PrivateRedisServer& operator=(const PrivateRedisServer&) = delete;

  bool start();  // true once the server answers PING
  void stop();
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  std::string socket_path() const;  // empty without a socket
  bool running() const { return pid_ > 0; }

 private:
  Settings settings_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  int pid_ = -1;
};

// A plain second client, to check what the server holds.
class RawRedis {
 public:
  struct Reply {
    int type = 0;  // hiredis reply type; 0 when the command failed
    std::string str;
    long long integer = 0;
    std::vector<std::string> elements;
  };
  RawRedis(const std::string& host, int port, const std::string& password = "");
  ~RawRedis();
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;
  bool connected() const;
  Reply cmd(const std::vector<std::string>& words);
  std::optional<std::string> get(const std::string& key);

 private:
  void* ctx_ = nullptr;
};

// A hostile stand-in for a server on an ephemeral 127.0.0.1 port: it reads
// each command of each connection and answers with what the script returns
// for its words, byte by byte when told to drip.
class ScriptedRedis {
 public:
  struct Answer {
    std::string bytes;                  // sent as they are; empty: no answer at all
    std::chrono::milliseconds drip{0};  // not 0: one byte at a time, this far apart
    // Not empty: sent again and again after `bytes`, as fast as the peer
    // reads, for up to `endless_for` (or until the peer goes).
    std::string endless;
    std::chrono::milliseconds endless_for{3000};
    // After the answer: keep the connection, close it, or reset it (RST).
    enum class Then { Stay, Close, Reset } then = Then::Stay;
    // Not empty: sent this long after the answer, while the peer is idle.
    std::string later;
    std::chrono::milliseconds later_after{100};
  };
  using Script = std::function<Answer(const std::vector<std::string>& words)>;
  // A PING without arguments (a new connection's check) is answered +PONG
  // and not recorded, unless `scripts_ping`.
  explicit ScriptedRedis(Script script, bool scripts_ping = false);
  ~ScriptedRedis();
  ScriptedRedis(const ScriptedRedis&) = delete;
  ScriptedRedis& operator=(const ScriptedRedis&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // The first word of every command read so far, in order.
  std::vector<std::string> commands() const;
  // The connections accepted so far.
  std::size_t connections() const;
  // The answers sent whole so far, later bytes and a close or reset included.
  std::size_t answered() const { return answered_; }

 private:
  void serve(int fd);
  bool answer(int fd, const Answer& a);  // false: the connection is done
  Script script_;
  bool scripts_ping_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> answered_{0};
  mutable std::mutex lock_;
  std::vector<int> clients_;
  std::vector<std::string> commands_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A proxy on an ephemeral 127.0.0.1 port in front of a real server. Armed
// with `hold`, it keeps the next chunk a client sends that holds `marker`
// until `release` before passing it on, even when the client has given up
// and gone by then (as a slow network would).
class HoldingProxy {
 public:
  HoldingProxy(std::string host, int port);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  void hold(std::string marker);
  void release() { release_ = true; }
  // True once a held chunk has gone on to the server.
  bool released() const { return released_; }

 private:
  void pipe(int from, int to, bool client_side);
  std::string host_;
  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> release_{false};
  mutable std::mutex lock_;
  std::string marker_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A listening socket on an ephemeral 127.0.0.1 port; `port` is set to it
// (left 0 when that fails).
int loopback_listener(int& port);

// A unique prefix so that concurrent runs on the shared server never meet.
std::string unique_prefix(std::string_view what);

}  // namespace qelm::test
