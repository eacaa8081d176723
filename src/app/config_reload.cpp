/*
 * Connects a configuration manager's load listener to a hook bus. Each time the listener fires it
 * builds a fresh context, emits ConfigReload with it and logs a failed emit through that context's
 * logger. When the configured context and the substitute logger both fail, nothing is emitted or
 * logged.
 */
#include "app/config_reload.hpp"

#include <fmt/format.h>

#include "app/context.hpp"

namespace qelm {
namespace {

// The context handed to ConfigReload handlers: the current directory's
// configuration, or defaults when that cannot be made.
std::optional<QELMServiceContext> reload_context() {
  auto ctx = QELMServiceContext::from_config();
  if (ctx) return std::move(*ctx);
  auto fs = QELMFileSystem::new_auto_root();
  QELMFileSystem substitute_fs = fs ? std::move(*fs) : QELMFileSystem::with_root(".");
  auto logger = QELMLogger::create(QELMLogConfig{}, substitute_fs);
  if (!logger) return std::nullopt;
  logger->error(kConfigTarget, kReloadContextFailedPrefix + ctx.error().message_text());
  return QELMServiceContext::new_with(std::move(substitute_fs), std::move(*logger), QELMConfigManager{}, QELMHookBus{},
                                      nullptr);
}

}  // namespace

void attach_hook_bus(QELMConfigManager& manager, std::shared_ptr<const QELMHookBus> bus) {
  // The captured shared_ptr keeps the bus alive as long as the listener exists, and counts as one
  // more holder when QELMServiceContext::hooks_mut checks for sole ownership.
  manager.set_load_listener(std::make_shared<const QELMConfigManager::LoadListener>([bus = std::move(bus)] {
    auto ctx = reload_context();
    if (!ctx) return;
    if (auto r = bus->emit(QELMHookKind::ConfigReload, *ctx, kConfigManagerModuleName, std::nullopt); !r) {
      ctx->logger().error(kConfigTarget,
                          ErrorText::format("hook={} error={}", PeerText(hook_kind_text(QELMHookKind::ConfigReload)),
                                            r.error().message_text()));
    }
  }));
}

}  // namespace qelm
