#pragma once
// The kernel's view of the TCP sockets bound to a local port, for tests that
// wait until a server has really dealt with its peers.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qelm::test {

// /proc/net/tcp state codes.
inline constexpr int kTcpEstablished = 0x01;
inline constexpr int kTcpSynSent = 0x02;
inline constexpr int kTcpTimeWait = 0x06;
inline constexpr int kTcpListen = 0x0A;

// Sockets whose local (or remote) port is `port` and whose state passes
// `wanted(state)`.
template <class Pred>
int sockets_at(std::uint16_t port, Pred wanted, bool remote_port = false) {
  int n = 0;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      const std::string& end = remote_port ? remote : local;
      auto colon = end.rfind(':');
      if (colon != std::string::npos && std::stoul(end.substr(colon + 1), nullptr, 16) == port &&
          wanted(static_cast<int>(std::stoul(state, nullptr, 16))))
        ++n;
    }
  }
  return n;
}

// Established TCP connections whose local port is `port` (the server's ends).
inline int established_at(std::uint16_t port) {
  return sockets_at(port, [](int s) { return s == kTcpEstablished; });
}

// Connections to `port` still in their handshake (the clients' ends).
inline int connecting_to(std::uint16_t port) {
  return sockets_at(
      port, [](int s) { return s == kTcpSynSent; }, true);
}

// The server's ends of connections it has not finished with: handshakes not
// yet accepted, connections accepted or waiting to be, and closes under way.
// A listener and connections in TIME_WAIT do not count.
inline int unfinished_at(std::uint16_t port) {
  return sockets_at(port, [](int s) { return s != kTcpListen && s != kTcpTimeWait; });
}

// "state:count ..." of those sockets, e.g. "01:2 0A:1", for a failure's message.
inline std::string states_at(std::uint16_t port) {
  std::map<int, int> n;
  sockets_at(port, [&](int s) { return ++n[s], false; });
  std::string out;
  for (auto [state, count] : n) {
    char one[16];
    std::snprintf(one, sizeof one, "%s%02X:%d", out.empty() ? "" : " ", state, count);
    out += one;
  }
  return out;
}

}  // namespace qelm::test
