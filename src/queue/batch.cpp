// The batch operations every producer and consumer gets from its interface:
// loops over the backend's own single operations, one after another.

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "queue/core.hpp"

namespace qelm {

QELMResult<void> QELMQueueProducer::send_many(std::span<const QELMQueueMessage> messages) {
  for (const QELMQueueMessage& m : messages)
    if (auto r = send(m); !r) return r;
  return {};
}

QELMResult<void> QELMQueueConsumer::ack_batch(std::span<const std::string> message_ids) {
  for (const std::string& id : message_ids)
    if (auto r = ack(id); !r) return r;
  return {};
}

QELMResult<void> QELMQueueConsumer::give_back(std::span<const std::string>) {
  return fail(QELMError::invalid_state("this consumer cannot give messages back"));
}

QELMResult<std::vector<std::optional<QELMQueueMessage>>> QELMQueueConsumer::receive_batch(std::size_t max_messages) {
  std::vector<std::optional<QELMQueueMessage>> out;
  try {
    out.reserve(max_messages);
  } catch (const std::length_error&) {
    return fail(QELMError::invalid_input(ErrorText::format("batch of {} messages is too large", max_messages)));
  } catch (const std::bad_alloc&) {
    return fail(QELMError::invalid_input(ErrorText::format("batch of {} messages is too large", max_messages)));
  }
  for (std::size_t i = 0; i < max_messages; ++i) {
    auto r = receive();
    if (!r) {
      std::vector<std::string> taken;
      for (const auto& m : out)
        if (m) taken.push_back(m->id);
      // When this fails too the messages stay unsettled, where recovery finds them.
      if (!taken.empty()) (void)give_back(taken);
      return fail(std::move(r.error()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace qelm
