#pragma once
// The WebSocket records: session information, server statistics and
// configuration, events, and the session record with its outgoing queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qelm {

struct QELMWSSessionInfo {
  std::string session_id;
  std::string remote_addr;
  std::uint64_t connected_at = 0;
  std::uint64_t messages_sent = 0;
  std::uint64_t messages_received = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  bool is_active = false;
  std::uint64_t last_heartbeat = 0;

  // Empty texts, every number 0, not active.
  static QELMWSSessionInfo blank() { return {}; }
  // A new session's record: both times `now`, counters 0, active.
  static QELMWSSessionInfo fresh(std::string id, std::string remote_addr, std::uint64_t now);
};

struct QELMWSServerStats {
  std::uint64_t total_connections = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_messages_sent = 0;
  std::uint64_t total_messages_received = 0;
  std::uint64_t total_bytes_sent = 0;
  std::uint64_t total_bytes_received = 0;
  std::uint64_t connection_errors = 0;
  std::uint64_t message_errors = 0;
};

struct QELMWSServerConfig {
  std::string addr = "127.0.0.1";
  std::uint64_t max_connections = 1000;
  std::uint64_t heartbeat_interval = 30;  // seconds
  std::uint64_t heartbeat_timeout = 60;   // seconds
  std::uint64_t max_message_size = 65536;
  std::uint64_t extra_setting = 25;
  std::uint16_t port = 8080;
};

// A value Python code builds and inspects; nothing produces or consumes it.
struct QELMWSEvent {
  enum class Tag : std::uint8_t { Connected, Disconnected, Message, Error };
  Tag tag = Tag::Connected;
  std::string session_id;
  std::vector<std::uint8_t> data;  // Message
  std::string message;             // Error
};

// ---- the outgoing queue -----------------------------------------------------

// One message for a session's connection: binary data or a close request
// without status code. The data is the payload, or with `header` > 0 the
// whole frame as it goes out (that many bytes of header, then the payload):
// a broadcast encodes its frame once for every session.
struct WSOutgoingMessage {
  enum class Kind : std::uint8_t { Binary, Close };
  Kind kind = Kind::Binary;
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::size_t header = 0;

  std::span<const std::uint8_t> payload() const {
    return data ? std::span<const std::uint8_t>(*data).subspan(header) : std::span<const std::uint8_t>();
  }
  static WSOutgoingMessage binary(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    return {Kind::Binary, std::move(bytes), 0};
  }
  // A final, unmasked binary frame of `payload`, as a server sends it.
  static WSOutgoingMessage binary_frame(std::span<const std::uint8_t> payload);
  static WSOutgoingMessage close() { return {Kind::Close, nullptr, 0}; }
};

// A bounded queue between the senders and a connection's writer: full at
// `capacity` messages or once it holds `byte_capacity` bytes (a message is
// taken while it holds less, so an empty queue takes any one; a close, which
// holds none, while it holds fewer than `capacity`). Callbacks run outside
// the queue's lock.
class WSOutgoingQueue {
 public:
  static constexpr std::size_t kCapacity = 100;
  // As many bytes as 100 messages of the default largest size (64 KiB).
  static constexpr std::size_t kByteCapacity = kCapacity * 65536;
  enum class Push : std::uint8_t { Queued, Full, Closed };

  explicit WSOutgoingQueue(std::size_t capacity = kCapacity, std::size_t byte_capacity = kByteCapacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}
  WSOutgoingQueue(const WSOutgoingQueue&) = delete;
  WSOutgoingQueue& operator=(const WSOutgoingQueue&) = delete;

  // With `wake_due`, a wake-up the push makes due is not called but flagged
  // there: the caller calls wake() once it is done pushing.
  Push try_push(WSOutgoingMessage m, bool* wake_due = nullptr);
  // As try_push; when full, `on_room` is called once after the next pop or close.
  Push push_or_wait(WSOutgoingMessage m, std::function<void()> on_room);
  // Calls the writer's wake-up.
  void wake();
  // When the queue is empty, the next push calls the wake-up.
  std::optional<WSOutgoingMessage> try_pop();
  // The writer's wake-up: called by the first push after a try_pop that
  // found the queue empty, and once at close.
  void set_wakeup(std::function<void()> fn);
  // The receiving end is gone: queued messages are dropped, pushes fail.
  void close();
  bool closed() const;
  std::size_t size() const;
  // The number of callbacks waiting for room.
  std::size_t room_waiters() const;
  // How long the queue has been full without a pop; zero when it is not.
  std::chrono::steady_clock::duration full_for() const;

 private:
  Push push(WSOutgoingMessage m, std::function<void()> on_room, bool* wake_due);
  void wake_room_waiters(std::unique_lock<std::mutex>& lock);
  bool full() const { return items_.size() >= capacity_ || bytes_ >= byte_capacity_; }

  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mutex_;
  std::deque<WSOutgoingMessage> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool idle_ = true;  // the writer found the queue empty and waits for a push
  std::optional<std::chrono::steady_clock::time_point> full_since_;
  std::function<void()> wakeup_;
  std::vector<std::function<void()>> room_waiters_;
};

// ---- the session record -------------------------------------------------------

// The server's half of a session's connection: cutting it ends the
// connection at once, without a close handshake.
class WSConnectionHandle {
 public:
  virtual ~WSConnectionHandle() = default;
  virtual void cut() noexcept = 0;
  // Sends a ping, where the connection can.
  virtual void ping() noexcept {}
  // Writes a broadcast's frame at once, from the calling thread, when the
  // connection's writer has nothing on its way and its queue is empty; a
  // part the socket did not take goes out before anything else. False: the
  // frame goes through the queue.
  virtual bool write_now(const WSOutgoingMessage&) noexcept { return false; }
};

// A session's information behind its own short lock.
class WSSessionInfoCell {
 public:
  explicit WSSessionInfoCell(QELMWSSessionInfo info) : info_(std::move(info)) {}
  QELMWSSessionInfo get() const {
    std::lock_guard lock(mutex_);
    return info_;
  }
  template <class F>
  void update(F&& fn) {
    std::lock_guard lock(mutex_);
    fn(info_);
  }

 private:
  mutable std::mutex mutex_;
  QELMWSSessionInfo info_;
};

struct QELMWSSession {
  std::string session_id;
  std::shared_ptr<WSOutgoingQueue> sender;
  std::shared_ptr<WSConnectionHandle> connection;  // may be empty (no live connection)
  std::shared_ptr<WSSessionInfoCell> info;

  // A session with a new queue (100 messages, 6,400 KiB) and a fresh information record.
  static std::shared_ptr<QELMWSSession> create(std::string id, std::string remote_addr, std::uint64_t now,
                                               std::shared_ptr<WSConnectionHandle> connection = nullptr);
  // Ends the connection at once: the queue is closed and the connection cut.
  void disconnect() const;
};

}  // namespace qelm
