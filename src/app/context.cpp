/*
 * Builds service contexts from configuration and guards the parts they share. from_config loads
 * the sources, derives the file system from the merged result, then the logger from both, and
 * hands everything to new_with, which puts the logger, manager and bus behind shared pointers.
 * Clones share those pointers, so access to the manager goes through a reader-writer lock, and
 * changing the bus takes sole ownership or a detached copy.
 */
#include "app/context.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "app/config_reload.hpp"
#include "observability/metrics_registry.hpp"

namespace qelm {

QELMConfig QELMSharedConfigManager::config() const {
  std::shared_lock lk(lock_);
  return manager_.config();
}

QELMConfigManager QELMSharedConfigManager::manager_copy() const {
  std::shared_lock lk(lock_);
  return manager_;
}

// An attached listener runs inside this call while the exclusive lock is held, so hook handlers
// must read configuration from the context they are given, not through this object.
QELMResult<void> QELMSharedConfigManager::load() {
  std::unique_lock lk(lock_);
  return manager_.load();
}

QELMServiceContext::QELMServiceContext(QELMFileSystem fs, std::shared_ptr<QELMLogger> logger,
                                       std::shared_ptr<QELMSharedConfigManager> config,
                                       std::shared_ptr<QELMHookBus> hooks,
                                       std::shared_ptr<QELMMetricsRegistry> metrics_registry)
    : fs_(std::move(fs)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      metrics_registry_(std::move(metrics_registry)) {}

QELMServiceContext QELMServiceContext::new_with(QELMFileSystem fs, QELMLogger logger, QELMConfigManager config,
                                                QELMHookBus hooks,
                                                std::shared_ptr<QELMMetricsRegistry> metrics_registry) {
  return QELMServiceContext(std::move(fs), std::make_shared<QELMLogger>(std::move(logger)),
                            std::make_shared<QELMSharedConfigManager>(std::move(config)),
                            std::make_shared<QELMHookBus>(std::move(hooks)), std::move(metrics_registry));
}

QELMServiceContext QELMServiceContext::clone() const {
  return QELMServiceContext(fs_, logger_, config_, hooks_, metrics_registry_);
}

QELMResult<QELMHookBus*> QELMServiceContext::hooks_mut() {
  // A living clone raises the count to 2 and makes this fail until the clone is gone or one side
  // calls detach_hooks.
  if (hooks_.use_count() != 1) return fail(QELMError::hook(kHooksSharedText));
  return hooks_.get();
}

void QELMServiceContext::detach_hooks() { hooks_ = std::make_shared<QELMHookBus>(*hooks_); }

namespace detail {

void add_default_sources(QELMConfigManager& manager) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) {
    for (auto file : kDefaultConfigFiles) manager.add_file_source((cwd / kDefaultConfigDir / file).string());
  }
  manager.add_environment_source();
}

namespace {
// A NUL byte would cut the path short at the system call.
QELMResult<void> refuse_nul(std::string_view key, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return fail(QELMError::config(PeerText(key) + " must not contain a NUL byte"));
}
}  // namespace

QELMResult<QELMFileSystem> file_system_from(const QELMConfig& config) {
  const auto root = config.get(kAppDataRootKey);
  if (root) {
    if (auto r = refuse_nul(kAppDataRootKey, *root); !r) return fail(r.error());
  }
  // The pointer refers into the local root and is valid only during this call; null stands for an
  // unset key and selects the default app data directory.
  return QELMFileSystem::from_app_data_root(root ? &*root : nullptr);
}

QELMResult<QELMLogger> logger_from(const QELMLogConfig& config, const QELMFileSystem& fs) {
  if (auto r = refuse_nul(log_keys::kFileName, config.file_name); !r) return fail(r.error());
  return QELMLogger::create(config, fs);
}

}  // namespace detail

QELMResult<QELMServiceContext> QELMServiceContext::from_config() {
  QELMConfigManager manager;
  detail::add_default_sources(manager);
  // A failure is kept here and logged further down, since the logger itself is made from the
  // loaded configuration and does not exist yet.
  auto loaded = manager.load();
  const auto config = manager.config();
  auto fs = detail::file_system_from(config);
  if (!fs) return fail(fs.error());
  auto logger = detail::logger_from(QELMLogConfig::from_config(config), *fs);
  if (!logger) return fail(logger.error());
  if (!loaded) {
    // Not fatal: the manager keeps what the load produced.
    logger->error(kConfigTarget, kConfigLoadFailedPrefix + loaded.error().message_text());
  }
  return new_with(std::move(*fs), std::move(*logger), std::move(manager), QELMHookBus{}, nullptr);
}

}  // namespace qelm
