#pragma once
// Test helper: the global operator new and delete of a test program, for
// the one file of it that includes this. An allocation of a thread whose
// `allocations_before_failure` has come down to 0 throws std::bad_alloc
// (negative: none fails); `frees_on_this_thread` counts its frees.

#include <cstddef>
#include <cstdlib>
#include <new>

thread_local std::size_t frees_on_this_thread = 0;
thread_local long allocations_before_failure = -1;
void* operator new(std::size_t size) {
  if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, which GCC does not see
// where it inlines this free into a caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void counted_free(void* p) noexcept {
  if (p) ++frees_on_this_thread;
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
