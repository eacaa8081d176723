// Python classes that describe application modules, and the module objects
// the builder makes from them. The builder copies a description's four
// values; a Python subclass of a service-module class also takes part with
// the phase methods it defines (init, before_start, start, after_start,
// before_shutdown, shutdown, after_shutdown), each called with the service
// context while the interpreter lock is held. A phase that raises fails the
// module with the exception's text; an `async def` phase is run to its end.

#include "python/app_module_adapters.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_runtime.hpp"
#include "app/context.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

QELM_PY_DECLARE(qelm::QELMServiceContext)

namespace qelm::py {

namespace {

using P = QELMModulePhase;

inline constexpr std::string_view kAsyncGeneratorPhase =
    "the phase is an async generator; it must return an awaitable or nothing";

// "init", "before_start", ...: the Python method a phase calls.
std::string_view method_name(P phase) {
  switch (phase) {
    case P::Init:
    case P::AsyncInit:
      return "init";
    case P::BeforeStart:
    case P::AsyncBeforeStart:
      return "before_start";
    case P::Start:
    case P::AsyncStart:
      return "start";
    case P::AfterStart:
    case P::AsyncAfterStart:
      return "after_start";
    case P::BeforeShutdown:
    case P::AsyncBeforeShutdown:
      return "before_shutdown";
    case P::Shutdown:
    case P::AsyncShutdown:
      return "shutdown";
    case P::AfterShutdown:
    case P::AsyncAfterShutdown:
      return "after_shutdown";
  }
  return "init";
}

// `reason` is the application's own account of its failure, carried back
// as it is (the module's name is shown as a peer text).
QELMError phase_error(P phase, std::string_view module, std::string reason) {
  QELMErrorKind kind = QELMErrorKind::ModuleShutdownFailed;
  switch (phase) {
    case P::Init:
    case P::AsyncInit:
      kind = QELMErrorKind::ModuleInitFailed;
      break;
    case P::BeforeStart:
    case P::Start:
    case P::AfterStart:
    case P::AsyncBeforeStart:
    case P::AsyncStart:
    case P::AsyncAfterStart:
      kind = QELMErrorKind::ModuleStartFailed;
      break;
    default:
      break;
  }
  return QELMError(kind, {PeerText(module).str(), std::move(reason)});
}

// "ValueError: boom" for the pending exception, which is cleared.
std::string take_exception_text() {
  PyRef exc = PyRef::steal(PyErr_GetRaisedException());
  if (!exc) return std::string(kNoExceptionSet);
  std::string text;
  if (PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(exc.get())))) {
    if (const char* n = PyUnicode_AsUTF8(type_name.get())) text = n;
  }
  PyErr_Clear();
  if (PyRef s = PyRef::steal(PyObject_Str(exc.get()))) {
    Py_ssize_t size = 0;
    if (const char* m = PyUnicode_AsUTF8AndSize(s.get(), &size); m && size > 0)
      text += (text.empty() ? "" : ": ") + std::string(m, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return text;
}

// asyncio.run, with SIGTERM taken as Ctrl-C when its handler makes it so
// (signal.default_int_handler, as the README shows): asyncio's runner then
// cancels the phase on either signal alike, where it treats only SIGINT.
constexpr const char* kRunPhaseSource = R"(
import asyncio, signal, threading

def run_phase(coroutine):
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGTERM) is not signal.default_int_handler):
        return asyncio.run(coroutine)

    def as_sigint(signum, frame):
        handler = signal.getsignal(signal.SIGINT)
        if not callable(handler):
            raise KeyboardInterrupt
        return handler(signum, frame)

    signal.signal(signal.SIGTERM, as_sigint)
    try:
        return asyncio.run(coroutine)
    finally:
        signal.signal(signal.SIGTERM, signal.default_int_handler)
)";

// Runs a coroutine returned by an `async def` phase to its end.
PyRef run_coroutine(PyRef coroutine) {
  static PyObject* run_phase = nullptr;  // made once, kept for the interpreter's life
  if (!run_phase) {
    PyRef globals = PyRef::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return {};
    PyRef defined = PyRef::steal(PyRun_String(kRunPhaseSource, Py_file_input, globals.get(), globals.get()));
    if (!defined) return {};
    PyObject* fn = PyDict_GetItemString(globals.get(), "run_phase");
    if (!fn) return {};
    run_phase = Py_NewRef(fn);
  }
  return PyRef::steal(PyObject_CallOneArg(run_phase, coroutine.get()));
}

// Runs any other awaitable to its end, through a coroutine awaiting it.
PyRef run_awaitable(PyRef awaitable) {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return {};
  PyRef defined = PyRef::steal(
      PyRun_String("async def _await(a):\n    return await a\n", Py_file_input, globals.get(), globals.get()));
  if (!defined) return {};
  PyRef coroutine = PyRef::steal(PyObject_CallOneArg(PyDict_GetItemString(globals.get(), "_await"), awaitable.get()));
  if (!coroutine) return {};
  return run_coroutine(std::move(coroutine));
}

