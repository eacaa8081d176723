/*
 * Hands the child one end of each of two pipes as its stdin and stdout, so no port has to be
 * agreed beforehand: the child prints a port as its first line, and construction finishes once
 * that line is parsed. The write end of its stdin stays open as long as the object lives and
 * serves as the signal to quit.
 */
#pragma once
// Starts the scripted gRPC peer (tests/support/grpc_test_server.cpp) as a
// child process and ends it with the fixture.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcp_states.hpp"

extern char** environ;

namespace qelm::test {

class GrpcTestServer {
 public:
  explicit GrpcTestServer(std::vector<std::string> args = {}) {
    int in[2], out[2];
    // Close-on-exec drops these descriptors at the exec and only the dup2 copies on 0 and 1
    // survive, so the child never holds its own stdin's write end open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> all{QELM_GRPC_TEST_SERVER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    // The 20000 ms limit below applies to each byte, not to the whole line.
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~GrpcTestServer() {
    // Comes before waitpid, which blocks until the child exits; the child is expected to leave at
    // end of input.
    close(stdin_);
    int status;
    waitpid(pid_, &status, 0);
  }
  GrpcTestServer(const GrpcTestServer&) = delete;
  GrpcTestServer& operator=(const GrpcTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint(const std::string& host = "127.0.0.1", const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + std::to_string(port_);
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace qelm::test
