#include "core/blocking_pool.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qelm {
namespace {

class Pool {
 public:
  pid_t pid() const { return pid_; }

  void post(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // An idle thread counts until it wakes: notify only while idle threads
    // outnumber the queued jobs, or a second job would wait for the first.
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
      return;
    }
    if (threads_ < BlockingPool::kMaxThreads) {
      ++threads_;
      try {
        std::thread([this] { work(); }).detach();
      } catch (...) {
        // No thread to be had (std::system_error): with no other thread to
        // run it, the job is not taken and the caller is told.
        --threads_;
        if (threads_ == 0) {
          jobs_.pop_back();
          throw;
        }
      }
    }
    // At the bound the job waits for the next free thread.
  }

  std::size_t thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const pid_t pid_ = ::getpid();  // the process whose threads these are
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// The pool of this process. A forked child starts a fresh one: the
// parent's threads do not exist there, its counts, queued jobs and perhaps
// its held lock are theirs, and it is left untouched. Never destroyed:
// detached workers may still touch it at process exit.
std::atomic<Pool*> current{nullptr};

Pool& pool() {
  const pid_t pid = ::getpid();
  Pool* p = current.load(std::memory_order_acquire);
  while (!p || p->pid() != pid) {
    auto* fresh = new Pool();
    if (current.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread of this process made it first
  }
  return *p;
}

}  // namespace

void BlockingPool::post(std::move_only_function<void()> job) { pool().post(std::move(job)); }
std::size_t BlockingPool::thread_count() { return pool().thread_count(); }

}  // namespace qelm
