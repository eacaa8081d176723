#pragma once
// Batches of three messages of which one does not encode, at each place and
// for each cause, with the error a send_batch of it gives.
#include <cstdint>
#include <string>
#include <vector>

#include "queue/message.hpp"

namespace qelm::test {

struct UnencodableBatch {
  std::vector<QELMQueueMessage> messages;
  std::size_t refused;
  std::string error;
};

inline std::vector<UnencodableBatch> unencodable_batches() {
  std::vector<UnencodableBatch> out;
  for (std::size_t refused = 0; refused < 3; ++refused) {
    UnencodableBatch b;
    for (std::uint8_t i = 0; i < 3; ++i) b.messages.push_back(QELMQueueMessage::create({i}));
    QELMQueueMessage& bad = b.messages[refused];
    std::string_view why;
    switch (refused) {
      case 0:
        bad.timestamp.ticks = QELMQueueTime::kUnixEpochTicks - 1;
        why = queue_json::kBeforeEpoch;
        break;
      case 1:
        bad.id = "\xff";
        why = queue_json::kIdNotUtf8;
        break;
      default:
        bad.headers.emplace("k", "\xc3");
        why = queue_json::kHeaderNotUtf8;
    }
    b.refused = refused;
    b.error = "Serialization error: message " + std::to_string(refused) + " of the batch: " + std::string(why);
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace qelm::test
