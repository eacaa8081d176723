// Entry-frame state, deferred releases, internal faults and the common errors.

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "log/console_notice.hpp"
#include "python/bind/object.hpp"

namespace qelm::py {
namespace detail {

std::atomic<bool> g_release_pending{false};

namespace {
// Never destroyed: a thread ended while the process exits drops its
// references here as exit's destructors run.
std::mutex& pool_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<PyObject*>& pool() {
  static auto* v = new std::vector<PyObject*>;
  return *v;
}
}  // namespace

void defer_release(PyObject* o) noexcept {
  std::lock_guard lock(pool_mutex());
  pool().push_back(o);
  g_release_pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
  std::vector<PyObject*> taken;
  {
    std::lock_guard lock(pool_mutex());
    taken.swap(pool());
    g_release_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : taken) Py_DECREF(o);
}

namespace {
// Set on a thread while it takes the lock back; left set when taking it
// ended the thread. A key among the first 32 is set without allocating.
pthread_key_t taking_lock_key;
bool taking_lock_key_made = false;
[[gnu::constructor]] void make_taking_lock_key() {
  taking_lock_key_made = ::pthread_key_create(&taking_lock_key, nullptr) == 0;
}

bool being_ended() { return taking_lock_key_made && ::pthread_getspecific(taking_lock_key) != nullptr; }
void mark_taking(bool on) {
  if (taking_lock_key_made) ::pthread_setspecific(taking_lock_key, on ? &taking_lock_key : nullptr);
}
void park_if_unwinding_and_finalizing() {
  if (std::uncaught_exceptions() == 0 || !Py_IsFinalizing()) return;
  for (;;) ::pause();
}
}  // namespace

void restore_thread(PyThreadState* state) {
  if (being_ended()) return;
  park_if_unwinding_and_finalizing();
  mark_taking(true);
  PyEval_RestoreThread(state);
  mark_taking(false);
}

PyGILState_STATE ensure_lock_in_call() {
  // Late in finalisation PyGILState_Ensure reads freed state; a thread that
  // released the lock for its call waits for the process to end instead.
  if (Py_IsFinalizing())
    for (;;) ::pause();
  return ensure_lock();
}

PyGILState_STATE ensure_lock() {
  if (being_ended())  // Python cannot run here: the thread waits for the process to end
    for (;;) ::pause();
  park_if_unwinding_and_finalizing();
  // Once the interpreter's end has begun, a thread not holding the lock
  // would be ended, or make its thread state on an interpreter deleted.
  if (!Py_IsInitialized() && !holds_lock())
    for (;;) ::pause();
  mark_taking(true);
  PyGILState_STATE s{};
  try {
    s = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    // The interpreter ends and would end this thread; the frames above it
    // (a server's or client's own thread among them) are not made to be
    // unwound, so it waits here for the process to end.
    for (;;) ::pause();
  }
  mark_taking(false);
  return s;
}

[[noreturn]] static void abort_at_boundary() {
  write_console_notice(kUncaughtAtBoundary);
  std::abort();
}

// errno values that say a descriptor, a thread or memory could not be had.
static bool is_resource_errno(int value) {
  return value == EAGAIN || value == EMFILE || value == ENFILE || value == ENOMEM;
}

// Raises a resource failure as RuntimeError (MemoryError for ENOMEM).
static void raise_resource_failure(int value, const char* what) {
  PyErr_Clear();
  if (value == ENOMEM) {
    PyErr_NoMemory();
  } else if (PyObject* text = text_to_py(what)) {
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
  }
}

void raise_current_as_panic() noexcept {
  try {
    std::string message;
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // A failed allocation is Python's MemoryError, not an internal fault.
      PyErr_Clear();
      PyErr_NoMemory();
      return;
    } catch (const std::system_error& e) {
      // No descriptor, thread or memory to be had (std::thread, Asio's
      // descriptors): an ordinary error, not an internal fault.
      const auto& c = e.code().category();
      if ((c == std::system_category() || c == std::generic_category()) && is_resource_errno(e.code().value()))
        return raise_resource_failure(e.code().value(), e.what());
      message = e.what();
    } catch (const boost::system::system_error& e) {
      const auto& c = e.code().category();
      if ((c == boost::system::system_category() || c == boost::system::generic_category()) &&
          is_resource_errno(e.code().value()))
        return raise_resource_failure(e.code().value(), e.what());
      message = e.what();
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = kFaultWithoutText;
    }
    PyErr_Clear();  // the PanicException is the only exception left pending
    PyObject* type = panic_exception_type();
    if (!type) abort_at_boundary();
    PyObject* text = text_to_py(message);
    if (!text) abort_at_boundary();
    PyObject* exc = PyObject_CallOneArg(type, text);
    Py_DECREF(text);
    if (!exc) abort_at_boundary();
    PyErr_SetRaisedException(exc);
  } catch (...) {
    abort_at_boundary();
  }
}

}  // namespace detail

void panic(std::string message) { throw Panic(std::move(message)); }

void api_failure() {
  // Out of memory is MemoryError at the boundary, not an internal fault.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw std::bad_alloc();
  PyErr_Print();
  throw Panic(std::string(kApiCallFailed));
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;  // created once, under the interpreter lock
  if (!type) {
    type = PyErr_NewExceptionWithDoc(kPanicExceptionName, kPanicExceptionDoc, PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::unexpected<PyErrSet> raise(PyObject* type, std::string_view message) {
  PyObject* text = text_to_py(message);
  if (!text) api_failure();
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return error_set();
}

PyObject* fetch_error() {
  if (PyObject* e = PyErr_GetRaisedException()) return e;
  PyObject* text = PyUnicode_FromStringAndSize(kNoExceptionSet.data(), static_cast<Py_ssize_t>(kNoExceptionSet.size()));
  if (!text) api_failure();
  PyObject* e = PyObject_CallOneArg(PyExc_SystemError, text);
  Py_DECREF(text);
  if (!e) api_failure();
  return e;
}

std::unexpected<PyErrSet> raise_mutably_borrowed() { return raise(PyExc_RuntimeError, kAlreadyMutablyBorrowed); }
std::unexpected<PyErrSet> raise_borrowed() { return raise(PyExc_RuntimeError, kAlreadyBorrowed); }

std::unexpected<PyErrSet> raise_cast_error(PyObject* o, std::string_view expected) {
  std::string type_name(kUnknownTypeName);
  if (PyObject* q = PyType_GetQualName(Py_TYPE(o))) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(q, &n))
      type_name.assign(s, static_cast<std::size_t>(n));
    else
      PyErr_Clear();
    Py_DECREF(q);
  } else {
    PyErr_Clear();
  }
  std::string message(kCastErrorOpen);
  message += type_name;
  message += kCastErrorMiddle;
  message += expected;
  message += kCastErrorClose;
  return raise(PyExc_TypeError, message);
}

void relabel_argument_error(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(exc);
    return;
  }
  PyObject* text = PyObject_Str(exc);
  PyObject* relabelled = nullptr;
  if (text) {
    PyObject* message = PyUnicode_FromFormat(kArgumentRelabel, name, text);
    Py_DECREF(text);
    if (message) {
      relabelled = PyObject_CallOneArg(PyExc_TypeError, message);
      Py_DECREF(message);
    }
  }
  if (!relabelled) {  // keep whatever failed while relabelling
    Py_DECREF(exc);
    return;
  }
  if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(relabelled, cause);  // steals cause
  Py_DECREF(exc);
  PyErr_SetRaisedException(relabelled);
}

}  // namespace qelm::py
