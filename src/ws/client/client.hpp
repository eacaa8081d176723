#pragma once
// The WebSocket client: connects to a ws:// or wss:// server and keeps the
// connection on an io_context and thread of its own until close, the peer's
// close, a transport failure or its end. Sending queues whole messages for
// the connection's writer, which writes them in call order; received
// messages are counted.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qelm {

struct QELMWSClientConfig {
  std::uint64_t heartbeat_interval = 30;  // s between pings; 0: none
  std::uint64_t heartbeat_timeout = 60;   // s of silence before the peer is dropped; 0: never
  std::uint64_t max_message_size = 65536;
  std::uint64_t connect_timeout = 10;  // s for connecting (0: no limit), and for a close (0: the default)
  bool auto_reconnect = false;
  std::uint64_t reconnect_interval = 5;
};

struct QELMWSClientStats {
  std::uint64_t total_connections = 0;
  std::uint64_t total_messages_sent = 0;
  std::uint64_t total_messages_received = 0;
  std::uint64_t total_bytes_sent = 0;
  std::uint64_t total_bytes_received = 0;
  std::uint64_t connection_errors = 0;
  std::uint64_t message_errors = 0;
  std::optional<std::uint64_t> last_connected_at;
};

class QELMWSClient {
 public:
  QELMWSClient(std::string server_url, QELMWSClientConfig config);
  ~QELMWSClient();  // closes as close() does
  QELMWSClient(QELMWSClient&&) noexcept;
  QELMWSClient& operator=(QELMWSClient&&) noexcept;

  const std::string& server_url() const;
  const QELMWSClientConfig& config() const;

  // Returns at once while connected; otherwise opens a connection and
  // completes the opening handshake within connect_timeout.
  QELMResult<void> connect();
  // One binary / one text message. Returns once it is written to the socket,
  // or queued while less than 1 MiB waits to be written; above that the
  // call waits for the writer, until half of that is left (or its message
  // is written). Frames written together leave together, encrypted together
  // over TLS. Fails when the connection ends first ("Failed to send
  // message: " and the end's cause). Once a connection has ended by its peer
  // or a limit, the next call reports the messages it had returned for that
  // the socket never took ("Failed to send message: N of the messages sent
  // before were not written: " and the cause), once. total_messages_sent
  // counts messages the socket took.
  QELMResult<void> send(std::span<const std::uint8_t> data) const;
  QELMResult<void> send_text(std::string_view text) const;
  // Callable from any thread, also while a send waits: that send fails at
  // once ("Failed to send message: connection closed"). Writes what was
  // queued before, sends close code 1000 and waits for the reply, all
  // within connect_timeout, after which the connection is cut.
  void close() const;
  bool is_connected() const;
  QELMWSClientStats get_stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
