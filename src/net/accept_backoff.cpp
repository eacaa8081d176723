/*
 * Turns accept errors into pauses, with next_ as the episode's only state: zero outside an
 * episode, otherwise the last pause returned.
 */
#include "net/accept_backoff.hpp"

#include <algorithm>
#include <cerrno>

namespace qelm {

// At least 1 ms, because a zero pause stored in next_ would read as no episode.
AcceptBackoff::AcceptBackoff(Log log, std::chrono::milliseconds first, std::chrono::milliseconds max)
    : log_(std::move(log)), first_(std::max(first, std::chrono::milliseconds(1))), max_(std::max(max, first_)) {}

bool AcceptBackoff::exhausted(int error_value) {
  return error_value == EMFILE || error_value == ENFILE || error_value == ENOBUFS || error_value == ENOMEM;
}

bool AcceptBackoff::out_of_descriptors(int error_value) { return error_value == EMFILE || error_value == ENFILE; }

std::chrono::milliseconds AcceptBackoff::failed(int error_value, const ErrorText& text) {
  if (!exhausted(error_value)) return std::chrono::milliseconds::zero();
  if (!backing_off()) {
    next_ = first_;
    if (log_) log_(kAcceptBackoffLogPrefix + text);
    return next_;
  }
  // With the defaults, 640 ms doubles to 1280 and is cut to 1000.
  next_ = std::min(next_ * 2, max_);
  return next_;
}

}  // namespace qelm
