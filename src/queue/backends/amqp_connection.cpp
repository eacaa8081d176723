// The calls of callers: each a command for the owner thread.
#include "queue/backends/amqp_connection.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "core/standard_descriptors.hpp"
#include "queue/backends/amqp_impl.hpp"

namespace qelm {

using namespace amqp;

namespace {

amqp_queue_declare_t declaration(std::string_view name, bool passive) {
  amqp_queue_declare_t d{};
  d.queue = bytes_of(name);
  d.passive = passive;
  d.durable = !passive;
  d.arguments = amqp_empty_table;
  return d;
}

std::expected<AmqpDeclareOk, ErrorText> declare_ok(const std::expected<void*, ErrorText>& r) {
  if (!r) return Fault(r.error());
  const auto* ok = static_cast<const amqp_queue_declare_ok_t*>(*r);
  return AmqpDeclareOk{text_of(ok->queue), ok->message_count, ok->consumer_count};
}

}  // namespace

AmqpConnection::AmqpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AmqpConnection::~AmqpConnection() {
  if (impl_->foreign()) {
    // A forked child: the owner thread is the parent's, and so is the
    // connection. Its descriptors close; nothing is written or joined.
    for (int fd : {impl_->wake_fd, impl_->stop_fd, impl_->wire ? impl_->wire->fd() : -1})
      if (fd >= 0) ::close(fd);
    (void)impl_.release();
    return;
  }
  {
    std::lock_guard g(impl_->lock);
    impl_->stopping = true;
  }
  // A set-up under way ends now, not at its deadline.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto put = ::write(impl_->stop_fd, &one, sizeof one);
  impl_->wake();
  if (impl_->owner.joinable()) impl_->owner.join();
}

std::expected<std::shared_ptr<AmqpConnection>, ErrorText> AmqpConnection::open(std::string_view uri,
                                                                               QELMAmqpOptions options) {
  auto endpoint = parse_endpoint(uri, options);
  if (!endpoint) return Fault(endpoint.error());
  auto impl = std::make_unique<Impl>();
  impl->endpoint = std::move(*endpoint);
  impl->options = std::move(options);
  impl->wake_fd = opened_above_standard([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  impl->stop_fd = opened_above_standard([] { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (impl->wake_fd < 0 || impl->stop_fd < 0) return Fault(ErrorText("cannot create an event descriptor"));
  if (auto c = impl->connect(); !c) return Fault(c.error());
  impl->dropped.reset();
  Impl* raw = impl.get();
  impl->owner = std::thread([raw] { raw->run(); });
  return std::shared_ptr<AmqpConnection>(new AmqpConnection(std::move(impl)));
}

const std::string& AmqpConnection::vhost() const { return impl_->endpoint.vhost; }

std::expected<AmqpDeclareOk, ErrorText> AmqpConnection::declare_queue(std::string_view name) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  return impl_->call<AmqpDeclareOk>([impl = impl_.get(),
                                     name = std::string(name)]() -> std::expected<AmqpDeclareOk, ErrorText> {
    if (auto u = impl->usable(); !u) return Fault(u.error());
    auto d = declaration(name, false);
    auto ok =
        declare_ok(impl->rpc("queue.declare", kSession, AMQP_QUEUE_DECLARE_METHOD, &d, AMQP_QUEUE_DECLARE_OK_METHOD));
    if (ok) impl->declared.insert(name);
    return ok;
  });
}

std::expected<AmqpDeclareOk, ErrorText> AmqpConnection::inspect_queue(std::string_view name) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  return impl_->call<AmqpDeclareOk>([impl = impl_.get(),
                                     name = std::string(name)]() -> std::expected<AmqpDeclareOk, ErrorText> {
    if (auto u = impl->usable(); !u) return Fault(u.error());
    auto d = declaration(name, true);
    // One deadline for the call's exchanges.
    impl->call_until = impl->reply_deadline();
    struct Until {
      Impl* impl;
      ~Until() { impl->call_until = Clock::time_point::max(); }
    } until{impl};
    // A broker that allows one channel: the session's, reopened when the queue is missing.
    if (impl->channels < kInspect)
      return declare_ok(
          impl->rpc("queue.declare", kSession, AMQP_QUEUE_DECLARE_METHOD, &d, AMQP_QUEUE_DECLARE_OK_METHOD));
    amqp_channel_open_t open{amqp_empty_bytes};
    if (auto r = impl->rpc("channel.open", kInspect, AMQP_CHANNEL_OPEN_METHOD, &open, AMQP_CHANNEL_OPEN_OK_METHOD); !r)
      return Fault(r.error());
    auto out =
        declare_ok(impl->rpc("queue.declare", kInspect, AMQP_QUEUE_DECLARE_METHOD, &d, AMQP_QUEUE_DECLARE_OK_METHOD));
    if (!out) return out;
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_empty_bytes;
    if (auto r = impl->rpc("channel.close", kInspect, AMQP_CHANNEL_CLOSE_METHOD, &close, AMQP_CHANNEL_CLOSE_OK_METHOD);
        !r)
      return Fault(r.error());
    return out;
  });
}

std::expected<void, ErrorText> AmqpConnection::purge_queue(std::string_view name) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  return impl_->call<void>([impl = impl_.get(), name = std::string(name)]() -> std::expected<void, ErrorText> {
    if (auto u = impl->usable(); !u) return u;
    amqp_queue_purge_t p{0, bytes_of(name), 0};
    if (auto r = impl->rpc("queue.purge", kSession, AMQP_QUEUE_PURGE_METHOD, &p, AMQP_QUEUE_PURGE_OK_METHOD); !r)
      return Fault(r.error());
    return {};
  });
}

std::expected<void, ErrorText> AmqpConnection::delete_queue(std::string_view name) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  return impl_->call<void>([impl = impl_.get(), name = std::string(name)]() -> std::expected<void, ErrorText> {
    if (auto u = impl->usable(); !u) return u;
    amqp_queue_delete_t d{};
    d.queue = bytes_of(name);
    if (auto r = impl->rpc("queue.delete", kSession, AMQP_QUEUE_DELETE_METHOD, &d, AMQP_QUEUE_DELETE_OK_METHOD); !r)
      return Fault(r.error());
    if (auto it = impl->declared.find(name); it != impl->declared.end()) impl->declared.erase(it);
    // The broker has ended the queue's consumers with it.
    std::vector<std::string> ended;
    for (const auto& [tag, c] : impl->consumers)
      if (c.queue == name) ended.push_back(tag);
    for (const auto& tag : ended) impl->end_consumer(tag, "the queue was deleted", true);
    return {};
  });
}

std::expected<void, AmqpPublishFailure> AmqpConnection::publish(std::string_view queue,
                                                                std::span<const std::string> bodies) {
  if (bodies.empty()) return {};  // nothing to write, in any process
  if (impl_->foreign()) return std::unexpected(AmqpPublishFailure{0, ErrorText(kConnectionOfAnotherProcess)});
  auto batch = std::make_shared<Batch>(bodies.size());
  batch->bodies = bodies;
  auto written = std::make_shared<std::promise<void>>();
  auto written_future = written->get_future();
  // The queue name and the bodies are the caller's, who waits until this has run.
  auto command = impl_->post([impl = impl_.get(), batch, queue, bodies, written](CommandState&) {
    auto give_up = [&](std::size_t from, const ErrorText& reason) {
      for (std::size_t i = from; i < bodies.size(); ++i) batch->finish(i, reason);
    };
    if (auto u = impl->usable("message"); !u) {
      give_up(0, u.error());
      return written->set_value();
    }
    // A confirmation already on its way confirms none of these.
    impl->read_before_write(impl->reply_deadline());
    if (!impl->wire) {
      give_up(0, ErrorText::format("the connection dropped before the message was written: {}", impl->lost_reason));
      return written->set_value();
    }
    if (impl->session_broken) {
      give_up(0, ErrorText::format("the channel closed; the message was not sent: {}", *impl->session_broken));
      return written->set_value();
    }
    // The properties: persistent.
    char props[16];
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.delivery_mode = 2;
    const int props_size = amqp_encode_properties(AMQP_BASIC_CLASS, &p, amqp_bytes_t{sizeof props, props});
    const std::size_t chunk = impl->wire->frame_max() - kFrameOverhead;
    // Messages are written in runs of about this much; each message's write
    // ends within the reply timeout from its start.
    constexpr std::size_t kRun = 256 << 10;
    std::size_t first_unflushed = 0;
    Clock::time_point run_deadline{}, message_deadline{};
    // Where each message of the run ends among the bytes queued.
    std::vector<std::size_t> ends;
    bool carried = false;  // the run's first message was written in part by the run before
    std::string header;
    // Writes what is queued: the messages before `upto`, and the one at `upto` in part when `inside`.
    auto flush_run = [&](std::size_t upto, bool inside) {
      if (auto w = impl->flush(run_deadline); !w) {
        const std::size_t went = impl->dropped ? impl->dropped->flushed() : 0;
        const ErrorText cause = ErrorText::format("basic.publish: {}", w.error().text);
        const ErrorText before = ErrorText::format("the connection dropped before the message was written: {}", cause);
        const ErrorText during = ErrorText::format(
            "the connection dropped while the message was written; the broker may have delivered it: {}", cause);
        // A content cut off before its end is dropped with the connection.
        const ErrorText part = ErrorText::format(
            "the connection dropped before the whole message was written; the broker did not take it: {}", cause);
        // Of message i of the run: written whole, in part (this run or, the
        // first, an earlier one), or not at all.
        const auto fate = [&](std::size_t i) -> const ErrorText& {
          const std::size_t k = i - first_unflushed;
          if (k < ends.size() && ends[k] <= went) return during;
          if (went > (k == 0 ? 0 : ends[k - 1]) || (k == 0 && carried)) return part;
          return before;
        };
        for (std::size_t i = first_unflushed; i < upto; ++i) batch->finish(i, fate(i));
        if (inside) batch->finish(upto, fate(upto));
        give_up(upto, before);
        return false;
      }
      const auto deadline = impl->reply_deadline();
      for (std::size_t i = first_unflushed; i < upto; ++i)
        impl->pending.emplace(impl->next_seq++, Impl::Pending{batch, i, deadline});
      first_unflushed = upto;
      carried = inside;
      ends.clear();
      run_deadline = message_deadline;  // of the message still in part, if any
      return true;
    };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      message_deadline = impl->reply_deadline();
      if (impl->wire->queued() == 0) run_deadline = message_deadline;
      amqp_basic_publish_t m{};
      m.exchange = amqp_empty_bytes;
      m.routing_key = bytes_of(queue);
      m.mandatory = 1;
      if (props_size < 0 || !impl->put_method(kSession, AMQP_BASIC_PUBLISH_METHOD, &m)) {
        if (flush_run(i, false)) give_up(i, "basic.publish: cannot encode the message");
        return written->set_value();
      }
      const std::string_view body = bodies[i];
      header.clear();
      const std::uint64_t size = body.size();
      const char head[12] = {0,
                             60,
                             0,
                             0,
                             static_cast<char>(size >> 56),
                             static_cast<char>(size >> 48),
                             static_cast<char>(size >> 40),
                             static_cast<char>(size >> 32),
                             static_cast<char>(size >> 24),
                             static_cast<char>(size >> 16),
                             static_cast<char>(size >> 8),
                             static_cast<char>(size)};
      header.append(head, sizeof head).append(props, static_cast<std::size_t>(props_size));
      impl->wire->put_frame(kFrameHeader, kSession, header);
      for (std::size_t at = 0; at < body.size(); at += chunk) {
        impl->wire->put_frame(kFrameBody, kSession, body.substr(at, chunk));
        if (impl->wire->queued() >= kRun && at + chunk < body.size() && !flush_run(i, true))
          return written->set_value();
      }
      ends.push_back(impl->wire->queued());
      if (impl->wire->queued() >= kRun && !flush_run(i + 1, false)) return written->set_value();
    }
    flush_run(bodies.size(), false);
    written->set_value();
  });
  if (written_future.wait_for(impl_->queue_wait()) != std::future_status::ready) {
    if (command->move(CommandState::Queued, CommandState::Abandoned))
      return std::unexpected(AmqpPublishFailure{0, ErrorText(kMessageNotSent)});
    written_future.wait();  // each write ends within the reply timeout
  }
  // The owner thread drops the connection when a confirmation is late; this wait only backs it up.
  std::unique_lock g(batch->lock);
  const bool all = batch->done_cv.wait_for(g, 2 * impl_->options.reply_timeout, [&] { return batch->remaining == 0; });
  batch->gone = true;  // the bodies are no longer read
  if (!all) {
    const auto first = std::find(batch->done.begin(), batch->done.end(), false) - batch->done.begin();
    if (batch->failure && batch->failure->index < static_cast<std::size_t>(first))
      return std::unexpected(*batch->failure);
    return std::unexpected(AmqpPublishFailure{static_cast<std::size_t>(first), ErrorText(kUnconfirmed)});
  }
  if (batch->failure) return std::unexpected(*batch->failure);
  return {};
}

