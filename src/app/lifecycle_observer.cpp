/*
 * Hooks logging into the context's hook bus: init registers a handler for each entry of
 * kAllHookKinds, and each handler passes its event through format_event to the context's logger.
 */
#include "app/lifecycle_observer.hpp"

#include <fmt/format.h>

#include "app/context.hpp"

namespace qelm {

ErrorText QELMLifecycleObserver::format_event(std::string_view kind_text, const QELMHookEvent& event) {
  return ErrorText::format("kind={} module={} phase={}", PeerText(kind_text),
                           event.module ? PeerText(*event.module) : PeerText(kAbsentModuleText),
                           PeerText(phase_text(event.phase)));
}

QELMResult<void> QELMLifecycleObserver::init(QELMServiceContext& context) {
  auto bus = context.hooks_mut();
  if (!bus) return fail(bus.error());
  for (auto kind : kAllHookKinds) {
    // The handler captures this view by value and not the observer, so the text behind it must
    // outlive the registration.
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
