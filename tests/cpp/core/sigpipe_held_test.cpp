#include "core/sigpipe_held.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qelm {
namespace {

bool pipe_pending() {
  sigset_t p;
  sigemptyset(&p);
  sigpending(&p);
  return sigismember(&p, SIGPIPE) == 1;
}

bool pipe_blocked() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

// A pipe and a socket pair whose readers have gone; SIGPIPE at its default,
// so a signal that escapes the hold ends the test.
TEST(SigpipeHeld, AWriteToAGoneReaderFailsWithEpipeAndLeavesNoSignal) {
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int fds[2];
    ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
    const int reader = socket ? fds[1] : fds[0], writer = socket ? fds[0] : fds[1];
    close(reader);
    ssize_t n = 0;
    int err = 0;
    {
      SigpipeHeld held;
      EXPECT_TRUE(pipe_blocked());
      n = write(writer, "x", 1);
      err = errno;
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EPIPE);
    EXPECT_FALSE(pipe_pending());
    EXPECT_FALSE(pipe_blocked());
    close(writer);
  }
  struct sigaction now {};
  sigaction(SIGPIPE, &old, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the disposition was never touched
}

// A SIGPIPE pending before the hold is another's: it stays, and so does a
// mask that held SIGPIPE already.
TEST(SigpipeHeld, KeepsAnEarlierPendingSignalAndTheCallersMask) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  pthread_kill(pthread_self(), SIGPIPE);
  ASSERT_TRUE(pipe_pending());
  { SigpipeHeld held; }
  EXPECT_TRUE(pipe_pending());
  EXPECT_TRUE(pipe_blocked());
  const timespec zero{0, 0};
  EXPECT_EQ(sigtimedwait(&pipe, nullptr, &zero), SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace qelm