std::expected<std::shared_ptr<AmqpDeliveries>, ErrorText> AmqpConnection::consume(std::string_view queue,
                                                                                  std::string_view tag) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  using R = std::expected<std::shared_ptr<AmqpDeliveries>, ErrorText>;
  return impl_->call<std::shared_ptr<AmqpDeliveries>>(
      [impl = impl_.get(), queue = std::string(queue), tag = std::string(tag)]() -> R {
        if (impl->consumers.contains(tag))
          return Fault(ErrorText::format("consumer tag already in use: {}", PeerText(tag)));
        if (auto u = impl->usable(); !u) return Fault(u.error());
        amqp_basic_consume_t c{};
        c.queue = bytes_of(queue);
        c.consumer_tag = bytes_of(tag);
        c.arguments = amqp_empty_table;
        auto deliveries = std::make_shared<AmqpDeliveries>();
        // Registered before the reply: deliveries may come right behind it.
        impl->consumers.emplace(tag, Impl::Consumer{queue, deliveries});
        if (auto r = impl->rpc("basic.consume", kSession, AMQP_BASIC_CONSUME_METHOD, &c, AMQP_BASIC_CONSUME_OK_METHOD);
            !r) {
          if (auto it = impl->consumers.find(tag); it != impl->consumers.end() && it->second.deliveries == deliveries)
            impl->consumers.erase(it);
          return Fault(r.error());
        }
        return deliveries;
      },
      // Registered for a caller gone: nobody would ever take its deliveries.
      [impl = impl_.get(), tag = std::string(tag)](R& r) {
        if (!r) return;
        impl->end_consumer(tag, ErrorText(kTimedOut));
        if (!impl->connected) return;
        amqp_basic_cancel_t c{bytes_of(tag), 0};
        (void)impl->rpc("basic.cancel", kSession, AMQP_BASIC_CANCEL_METHOD, &c, AMQP_BASIC_CANCEL_OK_METHOD);
      });
}

