#pragma once
// What a caller wants of a device: type, required capabilities, priority,
// timeout and optional SLA class, weights and affinity rules. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/keyed_table.hpp"
#include "device/capabilities.hpp"
#include "device/types.hpp"

namespace qelm {

enum class QELMRequestSlaClass : std::uint8_t { Critical, High, Medium, Low };

// "Critical", "High", "Medium" or "Low".
std::string_view sla_class_name(QELMRequestSlaClass sla);

struct QELMResourceWeights {
  double compute_weight = 1.0;
  double memory_weight = 1.0;
  double storage_weight = 1.0;
  double bandwidth_weight = 1.0;

  // QELMResourceWeights(compute: 1, memory: 0.25, storage: inf, bandwidth: NaN)
  std::string text() const;
};

using LabelMap = KeyedMap<std::string>;

struct QELMAffinityRules {
  LabelMap required_labels;
  LabelMap preferred_labels;
  LabelMap forbidden_labels;

  // QELMAffinityRules(required: 0, preferred: 0, forbidden: 0): entry counts.
  std::string text() const;
};

struct QELMResourceRequest {
  std::string request_id;
  QELMDeviceType device_type = QELMDeviceType::CPU;
  QELMDeviceCapabilities required_capabilities;
  std::uint8_t priority = 5;
  std::uint64_t timeout_secs = 60;
  std::optional<QELMRequestSlaClass> sla_class;
  std::optional<QELMResourceWeights> resource_weights;
  std::optional<QELMAffinityRules> affinity;
  std::optional<QELMAffinityRules> anti_affinity;

  // QELMResourceRequest(id: r1, type: GPU, priority: 5, timeout: 60s)
  std::string text() const;
};

}  // namespace qelm
