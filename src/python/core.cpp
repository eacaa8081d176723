// Python classes of the core runtime: the application builder and runtime,
// the service context, the two built-in modules and the lock error.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/analytics.hpp"
#include "app/app_runtime.hpp"
#include "app/context.hpp"
#include "app/lifecycle_observer.hpp"
#include "config/config.hpp"
#include "core/lock_error.hpp"
#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "observability/metrics_registry.hpp"
#include "observability/observability_config.hpp"
#include "python/app_module_adapters.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

// Lets Python build and run an application: builder functions collect modules and settings,
// py_build turns them into a runtime, and py_run drives the callback and then the lifecycle. State
// moves forward through the builder chain, since a call empties its receiver and the returned
// builder carries everything on. Python modules arrive as ModuleArg records and are wrapped in C++
// modules, synchronous or asynchronous, before the builder gets them. The class blocks at the end
// tie these functions to their Python names.
QELM_PY_DECLARE(qelm::QELMAppBuilder)
QELM_PY_DECLARE(qelm::QELMAppRuntime)
QELM_PY_DECLARE(qelm::QELMServiceContext)
QELM_PY_DECLARE(qelm::QELMPythonServiceModule)
QELM_PY_DECLARE(qelm::QELMPythonAsyncServiceModule)
QELM_PY_DECLARE(qelm::QELMPythonModuleAdapter)
QELM_PY_DECLARE(qelm::QELMHookBus)
QELM_PY_DECLARE(qelm::QELMLogger)
QELM_PY_DECLARE(qelm::QELMLogConfig)
QELM_PY_DECLARE(qelm::QELMFileSystem)
QELM_PY_DECLARE(qelm::QELMConfigManager)
QELM_PY_DECLARE(qelm::QELMObservabilityConfig)
QELM_PY_DECLARE(std::shared_ptr<qelm::QELMMetricsRegistry>)

