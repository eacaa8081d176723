#pragma once
// A reader-writer lock that lets no new reader in while a writer waits: a
// writer waits only for the readers already inside, however many keep
// arriving (std::shared_mutex on glibc admits readers first, so a steady
// stream of them can hold a writer off for as long as it lasts).
//
// Meets the standard SharedMutex requirements (std::shared_lock,
// std::unique_lock). Not recursive: a thread that holds it shared must not
// take it shared again, since a writer waiting in between would block it.

#include <pthread.h>

#include <system_error>

namespace qelm {

class WriterPreferringSharedMutex {
 public:
  WriterPreferringSharedMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "reader-writer lock");
  }
  ~WriterPreferringSharedMutex() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringSharedMutex(const WriterPreferringSharedMutex&) = delete;
  WriterPreferringSharedMutex& operator=(const WriterPreferringSharedMutex&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "reader-writer lock");
  }
  pthread_rwlock_t lock_;
};

}  // namespace qelm
