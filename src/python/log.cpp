// Python classes of logging: levels, the log configuration and the logger.

#include <optional>
#include <string>

#include "fs/file_system.hpp"
#include "log/log_config.hpp"
#include "log/logger.hpp"
#include "python/bind/bind.hpp"
#include "python/bind/wait.hpp"

// Gives Python the log levels, the configuration and the logger, and sees to it that running
// loggers are stopped before the interpreter goes away. A logging call enters through a bound
// method, gets its level from the template argument of log_at, and passes into the C++ logger
// together with a callback that the logger uses when it has to wait. That callback and the exit
// hook both give up the interpreter lock before they block. The hook is installed while the logger
// class is being made, so it is in place before Python code can create a logger from that class.
QELM_PY_DECLARE(qelm::QELMLogLevel)
QELM_PY_DECLARE(qelm::QELMFileSystem)

namespace {

namespace py = qelm::py;
using qelm::QELMFileSystem;
using qelm::QELMLogConfig;
using qelm::QELMLogger;
using qelm::QELMLogLevel;

// ---- QELMLogLevel -------------------------------------------------------------------

// == and != against a level or an integer; everything else, the orderings
// included, is not implemented (Python then falls back to identity for ==
// and raises TypeError for the orderings). Never raises.
PyObject* level_compare(PyObject* self, PyObject* other, int op) {
  PyTypeObject* tp = py::cell_of<QELMLogLevel>().get();
  // The borrow can be refused, and a comparison must not raise, so a refusal is answered like an
  // unsupported operand.
  if (!py::is_instance(self, tp) || !py::try_borrow_shared(self)) Py_RETURN_NOTIMPLEMENTED;
  // The number is copied out and the borrow given back before the other operand is looked at.
  // Comparing a level with itself thus never holds two borrows at once, and an __index__ method,
  // which can run Python code, runs with none held.
  const auto mine = static_cast<long long>(*py::value_of<QELMLogLevel>(self));
  py::release_shared(self);
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long theirs;
  if (py::is_instance(other, tp)) {
    if (!py::try_borrow_shared(other)) Py_RETURN_NOTIMPLEMENTED;
    theirs = static_cast<long long>(*py::value_of<QELMLogLevel>(other));
    py::release_shared(other);
  } else {
    theirs = PyLong_AsLongLong(other);  // int, bool or anything with __index__
    // -1 is also a proper result, so only a pending error tells failure from the integer -1. Text
    // raises TypeError and 2**70 raises OverflowError; both are cleared here, because returning
    // NotImplemented with an error still set would break the C API's rules.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  // One expression serves both operators. With mine 1 and theirs 2, != gives (false == false),
  // which is true, and == gives (false == true), which is false.
  return py::to_py((mine == theirs) == (op == Py_EQ));
}

// ---- QELMLogConfig ------------------------------------------------------------------

// create()'s defaults: a file name and file logging of its own, the rest as a default configuration.
constexpr std::string_view kCreateFileName = "qelm.log";
// Text, not a level value, since create_config converts its level argument itself.
constexpr std::string_view kCreateLevel = "info";
// A create() call without arguments leaves file logging off, whatever a default configuration
// says.
constexpr bool kCreateFileEnabled = false;

// create is overloaded, and a template argument needs one definite function; the cast picks the
// overload that takes a configuration and a file system.
constexpr auto kCreateLogger =
    static_cast<qelm::QELMResult<QELMLogger> (*)(const QELMLogConfig&, QELMFileSystem)>(&QELMLogger::create);

// The parameters are matched by position with the argument list bound to "create" below, so both
// must change together. Three of the four flags stand apart from each other, and a swapped pair
// would still compile.
QELMLogConfig create_config(std::string_view level, bool console_enabled, bool file_enabled, std::string file_name,
                            bool json_format, std::uint64_t max_bytes, bool color_blocks) {
  // Starting from a default configuration keeps the options that have no parameter here, such as
  // rotate_when and sampling_default, at their defaults.
  QELMLogConfig config;
  config.level = qelm::level_from_unicode_text(level);
  config.console_enabled = console_enabled;
  config.file_enabled = file_enabled;
  config.file_name = std::move(file_name);
  config.json_format = json_format;
  config.max_bytes = max_bytes;
  config.color_blocks = color_blocks;
  return config;
}

// ---- QELMLogger ---------------------------------------------------------------------

// A full buffer is waited for with the interpreter lock released.
void wait_without_gil(void (*wait)(void*), void* arg) {
  // The wait function and its argument come from the logger. Sleeping here with the lock held
  // would stop every other Python thread for as long as the buffer stays full.
  py::allow_threads([&] { wait(arg); });
}

// With the level as a template argument, each level yields a plain function whose address can be
// bound as a method of its own.
template <QELMLogLevel Level>
void log_at(const QELMLogger& self, std::string_view target, std::string_view message) {
  self.log_application(Level, target, message, &wait_without_gil);
}

// Run by threading._shutdown, also in multiprocessing's children, which then
// end with os._exit and never reach the process's exit handlers.
PyObject* stop_loggers_at_exit(PyObject*, PyObject*) {
  // Other threads can take the interpreter lock while the loggers are being stopped, so a thread
  // that needs it to finish is not blocked by this one.
  py::allow_threads([] { qelm::stop_all_loggers(); });
  Py_RETURN_NONE;
}

// A function object made by PyCFunction_New keeps a pointer to this record, so it needs static
// storage.
PyMethodDef stop_loggers_def = {"_stop_loggers", &stop_loggers_at_exit, METH_NOARGS, nullptr};

void stop_loggers_at_threading_shutdown() {
  py::PyRef threading = py::PyRef::steal(PyImport_ImportModule("threading"));
  py::PyRef hook = py::PyRef::steal(PyCFunction_New(&stop_loggers_def, nullptr));
  // The call is made only if both the module and the function object exist, as the C API must not
  // be entered with an error pending. A failure in any of the three steps leaves done empty.
  py::PyRef done = threading && hook
                       ? py::PyRef::steal(PyObject_CallMethod(threading.get(), "_register_atexit", "O", hook.get()))
                       : py::PyRef();
  if (!done) PyErr_Clear();  // an interpreter already shutting down
}

}  // namespace

QELM_PY_CLASS(QELMLogLevel, qelm::QELMLogLevel) {
  c.doc(
      "Log level definition.\n\n"
      "Defines the supported log levels, ordered by severity from lowest to highest.");
  c.enum_values({{"Debug", QELMLogLevel::Debug},
                 {"Info", QELMLogLevel::Info},
                 {"Warn", QELMLogLevel::Warn},
                 {"Error", QELMLogLevel::Error}});
  c.richcompare<&level_compare>();
}

QELM_PY_CLASS(QELMLogConfig, qelm::QELMLogConfig) {
  c.doc(
      "Public logging configuration class.\n\n"
      "Defines the options of the logging system: level, output formats, sampling and log rotation.");
  const QELMLogConfig d;
  c.constructor<&py::construct<QELMLogConfig>>({});
  c.static_method<&create_config>("create",
                                  {py::arg("level", kCreateLevel), py::arg("console_enabled", d.console_enabled),
                                   py::arg("file_enabled", kCreateFileEnabled), py::arg("file_name", kCreateFileName),
                                   py::arg("json_format", d.json_format), py::arg("max_bytes", d.max_bytes),
                                   py::arg("color_blocks", d.color_blocks)},
                                  "Creates a configuration with the given values.");
  c.static_method<&py::construct<QELMLogConfig>>("default", {}, "The default configuration.");
  c.field<&QELMLogConfig::file_name>("file_name", "Name of the log file");
  c.field<&QELMLogConfig::rotate_when>("rotate_when",
                                       "When to rotate logs (currently only \"size\" or \"none\" are supported)");
  c.field<&QELMLogConfig::max_bytes>("max_bytes",
                                     "Maximum file size in bytes before rotation (used when rotate_when == \"size\")");
  c.field<&QELMLogConfig::sampling_default>("sampling_default",
                                            "Default sampling rate (0.0 to 1.0, where 1.0 means all logs are sampled)");
  c.field<&QELMLogConfig::console_enabled>("console_enabled", "Whether console logging is enabled");
  c.field<&QELMLogConfig::file_enabled>("file_enabled", "Whether file logging is enabled");
  c.field<&QELMLogConfig::json_format>("json_format", "Whether to use JSON format for logs");
  c.field<&QELMLogConfig::color_blocks>("color_blocks", "Whether to use color blocks in log output");
  c.field<&QELMLogConfig::level>("level", "Minimum log level to be logged");
}

QELM_PY_CLASS(QELMLogger, qelm::QELMLogger) {
  // Destroying a logger may involve its writer thread, so the lock is not to be held meanwhile.
  c.destroyed_without_lock();
  c.doc(
      "Public-facing logger class.\n\n"
      "Provides the public API for logging; wraps the internal logger, whose writer thread\n"
      "appends the records to the log file in batches.");
  c.constructor<kCreateLogger>({"config", "fs"});
  c.method<&log_at<QELMLogLevel::Debug>>("debug", {"target", "message"}, "Logs the message at Debug level.");
  c.method<&log_at<QELMLogLevel::Info>>("info", {"target", "message"}, "Logs the message at Info level.");
  c.method<&log_at<QELMLogLevel::Warn>>("warn", {"target", "message"}, "Logs the message at Warn level.");
  c.method<&log_at<QELMLogLevel::Error>>("error", {"target", "message"}, "Logs the message at Error level.");
  // The class is made once, at import: the exit hook goes in with it.
  stop_loggers_at_threading_shutdown();
}