namespace {

namespace py = qelm::py;
using qelm::QELMAppBuilder;
using qelm::QELMAppRuntime;
using qelm::QELMServiceContext;

inline constexpr std::string_view kContextFailedPrefix = "Failed to create service context: ";
inline constexpr std::string_view kInEventLoop = "py_run cannot be called from a running asyncio event loop";
inline constexpr std::string_view kNestedRun = "py_run called inside a run of the same application";

// ---- QELMAppBuilder ----
// Every adding method and py_build moves the builder out of the receiver,
// which is left holding an empty builder.

QELMAppBuilder take(QELMAppBuilder& self) {
  QELMAppBuilder b = std::move(self);
  // A moved-from object is only sure to be valid, not empty, so a fresh builder is assigned. After
  // b2 = b.py_with_module(m), b.py_build() therefore builds without m.
  self = QELMAppBuilder();
  return b;
}

// Moves the Python object out of m into the new module, so the argument must not be used
// afterwards.
template <class Record>
QELMAppBuilder add_sync(QELMAppBuilder b, py::ModuleArg<Record>& m) {
  return std::move(b).with_module(std::make_unique<py::PythonServiceModule>(m.record.describe(), std::move(m.object)));
}
// Serves AsyncService and Adapter records alike: an adapter is added as an asynchronous module
// too.
template <class Record>
QELMAppBuilder add_async(QELMAppBuilder b, py::ModuleArg<Record>& m) {
  return std::move(b).with_async_module(
      std::make_unique<py::PythonAsyncServiceModule>(m.record.describe(), std::move(m.object)));
}

// Add is a template argument, not a parameter, so each pairing of record and adder is a function
// of its own that the class block can register.
template <class Record, QELMAppBuilder (*Add)(QELMAppBuilder, py::ModuleArg<Record>&)>
QELMAppBuilder with_one(QELMAppBuilder& self, py::ModuleArg<Record> module) {
  return Add(take(self), module);
}
// The list is fully converted before the body starts, so a bad element fails while the receiver
// still holds its contents. For [x, y], x is added first and y second; an empty list just moves
// the contents to a new builder.
template <class Record, QELMAppBuilder (*Add)(QELMAppBuilder, py::ModuleArg<Record>&)>
QELMAppBuilder with_many(QELMAppBuilder& self, std::vector<py::ModuleArg<Record>> modules) {
  QELMAppBuilder b = take(self);
  for (auto& m : modules) b = Add(std::move(b), m);
  return b;
}

using Service = qelm::QELMPythonServiceModule;
using AsyncService = qelm::QELMPythonAsyncServiceModule;
using Adapter = qelm::QELMPythonModuleAdapter;

QELMAppBuilder with_config(QELMAppBuilder& self, const std::filesystem::path& config_path) {
  return *take(self).with_config(config_path);
}
QELMAppBuilder with_logging(QELMAppBuilder& self, qelm::QELMLogConfig logging_config) {
  return take(self).with_logging(std::move(logging_config));
}
QELMAppBuilder with_observability(QELMAppBuilder& self, qelm::QELMObservabilityConfig observability_config) {
  return take(self).with_observability(std::move(observability_config));
}
// The receiver is emptied before building, so a failed build loses its contents too and cannot be
// repeated on the same builder.
qelm::QELMResult<QELMAppRuntime> build(QELMAppBuilder& self) { return take(self).build(); }

// ---- QELMAppRuntime ----

// The callback's text when it let the binding's PanicException through.
std::optional<std::string> panic_text_of_pending() {
  // Must be called with an exception pending, which PyErr_ExceptionMatches requires. Another type
  // of exception stays pending for the caller.
  if (!PyErr_ExceptionMatches(py::panic_exception_type())) return std::nullopt;
  // Taking the exception clears the error indicator, so that str() can run, and gives this
  // function a reference that PyErr_SetRaisedException takes over below.
  PyObject* exc = PyErr_GetRaisedException();
  std::string text;
  if (py::PyRef s = py::PyRef::steal(PyObject_Str(exc))) {
    if (const char* t = PyUnicode_AsUTF8(s.get())) text = t;
  }
  // Drops an error from str() or the UTF-8 conversion; the text is then empty but still a value,
  // so callers must test the optional and not the string.
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  PyErr_PrintEx(0);  // with its traceback, to standard error
  return text;
}

// Calls the callback once, then runs the lifecycle on a copy of the runtime,
// both on a single-threaded runtime driven by this thread, which is the
// calling context's current runtime meanwhile. An exception raised by the
// callback goes to sys.unraisablehook and the run goes on.
// Whether an asyncio event loop runs on this thread; nullopt with the error
// pending when asking failed.
std::optional<bool> in_running_event_loop() {
  // Both lookups return borrowed references, so nothing is released. Looking in sys.modules avoids
  // importing asyncio just to learn that no loop runs.
  PyObject* modules = PySys_GetObject("modules");
  PyObject* asyncio = modules ? PyDict_GetItemString(modules, "asyncio") : nullptr;
  if (!asyncio) return false;  // never imported: no loop
  // Gives None when no loop runs, where the public get_running_loop would raise.
  py::PyRef loop = py::PyRef::steal(PyObject_CallMethod(asyncio, "_get_running_loop", nullptr));
  if (!loop) return std::nullopt;
  return loop.get() != Py_None;
}

// Hands the callback to run_lifecycle as a step of its own and drops its return value. The outcome
// is settled after the lifecycle call, in this order: a held interrupt, the callback's panic, the
// lifecycle's error, success.
py::PyResult<void> py_run(const QELMAppRuntime& self, py::PyRef callback) {
  // asyncio cannot run the asynchronous phases inside a running loop.
  auto in_loop = in_running_event_loop();
  if (!in_loop) return py::error_set();
  if (*in_loop) return py::raise(PyExc_RuntimeError, kInEventLoop);
  // A run over the same modules on another thread is waited for without the
  // interpreter lock, which that run's phases may need.
  auto turn = py::allow_threads([&] { return self.wait_run_turn(); });
  // Waiting for the turn here would never end, as the outer run cannot finish before this nested
  // call returns.
  if (!turn) py::panic(std::string(kNestedRun));
  std::optional<std::string> panic_text;
  // Needs the interpreter lock, since it calls into Python. The panic text is kept outside the
  // lambda so that it outlasts the throw.
  auto before = [&] {
    py::PyRef r = py::PyRef::steal(PyObject_CallNoArgs(callback.get()));
    if (r) return;
    panic_text = panic_text_of_pending();
    if (panic_text) throw py::Panic(*panic_text);  // ends the call before the lifecycle
    // Such an exception has to reach the caller of py_run, so it is kept here and collected by
    // take_run_interrupt once run_lifecycle is back.
    if (py::pending_ends_run()) py::hold_run_interrupt();
    PyErr_FormatUnraisable("Exception ignored in the py_run callback %R", callback.get());
  };
  auto result = qelm::run_lifecycle(self.copy(), before);
  // Checked first, so a held interrupt wins over any failure in the result.
  // PyErr_SetRaisedException steals a reference, hence take().
  if (py::PyRef interrupt = py::take_run_interrupt()) {
    PyErr_SetRaisedException(interrupt.take());
    return py::error_set();
  }
  // Comes before the result check, so that the callback's panic is not reported as an ordinary
  // lifecycle error.
  if (panic_text) py::panic(*panic_text);
  if (!result) return py::qelm_error_to_py_err(result.error());
  return {};
}

QELMServiceContext get_context(const QELMAppRuntime& self) { return self.context().clone(); }
// The logger of the runtime's context.
qelm::QELMLogger runtime_logger(const QELMAppRuntime& self) { return self.context().logger(); }

// ---- QELMServiceContext ----

qelm::QELMConfigManager context_config(const QELMServiceContext& self) { return self.config().manager_copy(); }
// None for a context made from configuration alone; otherwise the context's registry.
std::optional<std::shared_ptr<qelm::QELMMetricsRegistry>> context_metrics(const QELMServiceContext& self) {
  if (!self.metrics_registry()) return std::nullopt;
  return self.metrics_registry();
}
qelm::QELMHookBus context_hooks(const QELMServiceContext&) { return {}; }

// ---- built-in modules ----

std::string observer_repr(const qelm::QELMLifecycleObserver&) { return "QELMLifecycleObserver"; }

// ---- QELMLockError ----

qelm::QELMLockError create_poisoned(std::string context) { return {std::move(context), true}; }
qelm::QELMLockError create_from_context(std::string context) { return {std::move(context), false}; }
// The cast picks the debug_text overload for lock errors; an overloaded name alone could not
// initialize an auto constant or serve as the template argument of repr.
constexpr auto kLockRepr = static_cast<std::string (*)(const qelm::QELMLockError&)>(&qelm::debug_text);

}  // namespace

