#pragma once
// Hook kinds, events and the bus that calls the handlers registered for an
// event's kind, in registration order.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/module_phase.hpp"

namespace qelm {

class QELMServiceContext;

enum class QELMHookKind : std::uint8_t {
  Startup,
  Shutdown,
  BeforeModulesInit,
  AfterModulesInit,
  BeforeModulesStart,
  AfterModulesStart,
  BeforeModulesShutdown,
  AfterModulesShutdown,
  ConfigReload,
};

inline constexpr std::size_t kHookKindCount = 9;
inline constexpr std::array<QELMHookKind, kHookKindCount> kAllHookKinds{
    QELMHookKind::Startup,
    QELMHookKind::Shutdown,
    QELMHookKind::BeforeModulesInit,
    QELMHookKind::AfterModulesInit,
    QELMHookKind::BeforeModulesStart,
    QELMHookKind::AfterModulesStart,
    QELMHookKind::BeforeModulesShutdown,
    QELMHookKind::AfterModulesShutdown,
    QELMHookKind::ConfigReload,
};

// "Startup" ... "ConfigReload": used in handler identifiers, log lines and
// the lifecycle summary.
std::string_view hook_kind_text(QELMHookKind kind);

struct QELMHookEvent {
  QELMHookKind kind;
  std::optional<std::string> module;  // absent for events about the whole application
  std::optional<QELMModulePhase> phase;
};

using QELMHookHandler = std::function<QELMResult<void>(const QELMServiceContext&, const QELMHookEvent&)>;

class QELMHookBus {
 public:
  QELMHookBus() = default;

  // Appends (identifier, handler) to the kind's list. Identifiers are kept as
  // given; duplicates are allowed.
  void register_handler(QELMHookKind kind, std::string identifier, QELMHookHandler handler);

  // Calls the kind's handlers in registration order; the first error stops
  // the emit and is its result.
  QELMResult<void> emit(QELMHookKind kind, const QELMServiceContext& context,
                        std::optional<std::string_view> module = std::nullopt,
                        std::optional<QELMModulePhase> phase = std::nullopt) const;

  // Identifiers registered under a kind, in registration order.
  std::vector<std::string> identifiers(QELMHookKind kind) const;

 private:
  using Registration = std::pair<std::string, QELMHookHandler>;
  std::array<std::vector<Registration>, kHookKindCount> lists_;
};

}  // namespace qelm
