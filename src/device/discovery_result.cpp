/*
 * Formats a discovery run's outcome as one line of text: the sizes of its three lists and the
 * total.
 */
#include "device/discovery_result.hpp"

namespace qelm {

std::string QELMDiscoveryResult::text() const {
  return "QELMDiscoveryResult(discovered: " + std::to_string(discovered_devices.size()) +
         ", updated: " + std::to_string(updated_devices.size()) +
         ", removed: " + std::to_string(removed_devices.size()) + ", total: " + std::to_string(total_devices) + ")";
}

}  // namespace qelm
