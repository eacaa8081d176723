/*
 * Renders the device control settings as one line of text and builds the control module, which
 * keeps its settings beside a controller it creates itself.
 */
#include "device/config.hpp"

#include <utility>

#include "device/controller.hpp"

namespace qelm {
namespace {

// Ends with a separator, so another entry has to follow each call.
void field(std::string& out, std::string_view name, bool value) {
  out.append(name).append(": ").append(value ? "true" : "false").append(", ");
}

}  // namespace

std::string QELMDeviceControlConfig::text() const {
  std::string out = "QELMDeviceControlConfig { ";
  field(out, "enable_cpu_discovery", enable_cpu_discovery);
  field(out, "enable_gpu_discovery", enable_gpu_discovery);
  field(out, "enable_memory_discovery", enable_memory_discovery);
  field(out, "enable_storage_discovery", enable_storage_discovery);
  field(out, "enable_network_discovery", enable_network_discovery);
  out.append("discovery_timeout_secs: ").append(std::to_string(discovery_timeout_secs));
  out.append(", max_devices_per_type: ").append(std::to_string(max_devices_per_type)).append(" }");
  return out;
}

// The settings are not passed to the controller, which starts with default options.
QELMDeviceControlModule::QELMDeviceControlModule(QELMDeviceControlConfig config)
    : config_(std::move(config)), controller_(std::make_shared<QELMDeviceController>()) {}

}  // namespace qelm
