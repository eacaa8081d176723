// The C++ runtime's per-thread exception state, made so that a thread's
// first exception never needs a failing allocation to end the process.
//
// libstdc++ keeps that state in thread-local storage of its own. Loaded at
// run time (a Python extension, a JNI library), that storage is dynamic:
// glibc makes it at a thread's first exception and, when memory is short,
// cannot and ends the process ("cannot allocate memory for thread-local
// data"), so the throw that would report the failed allocation kills the
// process instead. libstdc++ reaches the state only through these two
// functions, by symbol: defined here, they serve the whole process where this
// library is loaded with libstdc++ (where libstdc++ was loaded and bound
// before us, its own are used, as they would be without this file). The
// state is kept under a thread key made at load (a key among the first 32
// needs no allocation to set); a thread's state comes from the heap or, when
// the heap has none, from a reserve kept for that case.

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace __cxxabiv1 {
// The layout libstdc++ gives it on every target but ARM EHABI.
struct __cxa_eh_globals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};
}  // namespace __cxxabiv1

namespace {

using Globals = __cxxabiv1::__cxa_eh_globals;

constexpr std::size_t kReserve = 256;
std::atomic<bool> reserve_taken[kReserve];
Globals reserve[kReserve];

pthread_key_t key;
bool key_made = false;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void give_back(void* p) {
  auto* g = static_cast<Globals*>(p);
  if (g >= reserve && g < reserve + kReserve)
    reserve_taken[g - reserve].store(false, std::memory_order_release);
  else
    std::free(p);
}

void make_key() { key_made = ::pthread_key_create(&key, give_back) == 0; }

Globals* new_globals() {
  if (void* p = std::calloc(1, sizeof(Globals))) return static_cast<Globals*>(p);
  for (std::size_t i = 0; i < kReserve; ++i) {
    if (!reserve_taken[i].exchange(true, std::memory_order_acquire)) {
      reserve[i] = Globals{};
      return &reserve[i];
    }
  }
  return nullptr;
}

[[gnu::constructor]] void make_key_at_load() { ::pthread_once(&key_once, make_key); }

}  // namespace

extern "C" {
[[gnu::visibility("default")]] __cxxabiv1::__cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  ::pthread_once(&key_once, make_key);
  if (!key_made) std::abort();
  if (void* p = ::pthread_getspecific(key)) return static_cast<Globals*>(p);
  Globals* g = new_globals();
  if (!g || ::pthread_setspecific(key, g) != 0) std::abort();
  return g;
}
[[gnu::visibility("default")]] __cxxabiv1::__cxa_eh_globals* __cxa_get_globals() noexcept {
  return __cxa_get_globals_fast();
}
}