bool is_awaitable(PyObject* o) {
  const PyAsyncMethods* a = Py_TYPE(o)->tp_as_async;
  return a && a->am_await;
}

thread_local PyObject* held_interrupt = nullptr;

}  // namespace

void hold_run_interrupt() {
  PyObject* e = PyErr_GetRaisedException();
  if (held_interrupt)
    Py_XDECREF(e);
  else
    held_interrupt = e;
  throw QELMRunInterrupted();
}

bool pending_ends_run() { return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception); }

PyRef take_run_interrupt() { return PyRef::steal(std::exchange(held_interrupt, nullptr)); }

QELMResult<void> call_python_phase(PyObject* module, std::string_view module_name, QELMModulePhase phase,
                                   QELMServiceContext& context) {
  if (!module) return {};
  return with_gil([&]() -> QELMResult<void> {
    const std::string method(method_name(phase));
    PyRef fn = PyRef::steal(PyObject_GetAttrString(module, method.c_str()));
    if (!fn) {
      if (pending_ends_run()) hold_run_interrupt();
      if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return fail(phase_error(phase, module_name, take_exception_text()));
      PyErr_Clear();
      return {};
    }
    if (fn.get() == Py_None) return {};
    PyRef ctx = PyRef::steal(into_py_object(context.clone()));
    if (!ctx) return fail(phase_error(phase, module_name, take_exception_text()));
    PyRef result = PyRef::steal(PyObject_CallOneArg(fn.get(), ctx.get()));
    ctx = PyRef();  // the phase's copy of the context goes unless Python kept it
    if (result && PyAsyncGen_CheckExact(result.get()))
      return fail(phase_error(phase, module_name, std::string(kAsyncGeneratorPhase)));
    if (result && PyCoro_CheckExact(result.get()))
      result = run_coroutine(std::move(result));
    else if (result && is_awaitable(result.get()))
      result = run_awaitable(std::move(result));
    if (!result) {
      if (pending_ends_run()) hold_run_interrupt();
      return fail(phase_error(phase, module_name, take_exception_text()));
    }
    return {};
  });
}

PythonServiceModule::PythonServiceModule(QELMPythonModule info, PyRef object)
    : QELMDescribedServiceModule(std::move(info)), object_(std::move(object)) {}
PythonServiceModule::~PythonServiceModule() = default;

QELMResult<void> PythonServiceModule::phase(QELMModulePhase p, QELMServiceContext& context) {
  return call_python_phase(object_.get(), name(), p, context);
}

PythonAsyncServiceModule::PythonAsyncServiceModule(QELMPythonModule info, PyRef object)
    : QELMDescribedAsyncServiceModule(std::move(info)), object_(std::move(object)) {}
PythonAsyncServiceModule::~PythonAsyncServiceModule() = default;

AsyncServiceModule::Phase PythonAsyncServiceModule::phase(QELMModulePhase p, QELMServiceContext& context) {
  co_return call_python_phase(object_.get(), name(), p, context);
}

}  // namespace qelm::py

// ---- the four description classes ----

namespace {

template <class R, class B>
void describe(B& c, const char* doc) {
  c.doc(doc);
  c.template constructor<&qelm::py::construct<R, std::string>>({"name"});
  c.template field<&R::name>("name");
  c.template field<&R::is_critical>("is_critical");
  c.template field<&R::priority>("priority");
  c.template field<&R::dependencies>("dependencies");
}

}  // namespace

QELM_PY_CLASS(QELMPythonModule, qelm::QELMPythonModule) {
  describe<qelm::QELMPythonModule>(c, "Python representation of a QELM module configuration.");
}

QELM_PY_CLASS(QELMPythonModuleAdapter, qelm::QELMPythonModuleAdapter) {
  describe<qelm::QELMPythonModuleAdapter>(
      c, "Asynchronous application module described by its name, criticality, priority and dependencies.");
}

QELM_PY_CLASS(QELMPythonServiceModule, qelm::QELMPythonServiceModule) {
  describe<qelm::QELMPythonServiceModule>(
      c,
      "Synchronous application module described by its name, criticality, priority and dependencies.\n\n"
      "A subclass may define the phase methods init, before_start, start, after_start,\n"
      "before_shutdown, shutdown and after_shutdown; each is called with the service context.");
  c.subclassable();
}

QELM_PY_CLASS(QELMPythonAsyncServiceModule, qelm::QELMPythonAsyncServiceModule) {
  describe<qelm::QELMPythonAsyncServiceModule>(
      c,
      "Asynchronous application module described by its name, criticality, priority and dependencies.\n\n"
      "A subclass may define the phase methods (plain or async def) init, before_start, start,\n"
      "after_start, before_shutdown, shutdown and after_shutdown; each is called with the service\n"
      "context and run to its end.");
  c.subclassable();
}
