// What the broker sends on its own: deliveries and their content, publish
// confirmations and returns, cancellations and closes. Each frame is taken
// as it comes, whatever exchange is waiting, and checked against the bounds
// before anything of it is kept.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "queue/backends/amqp_impl.hpp"

namespace qelm {

using namespace amqp;

// ---- deliveries ---------------------------------------------------------------------------

std::expected<std::optional<AmqpDelivery>, ErrorText> AmqpDeliveries::next(std::chrono::milliseconds timeout) {
  std::unique_lock g(lock_);
  // The predicate is tested before sleeping and after each wake, so a message already queued comes
  // back even with a zero timeout. Running out of time gives an empty optional, not an error.
  if (!ready_.wait_for(g, timeout, [&] { return !waiting_.empty() || ended_; })) return std::nullopt;
  if (ended_) return Fault(*ended_);
  AmqpDelivery d = std::move(waiting_.front());
  waiting_.pop_front();
  return d;
}

// Returns how many wait with this one included, or 0 when it was not taken: the queue has ended,
// or the message's generation is below the floor.
std::size_t AmqpDeliveries::push(AmqpDelivery d) {
  std::size_t n;
  {
    std::lock_guard g(lock_);
    if (ended_ || d.generation < floor_) return 0;
    waiting_.push_back(std::move(d));
    n = waiting_.size();
  }
  ready_.notify_one();
  return n;
}

std::size_t AmqpDeliveries::size() {
  std::lock_guard g(lock_);
  return waiting_.size();
}

std::deque<AmqpDelivery> AmqpDeliveries::take_all() {
  std::lock_guard g(lock_);
  return std::exchange(waiting_, {});
}

void AmqpDeliveries::end(ErrorText reason, bool queue_gone) {
  {
    std::lock_guard g(lock_);
    // The first end decides the reason; a later one changes neither it nor `queue_gone_`, and just
    // clears and wakes again.
    if (!ended_) {
      ended_ = std::move(reason);
      queue_gone_ = queue_gone;
    }
    waiting_.clear();
  }
  ready_.notify_all();
}

std::optional<ErrorText> AmqpDeliveries::queue_gone() {
  std::lock_guard g(lock_);
  if (!queue_gone_) return std::nullopt;
  return ended_;
}

void AmqpDeliveries::drop_before(std::uint64_t generation) {
  std::lock_guard g(lock_);
  // The floor only rises, so push keeps refusing retired generations. With a floor of 3, a call
  // with 2 changes nothing, and one with 5 also erases waiting messages of generations 3 and 4.
  floor_ = std::max(floor_, generation);
  std::erase_if(waiting_, [&](const AmqpDelivery& d) { return d.generation < floor_; });
}

// ---- frames -------------------------------------------------------------------------------

namespace {

std::uint64_t be64(const char* p) {
  std::uint64_t v = 0;
  // Network byte order, highest byte first. Without the cast, a byte such as 0xff could be
  // sign-extended and set all the bits above it.
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

void AmqpConnection::Impl::dispatch(const AmqpFrame& frame) {
  switch (frame.type) {
    case kFrameMethod: {
      // An entry in `contents` lasts from its deliver or return until finish_content extracts it;
      // AMQP allows no other method on that channel in between.
      if (contents.contains(frame.channel))
        return lost(ErrorText::format("a method on channel {} inside a message", frame.channel));
      if (frame.payload.size() < 4) return lost("a method frame too short for its method");
      const amqp_method_number_t id = method_id(frame.payload);
      // `frame_pool` is apart from `reply_pool`, so dispatching does not overwrite a reply still
      // in use. The next dispatched method recycles it: on_method must copy whatever it keeps.
      void* decoded = decode_method(id, frame_pool, frame.payload);
      if (!decoded) return lost(ErrorText::format("an unreadable method {:#x}", id));
      return on_method(frame.channel, id, decoded);
    }
    case kFrameHeader:
      return on_header(frame.channel, frame.payload);
    case kFrameBody:
      return on_body(frame.channel, frame.payload);
    default:
      return;  // a heartbeat: the read itself counts
  }
}

ErrorText AmqpConnection::Impl::unasked_text(amqp_method_number_t id) {
  return ErrorText::format("the broker sent {}, which no request asked for", method_name(id));
}

bool AmqpConnection::Impl::published(amqp_channel_t channel, std::uint64_t tag) const {
  // `next_seq` is not used yet, so with 5 there the tags 1 to 4 pass. Tag 0 is refused even with
  // the multiple flag.
  return channel == kSession && tag != 0 && tag < next_seq;
}

void AmqpConnection::Impl::on_method(amqp_channel_t channel, amqp_method_number_t id, void* decoded) {
  switch (id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(decoded);
      Content c;
      c.consumer = text_of(d->consumer_tag);
      c.delivery_tag = d->delivery_tag;
      c.since = Clock::now();
      if (channel == kSession) {
        // Checked before the content is read. A prefetch of 10 gives a bound of 74: the delivery
        // that finds 74 waiting drops the connection. An unknown consumer passes here, and
        // finish_content gives its message back.
        if (auto it = consumers.find(c.consumer);
            it != consumers.end() && it->second.deliveries->size() >= delivery_bound())
          return lost(ErrorText(kTooManyDeliveries));
      } else {
        // The content frames still have to be read and counted to find their end, but the body is
        // not stored.
        c.keep = false;
      }
      contents.insert_or_assign(channel, std::move(c));
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const auto* m = static_cast<const amqp_basic_return_t*>(decoded);
      Content c;
      c.of = Content::Of::Return;
      c.reason = ErrorText::format("message returned: {} {}", m->reply_code, broker_text(m->reply_text));
      // Only the client's own messages come back: as large as it sent, at most.
      c.keep = channel == kSession && !pending.empty();
      c.since = Clock::now();
      contents.insert_or_assign(channel, std::move(c));
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* a = static_cast<const amqp_basic_ack_t*>(decoded);
      if (!published(channel, a->delivery_tag)) return lost(unasked_text(id));
      confirm(a->delivery_tag, a->multiple != 0, std::nullopt);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* n = static_cast<const amqp_basic_nack_t*>(decoded);
      if (!published(channel, n->delivery_tag)) return lost(unasked_text(id));
      // This reason takes precedence over that of a return matched to the same message (see
      // confirm).
      confirm(n->delivery_tag, n->multiple != 0, ErrorText("the broker refused the message"));
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      const auto* m = static_cast<const amqp_basic_cancel_t*>(decoded);
      if (channel != kSession) return;
      // A copy that outlives both uses: the cancel-ok borrows its bytes, and end_consumer looks
      // the consumer up by it.
      const std::string tag = text_of(m->consumer_tag);
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{bytes_of(tag)};
        put_method(kSession, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      return end_consumer(tag, ErrorText(kBrokerCancelled), true);
    }
    case AMQP_CHANNEL_FLOW_METHOD: {
      amqp_channel_flow_ok_t ok{static_cast<const amqp_channel_flow_t*>(decoded)->active};
      put_method(channel, AMQP_CHANNEL_FLOW_OK_METHOD, &ok);
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_channel_close_t*>(decoded);
      const ErrorText reason = close_text("channel", m->reply_code, m->reply_text);
      // `channel_open` has entries for channels 0 to 2, hence the bound. The channel is marked
      // closed at once, yet the close-ok below may still be written: it is one of the two methods
      // allowed on a closed channel.
      if (channel <= kInspect) channel_open[channel] = false;
      amqp_channel_close_ok_t ok{};
      put_method(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      if (channel == kSession) session_closed(reason);
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(decoded);
      const ErrorText reason = close_text("connection", m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      // Written through the wire itself, with the result ignored: Impl::flush drops the connection
      // on failure, and the broker's own reason should be the one reported by lost.
      put_method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      (void)wire->flush(reply_deadline());
      return lost(reason);
    }
    // login announces the connection.blocked capability, so these may come at any time; in the
    // default case they would drop the connection.
    case AMQP_CONNECTION_BLOCKED_METHOD:
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      return;
    default:
      // A reply the exchange waiting (if any) did not take: no request asked for it.
      return lost(unasked_text(id));
  }
}

void AmqpConnection::Impl::on_header(amqp_channel_t channel, std::string_view payload) {
  auto it = contents.find(channel);
  if (it == contents.end() || it->second.have_header)
    return lost(ErrorText::format("a content header on channel {} with no message to carry", channel));
  if (payload.size() < 14) return lost("a content header too short for its fields");
  Content& c = it->second;
  // The size follows the class and weight, two bytes each. The property flags after it complete
  // the 14 bytes required above; the properties themselves are not read.
  c.size = be64(payload.data() + 4);
  if (c.size > options.max_body)
    return lost(
        ErrorText::format("a message body of {} bytes is over the bound of {} bytes", c.size, options.max_body));
  c.have_header = true;
  // The announced size is no proof that the bytes will come, so at most 1 MiB is set aside: a body
  // announced as 50 MiB starts with 1 MiB and grows as frames arrive.
  if (c.keep) c.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(c.size, 1 << 20)));
  // An empty body has no body frame to complete it. Left in `contents`, it would make the next
  // method on this channel look like one inside a message.
  if (c.size == 0) finish_content(channel);
}

void AmqpConnection::Impl::on_body(amqp_channel_t channel, std::string_view payload) {
  auto it = contents.find(channel);
  if (it == contents.end() || !it->second.have_header)
    return lost(ErrorText::format("a content body on channel {} before its header", channel));
  Content& c = it->second;
  // `got` never exceeds `size`, so the subtraction cannot wrap. With 8 of 10 bytes read, a frame
  // of 2 completes the body and one of 3 drops the connection.
  if (payload.size() > c.size - c.got) return lost("a message body longer than its header announced");
  if (c.keep) c.body.append(payload);
  c.got += payload.size();
  if (c.got == c.size) finish_content(channel);
}

void AmqpConnection::Impl::finish_content(amqp_channel_t channel) {
  // Taken out of the map first, which frees the channel for its next method on every path below;
  // the node keeps the content alive until the return.
  auto node = contents.extract(channel);
  Content& c = node.mapped();
  if (channel != kSession) return;
  if (c.of == Content::Of::Return) {
    if (!c.keep) return;
    // No more returns wait than messages: a surplus drops the oldest.
    if (returned.size() >= pending.size()) returned.pop_front();
    returned.push_back(Returned{std::move(c.reason), std::move(c.body)});
    return;
  }
  // Looked up again by tag, since the consumer may have gone between the deliver method and the
  // last body frame.
  auto it = consumers.find(c.consumer);
  if (it == consumers.end()) {
    // For a consumer ended or cancelled meanwhile: back to its queue.
    amqp_basic_nack_t nack{c.delivery_tag, 0, 1};
    put_method(kSession, AMQP_BASIC_NACK_METHOD, &nack);
    return;
  }
  // Delivery tags count per channel, so the generation goes with the tag to tell which opening of
  // the session channel it belongs to.
  it->second.deliveries->push(AmqpDelivery{c.delivery_tag, generation, std::move(c.body)});
}

void AmqpConnection::Impl::confirm(std::uint64_t tag, bool multiple, std::optional<ErrorText> refused) {
  auto end = pending.upper_bound(tag);
  // With 3, 5 and 7 pending, tag 5 covers 3 and 5 when multiple, else 5 alone. Tag 4 alone finds
  // nothing, and tag 2 with multiple starts at 3, past the tag; the check below ends both.
  auto begin = multiple ? pending.begin() : pending.find(tag);
  if (begin == pending.end() || begin->first > tag) return;
  if (!multiple) end = std::next(begin);
  // Each return waiting belongs to a message of this range with its body;
  // one matched by none stays for a later confirmation.
  std::map<std::uint64_t, ErrorText> returns;
  // Oldest return first, each taking the lowest number in the range that is still free and may
  // have its body. Two returns with equal bodies thus go to two different messages.
  for (auto r = returned.begin(); r != returned.end();) {
    auto it = begin;
    for (; it != end; ++it)
      if (!returns.contains(it->first) && it->second.batch->may_be(it->second.index, r->body)) break;
    if (it == end) {
      ++r;
      continue;
    }
    returns.emplace(it->first, std::move(r->reason));
    r = returned.erase(r);
  }
  for (auto it = begin; it != end;) {
    std::optional<ErrorText> reason = refused;
    if (auto r = returns.find(it->first); !reason && r != returns.end()) reason = std::move(r->second);
    it->second.batch->finish(it->second.index, std::move(reason));
    it = pending.erase(it);
  }
}

void AmqpConnection::Impl::give_back_and_end(AmqpDeliveries& deliveries, ErrorText reason, bool queue_gone) {
  for (const auto& d : deliveries.take_all()) {
    if (!connected || d.generation != generation) continue;  // requeued with their channel
    // Nacked one by one: the multiple flag would also settle lower tags already handed out to
    // receivers and not yet settled.
    amqp_basic_nack_t nack{d.tag, 0, 1};
    put_method(kSession, AMQP_BASIC_NACK_METHOD, &nack);
  }
  if (wire && wire->queued() > 0) (void)flush(reply_deadline());
  deliveries.end(std::move(reason), queue_gone);
}

void AmqpConnection::Impl::end_consumer(std::string_view tag, ErrorText reason, bool queue_gone) {
  auto it = consumers.find(tag);
  if (it == consumers.end()) return;
  // The queue is held here and its entry erased before anything is written, so a delivery
  // completed later finds no consumer and is nacked by finish_content.
  auto deliveries = std::move(it->second.deliveries);
  consumers.erase(it);
  give_back_and_end(*deliveries, std::move(reason), queue_gone);
}

}  // namespace qelm
