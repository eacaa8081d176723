#pragma once
// The in-process queue: a deque of waiting messages and, per consumer id,
// the messages handed out and not yet settled. With a persistence path each
// change of the waiting messages rewrites a JSON snapshot file (never read
// back); a failed write keeps the previous file and goes to the warning hook.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queue/core.hpp"

namespace qelm {

inline constexpr std::string_view kSerializationFailedPrefix = "Serialization failed: ";
inline constexpr std::string_view kFileOpenFailedPrefix = "File open failed: ";
inline constexpr std::string_view kFileWriteFailedPrefix = "File write failed: ";
// An ack or nack of a message the consumer does not hold: nothing was settled.
inline constexpr std::string_view kMemoryQueueNotHeld =
    "message not held by this consumer (never received by it, settled already, or purged)";

// Replaces the file at `path` with the JSON array of `messages`: written to
// an exclusively created temporary file beside it (mode 0600, links not
// followed), synced, then renamed over it, so a failure leaves the previous
// file as it was. No directory is created. Serde "Serialization failed: …",
// Io "File open failed: …" or Io "File write failed: …".
QELMResult<void> write_persistence_file(std::vector<QELMQueueMessage> messages, std::string path);

// Receives a failed snapshot write: the queue's name and the error.
using QueueWarningHook = std::function<void(std::string_view queue_name, const QELMError& error)>;

// The default hook: one line on standard error naming the queue and the cause.
void warn_on_stderr(std::string_view queue_name, const QELMError& error);

class QELMMemoryQueueBackend final : public QELMQueueBackend {
 public:
  static std::shared_ptr<QELMMemoryQueueBackend> create(std::string queue_name,
                                                        std::optional<std::string> persistence_path = std::nullopt,
                                                        QueueWarningHook warn = warn_on_stderr);
  ~QELMMemoryQueueBackend() override;

  QELMResult<std::unique_ptr<QELMQueueProducer>> create_producer() override;
  QELMResult<std::unique_ptr<QELMQueueConsumer>> create_consumer(std::string_view consumer_id) override;
  // message_count: waiting; consumer_count: consumer ids that ever received
  // (until a purge); producer_count: 1.
  QELMResult<QELMQueueStats> get_queue_stats() override;
  // Empties the queue and every processing list and removes the snapshot file.
  QELMResult<void> purge_queue() override;
  QELMResult<void> delete_queue() override { return purge_queue(); }
  const std::string& queue_name() const override { return name_; }
  bool completes_without_waiting() const override { return !persistence_path_; }

  const std::optional<std::string>& persistence_path() const { return persistence_path_; }
  // The messages handed to `consumer_id` and not yet settled, oldest first.
  std::vector<QELMQueueMessage> processing(std::string_view consumer_id) const;

  struct State;

 private:
  QELMMemoryQueueBackend(std::string name, std::optional<std::string> path, QueueWarningHook warn);
  std::string name_;
  std::optional<std::string> persistence_path_;
  std::shared_ptr<State> state_;
};

}  // namespace qelm
