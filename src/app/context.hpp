#pragma once
// What every module phase and hook handler receives: the file system,
// logger, configuration manager, hook bus and metrics registry of one
// application.

#include <array>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "fs/file_system.hpp"
#include "hooks/hook_bus.hpp"
#include "log/logger.hpp"

namespace qelm {

class QELMMetricsRegistry;

inline constexpr std::string_view kHooksSharedText = "Cannot get mutable reference to hooks - shared ownership";
// Default configuration files, looked up in "config" under the current directory.
inline constexpr std::string_view kDefaultConfigDir = "config";
inline constexpr std::array<std::string_view, 4> kDefaultConfigFiles{"qlm.yaml", "qlm.yml", "qlm.toml", "qlm.json"};

// The context's configuration manager behind a reader-writer lock; shared by
// every copy of the context.
class QELMSharedConfigManager {
 public:
  explicit QELMSharedConfigManager(QELMConfigManager manager) : manager_(std::move(manager)) {}

  // A copy of the merged configuration.
  QELMConfig config() const;
  // A manager with its own source list that shares the merged configuration.
  QELMConfigManager manager_copy() const;
  // Reloads the sources (and notifies an attached bus, see config_reload.hpp).
  QELMResult<void> load();

 private:
  mutable std::shared_mutex lock_;
  QELMConfigManager manager_;
};

class QELMServiceContext {
 public:
  static QELMServiceContext new_with(QELMFileSystem fs, QELMLogger logger, QELMConfigManager config, QELMHookBus hooks,
                                     std::shared_ptr<QELMMetricsRegistry> metrics_registry);
  // From the configuration found in the current directory: the four default
  // files under "config", then the environment. Only a current directory
  // that cannot be read is an error.
  static QELMResult<QELMServiceContext> from_config();

  QELMServiceContext(QELMServiceContext&&) noexcept = default;
  QELMServiceContext& operator=(QELMServiceContext&&) noexcept = default;

  // Shallow copy: own copy of the paths; logger, configuration manager, hook
  // bus and metrics registry shared.
  QELMServiceContext clone() const;

  const QELMFileSystem& fs() const { return fs_; }
  QELMLogger& logger() const { return *logger_; }
  QELMSharedConfigManager& config() const { return *config_; }
  const QELMHookBus& hooks() const { return *hooks_; }
  // Null for a context made from configuration alone.
  const std::shared_ptr<QELMMetricsRegistry>& metrics_registry() const { return metrics_registry_; }

  // Exclusive access to the hook bus, granted only while this context is
  // its only holder; otherwise Hook(kHooksSharedText).
  QELMResult<QELMHookBus*> hooks_mut();

  // Gives the context a bus of its own holding the handlers of the current
  // one (the lifecycle run extends it without touching other holders).
  void detach_hooks();

 private:
  QELMServiceContext(QELMFileSystem fs, std::shared_ptr<QELMLogger> logger,
                     std::shared_ptr<QELMSharedConfigManager> config, std::shared_ptr<QELMHookBus> hooks,
                     std::shared_ptr<QELMMetricsRegistry> metrics_registry);

  QELMFileSystem fs_;
  std::shared_ptr<QELMLogger> logger_;
  std::shared_ptr<QELMSharedConfigManager> config_;
  std::shared_ptr<QELMHookBus> hooks_;
  std::shared_ptr<QELMMetricsRegistry> metrics_registry_;
};

namespace detail {
// The default file sources (when the current directory can be read), then
// the environment.
void add_default_sources(QELMConfigManager& manager);
// Project root = current directory; app data = fs.app_data_root joined onto
// it, or ".qlm". Fails when the current directory cannot be read or the
// setting holds a NUL byte.
QELMResult<QELMFileSystem> file_system_from(const QELMConfig& config);
// The logger of `config`; a file name holding a NUL byte is refused.
QELMResult<QELMLogger> logger_from(const QELMLogConfig& config, const QELMFileSystem& fs);
}  // namespace detail

}  // namespace qelm
