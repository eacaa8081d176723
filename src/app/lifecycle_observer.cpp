#include "app/lifecycle_observer.hpp"

#include <fmt/format.h>

#include "app/context.hpp"

namespace qelm {

std::string QELMLifecycleObserver::format_event(std::string_view kind_text, const QELMHookEvent& event) {
  return fmt::format("kind={} module={} phase={}", kind_text,
                     event.module ? std::string_view(*event.module) : kAbsentModuleText, phase_text(event.phase));
}

QELMResult<void> QELMLifecycleObserver::init(QELMServiceContext& context) {
  auto bus = context.hooks_mut();
  if (!bus) return fail(bus.error());
  for (auto kind : kAllHookKinds) {
    const std::string_view kind_text = hook_kind_text(kind);
    (*bus)->register_handler(
        kind, fmt::format("{}{}", kLifecycleHandlerPrefix, kind_text),
        [kind_text](const QELMServiceContext& ctx, const QELMHookEvent& event) -> QELMResult<void> {
          ctx.logger().info(kLifecycleTarget, format_event(kind_text, event));
          return {};
        });
  }
  return {};
}

}  // namespace qelm