std::expected<void, ErrorText> AmqpConnection::cancel(std::string_view tag, std::vector<AmqpSettlement> handed_out,
                                                      const AmqpDeliveries* of) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  return impl_->call<void>(
      [impl = impl_.get(), tag = std::string(tag), handed_out = std::move(handed_out),
       of]() -> std::expected<void, ErrorText> {
        // After the consumer's end: the broker sends them to no consumer of it again.
        const auto give_back = [&] {
          for (const AmqpSettlement& s : handed_out) {
            if (!impl->connected || s.generation != impl->generation) continue;  // requeued with their channel
            amqp_basic_nack_t nack{s.tag, 0, 1};
            impl->put_method(kSession, AMQP_BASIC_NACK_METHOD, &nack);
          }
          impl->flush_queued();
        };
        auto it = impl->consumers.find(tag);
        // Ended already, and its tag taken by a newer consumer: that one stays.
        if (it != impl->consumers.end() && of && it->second.deliveries.get() != of) {
          give_back();
          return {};
        }
        // A closed channel has ended its consumers and requeued their deliveries.
        if (it == impl->consumers.end() || !impl->connected || impl->session_broken) {
          impl->end_consumer(tag, "the consumer was cancelled");
          give_back();
          return {};
        }
        amqp_basic_cancel_t c{bytes_of(tag), 0};
        // Deliveries that come before the broker's answer still go to the consumer: given back below.
        auto r = impl->rpc("basic.cancel", kSession, AMQP_BASIC_CANCEL_METHOD, &c, AMQP_BASIC_CANCEL_OK_METHOD);
        impl->end_consumer(tag, "the consumer was cancelled");
        give_back();
        if (!r) return Fault(r.error());
        return {};
      },
      {}, true);  // a consumer left registered would hold its prefetch for ever
}

