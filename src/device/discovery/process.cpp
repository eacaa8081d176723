/*
 * Runs an external program directly, without a shell, under one deadline and a cap on its output.
 * run_program first drains the two pipes until both close, keeping standard output and just
 * counting the bytes of standard error, then waits for the exit. Both phases share the deadline,
 * and passing it or the cap kills the program's whole process group. The result's code is an exit
 * status, a signal number or an errno value depending on the outcome, and describe_run_failure
 * reads it that way.
 */
#include "device/discovery/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/standard_descriptors.hpp"

extern char** environ;

namespace qelm {
namespace {

// Sole owner of a descriptor, with -1 for none. Copying is barred because two owners would close
// the same number twice, perhaps after it had been reused.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  keep_standard_descriptors();
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back the end of file. The copies that dup2 makes for the child don't
  // carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  // Compares with the room left on the clock, since adding a huge timeout would overflow. The
  // maximum then stands for no deadline.
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

int poll_timeout_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return 1000;
  // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on zero timeouts. Waits are cut
  // to 1000 ms, after which the callers look at the clock again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000 ? 1000 : static_cast<int>(left);
}

ProgramRun start_failure(int err) {
  ProgramRun run;
  run.outcome = err == ENOENT ? ProgramRun::Outcome::NotFound : ProgramRun::Outcome::CannotStart;
  run.code = err;
  return run;
}

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::nanoseconds timeout) {
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return start_failure(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A blocked signal mask and an ignored SIGPIPE would both pass through exec, so the child gets
  // an empty mask and the default action.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group: a timeout kills what it started too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // Two more than the arguments: the program's name in front and the null pointer that ends the
  // list.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return start_failure(rc);
  // The parent must drop its write ends, or the reads below would not see end of file after the
  // child exits.
  out_w.reset();
  err_w.reset();

  ProgramRun run;
  const auto deadline = deadline_after(timeout);
  std::array<char, 65536> buf;
  bool timed_out = false, too_long = false;
  while (!too_long && (out_r.fd >= 0 || err_r.fd >= 0)) {
    // poll ignores negative descriptors, so a stream already closed can keep its place in the
    // array.
    std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
    const int ms = poll_timeout_ms(deadline);
    if (ms == 0 && Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    const int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      Fd& fd = i == 0 ? out_r : err_r;
      if (got <= 0) {
        fd.reset();
      } else if (i == 0) {
        // Written as a subtraction so that it can't overflow; the stored size stays within the
        // cap. Output of exactly the cap passes, one byte more stops the run.
        if (static_cast<std::size_t>(got) > kMaxProgramOutputBytes - run.output.size()) {
          too_long = true;
          break;
        }
        run.output.append(buf.data(), static_cast<std::size_t>(got));
      } else {
        // Standard error is read even though its text is dropped: a full pipe would block the
        // child.
        run.error_bytes += static_cast<std::uint64_t>(got);
      }
    }
  }

  // Both streams closed: wait for the exit, still within the deadline. A
  // process descriptor wakes the wait at the exit; without one, poll.
  int status = 0;
  Fd exit_fd;
  if (!timed_out && !too_long) exit_fd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto backoff = std::chrono::microseconds(20);
  while (!timed_out && !too_long) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      status = 0;
      break;
    }
    if (Clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    if (exit_fd.fd >= 0) {
      pollfd pfd{exit_fd.fd, POLLIN, 0};
      ::poll(&pfd, 1, poll_timeout_ms(deadline));
    } else {
      std::this_thread::sleep_for(backoff);
      // Sleeps grow 20, 40, 80 µs and so on up to 1 ms: a quick exit is noticed soon, a slow one
      // costs little.
      backoff = std::min(backoff * 2, std::chrono::microseconds(1000));
    }
  }
  if (timed_out || too_long) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // SIGKILL can't be caught, so this wait has no deadline; it reaps the child, which would
    // otherwise remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.outcome = timed_out ? ProgramRun::Outcome::TimedOut : ProgramRun::Outcome::TooLong;
    // Output cut off at the cap is discarded, while a timeout keeps what was read so far.
    if (too_long) run.output = std::string();
    return run;
  }
  if (WIFSIGNALED(status)) {
    run.outcome = ProgramRun::Outcome::Signalled;
    run.code = WTERMSIG(status);
  } else {
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  }
  return run;
}

ErrorText describe_run_failure(const ProgramRun& run, std::uint64_t timeout_secs) {
  switch (run.outcome) {
    case ProgramRun::Outcome::Exited:
      return ErrorText::format("exited with status {}", run.code);
    case ProgramRun::Outcome::Signalled:
      return ErrorText::format("killed by signal {}", run.code);
    case ProgramRun::Outcome::TimedOut:
      return ErrorText::format("timed out after {} s", timeout_secs);
    case ProgramRun::Outcome::TooLong:
      return ErrorText::format("wrote more than {} bytes", kMaxProgramOutputBytes);
    case ProgramRun::Outcome::NotFound:
    case ProgramRun::Outcome::CannotStart:
      break;
  }
  // For these two outcomes the code is the errno value stored by start_failure, so the system's
  // own message describes it.
  return ErrorText::code_message(std::error_code(run.code, std::generic_category()));
}

}  // namespace qelm
