#pragma once
// Basics of the binding layer: owned references, the entry frame, borrows,
// internal faults and the raised-error convention.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "python/bind/texts.hpp"

namespace qelm::py {

// ---- internal faults -------------------------------------------------------

// A broken invariant inside a body. The entry frame raises it as PanicException.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void panic(std::string message);
// The interpreter could not create a basic object: std::bad_alloc when it is
// out of memory (MemoryError at the boundary), otherwise print its error, then
// panic with "Python API call failed".
[[noreturn]] void api_failure();

// The PanicException class (a direct subclass of BaseException), created on
// first use.
PyObject* panic_exception_type();

// ---- raised errors as values ----------------------------------------------

// "The thread's Python error indicator is set." A body that returns
// PyResult<T> reports a Python exception this way.
struct PyErrSet {};
template <class T>
using PyResult = std::expected<T, PyErrSet>;

inline std::unexpected<PyErrSet> error_set() { return std::unexpected(PyErrSet{}); }
// A new str of `text`, each byte that is not part of well-formed UTF-8 read
// as U+FFFD: no text, a peer's included, fails to convert. Null only when
// the interpreter cannot allocate it (its error set).
PyObject* text_to_py(std::string_view text);
// Sets `type(message)` as the raised exception; returns the error marker.
std::unexpected<PyErrSet> raise(PyObject* type, std::string_view message);
// The pending exception taken out of the interpreter, or SystemError
// "attempted to fetch exception but none was set" when none is pending.
PyObject* fetch_error();

// ---- interpreter lock bookkeeping -----------------------------------------

namespace detail {
extern std::atomic<bool> g_release_pending;
void drain_deferred_releases() noexcept;
void defer_release(PyObject* o) noexcept;
void raise_current_as_panic() noexcept;
// Take the interpreter lock back (PyEval_RestoreThread, PyGILState_Ensure).
// While the interpreter finalises, taking it ends the thread (pthread_exit),
// whose unwind passes our frames; a lock taken back while that unwind runs
// (a destructor on its way) is not taken: the thread is being ended. A thread
// that may not unwind (a C++ exception is under way) sleeps instead until
// the process ends.
void restore_thread(PyThreadState* state);
PyGILState_STATE ensure_lock();
}  // namespace detail

// True while this thread holds the interpreter lock: it has an attached
// thread state (a thread that released the lock, or never had one, has none).
inline bool holds_lock() { return PyThreadState_GetUnchecked() != nullptr; }

// Drops a reference: at once when this thread holds the interpreter lock,
// otherwise at the next entry from Python on any thread.
inline void release(PyObject* o) noexcept {
  if (!o) return;
  if (holds_lock())
    Py_DECREF(o);
  else
    detail::defer_release(o);
}

// An owned reference.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      release(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference over to the caller.
  PyObject* take() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// The interpreter lock released for the scope's life. Taking it back may
// end the thread (detail::restore_thread): that unwind leaves through the
// destructor, so it is not noexcept.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() noexcept(false) { detail::restore_thread(state_); }

 private:
  PyThreadState* state_;
};

// ---- entry frame -----------------------------------------------------------

