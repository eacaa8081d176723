/*
 * Turns request values into one-line texts, reading the fields without checking or changing them.
 */
#include "device/requests.hpp"

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace qelm {

std::string_view sla_class_name(QELMRequestSlaClass sla) {
  switch (sla) {
    case QELMRequestSlaClass::Critical:
      return "Critical";
    case QELMRequestSlaClass::High:
      return "High";
    case QELMRequestSlaClass::Medium:
      return "Medium";
    case QELMRequestSlaClass::Low:
      return "Low";
  }
  // Reached only by a value outside the four enumerators, such as one cast from 9; it then reads
  // as Low.
  return "Low";
}

std::string QELMResourceWeights::text() const {
  return fmt::format("QELMResourceWeights(compute: {}, memory: {}, storage: {}, bandwidth: {})",
                     format_f64_plain(compute_weight), format_f64_plain(memory_weight),
                     format_f64_plain(storage_weight), format_f64_plain(bandwidth_weight));
}

// Gives only the number of entries in each map, so two rule sets with different labels can have
// the same text.
std::string QELMAffinityRules::text() const {
  return fmt::format("QELMAffinityRules(required: {}, preferred: {}, forbidden: {})", required_labels.size(),
                     preferred_labels.size(), forbidden_labels.size());
}

// Capabilities, SLA class, weights and both affinity sets are left out of the text. The 8-bit
// priority is printed as a number, not as a character.
std::string QELMResourceRequest::text() const {
  return fmt::format("QELMResourceRequest(id: {}, type: {}, priority: {}, timeout: {}s)", request_id,
                     device_type_name(device_type), priority, timeout_secs);
}

}  // namespace qelm
