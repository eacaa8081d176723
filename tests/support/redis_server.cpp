/*
 * Gives Redis tests a real private server, a raw client, a scripted fake server and a proxy that
 * can hold traffic back. PrivateRedisServer spawns redis-server and uses RawRedis to find out when
 * it answers. ScriptedRedis and HoldingProxy both listen through loopback_listener and take
 * connections in accept_until on an acceptor thread, with further threads for each connection.
 * Their loops poll for 20 ms at a time so that they notice the stopping flag. Both tear down in
 * the same order: set the flag, join the acceptor, shut the sockets down, join the other threads
 * and close the descriptors last.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;

namespace qelm::test {
namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";

// Binds to port 0 so that the kernel picks a port, then closes the socket to leave the port to the
// server. Returns 0 if binding fails.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Hands each connection accepted on `listener` to `accepted` until `stopping`.
void accept_until(int listener, const std::atomic<bool>& stopping, const std::function<void(int)>& accepted) {
  while (!stopping) {
    pollfd p{listener, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop request waits when nobody connects.
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) accepted(fd);
  }
}

}  // namespace

// A listening socket on an ephemeral 127.0.0.1 port; `port` is set to it.
int loopback_listener(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // If a step fails, port keeps the value it had; the descriptor is returned either way and is the
  // caller's to close.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 16) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  return fd;
}

PrivateRedisServer::PrivateRedisServer(Settings settings)
    : settings_(std::move(settings)), dir_(std::make_unique<TempDir>()), port_(free_loopback_port()) {}

// The body runs before the members are destroyed, so the server is gone before its directory
// object is.
PrivateRedisServer::~PrivateRedisServer() { stop(); }

std::string PrivateRedisServer::socket_path() const {
  return settings_.unix_socket ? (dir_->path() / "redis.sock").string() : std::string();
}

bool PrivateRedisServer::start() {
  // A second call while the server is up changes nothing. After stop(), a new start uses the same
  // port and directory.
  if (pid_ > 0) return true;
  const std::string port = std::to_string(port_);
  const std::string dir = dir_->path().string();
  const std::string log = (dir_->path() / "redis.log").string();
  const std::string socket = socket_path();
  // The vector holds bare pointers, so the strings above must live until posix_spawn returns. The
  // empty --save value turns snapshots off and the append-only file is off too, so no data
  // survives a restart. Without --daemonize no, the pid kept here would not be the server's.
  std::vector<const char*> argv = {kRedisServer, "--bind",     "127.0.0.1 -::1", "--port", port.c_str(),
                                   "--save",     "",           "--appendonly",   "no",     "--daemonize",
                                   "no",         "--loglevel", "warning",        "--dir",  dir.c_str(),
                                   "--logfile",  log.c_str()};
  if (!settings_.password.empty()) argv.insert(argv.end(), {"--requirepass", settings_.password.c_str()});
  if (!socket.empty()) argv.insert(argv.end(), {"--unixsocket", socket.c_str()});
  // posix_spawn finds the end of the arguments by this null pointer, so it is added after the
  // optional ones.
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kRedisServer, nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return false;
  // Stored before probing, so that stop() can end a server that never becomes ready.
  pid_ = pid;
  for (int i = 0; i < 250; ++i) {  // up to 5 s
    RawRedis probe("127.0.0.1", port_, settings_.password);
    // Only a status reply counts as ready: a refused connection leaves the reply without that
    // type, and a server that is still loading or rejects the password answers with an error. 250
    // rounds of 20 ms make the 5 s, besides the time the probes take.
    if (probe.cmd({"PING"}).type == REDIS_REPLY_STATUS) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void PrivateRedisServer::stop() {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught, so the wait below does not depend on the server's cooperation.
  // waitpid reaps the process, and once it returns the port is no longer held by it.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

RawRedis::RawRedis(const std::string& host, int port, const std::string& password) {
  timeval tv{2, 0};
  ctx_ = redisConnectWithTimeout(host.c_str(), port, tv);
  // The AUTH reply is dropped; a wrong password shows in the replies to later commands.
  if (connected() && !password.empty()) cmd({"AUTH", password});
}

RawRedis::~RawRedis() {
  if (ctx_) redisFree(static_cast<redisContext*>(ctx_));
}

// hiredis returns a context even when connecting fails and sets err in it, so both are checked.
bool RawRedis::connected() const { return ctx_ && !static_cast<redisContext*>(ctx_)->err; }

RawRedis::Reply RawRedis::cmd(const std::vector<std::string>& words) {
  Reply out;
  if (!connected()) return out;
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  // Lengths are passed beside the pointers, so words may contain spaces or zero bytes. The
  // pointers refer to the caller's strings, which outlive the call.
  for (const auto& w : words) argv.push_back(w.data()), lens.push_back(w.size());
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(static_cast<redisContext*>(ctx_), static_cast<int>(argv.size()), argv.data(), lens.data()));
  // hiredis returns null on a connection error and sets err, so later calls on this object stop at
  // the connected() check.
  if (!r) return out;
  out.type = r->type;
  if (r->str) out.str.assign(r->str, r->len);
  out.integer = r->integer;
  for (std::size_t i = 0; i < r->elements; ++i) out.elements.emplace_back(r->element[i]->str, r->element[i]->len);
  freeReplyObject(r);
  return out;
}

std::optional<std::string> RawRedis::get(const std::string& key) {
  auto r = cmd({"GET", key});
  // A missing key, an error and a lost connection all give nullopt; a key holding an empty string
  // gives an empty string.
  if (r.type != REDIS_REPLY_STRING) return std::nullopt;
  return r.str;
}

ScriptedRedis::ScriptedRedis(Script script, bool scripts_ping)
    : script_(std::move(script)), scripts_ping_(scripts_ping) {
  listener_ = loopback_listener(port_);
  acceptor_ = std::thread([this] {
    accept_until(listener_, stopping_, [this](int fd) {
      // The lock covers both lists, so the destructor and connections() do not see them half
      // changed.
      std::lock_guard g(lock_);
      clients_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    });
  });
}

ScriptedRedis::~ScriptedRedis() {
  stopping_ = true;
  // With the acceptor gone, clients_ and threads_ no longer grow, so the loops below reach every
  // entry.
  acceptor_.join();
  {
    // Shutting down wakes threads blocked in a send. The lock is released before the joins,
    // because serve and answer take it too.
    std::lock_guard g(lock_);
    for (int fd : clients_)
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : clients_)
    if (fd >= 0) close(fd);
  close(listener_);
}

std::vector<std::string> ScriptedRedis::commands() const {
  std::lock_guard g(lock_);
  return commands_;
}

std::size_t ScriptedRedis::connections() const {
  std::lock_guard g(lock_);
  return clients_.size();
}

void ScriptedRedis::serve(int fd) {
  std::string in;
  // One command of bulk strings off the front of `in`, when it is all there.
  auto next_command = [&in]() -> std::optional<std::vector<std::string>> {
    // Parses from `at` and erases only once the command is complete, so a partial one stays for
    // the next recv. For "*1\r\n$4\r\nPING\r\n" the first line gives 1 and moves at to 4, the
    // second gives 4 and moves it to 8; the word needs 8 + 4 + 2 = 14 bytes, which is the whole
    // input.
    std::size_t at = 0;
    auto line = [&]() -> std::optional<long long> {
      const std::size_t end = in.find("\r\n", at);
      if (end == std::string::npos || end == at) return std::nullopt;
      // Skips the type character, '*' or '$', and reads the number after it.
      const long long n = std::stoll(in.substr(at + 1, end - at - 1));
      at = end + 2;
      return n;
    };
    auto count = line();
    if (!count) return std::nullopt;
    std::vector<std::string> words;
    for (long long i = 0; i < *count; ++i) {
      auto n = line();
      if (!n || in.size() < at + static_cast<std::size_t>(*n) + 2) return std::nullopt;
      words.push_back(in.substr(at, static_cast<std::size_t>(*n)));
      at += static_cast<std::size_t>(*n) + 2;
    }
    in.erase(0, at);
    return words;
  };
  char buf[4096];
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    // One recv may bring several pipelined commands, so all complete ones are answered before
    // polling again.
    while (auto words = next_command()) {
      // Unless the script asked for PING, it is answered here and appears in neither commands()
      // nor the count of answers.
      if (!scripts_ping_ && words->size() == 1 && (*words)[0] == "PING") {
        if (send(fd, "+PONG\r\n", 7, MSG_NOSIGNAL) != 7) return;
        continue;
      }
      {
        std::lock_guard g(lock_);
        commands_.push_back(words->empty() ? "" : words->front());
      }
      // Called without the lock on this connection's thread, so with several connections the
      // script may run concurrently.
      const Answer a = script_(*words);
      const bool open = answer(fd, a);
      // Counted after the whole answer, including any delayed part, and also when the connection
      // ends with it.
      ++answered_;
      if (!open) return;
    }
  }
}

// Sends one scripted answer and returns false when serve should stop reading from this connection.
bool ScriptedRedis::answer(int fd, const Answer& a) {
  auto put = [&](std::string_view bytes) {
    // With no drip the bytes go out in one send; otherwise one byte at a time with a pause after
    // each, checking the stop flag between them.
    if (a.drip.count() == 0) return bytes.empty() || send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
    for (char c : bytes) {
      if (stopping_ || send(fd, &c, 1, MSG_NOSIGNAL) < 0) return false;
      std::this_thread::sleep_for(a.drip);
    }
    return true;
  };
  if (!put(a.bytes)) return false;
  if (!a.endless.empty()) {
    // Whole repetitions are joined to at least 64 KiB to save system calls: a 7-byte pattern is
    // repeated 9363 times, giving 65541 bytes. When dripping, the bare pattern is sent instead, so
    // the deadline is checked after each repetition.
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += a.endless;
    const auto until = std::chrono::steady_clock::now() + a.endless_for;
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      if (!put(a.drip.count() ? std::string_view(a.endless) : std::string_view(chunk))) return false;
  }
  switch (a.then) {
    case Answer::Then::Stay:
      break;
    case Answer::Then::Close:
      // Only shut down here; the descriptor stays in clients_ and the destructor closes it.
      shutdown(fd, SHUT_RDWR);
      return false;
    case Answer::Then::Reset: {
      linger l{1, 0};  // closing now sends RST
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      shutdown(fd, SHUT_RD);
      std::lock_guard g(lock_);
      // The slot is set to -1 rather than erased, so connections() still counts it and the
      // destructor does not touch a descriptor number that may have been reused. The close happens
      // under the same lock for that reason.
      for (int& c : clients_)
        if (c == fd) c = -1;
      close(fd);
      return false;
    }
  }
  if (!a.later.empty()) {
    std::this_thread::sleep_for(a.later_after);
    if (!put(a.later)) return false;
  }
  return true;
}

HoldingProxy::HoldingProxy(std::string host, int port) : host_(std::move(host)), upstream_port_(port) {
  listener_ = loopback_listener(port_);
  acceptor_ = std::thread([this] {
    accept_until(listener_, stopping_, [this](int client) {
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
      // inet_pton does no name lookup, so host_ has to be an IPv4 address in digits.
      inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
      std::lock_guard g(lock_);
      // Stored before connecting, so the destructor closes both descriptors even if the upstream
      // refuses.
      fds_.insert(fds_.end(), {client, server});
      if (connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        shutdown(client, SHUT_RDWR);
        return;
      }
      // One thread for each direction, so replies keep flowing while a chunk from the client is
      // held.
      threads_.emplace_back([this, client, server] { pipe(client, server, true); });
      threads_.emplace_back([this, client, server] { pipe(server, client, false); });
    });
  });
}

HoldingProxy::~HoldingProxy() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard g(lock_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
  close(listener_);
}

void HoldingProxy::hold(std::string marker) {
  // Arms the proxy for one chunk and clears the flags of an earlier hold, so it can be used
  // repeatedly.
  std::lock_guard g(lock_);
  marker_ = std::move(marker);
  released_ = false;
  release_ = false;
}

void HoldingProxy::pipe(int from, int to, bool client_side) {
  char buf[64 * 1024];
  while (!stopping_) {
    pollfd p{from, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    bool held = false;
    if (client_side) {
      std::lock_guard g(lock_);
      // The marker is looked for within a single received chunk, and clearing it lets later chunks
      // pass. The whole chunk is held, not just the part from the marker on.
      if (!marker_.empty() && std::string_view(buf, static_cast<std::size_t>(n)).find(marker_) != std::string::npos) {
        held = true;
        marker_.clear();
      }
    }
    while (held && !release_ && !stopping_) std::this_thread::sleep_for(10ms);
    if (send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
    // Set after the send, so a test that sees it knows the chunk has been handed to the socket.
    if (held) released_ = true;
  }
  // Closes only the sending side, which passes the end of input on while the other direction may
  // still deliver data.
  shutdown(to, SHUT_WR);
}

// The process id separates test processes running at once and the random number separates calls
// within one: "lock" may give "lock:4242:17:".
std::string unique_prefix(std::string_view what) {
  std::random_device rd;
  return std::string(what) + ":" + std::to_string(getpid()) + ":" + std::to_string(rd()) + ":";
}

}  // namespace qelm::test
