#pragma once
// The live sessions of one WebSocket server, up to a connection limit, and
// the two operations on one session. The map's lock is held only to read or
// change the map, never while a message is queued or waited for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/keyed_table.hpp"
#include "ws/mod/records.hpp"

namespace qelm {

class QELMWSSessionManager {
 public:
  explicit QELMWSSessionManager(std::uint64_t max_connections) : max_connections_(max_connections) {}
  QELMWSSessionManager(const QELMWSSessionManager&) = delete;
  QELMWSSessionManager& operator=(const QELMWSSessionManager&) = delete;

  // Fails at the limit ("Max connections reached: N"), also for an id that
  // is present; below it an entry of the same id is replaced.
  QELMResult<void> add_session(std::shared_ptr<QELMWSSession> session);
  void remove_session(const std::string& session_id);
  // Removes the entry only while it holds this very session (a connection's
  // end never removes a successor of the same id).
  void remove_session(const std::string& session_id, const QELMWSSession* session);
  std::shared_ptr<QELMWSSession> get_session(const std::string& session_id) const;
  // Takes the sessions whose writers a broadcast has to wake, to wake them
  // all with one hand-off (each by its queue's wake()).
  using WakeBatch = std::function<void(std::vector<std::shared_ptr<QELMWSSession>>)>;
  // Queues one binary message, one frame encoded once, to every session without
  // waiting. Returns the number of sessions whose queue took it: a session
  // whose queue is full is skipped (it misses this message and is not
  // counted), and is disconnected once its queue has been full for longer
  // than `full_limit`. Without `wakes` each writer is woken on its own.
  // With `wakes` and `at_once`, the first this many sessions may get the
  // frame written at once by the calling thread (WSConnectionHandle::write_now).
  static constexpr std::size_t kDirectMost = 16;
  std::uint64_t broadcast(std::span<const std::uint8_t> data,
                          std::chrono::steady_clock::duration full_limit = std::chrono::steady_clock::duration::max(),
                          const WakeBatch& wakes = nullptr, bool at_once = false) const;
  std::uint64_t get_session_count() const;
  std::vector<QELMWSSessionInfo> get_all_sessions() const;
  // ws_session_close on every session in the map.
  void close_all() const;
  // Disconnects every session in the map and empties it.
  void disconnect_all();
  std::uint64_t max_connections() const { return max_connections_; }

 private:
  std::vector<std::shared_ptr<QELMWSSession>> snapshot() const;

  mutable std::shared_mutex mutex_;
  KeyedMap<std::shared_ptr<QELMWSSession>> sessions_;
  const std::uint64_t max_connections_;
};

// Queues a copy of `data` without waiting: "Failed to send message: channel
// closed" when the connection is gone; `full` is set when there is no room.
// With `wake_due`, the writer's wake-up is left to the caller (WSOutgoingQueue::try_push).
QELMResult<void> ws_session_try_send(const QELMWSSession& session,
                                     std::shared_ptr<const std::vector<std::uint8_t>> data, bool* full = nullptr,
                                     bool* wake_due = nullptr);
// Queues a close request behind the data when there is room, otherwise cuts
// the connection; marks the session inactive. "Failed to close session:
// channel closed" when the connection is gone.
QELMResult<void> ws_session_close(const QELMWSSession& session);

}  // namespace qelm
