#pragma once
// Test helper: lowers this process's descriptor limit to `spare` above its
// highest open descriptor, until restore() or its end.
//
// UBSan's vptr check, on a miss of its type cache, tests whether the vtable
// is readable by writing it into a pipe it opens; out of descriptors that
// fails and it reports a valid object as one with an invalid vptr. While the
// limit is lowered, the check's entry points below raise it for the time of
// the check, so that it runs as it would anywhere else, and a report prints
// with the room to symbolize its stack.

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace qelm::test {

struct LimitState {
  std::mutex mutex;
  bool lowered = false;
  rlimit saved{}, low{};
  int checks = 0;  // vptr checks running with the limit raised
};
inline LimitState& limit_state() {
  static LimitState state;
  return state;
}

// A forked flood of connections and the pipe it reports its ports on:
// killed and reaped, the pipe closed, at its end.
struct ForkedFlood {
  pid_t pid;
  int fds[2];
  ForkedFlood(pid_t child, int read_end, int write_end) : pid(child), fds{read_end, write_end} {}
  ForkedFlood(const ForkedFlood&) = delete;
  ForkedFlood& operator=(const ForkedFlood&) = delete;
  ~ForkedFlood() {
    if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    ::close(fds[0]), ::close(fds[1]);
  }
};

class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    int highest = 0;  // before the lock: this code is checked too
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    auto& st = limit_state();
    std::lock_guard lock(st.mutex);
    if (::getrlimit(RLIMIT_NOFILE, &st.saved) != 0) return;
    st.low = st.saved;
    st.low.rlim_cur = static_cast<rlim_t>(highest + spare);
    st.lowered = lowered_ = ::setrlimit(RLIMIT_NOFILE, &st.low) == 0;
  }
  ~DescriptorLimit() { restore(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool lowered() const { return lowered_; }
  void restore() {
    if (!lowered_) return;
    auto& st = limit_state();
    std::lock_guard lock(st.mutex);
    ::setrlimit(RLIMIT_NOFILE, &st.saved);
    st.lowered = lowered_ = false;
  }

 private:
  bool lowered_ = false;
};

// Runs the sanitizer's own handler `name` with the limit raised.
template <class... Args>
void raised_for_check(const char* name, Args... args) {
  using Handler = void (*)(Args...);
  static const auto real = reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, name));
  if (!real) return;
  auto& st = limit_state();
  {
    std::lock_guard lock(st.mutex);
    if (st.lowered && st.checks++ == 0) ::setrlimit(RLIMIT_NOFILE, &st.saved);
  }
  struct Lower {
    LimitState& st;
    ~Lower() {
      std::lock_guard lock(st.mutex);
      if (st.checks > 0 && --st.checks == 0 && st.lowered) ::setrlimit(RLIMIT_NOFILE, &st.low);
    }
  } lower{st};
  real(args...);
}

}  // namespace qelm::test

// The vptr check's slow paths, called by the instrumented code linked into
// the test; weak, in case two files of one test include this header.
extern "C" [[gnu::weak]] void __ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer,
                                                                     std::uintptr_t hash) {
  qelm::test::raised_for_check("__ubsan_handle_dynamic_type_cache_miss", data, pointer, hash);
}
extern "C" [[gnu::weak]] void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer,
                                                                           std::uintptr_t hash) {
  qelm::test::raised_for_check("__ubsan_handle_dynamic_type_cache_miss_abort", data, pointer, hash);
}
