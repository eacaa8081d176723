// The session manager with real queues: limits, replacement, broadcast with
// closed and full queues, close, and listings under concurrent sends.

#include "ws/mod/session_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/runtime.hpp"
#include "ws/mod/session_send.hpp"
#include "ws/mod/ws_error.hpp"

namespace qelm {
namespace {

// Drives sessions with no socket and no writer attached: a test builds sessions, usually adds them
// to a manager, sends through broadcast or the ws_session functions, then plays the writer by
// popping the sender queue. Results show in the queue's contents, the counters of the session's
// info and, for sessions made with a CutCounter, the number of cuts. Manager and test share the
// session objects, so the test's own pointer sees what a broadcast or close did. Queues must be
// filled, closed or drained before the call under test, and since full time runs on the real
// clock, some steps sleep.
std::shared_ptr<QELMWSSession> session(const std::string& id) { return QELMWSSession::create(id, "127.0.0.1:1", 100); }

// Counts cuts instead of ending a connection, so a test can tell a session that was skipped (0
// cuts) from one that was given up (1 cut).
struct CutCounter : WSConnectionHandle {
  std::atomic<int> cuts{0};
  void cut() noexcept override { ++cuts; }
};

TEST(WSErrorTest, Texts) {
  EXPECT_EQ(WSError::server("x").to_error().message(), "WebSocket error: Server error: x");
  EXPECT_EQ(WSError::session("x").to_error().message(), "WebSocket error: Session error: x");
  EXPECT_EQ(WSError::connection("x").to_error().message(), "WebSocket error: Connection error: x");
  // display() is the bare text, without the "WebSocket error: " that to_error() puts in front. The
  // actual size comes first, then the limit.
  EXPECT_EQ(WSError::message_too_large(5, 4).display().view(), "Message too large: 5 bytes (max: 4)");
  EXPECT_EQ(WSError::session_not_found("a").display().view(), "Session not found: a");
  EXPECT_EQ(WSError::invalid_message_format().display().view(), "Invalid message format");
  EXPECT_EQ(WSError::server("x").to_error().kind(), QELMErrorKind::Other);
}

TEST(WSRecordsTest, BlankAndFreshInfo) {
  auto blank = QELMWSSessionInfo::blank();
  EXPECT_TRUE(blank.session_id.empty() && blank.remote_addr.empty());
  EXPECT_EQ(blank.connected_at + blank.last_heartbeat + blank.messages_sent + blank.bytes_received, 0u);
  EXPECT_FALSE(blank.is_active);
  auto fresh = QELMWSSessionInfo::fresh("id", "1.2.3.4:5", 77);
  EXPECT_EQ(fresh.connected_at, 77u);
  // The heartbeat starts at the connect time, not at 0, so the age of a session that has yet to
  // send one is counted from its connection.
  EXPECT_EQ(fresh.last_heartbeat, 77u);
  EXPECT_TRUE(fresh.is_active);
}

TEST(WSRecordsTest, BinaryFrameUsesTheShortestLengthForm) {
  // Sizes on both sides of the two length limits. Up to 125 the second byte is the length; 126
  // announces two length bytes and 127 eight, high byte first. So 65535 is ff ff, while 70000 is
  // 0x11170 and ends in 1, 0x11, 0x70.
  const struct {
    std::size_t size;
    std::vector<std::uint8_t> header;
  } cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {70000, {0x82, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<std::uint8_t> payload(c.size);
    // Neighbouring bytes differ, so a payload that starts a few bytes early or late in the buffer
    // does not compare equal.
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const auto m = WSOutgoingMessage::binary_frame(payload);
    // header is the number of bytes before the payload in the shared buffer. It is asserted first
    // because the next check uses it as the end of the range it copies.
    ASSERT_EQ(m.header, c.header.size());
    EXPECT_EQ(std::vector<std::uint8_t>(m.data->begin(), m.data->begin() + m.header), c.header);
    EXPECT_TRUE(std::ranges::equal(m.payload(), payload));
  }
}

TEST(WSSessionManagerTest, Limits) {
  // A limit of 0 admits nobody; it does not mean "no limit".
  QELMWSSessionManager none(0);
  auto refused = none.add_session(session("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "WebSocket error: Session error: Max connections reached: 0");

  QELMWSSessionManager m(2);
  ASSERT_TRUE(m.add_session(session("a")));
  auto first_b = session("b");
  auto second_b = session("b");
  ASSERT_TRUE(m.add_session(first_b));
  EXPECT_FALSE(m.add_session(session("c")));
  EXPECT_FALSE(m.add_session(session("a")));  // a present id is refused at the limit too
  m.remove_session("nobody");
  EXPECT_EQ(m.get_session_count(), 2u);
  // Makes room first: at the limit even a replacement is refused. With one of two places taken,
  // the second "b" takes over the entry of the first, so the count stays 1.
  m.remove_session("a");
  ASSERT_TRUE(m.add_session(second_b));  // replaces the first "b"
  EXPECT_EQ(m.get_session_count(), 1u);
  EXPECT_EQ(m.get_session("b"), second_b);
  // The second argument limits the removal to that very object: the ids are equal, the pointers
  // are not. Without it, the late end of a replaced connection would drop the session that took
  // its place.
  m.remove_session("b", first_b.get());  // a predecessor's end leaves the successor
  EXPECT_EQ(m.get_session("b"), second_b);
  m.remove_session("b", second_b.get());
  EXPECT_EQ(m.get_session("b"), nullptr);
}

TEST(WSSessionManagerTest, BroadcastQueuesOneFrameForEverySession) {
  QELMWSSessionManager m(10);
  std::vector<std::shared_ptr<QELMWSSession>> sessions;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(m.add_session(sessions.emplace_back(session(id))));
  const std::vector<std::uint8_t> data(300, 9);
  EXPECT_EQ(m.broadcast(data), 3u);
  std::vector<WSOutgoingMessage> queued;
  for (auto& s : sessions) queued.push_back(*s->sender->try_pop());
  for (auto& q : queued) {
    // Compares the pointers, not the bytes: a copy made per session would fail here even with
    // equal contents.
    EXPECT_EQ(q.data, queued.front().data);  // one buffer, encoded once
    EXPECT_TRUE(std::ranges::equal(q.payload(), data));
  }
}

TEST(WSSessionManagerTest, BroadcastSkipsClosedAndFull) {
  QELMWSSessionManager m(10);
  auto open = session("open");
  auto closed = session("closed");
  closed->sender->close();
  auto cut = std::make_shared<CutCounter>();
  auto full = QELMWSSession::create("full", "x", 1, cut);
  // Close messages hold no payload bytes, so this queue is full by number of messages alone.
  for (std::size_t i = 0; i < WSOutgoingQueue::kCapacity; ++i)
    ASSERT_EQ(full->sender->try_push(WSOutgoingMessage::close()), WSOutgoingQueue::Push::Queued);
  for (auto& s : {open, closed, full}) ASSERT_TRUE(m.add_session(s));

  const std::vector<std::uint8_t> data{1, 2, 3};
  const auto limit = std::chrono::milliseconds(100);
  // Counts the sessions whose queue took the message: just "open". The closed queue refuses it,
  // and the full one has been full for far less than 100 ms.
  EXPECT_EQ(m.broadcast(data, limit), 1u);
  EXPECT_EQ(m.get_session_count(), 3u);  // the manager removes nothing itself
  auto info = open->info->get();
  EXPECT_EQ(info.messages_sent, 1u);
  // Payload bytes only; the frame's header is not counted.
  EXPECT_EQ(info.bytes_sent, 3u);
  EXPECT_EQ(closed->info->get().messages_sent, 0u);
  EXPECT_EQ(full->info->get().messages_sent, 0u);
  EXPECT_EQ(cut->cuts.load(), 0);  // full, but not for long: skipped, kept
  EXPECT_FALSE(full->sender->closed());
  auto queued = open->sender->try_pop();
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::vector<std::uint8_t>(queued->payload().begin(), queued->payload().end()), data);

  (void)full->sender->try_pop();  // a pop restarts the time it has been full
  // Full again, with the clock restarted by the pop. The next broadcast finds it full for about 50
  // ms, under the limit of 100; the one after the second sleep finds at least 150 and cuts it.
  ASSERT_EQ(full->sender->try_push(WSOutgoingMessage::close()), WSOutgoingQueue::Push::Queued);
  std::this_thread::sleep_for(limit / 2);
  EXPECT_EQ(m.broadcast({}, limit), 1u);  // empty data: a message of 0 bytes
  EXPECT_EQ(cut->cuts.load(), 0);
  EXPECT_EQ(open->info->get().messages_sent, 2u);
  EXPECT_EQ(open->info->get().bytes_sent, 3u);
  EXPECT_EQ(open->sender->try_pop()->payload().size(), 0u);
  std::this_thread::sleep_for(limit);
  EXPECT_EQ(m.broadcast(data, limit), 1u);  // full for longer than the limit: cut
  EXPECT_EQ(cut->cuts.load(), 1);
  EXPECT_TRUE(full->sender->closed());
  EXPECT_EQ(QELMWSSessionManager(3).broadcast(data), 0u);
}

TEST(WSSessionManagerTest, AQueueIsFullInBytesAndStaysFullWhileItsBytesDoNot) {
  // A queue takes messages while it holds less than its bytes, whatever their
  // number; once full in bytes past a pop, its full time runs from that pop,
  // so a peer that never drains it is cut.
  QELMWSSessionManager m(10);
  auto cut = std::make_shared<CutCounter>();
  auto s = QELMWSSession::create("s", "x", 1, cut);
  ASSERT_TRUE(m.add_session(s));
  auto bytes = [](std::size_t n) {
    return WSOutgoingMessage::binary(std::make_shared<const std::vector<std::uint8_t>>(n, 1));
  };
  ASSERT_EQ(s->sender->try_push(bytes(10)), WSOutgoingQueue::Push::Queued);
  // 10 bytes and kByteCapacity - 11 leave the queue one byte short of full, so it still takes a
  // whole message of 100. The limit is checked against what is already held, not against the sum
  // with the new message.
  ASSERT_EQ(s->sender->try_push(bytes(WSOutgoingQueue::kByteCapacity - 11)), WSOutgoingQueue::Push::Queued);
  ASSERT_EQ(s->sender->try_push(bytes(100)), WSOutgoingQueue::Push::Queued);  // 99 bytes over
  EXPECT_EQ(s->sender->try_push(bytes(1)), WSOutgoingQueue::Push::Full);
  EXPECT_EQ(s->sender->size(), 3u);
  (void)s->sender->try_pop();  // the 10 bytes: the rest is still too many
  EXPECT_EQ(s->sender->try_push(bytes(1)), WSOutgoingQueue::Push::Full);
  const auto limit = std::chrono::milliseconds(1);
  std::this_thread::sleep_for(limit * 20);
  EXPECT_EQ(m.broadcast(std::vector<std::uint8_t>{1}, limit), 0u);
  EXPECT_EQ(cut->cuts.load(), 1);
  // One message larger than all its bytes goes into an empty queue.
  auto big = session("big");
  // The size of a message alone never makes it unsendable: an empty queue takes it, and what
  // follows waits until it has been popped.
  EXPECT_EQ(big->sender->try_push(bytes(2 * WSOutgoingQueue::kByteCapacity)), WSOutgoingQueue::Push::Queued);
  EXPECT_EQ(big->sender->try_push(bytes(1)), WSOutgoingQueue::Push::Full);
  (void)big->sender->try_pop();
  EXPECT_EQ(big->sender->try_push(bytes(1)), WSOutgoingQueue::Push::Queued);
}

TEST(WSSessionManagerTest, BroadcastHandsTheDueWakeUpsOverInOneBatch) {
  // Writers that wait (found their queue empty), one that is busy, one gone.
  std::atomic<int> woken{0};
  auto make = [&](const std::string& id, bool waiting) {
    auto s = session(id);
    s->sender->set_wakeup([&woken] { ++woken; });
    if (waiting) {
      // A pop that finds nothing marks the writer as waiting, which makes a wake-up due at the
      // next push.
      EXPECT_FALSE(s->sender->try_pop());
    } else {  // a message its writer has yet to take
      EXPECT_EQ(s->sender->try_push(WSOutgoingMessage::close()), WSOutgoingQueue::Push::Queued);
    }
    return s;
  };
  QELMWSSessionManager m(10);
  auto idle_a = make("a", true), idle_b = make("b", true), busy = make("c", false), gone = make("d", true);
  gone->sender->close();
  for (const auto& s : {idle_a, idle_b, busy, gone}) ASSERT_TRUE(m.add_session(s));
  // Drops any wake-ups caused by the setup, so the counts below belong to the broadcasts.
  woken = 0;
  std::vector<std::vector<std::string>> batches;
  // Whoever passes a batch takes over the duty to call wake() on the sessions in it; the broadcast
  // does not do so itself. The ids are sorted so that the check does not depend on the manager's
  // order.
  const QELMWSSessionManager::WakeBatch batch = [&](std::vector<std::shared_ptr<QELMWSSession>> due) {
    std::vector<std::string> ids;
    for (const auto& s : due) ids.push_back(s->session_id);
    std::sort(ids.begin(), ids.end());
    batches.push_back(ids);
    for (const auto& s : due) s->sender->wake();
  };
  const std::vector<std::uint8_t> data{1, 2};
  // The largest duration as the limit means that no session is cut for being full. Three queues
  // take the message: a, b and the busy c; the closed d is neither counted nor woken.
  EXPECT_EQ(m.broadcast(data, std::chrono::steady_clock::duration::max(), batch), 3u);
  ASSERT_EQ(batches.size(), 1u);  // nothing woken on the way, once at the end
  EXPECT_EQ(batches[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(woken.load(), 2);
  // The woken writers have not taken their message yet: no wake-up is due.
  EXPECT_EQ(m.broadcast(data, std::chrono::steady_clock::duration::max(), batch), 3u);
  // With nobody due, the batch is not called at all, not even with an empty list.
  EXPECT_EQ(batches.size(), 1u);
  for (const auto& s : {idle_a, idle_b}) EXPECT_EQ(s->sender->size(), 2u);
  EXPECT_EQ(busy->sender->size(), 3u);
  // Without a batch each wake-up is called by the push, as before.
  EXPECT_TRUE(idle_a->sender->try_pop() && idle_a->sender->try_pop() && !idle_a->sender->try_pop());
  // The three pops took both messages and then found the queue empty, so "a" waits again. "b" and
  // "c" still hold messages, hence a single wake-up: 2 becomes 3.
  EXPECT_EQ(m.broadcast(data), 3u);
  EXPECT_EQ(woken.load(), 3);
}

TEST(WSSessionManagerTest, CloseQueuesBehindDataOrCuts) {
  auto s = session("s");
  ASSERT_TRUE(ws_session_try_send(*s, std::make_shared<const std::vector<std::uint8_t>>(2, 7)));
  ASSERT_TRUE(ws_session_close(*s));
  // The session turns inactive as soon as the close is queued, before a writer has taken it. The
  // data queued earlier still goes out ahead of the close.
  EXPECT_FALSE(s->info->get().is_active);
  EXPECT_EQ(s->sender->try_pop()->kind, WSOutgoingMessage::Kind::Binary);
  EXPECT_EQ(s->sender->try_pop()->kind, WSOutgoingMessage::Kind::Close);

  auto cut = std::make_shared<CutCounter>();
  auto full = QELMWSSession::create("f", "x", 1, cut);
  for (std::size_t i = 0; i < WSOutgoingQueue::kCapacity; ++i) (void)full->sender->try_push(WSOutgoingMessage::close());
  // No place is left for the close message, so the connection is cut instead, and that counts as
  // success.
  ASSERT_TRUE(ws_session_close(*full));
  EXPECT_EQ(cut->cuts.load(), 1);

  // Full in bytes with a few messages: a close holds no bytes, so it still
  // queues behind them, as it did before the queue counted bytes.
  auto kept = std::make_shared<CutCounter>();
  auto heavy = QELMWSSession::create("h", "x", 1, kept);
  // The pushes share one buffer, so filling the queue in bytes costs 1 MiB of payload memory
  // however many it takes.
  const auto mib = std::make_shared<const std::vector<std::uint8_t>>(1 << 20, 7);
  std::size_t taken = 0;
  while (ws_session_try_send(*heavy, mib)) ++taken;
  // Fewer messages than kCapacity shows that the bytes, not the number, stopped the loop.
  ASSERT_LT(taken, WSOutgoingQueue::kCapacity);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // At least 2 ms by now. Had the close restarted the clock, the later reading would begin near 0
  // and fall below this one.
  const auto full_for = heavy->sender->full_for();
  ASSERT_TRUE(ws_session_close(*heavy));
  EXPECT_GE(heavy->sender->full_for(), full_for);  // the close does not restart the time it has been full
  EXPECT_EQ(kept->cuts.load(), 0);
  EXPECT_FALSE(heavy->sender->closed());
  ASSERT_EQ(heavy->sender->size(), taken + 1);
  for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(heavy->sender->try_pop()->kind, WSOutgoingMessage::Kind::Binary);
  EXPECT_EQ(heavy->sender->try_pop()->kind, WSOutgoingMessage::Kind::Close);

  auto gone = session("g");
  gone->sender->close();
  auto r = ws_session_close(*gone);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WebSocket error: Session error: Failed to close session: channel closed");
  // A close that fails leaves the session marked active.
  EXPECT_TRUE(gone->info->get().is_active);

  QELMWSSessionManager m(5);
  auto a = session("a");
  ASSERT_TRUE(m.add_session(a));
  m.close_all();
  // close_all queues the closes but keeps the entries; removing them is a separate step.
  EXPECT_EQ(m.get_session_count(), 1u);
  EXPECT_FALSE(a->info->get().is_active);
}

TEST(WSSessionManagerTest, SendWaitsForRoom) {
  auto s = session("s");
  auto data = std::make_shared<const std::vector<std::uint8_t>>(1, 9);
  for (std::size_t i = 0; i < WSOutgoingQueue::kCapacity; ++i) ASSERT_TRUE(ws_session_try_send(*s, data));
  // The send below blocks this thread until there is room, so the pop has to come from another
  // one.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)s->sender->try_pop();
  });
  auto sent = fresh_runtime_block_on(ws_session_send(s, data));
  drain.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(s->info->get().messages_sent, WSOutgoingQueue::kCapacity + 1);

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->sender->close();
  });
  // The first send used the place freed by the pop, so this one waits too, until the close ends
  // its wait with an error.
  auto failed = fresh_runtime_block_on(ws_session_send(s, data));
  closer.join();
  ASSERT_FALSE(failed);  // the queue filled up again, then its end went away
  EXPECT_EQ(failed.error().message(), "WebSocket error: Session error: Failed to send message: channel closed");
}

TEST(WSSessionManagerTest, ALongWaitForRoomHoldsOneWaiter) {
  auto s = session("s");
  auto data = std::make_shared<const std::vector<std::uint8_t>>(1, 9);
  for (std::size_t i = 0; i < WSOutgoingQueue::kCapacity; ++i) ASSERT_TRUE(ws_session_try_send(*s, data));
  std::size_t waiters = 0;
  std::thread drain([&] {
    // A send that added a waiter at each retry without taking back the last would show several
    // here. The plain counter is read only after the join, which orders it after the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));  // several retry periods
    waiters = s->sender->room_waiters();
    (void)s->sender->try_pop();
  });
  auto sent = fresh_runtime_block_on(ws_session_send(s, data));
  drain.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(waiters, 1u);
  EXPECT_EQ(s->sender->room_waiters(), 0u);
}

// A send whose runtime ends while it waits for room leaves its waiter on
// the queue; called later, the waiter reaches nothing of the send.
TEST(WSSessionManagerTest, AWaiterOutlivesItsSend) {
  auto s = session("s");
  auto data = std::make_shared<const std::vector<std::uint8_t>>(1, 9);
  for (std::size_t i = 0; i < WSOutgoingQueue::kCapacity; ++i) ASSERT_TRUE(ws_session_try_send(*s, data));
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, ws_session_send(s, data), boost::asio::detached);
    // Returns after 30 ms with the send still suspended, as nothing pops. Leaving the block
    // destroys the io_context and the suspended send with it, while the queue keeps the waiter.
    ioc.run_for(std::chrono::milliseconds(30));
    ASSERT_EQ(s->sender->room_waiters(), 1u);
  }
  // The pop calls the leftover waiter and takes it off the queue; touching the destroyed send
  // there would be a use after free.
  ASSERT_TRUE(s->sender->try_pop());
  EXPECT_EQ(s->sender->room_waiters(), 0u);
}

TEST(WSSessionManagerTest, ListingsDuringSendsAreNeverBlank) {
  QELMWSSessionManager m(10);
  std::vector<std::shared_ptr<QELMWSSession>> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(session("s" + std::to_string(i)));
    ASSERT_TRUE(m.add_session(sessions.back()));
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::vector<std::uint8_t> one{1};
    while (!stop) {
      // Each round drains the queues again, so they do not fill up and the infos keep being
      // updated while the main thread lists them.
      m.broadcast(one);
      for (auto& s : sessions)
        while (s->sender->try_pop()) {
        }
    }
  });
  for (int round = 0; round < 2000; ++round) {
    auto list = m.get_all_sessions();
    ASSERT_EQ(list.size(), 4u);
    // An empty id would mean that a listing caught an info in the middle of an update.
    for (const auto& info : list) ASSERT_FALSE(info.session_id.empty());
  }
  stop = true;
  sender.join();
}

}  // namespace
}  // namespace qelm