std::expected<std::optional<AmqpDelivery>, ErrorText> AmqpConnection::receive(AmqpDeliveries& deliveries,
                                                                              std::chrono::milliseconds timeout) {
  if (impl_->foreign()) return Fault(ErrorText(kConnectionOfAnotherProcess));
  if (impl_->idle_down.load() && !impl_->nudged.exchange(true))
    impl_->post([impl = impl_.get()](CommandState&) {
      impl->nudged.store(false);
      impl->maybe_reconnect(true);
    });
  return deliveries.next(timeout);
}

std::expected<void, AmqpSettleFailure> AmqpConnection::settle(std::span<const AmqpSettlement> settlements) {
  if (impl_->foreign())
    return std::unexpected(AmqpSettleFailure{AmqpSettleFailure::Kind::Failed, ErrorText(kConnectionOfAnotherProcess), 0,
                                             settlements.size()});
  using Kind = AmqpSettleFailure::Kind;
  const std::size_t n = settlements.size();
  if (n == 0) return {};
  auto done = std::make_shared<std::promise<std::expected<void, AmqpSettleFailure>>>();
  auto future = done->get_future();
  // Written here; done once a later reply on the channel shows the broker has them.
  std::move_only_function<void(CommandState&)> work =
      [impl = impl_.get(), items = std::vector<AmqpSettlement>(settlements.begin(), settlements.end()),
       done](CommandState&) {
        auto fail = [&](AmqpSettleFailure f) { done->set_value(std::unexpected(std::move(f))); };
        // Of a channel gone: requeued with it, whatever the connection is now.
        const auto requeued = [&](const AmqpSettlement& s) {
          return s.generation < impl->dead_before || s.generation != impl->generation;
        };
        if (items[0].generation < impl->dead_before) return fail({Kind::Requeued, ErrorText(kRequeued), 0, 1});
        if (auto u = impl->usable("settlement"); !u) return fail({Kind::Failed, u.error(), 0, items.size()});
        std::size_t i = 0;
        std::optional<AmqpSettleFailure> stop;
        for (; i < items.size(); ++i) {
          const AmqpSettlement& s = items[i];
          if (requeued(s)) {
            stop = AmqpSettleFailure{Kind::Requeued, ErrorText(kRequeued), i, 1};
            break;
          }
          if (s.how == AmqpSettle::Ack) {
            amqp_basic_ack_t a{s.tag, 0};
            impl->put_method(kSession, AMQP_BASIC_ACK_METHOD, &a);
          } else {
            amqp_basic_nack_t k{s.tag, 0, s.how == AmqpSettle::Requeue};
            impl->put_method(kSession, AMQP_BASIC_NACK_METHOD, &k);
          }
        }
        if (i == 0) return fail(std::move(*stop));
        // Written with the fence that follows this turn's commands.
        impl->unapplied.push_back(Impl::Unapplied{done, items[0].how, i, std::move(stop)});
      };
  if (impl_->run_here(work)) return future.get();
  auto command = impl_->post(std::move(work));
  if (future.wait_for(impl_->queue_wait()) == std::future_status::ready) return future.get();
  if (command->move(CommandState::Queued, CommandState::Abandoned))
    return std::unexpected(AmqpSettleFailure{Kind::Failed, ErrorText(kSettlementNotSent), 0, n});
  if (future.wait_for(impl_->run_wait()) == std::future_status::ready) return future.get();
  return std::unexpected(AmqpSettleFailure{Kind::Unknown, ErrorText(kOutcomeUnknown), 0, n});
}

}  // namespace qelm
