#pragma once
// Bytes the heap holds for the program now, under glibc and under the
// sanitizers' allocator (which glibc's statistics do not see).

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <algorithm>
#include <atomic>

extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
#endif

namespace qelm::test {

inline std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// The peak resident growth of `run` in KiB (VmHWM reset first), less what the
// process held before it; freed memory the heap kept is given back first, so
// that it does not hide the growth.
inline long peak_resident_growth_kib(const std::function<void()>& run) {
  const auto status_kib = [](std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1L;
  };
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  run();
  return status_kib("VmHWM:") - before;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
namespace heap_detail {
// The most bytes allocated at once since it was last reset, read at every
// allocation of 64 KiB or more and at every 64th: it misses less than 63
// small allocations.
inline std::atomic<std::size_t> peak{0};
inline std::atomic<unsigned> allocations{0};
inline void on_malloc(const volatile void*, std::size_t size) {
  if (size < (64 << 10) && allocations.fetch_add(1, std::memory_order_relaxed) % 64 != 0) return;
  const std::size_t now = __sanitizer_get_current_allocated_bytes();
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void on_free(const volatile void*) {}
}  // namespace heap_detail
#endif

// The peak growth of `run` in KiB: of resident memory, or under a sanitizer,
// whose allocator keeps freed memory resident (its quarantine), of the bytes
// allocated at once.
inline long peak_growth_kib(const std::function<void()>& run) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static const int installed = __sanitizer_install_malloc_and_free_hooks(heap_detail::on_malloc, heap_detail::on_free);
  (void)installed;
  const std::size_t before = __sanitizer_get_current_allocated_bytes();
  heap_detail::peak.store(before);
  run();
  const std::size_t peak = std::max(heap_detail::peak.load(), __sanitizer_get_current_allocated_bytes());
  return static_cast<long>((peak - before) >> 10);
#else
  return peak_resident_growth_kib(run);
#endif
}

}  // namespace qelm::test
