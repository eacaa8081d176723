/*
 * Runs a private redis-server as a child process on a loopback port and talks to Redis through
 * hiredis. The port is chosen when the server object is built, but the process exists only between
 * start() and stop(), and start() returns true only once a PING is answered. The destructor also
 * stops the server, so it does not outlive its object. The raw client sends commands as word lists
 * and copies each reply into its own type before freeing the hiredis one.
 */
#include "cache_test_support.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

extern char** environ;

namespace qelm::test {
namespace {

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// result is 0 when either call fails.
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

bool answers_ping(int port) {
  timeval tv{0, 200'000};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  bool ok = false;
  if (c && !c->err) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    // Only a status reply counts as ready; an error reply means the server is up but not yet
    // serving.
    ok = r && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
  }
  if (c) redisFree(c);
  return ok;
}

}  // namespace

PrivateRedisServer::PrivateRedisServer() : port_(free_loopback_port()) {}

PrivateRedisServer::~PrivateRedisServer() { stop(); }

bool PrivateRedisServer::start() {
  // Starting a running server again changes nothing, so the pid of the first process is not lost.
  if (pid_ > 0) return true;
  const std::string port = std::to_string(port_);
  // The server stays in the foreground because a daemonized one would fork, and the spawned pid
  // would no longer be the process to kill.
  const char* argv[] = {"redis-server", "--bind", "127.0.0.1",   "--port", port.c_str(), "--save",  "",
                        "--appendonly", "no",     "--daemonize", "no",     "--loglevel", "warning", "--logfile",
                        "/dev/null",    nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  pid_ = pid;
  for (int i = 0; i < 250; ++i) {  // up to 5 s
    if (answers_ping(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kills and reaps a child that did not answer in time, which also resets pid_ so that start()
  // can be called again.
  stop();
  return false;
}

void PrivateRedisServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaping keeps the killed child from staying behind as a zombie. With pid_ back at -1, a later
  // stop(), such as the destructor's, does nothing.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

RawRedis::RawRedis(const std::string& host, int port) {
  timeval tv{2, 0};
  ctx_ = redisConnectWithTimeout(host.c_str(), port, tv);
}

RawRedis::~RawRedis() {
  if (ctx_) redisFree(static_cast<redisContext*>(ctx_));
}

bool RawRedis::connected() const { return ctx_ && !static_cast<redisContext*>(ctx_)->err; }

RawRedis::Reply RawRedis::cmd(const std::vector<std::string>& words) {
  Reply out;
  if (!connected()) return out;
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  // Lengths go along with the pointers, so words may hold spaces or NUL bytes. The pointers refer
  // into words, which outlives the call.
  for (const auto& w : words) argv.push_back(w.data()), lens.push_back(w.size());
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(static_cast<redisContext*>(ctx_), static_cast<int>(argv.size()), argv.data(), lens.data()));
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
  // A missing key gives a nil reply and a key of another type an error reply; both end up as no
  // value.
  if (r.type != REDIS_REPLY_STRING) return std::nullopt;
  return r.str;
}

std::string unique_prefix(std::string_view what) {
  std::random_device rd;
  // The pid keeps processes running at once apart, and the random number separates calls within
  // one process.
  return std::string(what) + ":" + std::to_string(getpid()) + ":" + std::to_string(rd()) + ":";
}

}  // namespace qelm::test
