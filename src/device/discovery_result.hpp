#pragma once
// The outcome of one discovery run.

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.hpp"

namespace qelm {

struct QELMDiscoveryResult {
  std::vector<QELMDevice> discovered_devices;
  std::vector<QELMDevice> updated_devices;
  std::vector<std::string> removed_devices;
  std::uint64_t total_devices = 0;

  // QELMDiscoveryResult(discovered: 1, updated: 0, removed: 0, total: 1)
  std::string text() const;
};

}  // namespace qelm
