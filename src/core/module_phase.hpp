#pragma once
// The fourteen lifecycle phases: seven of a synchronous module, the same seven
// of an asynchronous one.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qelm {

enum class QELMModulePhase : std::uint8_t {
  Init,
  BeforeStart,
  Start,
  AfterStart,
  BeforeShutdown,
  Shutdown,
  AfterShutdown,
  AsyncInit,
  AsyncBeforeStart,
  AsyncStart,
  AsyncAfterStart,
  AsyncBeforeShutdown,
  AsyncShutdown,
  AsyncAfterShutdown,
};

inline constexpr std::size_t kModulePhaseCount = 14;
// Text form of an absent phase.
inline constexpr std::string_view kNoPhaseText = "-";

// "init" ... "async_after_shutdown": the form of log lines and summary keys.
std::string_view phase_text(QELMModulePhase phase);
std::string_view phase_text(std::optional<QELMModulePhase> phase);
// "Init" ... "AsyncAfterShutdown".
std::string_view phase_name(QELMModulePhase phase);

}  // namespace qelm
