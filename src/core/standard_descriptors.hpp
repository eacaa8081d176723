#pragma once
// Descriptors 0-2 belong to the host. While the library runs none of them is
// left free: one that the host has closed is filled with /dev/null at load
// and before every call that may open descriptors (ours or a driven
// library's), so that no socket or file of ours ever takes its number and
// receives the host's output or the console's records. The console writes
// only into a standard error this gate has not seen change inside such a
// call.
//
//   keep_standard_descriptors();              // before a driven library may open one
//   { DescriptorsOpened opening; connect(); } // a connect of a driven library
//   int fd = above_standard(::socket(...));   // a descriptor of our own, at 3 or above

#include <cstdint>
#include <mutex>

namespace qelm {

// Fills each of 0, 1 and 2 that is free with /dev/null.
void keep_standard_descriptors() noexcept;

// Around a call that opens descriptors: the standard descriptors are kept
// first, and a standard error that changes while the call runs (the host
// closed it and the call's socket took its number, say) is never written by
// the console.
class DescriptorsOpened {
 public:
  DescriptorsOpened() noexcept;
  ~DescriptorsOpened();
  DescriptorsOpened(const DescriptorsOpened&) = delete;
  DescriptorsOpened& operator=(const DescriptorsOpened&) = delete;

 private:
  std::uint64_t device_ = 0, inode_ = 0;
  bool open_ = false;
};

// Held while a descriptor of ours may sit at 0-2 and while standard error is
// taken for the console.
std::mutex& standard_slots();

// `fd` when above 2; else a duplicate at 3 or above (close-on-exec), `fd`
// closed. -1 stays -1; -1 with errno set when no descriptor can be had.
int above_standard(int fd) noexcept;

// What `open` returns, kept off 0-2.
template <class Open>
int opened_above_standard(Open&& open) {
  keep_standard_descriptors();
  std::lock_guard held(standard_slots());
  return above_standard(open());
}

// Whether the console may write into `fd`, a duplicate of standard error
// (the file with this device and inode): not when standard error is closed
// (the gate's /dev/null) or may be a descriptor of the library's. Under
// standard_slots().
bool console_may_write(int fd, std::uint64_t device, std::uint64_t inode) noexcept;

}  // namespace qelm
