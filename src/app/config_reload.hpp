#pragma once
// ConfigReload: a configuration manager with a hook bus attached emits it on
// that bus after each load.

#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "hooks/hook_bus.hpp"

namespace qelm {

inline constexpr std::string_view kConfigManagerModuleName = "config_manager";
// Log target of configuration failures that would otherwise go unseen.
inline constexpr std::string_view kConfigTarget = "QELM.Config";
inline constexpr std::string_view kConfigLoadFailedPrefix = "config load failed: ";
inline constexpr std::string_view kReloadContextFailedPrefix = "reload context from configuration failed: ";

// After each successful load of `manager` (or of a copy made afterwards),
// emit ConfigReload with the module name "config_manager" and no phase on
// `bus`, with a context made from the current directory's configuration (or
// a substitute with defaults when that fails). The emit's failure does not
// fail the load; it is logged under kConfigTarget.
void attach_hook_bus(QELMConfigManager& manager, std::shared_ptr<const QELMHookBus> bus);

}  // namespace qelm
