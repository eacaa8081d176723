#pragma once
// One AMQP 0-9-1 connection, owned by a thread of its own that reads and
// writes its frames (rabbitmq-c serves as the codec only): every use is a
// command that thread runs, and the caller waits for its completion, so any
// number of threads may use the connection at once. A settlement found with
// that thread asleep and no command waiting runs on the caller's thread, under
// the lock the owner thread holds but while it sleeps.
//
// The session channel is in confirm mode: a publish completes once the broker
// confirms it (persistent, mandatory: a message no queue takes fails).
// Deliveries go to the consumer registered under their tag, at most
// `prefetch` unsettled per consumer (a broker that sends 64 more, or a body
// over `max_body`, loses the connection before any of it is kept), whatever
// exchange is waiting when they come. AMQP answers no settlement:
// settlements written together are done once a later reply on their channel
// shows the broker has handled them, so a receipt is at-least-once and a
// settlement cut off before that reply fails as not known to be applied.
// Every read and write is bounded by the deadline of the exchange it serves
// (the reply timeout; a frame begun and not finished, too; the writing of a
// message, from its first byte to its last); an exchange past it, a
// publish's confirmation included, drops the connection, judged only once
// what has come is read. Nothing is written on a channel that is not open.
// The connection serves only the process that opened it: in a forked child
// every call fails at once and nothing is written. A command
// whose caller gave up before it was taken up is never sent. A channel the
// broker closes is reopened and its consumers registered again; a lost
// connection is reopened (200 ms doubling, 7 attempts a round, a new round at
// the next use, a receive included) with its queues declared and its
// consumers registered again; a queue or consumer that cannot be set up again
// fails alone. A consumer that ends (cancelled, its queue deleted) gives back
// the deliveries it holds. Broker texts are shown as UTF-8 with control
// characters escaped, bounded. No text shows a credential.
//
//   auto amqp = AmqpConnection::open("amqp://app:pw@127.0.0.1:5672/%2f");
//   (*amqp)->declare_queue("jobs");
//   auto deliveries = (*amqp)->consume("jobs", "worker-1");
//   (*amqp)->publish("jobs", bodies);                                  // waits for the confirms
//   auto d = (*amqp)->receive(**deliveries, std::chrono::seconds(5));   // nothing after the wait
//   (*amqp)->settle({{(*d)->tag, (*d)->generation, AmqpSettle::Ack}});

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

struct QELMAmqpOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // Each broker exchange: an RPC, a publish's confirmation, a settlement.
  std::chrono::milliseconds reply_timeout{10000};
  // For a URI that names no user.
  std::string default_user = "guest";
  std::string default_password = "guest";
  // Unsettled deliveries per consumer.
  std::uint16_t prefetch = 100;
  std::uint16_t heartbeat_secs = 60;
  // The largest message body taken from the broker (RabbitMQ's own default bound).
  std::uint64_t max_body = 128ull << 20;
  // Trusted roots for amqps://; empty: SSL_CERT_FILE, else the TLS library's own file.
  std::string ca_file;
};

struct AmqpDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

// A delivery; `generation` names the channel it came on.
struct AmqpDelivery {
  std::uint64_t tag = 0;
  std::uint64_t generation = 0;
  std::string body;
};

// The deliveries of one consumer, waiting to be taken.
class AmqpDeliveries {
 public:
  // The next delivery, waiting at most `timeout`; once the consumer has
  // ended, why.
  std::expected<std::optional<AmqpDelivery>, ErrorText> next(std::chrono::milliseconds timeout);
  // The number now waiting.
  std::size_t push(AmqpDelivery d);
  std::size_t size();
  // Takes out all that waits.
  std::deque<AmqpDelivery> take_all();
  // Drops the deliveries of channels before `generation` (the broker requeued
  // them); none of them is taken in later.
  void drop_before(std::uint64_t generation);
  // No more deliveries: what waits is dropped, and each later `next` fails
  // with `reason`. `queue_gone`: the consumer's queue was deleted (or the
  // broker cancelled the consumer), so what was taken from it can be settled
  // no more.
  void end(ErrorText reason, bool queue_gone = false);
  // Why, once the consumer ended with its queue gone.
  std::optional<ErrorText> queue_gone();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<AmqpDelivery> waiting_;
  std::optional<ErrorText> ended_;
  bool queue_gone_ = false;
  std::uint64_t floor_ = 0;  // the oldest generation still live
};

enum class AmqpSettle { Ack, Requeue, Reject };

struct AmqpSettlement {
  std::uint64_t tag = 0;
  std::uint64_t generation = 0;
  AmqpSettle how = AmqpSettle::Ack;
};

// Of settlements written in one go: those before `index` are done, the
// `count` from `index` on share `kind`, those after them were not sent.
struct AmqpSettleFailure {
  enum class Kind {
    Failed,    // not sent
    Requeued,  // the delivery's channel has closed since: the broker requeued it
    Unknown,   // sent, but the channel or the connection went before the broker was known to have it
  };
  Kind kind = Kind::Failed;
  ErrorText reason;
  std::size_t index = 0;
  std::size_t count = 1;
};

struct AmqpPublishFailure {
  std::size_t index = 0;  // the first message refused
  ErrorText reason;
};

class AmqpConnection {
 public:
  // Connects, logs in and opens the session channel (amqp:// or amqps://).
  static std::expected<std::shared_ptr<AmqpConnection>, ErrorText> open(std::string_view uri,
                                                                        QELMAmqpOptions options = {});
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // The virtual host of the URI.
  const std::string& vhost() const;

  // Durable, not exclusive, not auto-deleted; declared again after a reconnection.
  std::expected<AmqpDeclareOk, ErrorText> declare_queue(std::string_view name);
  // A passive declaration on a short-lived channel of its own.
  std::expected<AmqpDeclareOk, ErrorText> inspect_queue(std::string_view name);
  std::expected<void, ErrorText> purge_queue(std::string_view name);
  // Deletes the queue and stops declaring it again.
  std::expected<void, ErrorText> delete_queue(std::string_view name);

  // Publishes every body in order to the default exchange with the queue as
  // routing key, then waits for all confirmations. Stops at a publishing
  // failure; the first refused message's index and reason. The bodies are
  // sent from where they are: the call returns only once none is in use.
  std::expected<void, AmqpPublishFailure> publish(std::string_view queue, std::span<const std::string> bodies);

  // Registers a consumer under `tag` (refused when the tag is in use here).
  std::expected<std::shared_ptr<AmqpDeliveries>, ErrorText> consume(std::string_view queue, std::string_view tag);
  // Ends the consumer: what it holds goes back to the queue, and so do
  // `handed_out` (deliveries its caller took and did not settle), in the same
  // command: one wait for both. With `of`, only the consumer those
  // deliveries belong to: a newer one under the same tag stays.
  std::expected<void, ErrorText> cancel(std::string_view tag, std::vector<AmqpSettlement> handed_out = {},
                                        const AmqpDeliveries* of = nullptr);
  // The next delivery of a consumer of this connection, waiting at most
  // `timeout`. A connection down with no attempt under way starts a round.
  std::expected<std::optional<AmqpDelivery>, ErrorText> receive(AmqpDeliveries& deliveries,
                                                                std::chrono::milliseconds timeout);
  // Writes the settlements in order, then one round trip: done once the
  // broker is known to have them. Stops at the first that cannot be sent.
  std::expected<void, AmqpSettleFailure> settle(std::span<const AmqpSettlement> settlements);

  struct Impl;

 private:
  explicit AmqpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelm
