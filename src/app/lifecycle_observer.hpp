#pragma once
// Built-in module that logs every hook event as one Info line.

#include <string_view>

#include "app/module.hpp"
#include "hooks/hook_bus.hpp"

namespace qelm {

inline constexpr std::string_view kLifecycleObserverName = "QELM.LifecycleObserver";
inline constexpr std::string_view kLifecycleTarget = "QELM.Lifecycle";
inline constexpr std::string_view kLifecycleHandlerPrefix = "qlm.lifecycle.";
inline constexpr std::string_view kAbsentModuleText = "-";

class QELMLifecycleObserver : public ServiceModule {
 public:
  std::string_view name() const override { return kLifecycleObserverName; }
  // Registers one handler per hook kind, "qlm.lifecycle.<Kind>".
  QELMResult<void> init(QELMServiceContext& context) override;

  // "kind=Startup module=- phase=-"
  // The module's name is quoted as outside text is.
  static ErrorText format_event(std::string_view kind_text, const QELMHookEvent& event);
};

}  // namespace qelm
