#pragma once
// A pluggable source of devices: registered providers asked per device type,
// enabled plugins, and mock devices from the host's facts when asked for and
// nothing was found. Each provider and plugin discovery is bounded by a
// timeout; on expiry it is abandoned and counts as failed. Failures are
// reported as warnings under kDeviceLogTarget.
// Implementation header: pulls in Asio.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_shared_mutex.hpp"
#include "core/error.hpp"
#include "device/controller.hpp"
#include "device/device.hpp"
#include "device/types.hpp"

namespace qelm {

inline constexpr std::string_view kDeviceLogTarget = "QELM.Device";
inline constexpr std::string_view kMockTag = "mock";

struct DiscoverySettings {
  bool discover_cpu = true;
  bool discover_memory = true;
  bool discover_storage = true;
  bool discover_network = true;
  bool discover_gpu = true;
  bool discover_sensors = true;
  bool use_plugins = true;
  bool mock_when_empty = false;
  // Bound of each provider's and each plugin's discovery.
  std::chrono::nanoseconds discovery_timeout = std::chrono::seconds(30);
};

struct HostInfo {
  std::uint64_t cpu_count = 0;
  std::uint64_t total_memory_bytes = 0;

  // Online processors and MemTotal of /proc/meminfo; 0 where unknown.
  static HostInfo from_host();
};

using ProviderOutcome = std::expected<std::vector<QELMDevice>, std::string>;

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  virtual std::string name() const = 0;
  virtual std::vector<QELMDeviceType> supported_device_types() const = 0;
  virtual boost::asio::awaitable<ProviderOutcome> discover(const HostInfo& host) = 0;
  virtual std::string description() const = 0;
  virtual bool is_available(const HostInfo& host) const = 0;
};

struct DiscoveryPluginError {
  enum class Kind : std::uint8_t {
    NotInitialized,  // the one without a text
    InitializationFailed,
    Configuration,
    DiscoveryFailed,
    DeviceAccess,
    PermissionDenied,
    Unsupported,
    DependencyMissing,
    Io,
    Parse,
    Timeout,
    Internal,
  };
  Kind kind = Kind::Internal;
  std::string text;

  // "not initialized", or the kind's words, ": " and the text.
  std::string message() const;
};

using PluginOutcome = std::expected<std::vector<QELMDevice>, DiscoveryPluginError>;

class DiscoveryPlugin {
 public:
  virtual ~DiscoveryPlugin() = default;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  virtual boost::asio::awaitable<PluginOutcome> discover(const HostInfo& host) = 0;
};

struct PluginStatus {
  enum class State : std::uint8_t { Loaded, Ready, Running, Failed };
  State state = State::Loaded;
  std::string failure;  // with Failed

  bool operator==(const PluginStatus&) const = default;
};

struct DiscoveryRunStats {
  unsigned __int128 last_run_duration_ms = 0;
  std::uint64_t total_runs = 0;
  std::uint64_t successful_runs = 0;
  std::uint64_t failed_runs = 0;
  std::uint64_t total_devices_discovered = 0;
  double average_run_duration_ms = 0.0;
  std::uint64_t last_run_type_steps = 0;
  std::uint64_t last_run_plugin_batches = 0;
};

// Whole seconds x 1000 plus the sub-second nanoseconds / 1,000,000.
unsigned __int128 duration_ms(std::chrono::nanoseconds elapsed);

class DeviceProviderRegistry {
 public:
  boost::asio::awaitable<void> register_provider(std::shared_ptr<DeviceProvider> provider);
  boost::asio::awaitable<std::vector<std::shared_ptr<DeviceProvider>>> providers();

 private:
  AsyncSharedMutex lock_;
  std::vector<std::shared_ptr<DeviceProvider>> providers_;
};

struct DiscoveryPluginEntry {
  struct Locked {
    AsyncSharedMutex lock;
    std::unique_ptr<DiscoveryPlugin> plugin;
  };
  struct Status {
    AsyncSharedMutex lock;
    PluginStatus value;
  };
  std::string name;
  std::string version;
  std::shared_ptr<Locked> plugin;
  std::shared_ptr<Status> status;
};

