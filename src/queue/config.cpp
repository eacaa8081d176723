/*
 * Maps a backend name to its enum value by lower-casing it with ICU and comparing the result with
 * four fixed spellings, giving Memory for whatever does not match or cannot be converted.
 */
#include "queue/config.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <limits>
#include <stdexcept>

namespace qelm {

QELMQueueBackendType queue_backend_type_from_string(std::string_view text) {
  // The StringPiece below takes a 32-bit length, which the cast would mangle for a longer text, so
  // such a text gets Memory before any conversion.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return QELMQueueBackendType::Memory;
  std::string lower;
  lower.reserve(text.size());
  icu::StringByteSink<std::string> sink(&lower);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the default full mapping, no language's special rules.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return QELMQueueBackendType::Memory;
  if (lower == "memory") return QELMQueueBackendType::Memory;
  if (lower == "rabbitmq") return QELMQueueBackendType::RabbitMQ;
  if (lower == "kafka") return QELMQueueBackendType::Kafka;
  if (lower == "redis") return QELMQueueBackendType::Redis;
  return QELMQueueBackendType::Memory;
}

}  // namespace qelm
