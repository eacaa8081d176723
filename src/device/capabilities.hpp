#pragma once
// What a device offers, or what a caller requires of one.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/keyed_table.hpp"

namespace qelm {

struct QELMDeviceCapabilities {
  std::optional<std::uint64_t> compute_units;
  std::optional<double> memory_gb;
  std::optional<double> storage_gb;
  std::optional<double> bandwidth_gbps;
  KeyedMap<std::string> custom_capabilities;

  QELMDeviceCapabilities with_compute_units(std::uint64_t units) const &;
  QELMDeviceCapabilities with_memory_gb(double memory) const &;
  QELMDeviceCapabilities with_storage_gb(double storage) const &;
  QELMDeviceCapabilities with_bandwidth_gbps(double bandwidth) const &;
  QELMDeviceCapabilities with_custom_capability(std::string key, std::string value) const &;
  QELMDeviceCapabilities with_compute_units(std::uint64_t units) &&;
  QELMDeviceCapabilities with_memory_gb(double memory) &&;
  QELMDeviceCapabilities with_storage_gb(double storage) &&;
  QELMDeviceCapabilities with_bandwidth_gbps(double bandwidth) &&;
  QELMDeviceCapabilities with_custom_capability(std::string key, std::string value) &&;

  // True when every requirement set in `requirements` is met: an amount at
  // least as large (a not-a-number amount on either side fails), and each
  // required custom entry present with exactly that value.
  bool meets_requirements(const QELMDeviceCapabilities &requirements) const;
};

}  // namespace qelm
