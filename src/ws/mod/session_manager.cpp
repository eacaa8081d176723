/*
 * Keeps the live sessions in a map behind a shared mutex and puts messages on their outgoing
 * queues. Work on many sessions starts from a copy of the pointers, or from the map swapped out
 * whole, so pushes and disconnects run without the lock and a session removed meanwhile may still
 * be reached. Sends that cannot wait go through try_send; ws_session_send is a coroutine that
 * retries until its message is queued or the queue closes.
 */
#include "ws/mod/session_manager.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "ws/mod/session_send.hpp"
#include "ws/mod/ws_error.hpp"

namespace qelm {

namespace asio = boost::asio;

namespace {
// Shared by the waiting and the non-waiting send, so a closed queue reads the same from both.
const WSError kSendClosed = WSError::session("Failed to send message: channel closed");
const WSError kCloseClosed = WSError::session("Failed to close session: channel closed");

void count_sent(const QELMWSSession& s, std::size_t n) {
  s.info->update([n](QELMWSSessionInfo& i) {
    i.messages_sent += 1;
    i.bytes_sent += n;
  });
}

QELMResult<void> try_send(const QELMWSSession& session, WSOutgoingMessage message, bool* full, bool* wake_due) {
  // Read before the push, which moves the message away.
  const std::size_t n = message.payload().size();
  switch (session.sender->try_push(std::move(message), wake_due)) {
    case WSOutgoingQueue::Push::Queued:
      count_sent(session, n);
      return {};
    case WSOutgoingQueue::Push::Full:
      // Written only here and never reset to false: the caller sets it to false first to tell full
      // from closed.
      if (full) *full = true;
      return fail(WSError::session("Failed to send message: channel full"));
    case WSOutgoingQueue::Push::Closed:
      break;
  }
  return fail(kSendClosed);
}
}  // namespace

QELMResult<void> QELMWSSessionManager::add_session(std::shared_ptr<QELMWSSession> session) {
  std::unique_lock lock(mutex_);
  // Checked under the same exclusive lock as the insert, so two adds cannot both take the last
  // place. A limit of 0 refuses every session.
  if (sessions_.size() >= max_connections_)
    return fail(WSError::session(ErrorText::format("Max connections reached: {}", max_connections_)));
  // Copied out first, as the next call gives up the pointer the id is read through.
  auto id = session->session_id;
  sessions_.insert_or_assign(std::move(id), std::move(session));
  return {};
}

void QELMWSSessionManager::remove_session(const std::string& session_id) {
  std::shared_ptr<QELMWSSession> gone;  // released after the lock
  // Declared after `gone`, so destroyed before it: a last reference is dropped with the map
  // unlocked.
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  gone = std::move(it->second);
  sessions_.erase(it);
}

void QELMWSSessionManager::remove_session(const std::string& session_id, const QELMWSSession* session) {
  std::shared_ptr<QELMWSSession> gone;
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.get() != session) return;
  gone = std::move(it->second);
  sessions_.erase(it);
}

