#pragma once
// The Redis queue: one list per queue, JSON message texts (queue/message.hpp).
//
// Keys of a queue Q:
//   Q                    waiting messages, head = oldest (RPUSH, BLMOVE)
//   Q_processing:<id>    messages handed to consumer <id> and not yet settled
//   Q_dlq                dead letters: messages out of retries, entries that do not decode
//   Q_consumers          the consumer ids that may hold a processing list
//   Q_alive:<id>         set while consumer <id> shows signs of life (expires)
//   Q_generation         the last consumer generation issued (the server's time in us, or past it)
//   Q_generation:<id>    the newest generation of consumer <id> that has acted (kept until the delete)
//   Q_generation_ids     the ids that have a Q_generation:<id>, for the delete
//
// A queue name that holds "_processing:", "_alive:" or "_generation:", or
// ends in "_consumers", "_generation" or "_generation_ids", is refused: its
// keys would meet another queue's.
//
// `receive` moves the head of Q into the consumer's processing list in the
// same step that marks the consumer alive and in Q_consumers (an empty
// queue is waited on in the server first); `ack` removes it there; `nack`
// waits its back-off (holding nothing), then moves the message with its retry
// count raised to the tail of Q, or to Q_dlq once the count has reached the
// message's max_retries (a nack that can only fail waits for nothing).
// Either fails (kRedisQueueNotHeld, or
// kRedisQueueMaybeSettled after an earlier ack or nack of it failed) when the
// message is no longer in the consumer's list, and so again each time it is
// asked (the cause kept for the latest 1,024 such failures). A consumer looks at its own list
// after a failed take and at every liveness mark, and gives back what it
// never handed out (a take that timed out may be applied later). The
// processing lists of consumers that showed no sign of life for the
// liveness period go back to the head of Q (checked by new consumers and
// by every receive), and so does the list of a new consumer's own id. Every
// step of a consumer carries the generation it was given when it was made: a
// step carried out late for a consumer that a newer one of its id has
// replaced does nothing (kRedisQueueReplaced). A receive has one deadline,
// its wait plus one reply timeout, for all its steps. Commands run on the
// calling thread; ack and nack use another connection than a waiting
// receive. No error text shows the URL.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/redis_connection.hpp"
#include "queue/core.hpp"

namespace qelm {

// An ack or nack of a message that this consumer no longer holds: another
// consumer took it over (this one was silent past its liveness) or its queue
// was deleted. Nothing was settled.
inline constexpr std::string_view kRedisQueueNotHeld =
    "message no longer held by this consumer (taken over or its queue deleted)";
// The same, after an earlier ack or nack of the message was sent and its
// reply never came: that one may have settled it.
inline constexpr std::string_view kRedisQueueMaybeSettled =
    "message no longer held by this consumer (its earlier ack or nack, whose reply did not come, may have settled "
    "it; else it was taken over or its queue deleted)";

// A step of a consumer that a newer consumer of its id has replaced (its
// step came after one of the newer consumer): nothing was done.
inline constexpr std::string_view kRedisQueueReplaced = "consumer replaced by a newer consumer of the same id";

struct QELMRedisQueueOptions {
  QELMRedisOptions connection;  // connect and reply timeouts, reconnection spacing
  // How long a receive waits in the server for a message.
  std::chrono::milliseconds receive_wait{5000};
  // A consumer silent for longer loses its unsettled messages to the queue.
  std::chrono::milliseconds liveness{60000};
  // The nack back-off: the first delay, doubled per earlier retry, capped.
  std::chrono::milliseconds first_retry_delay{1000};
  std::chrono::milliseconds max_retry_delay{60000};
  // Injected by tests: the back-off wait.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The back-off of a nack of a message retried `retry_count` times before.
std::chrono::milliseconds redis_queue_retry_delay(std::uint32_t retry_count, const QELMRedisQueueOptions& options);

class QELMRedisQueueBackend final : public QELMQueueBackend {
 public:
  // Parses the URL only (RedisError when it is not a Redis URL); connections
  // are opened by the operations that need them.
  static QELMResult<std::shared_ptr<QELMRedisQueueBackend>> create(std::string queue_name,
                                                                   std::string_view connection_string,
                                                                   QELMRedisQueueOptions options = {});
  ~QELMRedisQueueBackend() override;

  QELMResult<std::unique_ptr<QELMQueueProducer>> create_producer() override;
  // A new consumer first moves whatever the processing list of its id holds
  // back to the head of the queue, in order, retry counts unchanged, even
  // when the consumer that left it still beats: ids are for one consumer at
  // a time, and a live consumer with the same id elsewhere is the caller's
  // error (it would see its unsettled messages handed out again).
  QELMResult<std::unique_ptr<QELMQueueConsumer>> create_consumer(std::string_view consumer_id) override;
  // message_count = LLEN Q; every other figure 0.
  QELMResult<QELMQueueStats> get_queue_stats() override;
  // DEL Q: the dead letters and the processing lists stay.
  QELMResult<void> purge_queue() override;
  // Q, Q_consumers and each of its consumers' processing list and sign of
  // life, in one step; the dead letters stay.
  QELMResult<void> delete_queue() override;
  const std::string& queue_name() const override;
  bool completes_without_waiting() const override { return false; }

  struct Impl;

 private:
  explicit QELMRedisQueueBackend(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qelm
