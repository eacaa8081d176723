#pragma once
// Snapshots of the machine's CPU, memory, swap, disk and network figures,
// read from /proc and statvfs.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "observability/clock.hpp"

namespace qelm {

struct QELMCPUMetrics {
  double total_usage_percent = 0;      // all CPUs, since the previous refresh
  std::vector<double> per_core_usage;  // one per logical CPU, in /proc/stat order
  std::uint64_t context_switches = 0;  // not measured
  std::uint64_t interrupts = 0;        // not measured
  bool operator==(const QELMCPUMetrics&) const = default;
};

struct QELMMemoryMetrics {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // total - free
  std::uint64_t free_bytes = 0;  // available physical memory
  double usage_percent = 0;      // 0.0 when total is 0
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
  double swap_usage_percent = 0;  // 0.0 when the swap total is 0
  bool operator==(const QELMMemoryMetrics&) const = default;
};

// The first listed disk (block-device file systems in mount order).
struct QELMDiskMetrics {
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;   // total - free
  std::uint64_t free_bytes = 0;   // space available to unprivileged users
  double usage_percent = 0;       // 0.0 when total is 0
  std::uint64_t read_bytes = 0;   // not measured
  std::uint64_t write_bytes = 0;  // not measured
  std::uint64_t read_count = 0;   // not measured
  std::uint64_t write_count = 0;  // not measured
  bool operator==(const QELMDiskMetrics&) const = default;
};

// Totals: what every interface moved between the two latest refreshes.
// Rates: what every interface moved between the previous collection and
// this one, over the time that actually passed between them.
struct QELMNetworkMetrics {
  std::uint64_t total_received_bytes = 0;
  std::uint64_t total_transmitted_bytes = 0;
  std::uint64_t received_bytes_per_sec = 0;
  std::uint64_t transmitted_bytes_per_sec = 0;
  std::uint64_t total_received_packets = 0;
  std::uint64_t total_transmitted_packets = 0;
  std::uint64_t received_packets_per_sec = 0;
  std::uint64_t transmitted_packets_per_sec = 0;
  bool operator==(const QELMNetworkMetrics&) const = default;
};

struct QELMSystemMetrics {
  QELMCPUMetrics cpu;
  QELMMemoryMetrics memory;
  QELMDiskMetrics disk;
  QELMNetworkMetrics network;
  std::uint64_t timestamp = 0;  // milliseconds since the Unix epoch
};

// Counters of one network interface: received bytes and packets,
// transmitted bytes and packets.
struct NetworkCounters {
  std::uint64_t rx_bytes = 0, tx_bytes = 0, rx_packets = 0, tx_packets = 0;
};

class QELMSystemMetricsCollector {
 public:
  // `proc_root` is where proc(5) is mounted; the disks are the mount points
  // listed in its self/mounts.
  explicit QELMSystemMetricsCollector(std::filesystem::path proc_root = "/proc",
                                      std::shared_ptr<const QELMClock> clock = QELMClock::system());
  ~QELMSystemMetricsCollector();
  QELMSystemMetricsCollector(QELMSystemMetricsCollector&&) noexcept;
  QELMSystemMetricsCollector& operator=(QELMSystemMetricsCollector&&) noexcept;

  // Refreshes every figure and returns a snapshot; network rates cover the
  // time since the previous collection (or construction).
  QELMSystemMetrics collect();
  // Re-reads every figure, starting a new interval for the CPU usage and the
  // network totals; the rates still measure from the previous collection.
  void refresh();

 private:
  struct Source;
  std::unique_ptr<Source> source_;
  std::shared_ptr<const QELMClock> clock_;
  std::chrono::steady_clock::time_point last_collect_time_;
  std::map<std::string, NetworkCounters> last_collect_counters_;
};

}  // namespace qelm
