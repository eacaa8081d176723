#pragma once
// The WebSocket server: listens on its configured address, keeps one session
// per client in its session manager, echoes binary messages, answers pings,
// sweeps sessions not heard from for heartbeat_timeout s, and broadcasts.
// start() makes the io_context and threads that the accept loop and the
// connections run on. stop() and the object's end stop accepting and refuse
// handshakes still in flight, close every session (a grace period for the
// close handshakes, then cut), then end the loop and join the threads: once
// stop() returns no session is listed, no connection is open and
// active_connections is 0. A close handshake the server begins (sweep, stop)
// ends within handshake_timeout, and then the connection and its session
// end. A connection that ends, by whatever path, takes its session off the
// list at once. Out of descriptors, the accept loop closes the handshake in
// progress that has waited longest so that a newcomer gets in; with none to
// close it pauses (10 ms doubling to 1 s). A handshake may take
// handshake_timeout.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "ws/mod/records.hpp"

namespace qelm {

struct QELMWSServerOptions {
  // Seconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> clock;
  std::chrono::milliseconds handshake_timeout{10000};  // the opening and the closing handshake
  std::chrono::milliseconds stop_grace{2000};
  // The pause between heartbeat sweeps; heartbeat_interval s when zero.
  std::chrono::milliseconds sweep_period{0};
  // Where the accept loop reports running out of descriptors (once an
  // episode); standard error when empty.
  std::function<void(const ErrorText&)> error_log;
};

class QELMWSServer {
 public:
  explicit QELMWSServer(QELMWSServerConfig config, QELMWSServerOptions options = {});
  ~QELMWSServer();
  QELMWSServer(QELMWSServer&&) noexcept;
  QELMWSServer& operator=(QELMWSServer&&) = delete;

  // Binds "{addr}:{port}" ("Invalid address: ...", "Failed to bind: ..."),
  // then serves; a server already running is stopped once the new bind worked.
  QELMResult<void> start();
  QELMResult<void> stop();
  // Queues one binary message to every session without waiting and returns
  // the number of sessions whose queue (100 messages) took it; only those
  // receive it. A session whose queue is full misses the message and is not
  // counted; it is disconnected once its queue has stayed full for longer
  // than heartbeat_timeout s (never when that is 0), as is one whose write
  // makes no progress for that long.
  std::uint64_t broadcast(std::span<const std::uint8_t> data) const;
  bool is_running() const;
  std::uint64_t get_active_session_count() const;
  QELMWSServerStats get_stats() const;
  // The port of the running listener (0 when not running).
  std::uint16_t bound_port() const;
  std::vector<QELMWSSessionInfo> get_all_sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
