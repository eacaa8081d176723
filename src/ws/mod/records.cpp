/*
 * Builds session records and binary frames, and runs the bounded queue that carries messages from
 * sender threads to one connection's writer. Pushes and pops meet under one mutex: a try_pop that
 * finds nothing marks the queue idle, and the next accepted push clears that mark and owes the
 * writer one wake-up. A sender refused for lack of room can leave a callback, which the next
 * successful pop or the close takes out and runs. Callbacks run after the lock is released, so
 * they may call back into the queue.
 */
#include "ws/mod/records.hpp"

#include <algorithm>

namespace qelm {

QELMWSSessionInfo QELMWSSessionInfo::fresh(std::string id, std::string remote_addr, std::uint64_t now) {
  QELMWSSessionInfo info;
  info.session_id = std::move(id);
  info.remote_addr = std::move(remote_addr);
  info.connected_at = now;
  info.last_heartbeat = now;
  info.is_active = true;
  return info;
}

WSOutgoingMessage WSOutgoingMessage::binary_frame(std::span<const std::uint8_t> payload) {
  // FIN and the binary opcode, then the length in the shortest of its three
  // forms (7 bits; 126 and 16 bits; 127 and 64 bits), big-endian; no mask.
  const std::uint64_t n = payload.size();
  const std::size_t header = n < 126 ? 2 : n <= 0xffff ? 4 : 10;
  auto frame = std::make_shared<std::vector<std::uint8_t>>(header + payload.size());
  auto* out = frame->data();
  out[0] = 0x82;
  if (header == 2) {
    out[1] = static_cast<std::uint8_t>(n);
  } else {
    out[1] = header == 4 ? 126 : 127;
    // With n = 300 the header is 4 bytes: i = 2 shifts by 8 and stores 1, i = 3 shifts by 0 and
    // stores 44 (256 + 44).
    for (std::size_t i = 2; i < header; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * (header - 1 - i)));
  }
  std::copy(payload.begin(), payload.end(), out + header);
  return {Kind::Binary, std::move(frame), header};
}

WSOutgoingQueue::Push WSOutgoingQueue::try_push(WSOutgoingMessage m, bool* wake_due) {
  return push(std::move(m), nullptr, wake_due);
}

WSOutgoingQueue::Push WSOutgoingQueue::push_or_wait(WSOutgoingMessage m, std::function<void()> on_room) {
  return push(std::move(m), std::move(on_room), nullptr);
}

void WSOutgoingQueue::wake() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    fn = wakeup_;
  }
  if (fn) fn();
}

WSOutgoingQueue::Push WSOutgoingQueue::push(WSOutgoingMessage m, std::function<void()> on_room, bool* wake_due) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Push::Closed;
    const bool was_full = full();
    // A close holds no bytes: only the number bounds it.
    if (m.kind == WSOutgoingMessage::Kind::Close ? items_.size() >= capacity_ : was_full) {
      // The message itself is not kept: on_room only says that room may exist, and the sender has
      // to push again.
      if (on_room) room_waiters_.push_back(std::move(on_room));
      return Push::Full;
    }
    bytes_ += m.data ? m.data->size() : 0;
    items_.push_back(std::move(m));
    // Only the push that fills the queue starts the clock; a close accepted while the bytes are
    // already full leaves it running.
    if (!was_full && full()) full_since_ = std::chrono::steady_clock::now();
    if (idle_) {
      idle_ = false;
      // idle_ is already cleared here, so later pushes stay silent: a caller that drops this flag
      // without calling wake() leaves the writer asleep.
      if (wake_due)
        *wake_due = true;
      else
        wake = wakeup_;
    }
  }
  if (wake) wake();
  return Push::Queued;
}

void WSOutgoingQueue::wake_room_waiters(std::unique_lock<std::mutex>& lock) {
  if (room_waiters_.empty()) return;
  // Taken out first, so a waiter that pushes again and still finds the queue full registers for a
  // later pop.
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  lock.unlock();
  for (auto& w : waiters) w();
}

std::optional<WSOutgoingMessage> WSOutgoingQueue::try_pop() {
  std::unique_lock lock(mutex_);
  if (items_.empty()) {
    // Set under the same lock as the empty check, so no push can slip in between unnoticed.
    idle_ = true;
    return std::nullopt;
  }
  auto m = std::move(items_.front());
  items_.pop_front();
  bytes_ -= m.data ? m.data->size() : 0;
  // Full without a pop counts from the last pop.
  if (full())
    full_since_ = std::chrono::steady_clock::now();
  else
    full_since_.reset();
  wake_room_waiters(lock);
  return m;
}

// A push made before this is set uses up the idle mark with nothing to call, so the writer should
// pop until empty after setting it.
void WSOutgoingQueue::set_wakeup(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  wakeup_ = std::move(fn);
}

void WSOutgoingQueue::close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  items_.clear();
  bytes_ = 0;
  auto wake = std::move(wakeup_);
  wakeup_ = nullptr;
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  lock.unlock();
  // The woken writer finds the queue empty and tells the end from a pause by closed().
  if (wake) wake();
  for (auto& w : waiters) w();
}

bool WSOutgoingQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t WSOutgoingQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t WSOutgoingQueue::room_waiters() const {
  std::lock_guard lock(mutex_);
  return room_waiters_.size();
}

std::chrono::steady_clock::duration WSOutgoingQueue::full_for() const {
  std::lock_guard lock(mutex_);
  if (!full_since_) return {};
  return std::chrono::steady_clock::now() - *full_since_;
}

std::shared_ptr<QELMWSSession> QELMWSSession::create(std::string id, std::string remote_addr, std::uint64_t now,
                                                     std::shared_ptr<WSConnectionHandle> connection) {
  auto s = std::make_shared<QELMWSSession>();
  // Copies id, which the next line moves from; the order matters.
  s->info = std::make_shared<WSSessionInfoCell>(QELMWSSessionInfo::fresh(id, std::move(remote_addr), now));
  s->session_id = std::move(id);
  s->sender = std::make_shared<WSOutgoingQueue>();
  s->connection = std::move(connection);
  return s;
}

void QELMWSSession::disconnect() const {
  if (sender) sender->close();
  if (connection) connection->cut();
}

}  // namespace qelm
