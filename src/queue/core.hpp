#pragma once
// The queue transports: one backend object per named queue, producers that
// put messages into its queue and consumers that take them out and settle
// them by id.
//
// Operations complete on the calling thread and may be called from any
// number of threads at once: a memory backend never waits (unless it writes
// a snapshot file), a Redis or AMQP backend waits for its server, each wait
// bounded by a timeout. `completes_without_waiting` tells a coroutine caller
// whether an operation may run inline or belongs on the blocking pool.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "queue/message.hpp"

namespace qelm {

class QELMQueueProducer {
 public:
  virtual ~QELMQueueProducer() = default;

  // Appends one message at the tail of the queue.
  virtual QELMResult<void> send(QELMQueueMessage message) = 0;
  // Appends the messages in order; stops at the first failure (the ones
  // before it stay sent).
  virtual QELMResult<void> send_batch(std::vector<QELMQueueMessage> messages) = 0;

  // A copy of each message through `send`, in order, up to the first error.
  QELMResult<void> send_many(std::span<const QELMQueueMessage> messages);
};

class QELMQueueConsumer {
 public:
  virtual ~QELMQueueConsumer() = default;

  // The next message, or nothing when paused or when none came within the
  // backend's wait.
  virtual QELMResult<std::optional<QELMQueueMessage>> receive() = 0;
  // Settles a received message as done; an id never handed out is no error.
  virtual QELMResult<void> ack(std::string_view message_id) = 0;
  // Settles a received message as failed: retried or dead-lettered.
  virtual QELMResult<void> nack(std::string_view message_id) = 0;
  virtual QELMResult<void> pause() = 0;
  virtual QELMResult<void> resume() = 0;
  // Puts messages this consumer received and has not settled back at the
  // head of the queue, unchanged, in the given order, with no retry counted.
  // The default refuses (InvalidState) and leaves them unsettled.
  virtual QELMResult<void> give_back(std::span<const std::string> message_ids);

  // `receive` `max_messages` times, empty results included. On a failed
  // receive the messages taken before it are given back, then the error is
  // returned; InvalidInput, before any receive, for a count whose list cannot
  // be reserved.
  QELMResult<std::vector<std::optional<QELMQueueMessage>>> receive_batch(std::size_t max_messages);
  // `ack` for each id in order, up to the first error. A backend may write
  // them together.
  virtual QELMResult<void> ack_batch(std::span<const std::string> message_ids);
};

class QELMQueueBackend {
 public:
  virtual ~QELMQueueBackend() = default;

  virtual QELMResult<std::unique_ptr<QELMQueueProducer>> create_producer() = 0;
  virtual QELMResult<std::unique_ptr<QELMQueueConsumer>> create_consumer(std::string_view consumer_id) = 0;
  virtual QELMResult<QELMQueueStats> get_queue_stats() = 0;
  // Removes every message waiting in the queue.
  virtual QELMResult<void> purge_queue() = 0;
  virtual QELMResult<void> delete_queue() = 0;

  virtual const std::string& queue_name() const = 0;
  // False when an operation may wait on a server or a file.
  virtual bool completes_without_waiting() const = 0;
};

}  // namespace qelm
