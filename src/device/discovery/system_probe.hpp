#pragma once
// The system probe: finds the machine's processors, NVIDIA graphics cards,
// memory, disks and network adapters by running `wmic` and `nvidia-smi` and
// reading what they print. The parsers take the printed text and return
// findings; the probe runs the programs and hands each finding on.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "device/capabilities.hpp"
#include "device/config.hpp"
#include "device/controller.hpp"
#include "device/types.hpp"

namespace qelm {

struct ProbeFinding {
  std::string name;
  QELMDeviceType type;
  QELMDeviceCapabilities capabilities;
  std::string_view location;
};

inline constexpr std::string_view kCpuLocation = "System Hardware";
inline constexpr std::string_view kGpuLocation = "NVIDIA GPU";
inline constexpr std::string_view kMemoryLocation = "System Memory";
inline constexpr std::string_view kStorageLocation = "System Storage";
inline constexpr std::string_view kNetworkLocation = "System Network";

// Output bytes as lines: invalid UTF-8 becomes U+FFFD; split at line feeds,
// a carriage return right before one goes with it, a final line feed makes
// no empty line.
std::vector<std::string> output_lines(std::string_view bytes);

// The value of a `Key=value` line of the list format (up to the next "=",
// trimmed), or nothing when the line does not begin with `key` and "=".
std::optional<std::string_view> list_value(std::string_view line, std::string_view key);

std::optional<ProbeFinding> parse_cpu_list(std::string_view output);
std::vector<ProbeFinding> parse_gpu_csv(std::string_view output);
std::optional<ProbeFinding> parse_memory_list(std::string_view output);
std::vector<ProbeFinding> parse_disk_list(std::string_view output);
std::vector<ProbeFinding> parse_nic_list(std::string_view output);

// Runs the enabled steps in order, handing each finding to `found` as soon as
// it is parsed. A `wmic` that cannot start (not on PATH included), exits
// non-zero or outlives the timeout fails the run with DeviceError "Failed to
// query CPU info: " and why (memory, disk, network alike); `nvidia-smi`
// failing in any way, missing included, gives no graphics card.
QELMResult<void> probe_system(const QELMDeviceControlConfig& config, const std::function<void(ProbeFinding&&)>& found);

// A finding as a new device, as register_device leaves it: Available,
// stamped `now`, located.
QELMDevice device_from_finding(ProbeFinding&& finding, DeviceTime now);

// The probe as a discovery source: a run on its own, whose findings become
// devices only when the whole run succeeds.
class SystemProbeSource final : public DeviceDiscoverySource {
 public:
  explicit SystemProbeSource(std::shared_ptr<DeviceClock> clock, QELMDeviceControlConfig config = {});
  QELMResult<std::vector<QELMDevice>> gather() override;

 private:
  std::shared_ptr<DeviceClock> clock_;
  QELMDeviceControlConfig config_;
};

}  // namespace qelm
