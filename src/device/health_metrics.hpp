#pragma once
// The ten readings of a device; nothing is checked or clamped.

#include <cstdint>

namespace qelm {

struct QELMDeviceHealthMetrics {
  double cpu_usage_percent = 0.0;
  double memory_usage_percent = 0.0;
  double temperature_celsius = 0.0;
  std::uint32_t error_count = 0;
  std::uint64_t throughput = 0;
  double network_latency_ms = 0.0;
  std::uint64_t disk_iops = 0;
  double battery_level_percent = 0.0;
  double response_time_ms = 0.0;
  std::uint64_t uptime_seconds = 0;
};

}  // namespace qelm