std::shared_ptr<QELMWSSession> QELMWSSessionManager::get_session(const std::string& session_id) const {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

// The copied pointers share ownership, so the sessions outlive a removal while the caller works on
// them.
std::vector<std::shared_ptr<QELMWSSession>> QELMWSSessionManager::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<QELMWSSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::uint64_t QELMWSSessionManager::broadcast(std::span<const std::uint8_t> data,
                                              std::chrono::steady_clock::duration full_limit, const WakeBatch& wakes,
                                              bool at_once) const {
  const auto frame = WSOutgoingMessage::binary_frame(data);  // one for every session
  std::uint64_t count = 0;
  auto sessions = snapshot();
  std::vector<std::shared_ptr<QELMWSSession>> due;  // the writers to wake
  const auto queue = [&](const std::shared_ptr<QELMWSSession>& s) {
    bool full = false, wake_due = false;
    if (try_send(*s, frame, &full, wakes ? &wake_due : nullptr)) {
      ++count;
      if (wake_due) due.push_back(s);
    } else if (full && s->sender->full_for() > full_limit) {
      // Being full only skips the session until the limit has passed; with the default limit of
      // max() that never happens. A closed queue leaves `full` false and is passed over here.
      s->disconnect();
    }
  };
  const auto wake = [&] {
    // The exchange empties `due`, so the second call hands over only the sessions queued since the
    // first.
    if (!due.empty()) wakes(std::exchange(due, {}));
  };
  // Past the first kDirectMost sessions the frame is queued and their writers
  // woken first, to write while this thread writes it to the first ones at
  // once, where their writers are idle (write_now).
  const std::size_t direct = wakes && at_once ? std::min(sessions.size(), kDirectMost) : 0;
  for (std::size_t i = direct; i < sessions.size(); ++i) queue(sessions[i]);
  wake();
  for (std::size_t i = 0; i < direct; ++i) {
    const auto& s = sessions[i];
    // True also when the socket took just part of the frame and the connection keeps the rest, so
    // queueing it as well would send it twice.
    if (s->connection && s->connection->write_now(frame)) {
      count_sent(*s, frame.payload().size());
      ++count;
    } else {
      queue(s);
    }
  }
  wake();
  return count;
}

std::uint64_t QELMWSSessionManager::get_session_count() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

std::vector<QELMWSSessionInfo> QELMWSSessionManager::get_all_sessions() const {
  auto sessions = snapshot();
  std::vector<QELMWSSessionInfo> out;
  out.reserve(sessions.size());
  // Each record is read on its own after the map is unlocked: the list is not one instant's state.
  for (const auto& s : sessions) out.push_back(s->info->get());
  return out;
}

void QELMWSSessionManager::close_all() const {
  // A failure means that queue is closed already; the others still get their close. The sessions
  // stay in the map.
  for (const auto& s : snapshot()) (void)ws_session_close(*s);
}

void QELMWSSessionManager::disconnect_all() {
  decltype(sessions_) gone;
  {
    std::unique_lock lock(mutex_);
    // The map is empty before the first disconnect, so a connection's end that then removes its
    // session finds nothing.
    gone.swap(sessions_);
  }
  for (const auto& [id, s] : gone) s->disconnect();
}

QELMResult<void> ws_session_try_send(const QELMWSSession& session,
                                     std::shared_ptr<const std::vector<std::uint8_t>> data, bool* full,
                                     bool* wake_due) {
  return try_send(session, WSOutgoingMessage::binary(std::move(data)), full, wake_due);
}

QELMResult<void> ws_session_close(const QELMWSSession& session) {
  auto pushed = session.sender->try_push(WSOutgoingMessage::close());
  if (pushed == WSOutgoingQueue::Push::Closed) return fail(kCloseClosed);
  // Counts as success too: the session is marked inactive whether its close was queued or its
  // connection cut.
  if (pushed == WSOutgoingQueue::Push::Full) session.disconnect();
  session.info->update([](QELMWSSessionInfo& i) { i.is_active = false; });
  return {};
}

namespace {
// One wait for room, shared with its waiter on the queue's list. The waiter
// stays listed until the queue calls it, however often the send retries,
// and may outlive the send and its executor: it reaches them only while the
// send is on.
struct RoomWait {
  std::mutex mutex;
  asio::steady_timer* timer = nullptr;  // null once the send is over
  asio::any_io_executor ex;
  // Set before the push and cleared by the waiter, so one send has at most one waiter listed.
  bool listed = false;
};

// Ends the waiter's reach into the send, as the send's frame goes.
struct RoomWaitEnd {
  std::shared_ptr<RoomWait> wait;
  ~RoomWaitEnd() {
    // Waits for a cancel in progress; a later one finds no timer.
    std::lock_guard lock(wait->mutex);
    wait->timer = nullptr;
    wait->ex = {};
  }
};
}  // namespace

asio::awaitable<QELMResult<void>> ws_session_send(std::shared_ptr<QELMWSSession> session,
                                                  std::shared_ptr<const std::vector<std::uint8_t>> data) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t n = data->size();
  const auto message = WSOutgoingMessage::binary(std::move(data));
  asio::steady_timer timer(ex);
  auto wait = std::make_shared<RoomWait>();
  wait->timer = &timer;
  wait->ex = ex;
  // Declared after the timer, so on every way out it clears the pointer before the timer is
  // destroyed.
  const RoomWaitEnd end{wait};
  for (;;) {
    // Stays empty on a retry whose earlier waiter is still listed.
    std::function<void()> on_room;
    {
      std::lock_guard lock(wait->mutex);
      if (!wait->listed) {
        wait->listed = true;
        on_room = [wait] {
          std::lock_guard lock(wait->mutex);
          wait->listed = false;
          if (!wait->timer) return;
          // Posted, so the timer is cancelled on the send's own executor, whichever thread made
          // room. Post never runs the handler inline, which would lock the held mutex again.
          asio::post(wait->ex, [wait] {
            std::lock_guard lock(wait->mutex);
            // Checked again, as the send may have ended since the post.
            if (wait->timer) wait->timer->cancel();
          });
        };
      }
    }
    auto pushed = session->sender->push_or_wait(message, std::move(on_room));
    if (pushed == WSOutgoingQueue::Push::Queued) break;
    if (pushed == WSOutgoingQueue::Push::Closed) co_return fail(kSendClosed);
    // A wake-up that comes before the wait starts is caught by the retry period.
    timer.expires_after(std::chrono::milliseconds(100));
    // Expiry and cancellation both lead to another push, so the result is dropped: room after 30
    // ms retries then, otherwise at 100 ms.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  count_sent(*session, n);
  co_return QELMResult<void>{};
}

}  // namespace qelm
