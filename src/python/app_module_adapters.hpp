#pragma once
// Module objects built from the Python description classes. A Python
// subclass's object is kept so that the phase methods it defines are called;
// for an instance of the class itself nothing is kept and every phase
// succeeds at once.

#include <optional>
#include <string_view>

#include "app/python_module.hpp"
#include "python/bind/convert.hpp"

namespace qelm::py {

// Calls the module object's phase method, if it has one, with a copy of the
// context; an exception it raises is the phase's error. Null `module`: success.
QELMResult<void> call_python_phase(PyObject* module, std::string_view module_name, QELMModulePhase phase,
                                   QELMServiceContext& context);

// An exception that is not an `Exception` (KeyboardInterrupt, SystemExit...)
// is pending: it is held for py_run, and QELMRunInterrupted is thrown to end
// the run. A later one while one is held is dropped.
[[noreturn]] void hold_run_interrupt();
// True when the pending exception must end the run.
bool pending_ends_run();
// The held exception, if any; no longer held.
PyRef take_run_interrupt();

class PythonServiceModule final : public QELMDescribedServiceModule {
 public:
  PythonServiceModule(QELMPythonModule info, PyRef object);
  ~PythonServiceModule() override;

  QELMResult<void> init(QELMServiceContext& c) override { return phase(QELMModulePhase::Init, c); }
  QELMResult<void> before_start(QELMServiceContext& c) override { return phase(QELMModulePhase::BeforeStart, c); }
  QELMResult<void> start(QELMServiceContext& c) override { return phase(QELMModulePhase::Start, c); }
  QELMResult<void> after_start(QELMServiceContext& c) override { return phase(QELMModulePhase::AfterStart, c); }
  QELMResult<void> before_shutdown(QELMServiceContext& c) override { return phase(QELMModulePhase::BeforeShutdown, c); }
  QELMResult<void> shutdown(QELMServiceContext& c) override { return phase(QELMModulePhase::Shutdown, c); }
  QELMResult<void> after_shutdown(QELMServiceContext& c) override { return phase(QELMModulePhase::AfterShutdown, c); }

 private:
  QELMResult<void> phase(QELMModulePhase p, QELMServiceContext& context);
  PyRef object_;
};

class PythonAsyncServiceModule final : public QELMDescribedAsyncServiceModule {
 public:
  PythonAsyncServiceModule(QELMPythonModule info, PyRef object);
  ~PythonAsyncServiceModule() override;

  Phase init(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncInit, c); }
  Phase before_start(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncBeforeStart, c); }
  Phase start(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncStart, c); }
  Phase after_start(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncAfterStart, c); }
  Phase before_shutdown(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncBeforeShutdown, c); }
  Phase shutdown(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncShutdown, c); }
  Phase after_shutdown(QELMServiceContext& c) override { return phase(QELMModulePhase::AsyncAfterShutdown, c); }

 private:
  Phase phase(QELMModulePhase p, QELMServiceContext& context);
  PyRef object_;
};

// A builder argument: a copy of a description's values, and the object
// itself when it is an instance of a Python subclass.
template <class Record>
struct ModuleArg {
  Record record;
  PyRef object;
};

template <class Record>
struct FromPy<ModuleArg<Record>> {
  static bool extract(PyObject* o, std::optional<ModuleArg<Record>>& out) {
    std::optional<Record> record;
    if (!FromPy<Record>::extract(o, record)) return false;
    const bool subclass = Py_TYPE(o) != cell_of<Record>().get();
    out.emplace(ModuleArg<Record>{std::move(*record), subclass ? PyRef::borrow(o) : PyRef()});
    return true;
  }
};

}  // namespace qelm::py
