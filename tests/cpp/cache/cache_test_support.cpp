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
  if (pid_ > 0) return true;
  const std::string port = std::to_string(port_);
  const char* argv[] = {"redis-server", "--bind", "127.0.0.1", "--port", port.c_str(), "--save", "", "--appendonly",
                        "no", "--daemonize", "no", "--loglevel", "warning", "--logfile", "", nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  pid_ = pid;
  for (int i = 0; i < 250; ++i) {  // up to 5 s
    if (answers_ping(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void PrivateRedisServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string unique_prefix(std::string_view what) {
  std::random_device rd;
  return std::string(what) + ":" + std::to_string(getpid()) + ":" + std::to_string(rd()) + ":";
}

}  // namespace qelm::test
