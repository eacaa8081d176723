/*
 * Keeps a separate handler list for each hook kind and, on emit, runs that kind's list in order;
 * the kind's numeric value indexes both the lists and the table of names.
 */
#include "hooks/hook_bus.hpp"

namespace qelm {
namespace {
// The order must follow the enumerators of QELMHookKind, since a text is picked by number: Startup
// is 0, ConfigReload 8.
constexpr std::array<std::string_view, kHookKindCount> kKindTexts{
    "Startup",
    "Shutdown",
    "BeforeModulesInit",
    "AfterModulesInit",
    "BeforeModulesStart",
    "AfterModulesStart",
    "BeforeModulesShutdown",
    "AfterModulesShutdown",
    "ConfigReload",
};
}  // namespace

std::string_view hook_kind_text(QELMHookKind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)); }

void QELMHookBus::register_handler(QELMHookKind kind, std::string identifier, QELMHookHandler handler) {
  lists_.at(static_cast<std::size_t>(kind)).emplace_back(std::move(identifier), std::move(handler));
}

QELMResult<void> QELMHookBus::emit(QELMHookKind kind, const QELMServiceContext& context,
                                   std::optional<std::string_view> module, std::optional<QELMModulePhase> phase) const {
  const auto& list = lists_.at(static_cast<std::size_t>(kind));
  if (list.empty()) return {};
  // The event owns a copy of the module name, so a handler may copy the event and keep it after
  // the caller's view is gone.
  const QELMHookEvent event{kind, module ? std::optional<std::string>(std::string(*module)) : std::nullopt, phase};
  for (const auto& [identifier, handler] : list) {
    if (auto r = handler(context, event); !r) return r;
  }
  return {};
}

std::vector<std::string> QELMHookBus::identifiers(QELMHookKind kind) const {
  std::vector<std::string> out;
  for (const auto& reg : lists_.at(static_cast<std::size_t>(kind))) out.push_back(reg.first);
  return out;
}

}  // namespace qelm
