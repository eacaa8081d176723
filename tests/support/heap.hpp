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
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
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

}  // namespace qelm::test
