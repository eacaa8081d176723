/*
 * Builds capability sets field by field and tests one set against another. Each setter has two
 * forms: the one for named objects copies the set and hands the copy to the one for temporaries,
 * which writes the field and moves the set on. A chain of calls therefore copies the set at most
 * once. The match reads the same struct in two roles, where an unset field means no demand on one
 * side and no offer on the other.
 */
#include "device/capabilities.hpp"

#include <utility>

namespace qelm {
namespace {

// Unset offers nothing; not-a-number on either side fails.
bool amount_meets(const std::optional<double>& offered, const std::optional<double>& required) {
  // A requirement of 0 is still a requirement: it fails when nothing is offered.
  if (!required) return true;
  return offered && *offered >= *required;
}

}  // namespace

// The copy is a temporary, so this call picks the && overload below instead of calling itself.
QELMDeviceCapabilities QELMDeviceCapabilities::with_compute_units(std::uint64_t units) const& {
  return QELMDeviceCapabilities(*this).with_compute_units(units);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_memory_gb(double memory) const& {
  return QELMDeviceCapabilities(*this).with_memory_gb(memory);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_storage_gb(double storage) const& {
  return QELMDeviceCapabilities(*this).with_storage_gb(storage);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_bandwidth_gbps(double bandwidth) const& {
  return QELMDeviceCapabilities(*this).with_bandwidth_gbps(bandwidth);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_custom_capability(std::string key, std::string value) const& {
  return QELMDeviceCapabilities(*this).with_custom_capability(std::move(key), std::move(value));
}

QELMDeviceCapabilities QELMDeviceCapabilities::with_compute_units(std::uint64_t units) && {
  compute_units = units;
  // *this is an lvalue even in a && member; without the move the return would copy the custom
  // entries.
  return std::move(*this);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_memory_gb(double memory) && {
  memory_gb = memory;
  return std::move(*this);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_storage_gb(double storage) && {
  storage_gb = storage;
  return std::move(*this);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_bandwidth_gbps(double bandwidth) && {
  bandwidth_gbps = bandwidth;
  return std::move(*this);
}
QELMDeviceCapabilities QELMDeviceCapabilities::with_custom_capability(std::string key, std::string value) && {
  // A key set twice keeps the later value.
  custom_capabilities.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

bool QELMDeviceCapabilities::meets_requirements(const QELMDeviceCapabilities& requirements) const {
  if (requirements.compute_units && (!compute_units || *compute_units < *requirements.compute_units)) return false;
  if (!amount_meets(memory_gb, requirements.memory_gb)) return false;
  if (!amount_meets(storage_gb, requirements.storage_gb)) return false;
  if (!amount_meets(bandwidth_gbps, requirements.bandwidth_gbps)) return false;
  // Offered entries that nobody asked for are ignored. Values compare as text, so "8" does not
  // match "8.0".
  for (const auto& [key, value] : requirements.custom_capabilities) {
    auto it = custom_capabilities.find(key);
    if (it == custom_capabilities.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace qelm