QELM_PY_CLASS(QELMAppBuilder, qelm::QELMAppBuilder) {
  c.doc(
      "Public-facing application builder for QELM.\n\n"
      "Each adding method returns a new builder holding everything added so far and leaves the\n"
      "builder it was called on empty; py_build builds the application.");
  c.constructor<&py::construct<QELMAppBuilder>>({});
  c.method<&with_config>("py_with_config", {"config_path"});
  c.method<&with_one<Service, &add_sync<Service>>>("py_with_module", {"module"});
  c.method<&with_many<Service, &add_sync<Service>>>("py_with_modules", {"modules"});
  c.method<&with_one<AsyncService, &add_async<AsyncService>>>("py_with_async_module", {"module"});
  c.method<&with_many<AsyncService, &add_async<AsyncService>>>("py_with_async_modules", {"modules"});
  c.method<&with_one<Adapter, &add_async<Adapter>>>("py_with_qlm_module", {"module"});
  c.method<&with_many<Adapter, &add_async<Adapter>>>("py_with_qlm_modules", {"modules"});
  // The same function as py_with_qlm_module under a second name; only the other name has a list
  // form.
  c.method<&with_one<Adapter, &add_async<Adapter>>>("py_with_python_module", {"module"});
  c.method<&with_logging>("py_with_logging", {"logging_config"});
  c.method<&with_observability>("py_with_observability", {"observability_config"});
  c.method<&build>("py_build");
}

// No constructor is registered: Python gets a runtime from py_build.
QELM_PY_CLASS(QELMAppRuntime, qelm::QELMAppRuntime) {
  c.doc(
      "Public-facing application runtime.\n\n"
      "py_run(callback) calls the callback once, then runs the whole lifecycle on the calling thread.");
  c.method<&py_run>("py_run", {"callback"});
  c.method<&get_context>("get_context");
  c.method<&runtime_logger>("logger");
}

QELM_PY_CLASS(QELMServiceContext, qelm::QELMServiceContext) {
  c.doc(
      "Public-facing service context for QELM applications.\n\n"
      "Made from the configuration found in the current directory; gives copies of its file\n"
      "system, logger, configuration manager and metrics registry.");
  // Construction reads configuration and can fail; the prefix then goes before the error's text.
  c.constructor<&QELMServiceContext::from_config>({}, py::error_prefix(kContextFailedPrefix));
  c.method<&QELMServiceContext::fs>("fs");
  c.method<&QELMServiceContext::logger>("logger");
  c.method<&context_config>("config");
  c.method<&context_metrics>("metrics_registry");
  c.method<&context_hooks>("hooks");
}

QELM_PY_CLASS(QELMLifecycleObserver, qelm::QELMLifecycleObserver) {
  c.doc("Lifecycle observer module for QELM.\n\nEvery application runs one; it logs each hook event.");
  c.constructor<&py::construct<qelm::QELMLifecycleObserver>>({});
  c.method<&qelm::QELMLifecycleObserver::name>("name");
  c.method<&qelm::QELMLifecycleObserver::is_critical>("is_critical");
  c.repr<&observer_repr>();
}

QELM_PY_CLASS(QELMLogAnalyticsModule, qelm::QELMLogAnalyticsModule) {
  c.doc(
      "Log analytics module for QELM.\n\n"
      "Every application runs one; it counts hook events and writes lifecycle_analytics.json.");
}

QELM_PY_CLASS(QELMLockError, qelm::QELMLockError) {
  c.doc("Specialized error type for lock-related failures.");
  c.constructor<&py::construct<qelm::QELMLockError, std::string, bool>>({"context", "is_poisoned"});
  c.static_method<&create_poisoned>("create_poisoned", {"context"});
  c.static_method<&create_from_context>("create_from_context", {"context"});
  c.getter<&qelm::QELMLockError::context>("context");
  c.getter<&qelm::QELMLockError::is_poisoned>("is_poisoned");
  c.str<&qelm::QELMLockError::message>();
  c.repr<kLockRepr>();
}
