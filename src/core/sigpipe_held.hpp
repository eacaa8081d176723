#pragma once
// SIGPIPE held on the calling thread around a write that may meet a reader or
// peer that has gone: a pipe's write(), or a call into a library that writes
// to its socket with write() (OpenSSL's socket BIO, MariaDB Connector/C).
//
//   {
//     SigpipeHeld held;                 // SIGPIPE blocked on this thread
//     ssize_t n = ::write(fd, p, len);  // EPIPE, never a signal
//   }                                   // a SIGPIPE it raised is consumed, the mask restored
//
// The process's dispositions are never changed, and a SIGPIPE that was
// already pending when the hold began is left pending.

#include <signal.h>

namespace qelm {

class SigpipeHeld {
 public:
  SigpipeHeld() noexcept;
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  // Consumes a SIGPIPE raised while held, then restores the thread's mask.
  ~SigpipeHeld();

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace qelm
