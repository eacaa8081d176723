#pragma once
// Waiting from a Python method: the interpreter lock is released while the
// method waits and taken back before Python objects are touched again.
// Pulls in Asio: include it only from glue files that wait.

#include <unistd.h>

#include <utility>

#include "core/runtime.hpp"
#include "python/bind/object.hpp"

namespace qelm::py {

// Runs `fn` with the interpreter lock released. `fn` must not touch Python
// objects (references it drops are released at the next entry).
template <class F>
decltype(auto) allow_threads(F&& fn) {
  LockReleased released;
  return std::forward<F>(fn)();
}

// Runs `fn` holding the interpreter lock, on any thread: a thread of our own,
// or inside allow_threads. Taking it while the interpreter finalises ends
// the thread as above.
template <class F>
decltype(auto) with_gil(F&& fn) {
  struct Held {
    PyGILState_STATE state = detail::ensure_lock();
    ~Held() {
      // The interpreter's end took the lock and is ending this thread (its
      // unwind runs here): the frames above are not made to be unwound, so
      // the thread waits here for the process to end.
      if (!holds_lock())
        for (;;) ::pause();
      PyGILState_Release(state);
    }
  } held;
  return std::forward<F>(fn)();
}

// Runs an asynchronous operation to its end on a fresh runtime with the lock
// released. Works inside another call's runtime too (a nested runtime runs
// on this thread until the operation ends).
template <class T>
QELMResult<T> block_on(boost::asio::awaitable<QELMResult<T>> op) {
  return allow_threads([&] { return fresh_runtime_block_on(std::move(op)); });
}

}  // namespace qelm::py
