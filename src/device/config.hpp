#pragma once
// Settings of the device module, the device control module and scheduling,
// the device control module itself and a network device's identification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qelm {

class QELMDeviceController;

// What the system probe runs: each switch enables one of its steps, and a
// program running longer than the timeout is stopped.
struct QELMDeviceControlConfig {
  bool enable_cpu_discovery = true;
  bool enable_gpu_discovery = true;
  bool enable_memory_discovery = true;
  bool enable_storage_discovery = true;
  bool enable_network_discovery = true;
  std::uint64_t discovery_timeout_secs = 30;
  std::uint64_t max_devices_per_type = 100;

  // QELMDeviceControlConfig { enable_cpu_discovery: true, ..., max_devices_per_type: 100 }
  std::string text() const;
};

// Read by no operation.
struct QELMDeviceConfig {
  std::uint64_t discovery_interval_secs = 30;
  std::uint64_t max_devices = 100;
  bool auto_discovery = true;
  bool health_monitoring = true;
  bool allocation_tracking = true;
  bool metrics_collection = true;
  bool logging = true;
};

// Read by no operation.
struct QELMDeviceSchedulingConfig {
  std::uint64_t allocation_timeout_secs = 30;
  std::uint64_t max_queue_length = 100;
  std::uint64_t rebalance_interval_secs = 60;
  bool preemption = true;
  bool load_balancing = true;
};

// The device control module: its configuration and its controller.
class QELMDeviceControlModule {
 public:
  explicit QELMDeviceControlModule(QELMDeviceControlConfig config);

  const QELMDeviceControlConfig& config() const { return config_; }
  const std::shared_ptr<QELMDeviceController>& controller() const { return controller_; }
  // The text form of the configuration.
  std::string get_config() const { return config_.text(); }

 private:
  QELMDeviceControlConfig config_;
  std::shared_ptr<QELMDeviceController> controller_;
};

struct QELMNetworkDeviceInfo {
  std::string id;
  std::string device_type;
  std::string source;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
};

}  // namespace qelm