class DiscoveryPluginManager {
 public:
  // Registered under the plugin's name, replacing one of that name; not enabled.
  boost::asio::awaitable<void> register_plugin(std::unique_ptr<DiscoveryPlugin> plugin);
  // False when no plugin of the name is registered.
  boost::asio::awaitable<bool> enable_plugin(std::string name);
  boost::asio::awaitable<void> disable_plugin(std::string name);
  boost::asio::awaitable<std::optional<PluginStatus>> plugin_status(std::string name);

 private:
  friend class DeviceDiscoverySystem;
  struct Plugins {
    AsyncSharedMutex lock;
    std::map<std::string, DiscoveryPluginEntry> map;
  };
  struct Enabled {
    AsyncSharedMutex lock;
    std::set<std::string> names;
  };
  std::shared_ptr<Plugins> plugins_ = std::make_shared<Plugins>();
  std::shared_ptr<Enabled> enabled_ = std::make_shared<Enabled>();
};

// (target, message); unset: warnings are dropped.
using DiscoveryWarn = std::function<void(std::string_view target, const ErrorText& message)>;

class DeviceDiscoverySystem {
 public:
  DeviceDiscoverySystem(DiscoverySettings settings, HostInfo host_info, DiscoveryWarn warn = {});

  const DiscoverySettings& settings() const { return settings_; }
  const HostInfo& host_info() const { return *host_info_; }
  DeviceProviderRegistry& provider_registry() { return *provider_registry_; }
  boost::asio::awaitable<void> register_plugin(std::unique_ptr<DiscoveryPlugin> plugin);
  boost::asio::awaitable<bool> enable_plugin(std::string name);
  boost::asio::awaitable<std::optional<PluginStatus>> plugin_status(std::string name);

  // Type steps, plugins, then mocks when asked and nothing was found; the run
  // is recorded and every device cached. Always the list.
  boost::asio::awaitable<QELMResult<std::vector<QELMDevice>>> run_device_discovery();
  // The provider step of one type; an error when every provider asked failed.
  boost::asio::awaitable<QELMResult<std::vector<QELMDevice>>> discover_device_type(QELMDeviceType type);
  boost::asio::awaitable<std::vector<QELMDevice>> run_plugins();
  boost::asio::awaitable<std::vector<QELMDevice>> mock_devices();
  boost::asio::awaitable<void> record_run(std::chrono::nanoseconds duration, std::uint64_t device_count,
                                          std::uint64_t type_steps, std::uint64_t plugin_batches, bool failed);

  boost::asio::awaitable<DiscoveryRunStats> run_stats();
  boost::asio::awaitable<std::map<std::string, QELMDevice>> device_cache();

 private:
  struct Step {
    std::vector<QELMDevice> devices;
    std::uint64_t asked = 0;
    std::uint64_t failed = 0;
  };
  boost::asio::awaitable<Step> type_step(QELMDeviceType type);
  boost::asio::awaitable<Step> plugin_step();
  void warn(const ErrorText& message) const;

  DiscoverySettings settings_;
  std::shared_ptr<const HostInfo> host_info_;
  DiscoveryWarn warn_;
  std::shared_ptr<DeviceProviderRegistry> provider_registry_;
  struct Manager {
    AsyncSharedMutex lock;
    DiscoveryPluginManager manager;
  };
  std::shared_ptr<Manager> plugin_manager_;
  struct Stats {
    AsyncSharedMutex lock;
    DiscoveryRunStats value;
  };
  std::shared_ptr<Stats> run_stats_;
  struct Cache {
    AsyncSharedMutex lock;
    std::map<std::string, QELMDevice> devices;
  };
  std::shared_ptr<Cache> device_cache_;
};

// The discovery system as the controller's discovery source: each gather is
// one run on a runtime of its own, which ends when the run does (abandoned
// discoveries go with it).
class DiscoverySystemSource final : public DeviceDiscoverySource {
 public:
  explicit DiscoverySystemSource(std::shared_ptr<DeviceDiscoverySystem> system) : system_(std::move(system)) {}
  QELMResult<std::vector<QELMDevice>> gather() override;

 private:
  std::shared_ptr<DeviceDiscoverySystem> system_;
};

}  // namespace qelm
