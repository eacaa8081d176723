// The owner thread: its exchanges with the broker, the session channel,
// settlements and their fence, losing and reopening the connection.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "queue/backends/amqp_impl.hpp"

namespace qelm {
namespace amqp {

// The first call for an index settles it and later ones return early, so `remaining` falls once
// per message. The failure kept is the one with the lowest index, whatever the order of arrival:
// failures of 5 and then 2 leave 2. Only the call that settles the last message wakes the waiters.
void Batch::finish(std::size_t index, std::optional<ErrorText> reason) {
  std::lock_guard g(lock);
  if (done[index]) return;
  done[index] = true;
  --remaining;
  if (reason && (!failure || index < failure->index)) failure = AmqpPublishFailure{index, std::move(*reason)};
  if (remaining == 0) done_cv.notify_all();
}

namespace {

// What a caller is told of an exchange cut off by `cause`.
ErrorText caller_cut_text(Words what, const AmqpIoFault& cause, bool written) {
  const Words head = cause.kind == AmqpIoFault::Kind::Timeout ? Words(kTimedOut) : Words("");
  ErrorText text = written ? ErrorText::format("{} with the request written; its outcome is not known", head)
                           : ErrorText::format("{}; the request was not sent", head);
  if (cause.kind != AmqpIoFault::Kind::Timeout)
    text = written ? ErrorText::format("the connection dropped with the request written; its outcome is not known: {}",
                                       cause.text)
                   : ErrorText::format("the connection dropped; the request was not sent: {}", cause.text);
  return what.view().empty() ? text : ErrorText::format("{}: {}", what, text);
}

}  // namespace
}  // namespace amqp

using namespace amqp;

// ---- frames and exchanges -------------------------------------------------------------------

ErrorText AmqpConnection::Impl::cut_text(Words what, const AmqpIoFault& cause, bool written) const {
  // Outside a set-up the text tells whether the request was written, which a caller needs to judge
  // a retry. While `setup_until` holds a real time, only the cause is told.
  if (setup_until == Clock::time_point::max()) return caller_cut_text(what, cause, written);
  const ErrorText text = cause.kind == AmqpIoFault::Kind::Timeout
                             ? ErrorText(kTimedOut)
                             : ErrorText::format("the connection dropped: {}", cause.text);
  return what.view().empty() ? text : ErrorText::format("{}: {}", what, text);
}

// Queues one method frame in the wire's buffer; nothing is sent before a flush. False means that
// nothing was queued: no wire, a channel out of range or closed, or arguments that do not fit or
// encode.
bool AmqpConnection::Impl::put_method(amqp_channel_t channel, amqp_method_number_t id, void* decoded) {
  if (!wire) return false;
  if (channel != 0) {
    if (channel > kInspect) return false;
    // A closed channel still takes two methods: the open that revives it, and the close-ok by
    // which await() answers the broker after marking the channel closed.
    if (!channel_open[channel] && id != AMQP_CHANNEL_OPEN_METHOD && id != AMQP_CHANNEL_CLOSE_OK_METHOD) return false;
  }
  // The largest payload one frame may carry. Its first four bytes are the method id, high byte
  // first, so 0x003C000A goes out as 00 3C 00 0A, and the arguments get `room - 4`.
  const std::size_t room = wire->frame_max() - kFrameOverhead;
  scratch.resize(room);
  scratch[0] = static_cast<char>(id >> 24);
  scratch[1] = static_cast<char>(id >> 16);
  scratch[2] = static_cast<char>(id >> 8);
  scratch[3] = static_cast<char>(id);
  const int n = amqp_encode_method(id, decoded, amqp_bytes_t{room - 4, scratch.data() + 4});
  if (n < 0) return false;
  wire->put_frame(kFrameMethod, channel, std::string_view(scratch.data(), 4 + static_cast<std::size_t>(n)));
  if (id == AMQP_CHANNEL_CLOSE_METHOD) channel_open[channel] = false;
  return true;
}

// A failed write ends in lost(), so after an error `wire` is null and everything pending or
// unapplied has had its answer.
std::expected<void, AmqpIoFault> AmqpConnection::Impl::flush(Clock::time_point deadline, bool* nothing_written) {
  if (!wire) return std::unexpected(AmqpIoFault{AmqpIoFault::Kind::Closed, lost_reason});
  bool nothing = true;
  auto r = wire->flush(deadline, &nothing);
  if (nothing_written) *nothing_written = nothing;
  // One byte written is enough to mark every queued settlement as sent, as it is not known which
  // frames got out. This comes before lost(), where fail_unapplied() reads `sent` to choose
  // between an unknown outcome and one that was not sent.
  if (r || !nothing)
    for (auto& u : unapplied) u.sent = true;
  if (!r) lost(r.error().text);
  return r;
}

std::expected<void*, ErrorText> AmqpConnection::Impl::rpc(Words what, amqp_channel_t channel, amqp_method_number_t id,
                                                          void* decoded, amqp_method_number_t reply, bool recover) {
  // After the return this flag separates a refusal, where the broker closed the channel, from a
  // lost connection. open_session_steps() goes on after the first and gives up after the second.
  channel_closed = false;
  const auto deadline = reply_deadline();
  // What has already arrived may close the channel or drop the connection, so `wire` and
  // `session_broken` are looked at only after this read.
  read_before_write(deadline);
  if (!wire) return Fault(cut_text(what, AmqpIoFault{AmqpIoFault::Kind::Closed, lost_reason}, false));
  if (channel == kSession && session_broken) {
    const ErrorText text = ErrorText::format("the channel closed; the request was not sent: {}", *session_broken);
    return Fault(what.view().empty() ? text : ErrorText::format("{}: {}", what, text));
  }
  if (!put_method(channel, id, decoded)) return Fault(ErrorText::format("{}: cannot encode the request", what));
  bool nothing_written = true;
  if (auto w = flush(deadline, &nothing_written); !w) return Fault(cut_text(what, w.error(), !nothing_written));
  return await(what, channel, reply, deadline, recover);
}

// Waits for `reply` on `channel` and hands frames that are not its answer to dispatch(), which may
// itself drop the connection; hence `wire` is tested on each turn. A close of the channel is
// answered here and returned as the error.
std::expected<void*, ErrorText> AmqpConnection::Impl::await(Words what, amqp_channel_t channel,
                                                            amqp_method_number_t reply, Clock::time_point deadline,
                                                            bool recover) {
  const auto fail = [&](ErrorText text) -> std::expected<void*, ErrorText> {
    return Fault(what.view().empty() ? std::move(text) : ErrorText::format("{}: {}", what, text));
  };
  while (wire) {
    auto f = wire->next(deadline);
    // An empty result is a timeout. The connection is dropped for it too: a reply that came late
    // would be taken for the answer to a later request.
    if (!f || !*f) {
      const AmqpIoFault cause = f ? AmqpIoFault{AmqpIoFault::Kind::Timeout, ErrorText(kTimedOut)} : f.error();
      lost(cause.text);
      return Fault(cut_text(what, cause, true));
    }
    const AmqpFrame& frame = **f;
    if (frame.type == kFrameMethod && frame.channel == 0 && frame.payload.size() >= 4 &&
        method_id(frame.payload) == AMQP_CONNECTION_CLOSE_METHOD) {
      // The broker's own answer: it closes the connection.
      dispatch(frame);
      return fail(lost_reason);
    }
    // While a message's content is still being gathered on this channel, a method there is not
    // taken as the reply.
    if (frame.type != kFrameMethod || frame.channel != channel || frame.payload.size() < 4 ||
        contents.contains(channel)) {
      dispatch(frame);
      continue;
    }
    const amqp_method_number_t id = method_id(frame.payload);
    if (id != reply && id != AMQP_CHANNEL_CLOSE_METHOD) {
      dispatch(frame);
      continue;
    }
    void* decoded = decode_method(id, reply_pool, frame.payload);
    if (!decoded) {
      const ErrorText text = ErrorText::format("an unreadable method {:#x}", id);
      lost(text);
      return fail(text);
    }
    if (id == reply) {
      if (id == AMQP_CHANNEL_OPEN_OK_METHOD) channel_open[channel] = true;
      // Settlements share the session channel with the requests, so a reply there answers for them
      // as well. fence() rests on this.
      if (channel == kSession) applied();
      return decoded;
    }
    channel_open[channel] = false;
    const auto* m = static_cast<const amqp_channel_close_t*>(decoded);
    ErrorText text = close_text("channel", m->reply_code, m->reply_text);
    amqp_channel_close_ok_t ok{};
    put_method(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    (void)flush(reply_deadline());
    channel_closed = true;
    if (channel == kSession) {
      contents.erase(kSession);
      // open_channel() and open_session_steps() pass false: they are rebuilding the channel and
      // deal with the refusal themselves.
      if (recover) session_closed(text);
    }
    return fail(std::move(text));
  }
  // Lost while dispatching what came before the reply.
  return Fault(cut_text(what, AmqpIoFault{AmqpIoFault::Kind::Other, lost_reason}, true));
}

// ---- the session channel --------------------------------------------------------------------

// The session channel, in confirm mode with its prefetch. The deliveries
// of the channels before it are gone back to their queues.
AmqpConnection::Impl::Result AmqpConnection::Impl::open_channel() {
  // A new channel gets a new number, which lets deliveries of earlier ones be told apart and
  // dropped. Publish confirms count from 1 again on each channel in confirm mode, so `next_seq`
  // must restart with it.
  ++generation;
  next_seq = 1;
  contents.erase(kSession);
  for (auto& [tag, c] : consumers) c.deliveries->drop_before(generation);
  amqp_channel_open_t open{};
  open.out_of_band = amqp_empty_bytes;
  if (auto r = rpc("channel.open", kSession, AMQP_CHANNEL_OPEN_METHOD, &open, AMQP_CHANNEL_OPEN_OK_METHOD, false); !r)
    return Fault(r.error());
  amqp_confirm_select_t select{};
  if (auto r =
          rpc("confirm.select", kSession, AMQP_CONFIRM_SELECT_METHOD, &select, AMQP_CONFIRM_SELECT_OK_METHOD, false);
      !r)
    return Fault(r.error());
  amqp_basic_qos_t qos{0, options.prefetch, 0};
  if (auto r = rpc("basic.qos", kSession, AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD, false); !r)
    return Fault(r.error());
  return {};
}

// The session channel with its queues and consumers. A queue or consumer
// the broker refuses now (its channel closed) fails alone: the queue is no
// longer declared, the consumer ends with the broker's reason.
AmqpConnection::Impl::Result AmqpConnection::Impl::open_session() {
  // A set-up already under way keeps its own deadline; only the call that set `setup_until` puts
  // it back.
  const bool own = setup_until == Clock::time_point::max();
  if (own) setup_until = Clock::now() + options.connect_timeout;
  auto r = open_session_steps();
  if (own) setup_until = Clock::time_point::max();
  return r;
}

AmqpConnection::Impl::Result AmqpConnection::Impl::open_session_steps() {
  // This comes first because rpc() refuses every request on the session channel while a reason is
  // set.
  session_broken.reset();
  if (auto r = open_channel(); !r) return r;
  for (auto it = declared.begin(); it != declared.end();) {
    amqp_queue_declare_t d{};
    d.queue = bytes_of(*it);
    d.durable = 1;
    d.arguments = amqp_empty_table;
    if (auto r = rpc("queue.declare", kSession, AMQP_QUEUE_DECLARE_METHOD, &d, AMQP_QUEUE_DECLARE_OK_METHOD, false);
        r) {
      ++it;
      continue;
    } else if (!channel_closed) {
      // The channel was not closed, so this is no refusal of one queue: the whole session fails.
      return Fault(r.error());
    }
    // Queues declared earlier outlive the channel, so the loop goes on from the next one.
    // Consumers do not, which is why theirs starts over.
    it = declared.erase(it);
    if (auto o = open_channel(); !o) return o;
  }
  // Each refusal closes the channel, and with it the consumers registered
  // before: start again without the refused one.
  for (bool again = true; again;) {
    again = false;
    for (auto it = consumers.begin(); it != consumers.end(); ++it) {
      amqp_basic_consume_t c{};
      c.queue = bytes_of(it->second.queue);
      c.consumer_tag = bytes_of(it->first);
      c.arguments = amqp_empty_table;
      auto r = rpc("basic.consume", kSession, AMQP_BASIC_CONSUME_METHOD, &c, AMQP_BASIC_CONSUME_OK_METHOD, false);
      if (r) continue;
      if (!channel_closed) return Fault(r.error());
      it->second.deliveries->end(r.error());
      // The erased iterator cannot be advanced, hence the break. With A, B and C where B is
      // refused, A is registered, B closes the channel, and the next pass registers A and C on the
      // new one.
      consumers.erase(it);
      if (auto o = open_channel(); !o) return o;
      again = true;
      break;
    }
  }
  // A new connection counts as up only here, with its queues and consumers back.
  connected = true;
  idle_down.store(false);
  return {};
}

// Fails each unconfirmed message in its own batch. `pending` and `returned` go together, since
// their sequence numbers mean nothing on the next channel.
void AmqpConnection::Impl::fail_pending(Words what, const ErrorText& reason) {
  const ErrorText text = ErrorText::format(
      "{} with the message written but not confirmed; the broker may have delivered it: {}", what, reason);
  for (auto& [seq, p] : pending) p.batch->finish(p.index, text);
  pending.clear();
  returned.clear();
}

// The broker has handled every settlement written before its last reply.
void AmqpConnection::Impl::applied() {
  for (auto& u : unapplied) {
    // A settlement may carry a failure to report even though the broker applied it.
    if (u.then)
      u.done->set_value(std::unexpected(*u.then));
    else
      u.done->set_value({});
  }
  unapplied.clear();
}

ErrorText AmqpConnection::Impl::unknown_text(Words what, AmqpSettle how, const ErrorText& reason) {
  return ErrorText::format(
      "{} with the {} written but not known to be applied; the broker may deliver the message again: {}", what,
      how == AmqpSettle::Ack ? Words("ack") : Words("nack"), reason);
}

// Each waiting settlement gets one of three answers. One already sent is Unknown, as the broker
// may or may not have applied it. One not sent is Requeued when only the channel closed, and
// Failed when the connection went.
void AmqpConnection::Impl::fail_unapplied(Words what, const ErrorText& reason, bool channel_only) {
  using Kind = AmqpSettleFailure::Kind;
  for (auto& u : unapplied) {
    if (u.sent)
      u.done->set_value(
          std::unexpected(AmqpSettleFailure{Kind::Unknown, unknown_text(what, u.how, reason), 0, u.count}));
    else if (channel_only)  // what follows the broker's close on the channel is ignored
      u.done->set_value(std::unexpected(AmqpSettleFailure{Kind::Requeued, ErrorText(kRequeued), 0, u.count}));
    else
      u.done->set_value(std::unexpected(AmqpSettleFailure{
          Kind::Failed, ErrorText::format("{}; the settlement was not sent: {}", what, reason), 0, u.count}));
  }
  unapplied.clear();
}

// A round trip on the session channel after the settlements just written.
// True when it ran.
bool AmqpConnection::Impl::fence() {
  // With nothing to settle there is no traffic. Otherwise basic.qos is repeated with the prefetch
  // already in force, so that it changes nothing but brings a reply. The result is dropped because
  // the settlements are answered elsewhere: by applied() on the reply, by fail_unapplied() on a
  // loss.
  if (unapplied.empty() || !connected) return false;
  amqp_basic_qos_t qos{0, options.prefetch, 0};
  (void)rpc("", kSession, AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD);
  return true;
}

// The broker closed the session channel: what waited on it fails now, the
// channel is opened again before the next command.
void AmqpConnection::Impl::session_closed(const ErrorText& reason) {
  fail_pending("the channel closed", reason);
  fail_unapplied("the channel closed", reason, true);
  contents.erase(kSession);
  // From here on rpc() refuses requests on this channel, until repair() opens it again.
  session_broken = reason;
  retire_generation();
}

void AmqpConnection::Impl::retire_generation() {
  // This is the number the next open_channel() will take. At generation 3 it becomes 4, so all
  // deliveries up to now count as stale even before a new channel exists.
  dead_before = generation + 1;
  for (auto& [tag, c] : consumers) c.deliveries->drop_before(dead_before);
}

void AmqpConnection::Impl::repair() {
  if (!session_broken || !connected) return;
  // A failure that leaves the wire up is turned into a loss, so that reconnecting starts from
  // nothing. With the wire gone, lost() has already run.
  if (auto r = open_session(); !r && wire) lost(r.error());
}

void AmqpConnection::Impl::drop_connection() {
  // The wire is set aside and not freed, because a caller further up, such as pump() inside
  // dispatch(), may still hold a frame that points into its buffer. A second call without a wire
  // leaves the first one in `dropped`.
  if (wire) dropped = std::move(wire);
  connected = false;
  std::ranges::fill(channel_open, false);
  contents.clear();
  retire_generation();
}

// Waiting callers are answered before the state is cleared. Outside an attempt a new round then
// begins, with its first try due at once.
void AmqpConnection::Impl::lost(const ErrorText& cause) {
  fail_pending("the connection dropped", cause);
  fail_unapplied("the connection dropped", cause);
  drop_connection();
  session_broken.reset();
  lost_reason = cause;
  // During connect() the count and the delay belong to maybe_reconnect(), which would otherwise
  // have its back-off reset by each failed try.
  if (connecting) return;  // the attempt's failure
  failed_attempts = 0;
  round_over = false;
  next_attempt = Clock::now();
}

// One attempt of the current round of reconnections, when one is due.
bool AmqpConnection::Impl::maybe_reconnect(bool asked) {
  if (connected) return false;
  if (round_over) {
    if (!asked) return false;
    round_over = false;
    failed_attempts = 0;
    next_attempt = Clock::now();
  }
  if (Clock::now() < next_attempt) return false;
  idle_down.store(false);
  const ErrorText cause = std::exchange(lost_reason, ErrorText());
  auto r = connect();
  lost_reason = cause;  // a step of the attempt is no cause of the drop
  if (r) {
    failed_attempts = 0;
    return true;
  }
  attempt_failure = r.error();
  drop_connection();
  // The delay doubles with each failure: one, two, then four times kFirstRetryDelay. After
  // kConnectAttempts failures the round ends, and the owner thread stops trying by itself.
  if (++failed_attempts >= kConnectAttempts) {
    round_over = true;
    idle_down.store(true);
  } else {
    next_attempt = Clock::now() + kFirstRetryDelay * (1 << (failed_attempts - 1));
  }
  return true;
}

// A call that finds the connection down says so, with the attempt it made, or the drop's cause.
AmqpConnection::Impl::Result AmqpConnection::Impl::usable(Words what) {
  // Reconnecting goes first, as repair() does nothing while disconnected. `connected` is read last
  // because the repair may lose the connection again.
  const bool attempted = maybe_reconnect(true);
  repair();
  if (!connected)
    return Fault(
        ErrorText::format("connection lost; the {} was not sent: {}", what, attempted ? attempt_failure : lost_reason));
  return {};
}

// ---- the owner thread -----------------------------------------------------------------------

void AmqpConnection::Impl::read_before_write(Clock::time_point deadline) {
  if (!wire) return;
  wire->readable();
  pump();
  // A frame begun before the request, finished after it, would pass for its answer.
  while (wire && wire->partial_since()) {
    auto f = wire->next(deadline);
    if (!f) return lost(f.error().text);
    if (!*f) return lost(ErrorText::format("{} to finish what it started sending", Words(kTimedOut)));
    dispatch(**f);
  }
}

void AmqpConnection::Impl::pump() {
  while (wire) {
    // A deadline long past makes next() return what is there without waiting.
    auto f = wire->next(Clock::time_point{});
    if (!f) return lost(f.error().text);
    if (!*f) break;
    dispatch(**f);
  }
}

void AmqpConnection::Impl::flush_queued() {
  if (wire && wire->queued() > 0) (void)flush(reply_deadline());
}

// Drops the connection if a time limit has passed, sends a heartbeat if one is due, and returns
// when run() should look again, at most a second ahead. After a loss it returns `now`, so the
// reconnection is not delayed by a sleep.
AmqpConnection::Impl::Clock::time_point AmqpConnection::Impl::check_deadlines() {
  const auto now = Clock::now();
  auto next = now + std::chrono::seconds(1);
  if (!connected) {
    if (!round_over) next = std::min(next, next_attempt);
    return next;
  }
  const auto bound = options.reply_timeout;
  // The start of the oldest unfinished thing: a partly received frame, or a message whose content
  // is still incomplete on some channel.
  const auto begun = [&] {
    std::optional<Clock::time_point> started = wire->partial_since();
    for (const auto& [channel, c] : contents) started = started ? std::min(*started, c.since) : c.since;
    return started;
  };
  // What has come is read before a deadline is judged passed: nothing is
  // read while a long write goes.
  if (const auto started = begun(); (started && now >= *started + bound) ||
                                    (!pending.empty() && now >= pending.begin()->second.deadline) ||
                                    (heartbeat.count() > 0 && now >= wire->last_read() + 2 * heartbeat)) {
    wire->readable();
    pump();
    if (!connected) return now;
  }
  if (const auto started = begun()) {
    if (now >= *started + bound) {
      lost(ErrorText::format("{} to finish what it started sending", Words(kTimedOut)));
      return now;
    }
    next = std::min(next, *started + bound);
  }
  if (!pending.empty()) {
    const auto at = pending.begin()->second.deadline;
    if (now >= at) {
      lost(ErrorText(kConfirmTimedOut));
      return now;
    }
    next = std::min(next, at);
  }
  // With a heartbeat of 10 s, the connection is given up after 20 s without a byte read, and a
  // beat goes out after 5 s without a write. Zero turns both off.
  if (heartbeat.count() > 0) {
    if (now >= wire->last_read() + 2 * heartbeat) {
      lost("the broker missed its heartbeats");
      return now;
    }
    next = std::min(next, wire->last_read() + 2 * heartbeat);
    // In milliseconds: half of a 1 s heartbeat is no 0.
    const auto half = std::chrono::milliseconds(heartbeat) / 2;
    const auto beat_at = wire->last_write() + half;
    if (now >= beat_at) {
      wire->put_frame(kFrameHeartbeat, 0, {});
      if (!flush(reply_deadline())) return now;
      next = std::min(next, Clock::now() + half);
    } else {
      next = std::min(next, beat_at);
    }
  }
  return next;
}

// `state_lock` is held throughout except during the poll, so connection state is touched by one
// thread at a time. `lock` guards just the command queue and is held briefly, so posting does not
// wait for a running command.
void AmqpConnection::Impl::run() {
  std::unique_lock state(state_lock);
  for (;;) {
    std::deque<std::shared_ptr<Command>> batch;
    bool stop;
    {
      std::lock_guard g(lock);
      batch.swap(commands);
      stop = stopping;
      posted.store(false);
    }
    for (auto& c : batch) {
      if (!c->start()) continue;  // its caller gave up
      c->run(*c);
      // Between commands no frame of a dropped wire is in use, so it can be freed here.
      dropped.reset();
      pump();
    }
    // One round trip serves the whole batch: ten commands that each queue an ack share a single
    // basic.qos.
    fence();
    // Leaving needs an empty batch as well, so commands queued before the stop are still run.
    if (stop && batch.empty()) break;
    repair();
    maybe_reconnect(false);
    pump();
    flush_queued();
    dropped.reset();
    const auto next = check_deadlines();
    dropped.reset();
    // With commands waiting, only a look at the socket: reads are taken
    // only once a poll says the socket has more.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    // Without a wire the descriptor is -1, which poll ignores. A command posted since the swap is
    // not slept through: `posted` makes the timeout 0, and a post during the poll makes `wake_fd`
    // readable.
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {wire ? wire->fd() : -1, POLLIN, 0}};
    // Asleep: a caller may run its command meanwhile (a wire it drops stays
    // in `dropped`, its descriptor open, until this thread frees it).
    state.unlock();
    ::poll(fds, 2, posted.load() ? 0 : static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    state.lock();
    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      [[maybe_unused]] auto got = ::read(wake_fd, &n, sizeof n);
    }
    // A caller may have replaced the wire during the poll. The result is then the old wire's, and
    // costs one read that finds nothing.
    if (wire && fds[1].revents != 0) wire->readable();
    pump();
    flush_queued();
  }
  close_gracefully();
  fail_pending("the connection closed", "the connection was closed");
  fail_unapplied("the connection dropped", "the connection was closed");
  drop_connection();
  dropped.reset();
}

// Closing the connection closes its channels: one reply to wait for.
void AmqpConnection::Impl::close_gracefully() {
  if (!connected) return;
  // poll ignores a descriptor of -1, so the waits below end on the socket or the deadline alone.
  wire->abort_on(-1);
  amqp_connection_close_t close{};
  close.reply_code = AMQP_REPLY_SUCCESS;
  close.reply_text = amqp_empty_bytes;
  const auto deadline = reply_deadline();
  put_method(0, AMQP_CONNECTION_CLOSE_METHOD, &close);
  // The wire's own flush is used so that a failure does not pass through lost(). run() then
  // answers what is left with the reason that the connection was closed.
  if (!wire->flush(deadline)) return;
  // Frames that arrive before the close-ok are thrown away, not dispatched.
  while (wire) {
    auto f = wire->next(deadline);
    if (!f || !*f) return;
    const AmqpFrame& frame = **f;
    if (frame.type == kFrameMethod && frame.channel == 0 && frame.payload.size() >= 4 &&
        method_id(frame.payload) == AMQP_CONNECTION_CLOSE_OK_METHOD)
      return;
  }
}

// The flag is set under the same lock as the push, and run() clears it under that lock with the
// swap, so a command cannot be queued with the flag left false.
std::shared_ptr<Command> AmqpConnection::Impl::post(std::move_only_function<void(CommandState&)> fn) {
  auto c = std::make_shared<Command>();
  c->run = std::move(fn);
  {
    std::lock_guard g(lock);
    commands.push_back(c);
    posted.store(true);
  }
  wake();
  return c;
}

// Runs `fn` on the calling thread while the owner thread sleeps in poll, which saves two thread
// switches. On false `fn` has not been touched, so the caller can still post it.
bool AmqpConnection::Impl::run_here(std::move_only_function<void(CommandState&)>& fn) {
  std::unique_lock state(state_lock, std::try_to_lock);
  if (!state) return false;
  {
    std::lock_guard g(lock);
    if (!commands.empty() || stopping) return false;  // in their order, by the owner thread
  }
  CommandState self;
  self.start();
  fn(self);
  // As after a batch in run(): settlements that `fn` queued are answered before this returns.
  fence();
  pump();
  flush_queued();
  return true;
}

void AmqpConnection::Impl::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto put = ::write(wake_fd, &one, sizeof one);
}

}  // namespace qelm
