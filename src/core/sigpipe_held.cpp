/*
 * Blocks SIGPIPE on the calling thread for an object's lifetime, noting at the start whether one
 * was already pending so that the end discards only a new one.
 */
#include "core/sigpipe_held.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace qelm {

namespace {

sigset_t pipe_set() noexcept {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

bool pending() noexcept {
  sigset_t p;
  sigemptyset(&p);
  return ::sigpending(&p) == 0 && sigismember(&p, SIGPIPE) == 1;
}

}  // namespace

SigpipeHeld::SigpipeHeld() noexcept {
  const sigset_t pipe = pipe_set();
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  was_pending_ = pending();
}

SigpipeHeld::~SigpipeHeld() {
  if (!was_pending_ && pending()) {
    const sigset_t pipe = pipe_set();
    const timespec now{0, 0};
    // The zero timeout makes this a poll that cannot hang; only an interrupted call is repeated.
    while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace qelm
