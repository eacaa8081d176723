#pragma once
// A reader-writer lock for coroutines: waiting suspends the awaiting task
// instead of blocking its thread. Waiters are served first come, first
// served; a run of waiting readers is admitted together.
// Implementation header: pulls in Asio.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qelm {

class AsyncSharedMutex {
 public:
  template <bool Exclusive>
  class Guard;
  using SharedGuard = Guard<false>;
  using UniqueGuard = Guard<true>;

  boost::asio::awaitable<SharedGuard> lock_shared();
  boost::asio::awaitable<UniqueGuard> lock();
  // Synchronous shared access for readers outside a coroutine; refused while
  // a writer holds or waits.
  bool try_lock_shared();
  void unlock_shared() { release(false); }

  // Releases the lock it holds when destroyed.
  template <bool Exclusive>
  class Guard {
   public:
    explicit Guard(AsyncSharedMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release(Exclusive);
    }

   private:
    AsyncSharedMutex* m_;
  };

 private:
  struct Waiter {
    bool exclusive;
    std::move_only_function<void()> resume;
  };

  boost::asio::awaitable<void> acquire(bool exclusive);
  void release(bool exclusive);
  // Grants waiters at the front that can go now; returns their resumers.
  std::vector<std::move_only_function<void()>> admit_locked();
  // Posts the wake-ups, with mutex_ held; each resumer is gone on return.
  static void resume_locked(std::vector<std::move_only_function<void()>> ready);

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

inline boost::asio::awaitable<void> AsyncSharedMutex::acquire(bool exclusive) {
  {
    std::lock_guard lk(mutex_);
    if (waiters_.empty() && !writer_ && (exclusive ? readers_ == 0 : true)) {
      if (exclusive)
        writer_ = true;
      else
        ++readers_;
      co_return;
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this, exclusive](auto handler) {
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = boost::asio::get_associated_executor(h);
          boost::asio::post(ex, std::move(h));
        };
        std::lock_guard lk(mutex_);
        waiters_.push_back({exclusive, std::move(resume)});
        resume_locked(admit_locked());  // the holder may have left meanwhile
      },
      boost::asio::use_awaitable);
  // Wake-ups are posted under mutex_: once it is free here, the thread that
  // posted this one has left the post and no longer touches this task's
  // executor, which may go as soon as the task ends.
  std::lock_guard lk(mutex_);
}

inline void AsyncSharedMutex::resume_locked(std::vector<std::move_only_function<void()>> ready) {
  for (auto& r : ready) r();
}

inline std::vector<std::move_only_function<void()>> AsyncSharedMutex::admit_locked() {
  std::vector<std::move_only_function<void()>> ready;
  while (!waiters_.empty() && !writer_) {
    auto& front = waiters_.front();
    if (front.exclusive) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    ready.push_back(std::move(front.resume));
    waiters_.pop_front();
  }
  return ready;
}

inline void AsyncSharedMutex::release(bool exclusive) {
  std::lock_guard lk(mutex_);
  if (exclusive)
    writer_ = false;
  else
    --readers_;
  resume_locked(admit_locked());
}

inline bool AsyncSharedMutex::try_lock_shared() {
  std::lock_guard lk(mutex_);
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

inline boost::asio::awaitable<AsyncSharedMutex::SharedGuard> AsyncSharedMutex::lock_shared() {
  co_await acquire(false);
  co_return SharedGuard(this);
}

inline boost::asio::awaitable<AsyncSharedMutex::UniqueGuard> AsyncSharedMutex::lock() {
  co_await acquire(true);
  co_return UniqueGuard(this);
}

}  // namespace qelm
