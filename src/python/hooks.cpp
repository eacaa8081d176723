// Python classes of the hook bus: the lifecycle phases, the hook kinds, the
// event and the bus.

#include "core/module_phase.hpp"
#include "hooks/hook_bus.hpp"
#include "python/bind/bind.hpp"

// Gives Python the vocabulary of the hook system: one enumeration for module phases, one for hook
// kinds, and the event and bus as types. Nothing here registers a handler or emits a hook. The bus
// can be constructed from Python, while the event has no constructor bound and so has to come from
// C++.
QELM_PY_CLASS(QELMModulePhase, qelm::QELMModulePhase) {
  using P = qelm::QELMModulePhase;
  c.doc("Module lifecycle phase definition.");
  // Seven phases are listed twice, first plain and then with the Async prefix. The strings are the
  // names Python code uses, so renaming one breaks its users.
  c.enum_values({
      {"Init", P::Init},
      {"BeforeStart", P::BeforeStart},
      {"Start", P::Start},
      {"AfterStart", P::AfterStart},
      {"BeforeShutdown", P::BeforeShutdown},
      {"Shutdown", P::Shutdown},
      {"AfterShutdown", P::AfterShutdown},
      {"AsyncInit", P::AsyncInit},
      {"AsyncBeforeStart", P::AsyncBeforeStart},
      {"AsyncStart", P::AsyncStart},
      {"AsyncAfterStart", P::AsyncAfterStart},
      {"AsyncBeforeShutdown", P::AsyncBeforeShutdown},
      {"AsyncShutdown", P::AsyncShutdown},
      {"AsyncAfterShutdown", P::AsyncAfterShutdown},
  });
}

QELM_PY_CLASS(QELMHookKind, qelm::QELMHookKind) {
  using K = qelm::QELMHookKind;
  c.doc("Hook kind definition.");
  // Shutdown is also a phase name, but the two enumerations are separate types, so one member does
  // not stand for the other.
  c.enum_values({
      {"Startup", K::Startup},
      {"Shutdown", K::Shutdown},
      {"BeforeModulesInit", K::BeforeModulesInit},
      {"AfterModulesInit", K::AfterModulesInit},
      {"BeforeModulesStart", K::BeforeModulesStart},
      {"AfterModulesStart", K::AfterModulesStart},
      {"BeforeModulesShutdown", K::BeforeModulesShutdown},
      {"AfterModulesShutdown", K::AfterModulesShutdown},
      {"ConfigReload", K::ConfigReload},
  });
}

QELM_PY_CLASS(QELMHookEvent, qelm::QELMHookEvent) {
  c.doc("Hook event structure.\n\nWhat a hook handler receives: the kind, and the module and phase it is about.");
}

QELM_PY_CLASS(QELMHookBus, qelm::QELMHookBus) {
  c.doc(
      "Hook bus for registering and emitting hooks.\n\n"
      "Handlers are registered by modules during their init phase; a bus made here is empty and\n"
      "belongs to no application.");
  c.constructor<&qelm::py::construct<qelm::QELMHookBus>>({});
}