// Opens an entry: releases the references that threads without the lock
// dropped since the last entry.
class EntryScope {
 public:
  EntryScope() noexcept {
    if (detail::g_release_pending.load(std::memory_order_acquire)) detail::drain_deferred_releases();
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

// Runs `body` for an interpreter slot: its value is returned; a raised Python
// error returns `failure` with the error set; std::bad_alloc becomes
// MemoryError, any other C++ exception PanicException. No exception unwinds
// into the interpreter; only a thread's end does: the interpreter ends a
// thread that takes its lock back while it finalises (pthread_exit), and that
// unwind passes every frame of ours (none is noexcept, every catch-all lets
// it through).
template <class R, class F>
R entry_frame(R failure, F&& body) {
  EntryScope scope;
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    detail::raise_current_as_panic();
    return failure;
  }
}

// ---- instances and borrows -------------------------------------------------

// Every instance: the object header, the borrow counter (0 free, n > 0 shared
// borrows, -1 exclusive), then the class's value.
struct ObjectHeader {
  PyObject_HEAD std::atomic<std::int64_t> borrow;
};

template <class T>
inline constexpr std::size_t value_offset = (sizeof(ObjectHeader) + alignof(T) - 1) / alignof(T) * alignof(T);
template <class T>
inline constexpr std::size_t instance_size = value_offset<T> + sizeof(T);

template <class T>
inline T* value_of(PyObject* o) {
  return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(o) + value_offset<T>));
}
inline std::atomic<std::int64_t>& borrow_counter(PyObject* o) { return reinterpret_cast<ObjectHeader*>(o)->borrow; }

// Every borrow and release runs with the interpreter lock held: the entries
// (interpreter slots), the conversions of arguments and values (they call the
// interpreter) and the allocation of an instance. A method that releases the
// lock while it waits took its borrow before and gives it back after taking
// the lock again. The lock orders the counter's changes, so with it a change
// is a plain load and store; a build without the lock changes it atomically.
#ifdef Py_GIL_DISABLED
inline bool try_borrow_shared(PyObject* o) {
  auto& b = borrow_counter(o);
  std::int64_t cur = b.load(std::memory_order_relaxed);
  do {
    if (cur == -1) return false;
  } while (!b.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
  return true;
}
inline void release_shared(PyObject* o) { borrow_counter(o).fetch_sub(1, std::memory_order_release); }
inline bool try_borrow_exclusive(PyObject* o) {
  std::int64_t expected = 0;
  return borrow_counter(o).compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
}
#else
inline bool try_borrow_shared(PyObject* o) {
  auto& b = borrow_counter(o);
  const std::int64_t cur = b.load(std::memory_order_relaxed);
  if (cur == -1) return false;
  b.store(cur + 1, std::memory_order_relaxed);
  return true;
}
inline void release_shared(PyObject* o) {
  auto& b = borrow_counter(o);
  b.store(b.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}
inline bool try_borrow_exclusive(PyObject* o) {
  auto& b = borrow_counter(o);
  if (b.load(std::memory_order_relaxed) != 0) return false;
  b.store(-1, std::memory_order_relaxed);
  return true;
}
#endif
inline void release_exclusive(PyObject* o) { borrow_counter(o).store(0, std::memory_order_release); }

// RuntimeError "Already mutably borrowed" / "Already borrowed".
std::unexpected<PyErrSet> raise_mutably_borrowed();
std::unexpected<PyErrSet> raise_borrowed();

// A borrow held for the rest of a call.
template <bool Exclusive>
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() { give_back(o_); }
  // False with "Already borrowed" / "Already mutably borrowed" raised.
  bool acquire(PyObject* o) {
    if (!(Exclusive ? try_borrow_exclusive(o) : try_borrow_shared(o))) {
      Exclusive ? raise_borrowed() : raise_mutably_borrowed();
      return false;
    }
    give_back(o_);
    o_ = o;
    return true;
  }

 private:
  static void give_back(PyObject* o) {
    if (!o) return;
    if constexpr (Exclusive)
      release_exclusive(o);
    else
      release_shared(o);
  }
  PyObject* o_ = nullptr;
};
using SharedBorrow = BorrowGuard<false>;
using ExclusiveBorrow = BorrowGuard<true>;

// ---- argument errors -------------------------------------------------------

// TypeError "'{type of o}' object cannot be cast as '{expected}'".
std::unexpected<PyErrSet> raise_cast_error(PyObject* o, std::string_view expected);
// Relabels a raised TypeError (exactly TypeError) as "argument '{name}': {text}",
// keeping its cause; any other raised error stays as it is.
void relabel_argument_error(const char* name);

}  // namespace qelm::py
