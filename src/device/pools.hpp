/*
 * Gives plain records with default values and two small holders; no code here fills or updates any
 * of them. The manager reaches its pools through shared pointers in a keyed table, while the
 * scheduler keeps allocations in two separate heap blocks, one keyed and one in sequence. The
 * statistics are plain storage: no field is derived from another, so whoever fills them must keep
 * totals and averages consistent.
 */
#pragma once
// Pool and scheduling vocabulary: pool settings and statistics, a pool
// manager and a scheduler that hold empty collections, the scheduling
// enumerations and the records that carry no behaviour yet.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_shared_mutex.hpp"
#include "core/keyed_table.hpp"
#include "device/allocation.hpp"
#include "device/types.hpp"

namespace qelm {

// Both durations are in seconds. Nothing here checks the values, so a zero limit or interval is
// stored as given.
struct QELMResourcePoolConfig {
  std::string name = "default_pool";
  QELMDeviceType device_type = QELMDeviceType::CPU;
  std::uint64_t max_concurrent_allocations = 10;
  std::uint64_t allocation_timeout_secs = 60;
  std::uint64_t health_check_interval_secs = 30;
};

struct QELMConnectionPoolStatistics {
  std::uint64_t total_connections = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t idle_connections = 0;
  std::uint64_t unhealthy_connections = 0;
  std::uint64_t available_slots = 0;
  std::uint64_t total_successful_operations = 0;
  std::uint64_t total_failed_operations = 0;
  double average_response_time_ms = 0.0;
  std::uint64_t health_check_interval_secs = 0;
  std::uint64_t last_health_check_secs = 0;
};

struct QELMResourcePoolStatistics {
  std::uint64_t total_devices = 0;
  std::uint64_t available_devices = 0;
  std::uint64_t allocated_devices = 0;
  double utilization_rate = 0.0;
  std::uint64_t total_compute_units = 0;
  double total_memory_gb = 0.0;
  double total_storage_gb = 0.0;
  double total_bandwidth_gbps = 0.0;
  double average_health_score = 0.0;
  QELMDeviceType device_type = QELMDeviceType::CPU;
  // Empty means no connection figures were given, which a default record full of zeros could not
  // be told from.
  std::optional<QELMConnectionPoolStatistics> connection_pool_stats;
  // Ordered by enumerator value, so Unknown sorts first and Allocated last. A status never
  // inserted has no entry, and operator[] on it would add one with a count of 0.
  std::map<QELMDeviceStatus, std::uint64_t> status_distribution;
  double average_response_time_ms = 0.0;
  double average_network_latency_ms = 0.0;
  double average_disk_iops = 0.0;
  double average_battery_level_percent = 0.0;
  double average_cpu_usage_percent = 0.0;
  double average_memory_usage_percent = 0.0;
  double average_temperature_celsius = 0.0;
  std::uint32_t total_error_count = 0;
  double average_throughput = 0.0;
  double average_uptime_seconds = 0.0;
};

struct QELMResourcePool {};
struct QELMDeviceTypeStatistics {};
struct QELMAllocationRecord {};
struct QELMAllocationRequest {};
struct QELMAllocationStatistics {};

class QELMResourcePoolManager {
 public:
  std::size_t pool_count() const { return pools_.size(); }

 private:
  KeyedMap<std::shared_ptr<QELMResourcePool>> pools_;
};

// Values run from FirstFit at 0 to LoadBalanced at 5; a policy added in the middle renumbers those
// after it.
enum class QELMSchedulingPolicy : std::uint8_t { FirstFit, BestFit, WorstFit, RoundRobin, PriorityBased, LoadBalanced };

enum class QELMSchedulingRecommendationType : std::uint8_t {
  UseDefaultPolicy,
  ContinueCurrentPolicy,
  ConsiderPolicyChange,
  OptimizeForLongRunning,
  OptimizeForShortRunning,
  LoadBalance,
  Prioritize,
};

struct QELMSchedulingRecommendation {};
struct QELMDeviceScheduler {};

// Two collections of allocations, each behind its own lock; nothing uses them yet.
class QELMResourceScheduler {
 public:
  // The mutex is not tied to the value by the type: both members are public, so each user must
  // take the lock before touching the value.
  template <class T>
  struct Locked {
    AsyncSharedMutex mutex;
    T value;
  };

  // Copying a scheduler copies only the two pointers, so the copies share the same collections and
  // locks.
  QELMResourceScheduler()
      : by_key_(std::make_shared<Locked<KeyedMap<QELMResourceAllocation>>>()),
        ordered_(std::make_shared<Locked<std::vector<QELMResourceAllocation>>>()) {}

 private:
  std::shared_ptr<Locked<KeyedMap<QELMResourceAllocation>>> by_key_;
  std::shared_ptr<Locked<std::vector<QELMResourceAllocation>>> ordered_;
};

}  // namespace qelm
