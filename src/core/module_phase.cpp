/*
 * Turns lifecycle phases into text by using the enumerator's value as an index into one constant
 * table, with a placeholder for an absent phase.
 */
#include "core/module_phase.hpp"

#include <array>

namespace qelm {
namespace {

struct PhaseNames {
  std::string_view name;
  std::string_view text;
};

// Rows follow the enumerator order because lookup is by position: AsyncInit has value 7 and needs
// the eighth row.
constexpr std::array<PhaseNames, kModulePhaseCount> kPhases{{
    {"Init", "init"},
    {"BeforeStart", "before_start"},
    {"Start", "start"},
    {"AfterStart", "after_start"},
    {"BeforeShutdown", "before_shutdown"},
    {"Shutdown", "shutdown"},
    {"AfterShutdown", "after_shutdown"},
    {"AsyncInit", "async_init"},
    {"AsyncBeforeStart", "async_before_start"},
    {"AsyncStart", "async_start"},
    {"AsyncAfterStart", "async_after_start"},
    {"AsyncBeforeShutdown", "async_before_shutdown"},
    {"AsyncShutdown", "async_shutdown"},
    {"AsyncAfterShutdown", "async_after_shutdown"},
}};

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enumerators.
std::string_view phase_text(QELMModulePhase phase) { return kPhases.at(static_cast<std::size_t>(phase)).text; }

std::string_view phase_text(std::optional<QELMModulePhase> phase) { return phase ? phase_text(*phase) : kNoPhaseText; }

std::string_view phase_name(QELMModulePhase phase) { return kPhases.at(static_cast<std::size_t>(phase)).name; }

}  // namespace qelm
