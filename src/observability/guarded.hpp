#pragma once
// A value behind a lock that remembers when a writer left it half-updated.
//
// A writer whose critical section ends by an exception poisons the lock; from
// then on every acquisition fails with a QELMLockError naming `context`, so
// nobody reads or extends state that may be inconsistent.

#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace qelm {

template <class T, class Mutex = std::shared_mutex>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(T&) under the exclusive lock.
  template <class F>
  auto write(std::string_view context, F&& f) -> std::expected<std::invoke_result_t<F, T&>, QELMLockError> {
    std::unique_lock lock(mutex_);
    if (poisoned_) return std::unexpected(poisoned(context));
    PoisonOnUnwind sentry{poisoned_};
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(f)(value_);
      return {};
    } else {
      return std::forward<F>(f)(value_);
    }
  }

  // Runs f(const T&) under the shared lock (the exclusive one for a plain mutex).
  template <class F>
  auto read(std::string_view context, F&& f) const -> std::expected<std::invoke_result_t<F, const T&>, QELMLockError> {
    auto lock = shared_lock();
    if (poisoned_) return std::unexpected(poisoned(context));
    if constexpr (std::is_void_v<std::invoke_result_t<F, const T&>>) {
      std::forward<F>(f)(value_);
      return {};
    } else {
      return std::forward<F>(f)(value_);
    }
  }

 private:
  struct PoisonOnUnwind {
    bool& flag;
    int uncaught = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > uncaught) flag = true;
    }
  };

  static QELMLockError poisoned(std::string_view context) { return QELMLockError{std::string(context), true}; }

  auto shared_lock() const {
    if constexpr (requires(Mutex & m) { m.lock_shared(); }) {
      return std::shared_lock(mutex_);
    } else {
      return std::unique_lock(mutex_);
    }
  }

  mutable Mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace qelm
