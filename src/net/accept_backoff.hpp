#pragma once
// Pacing of a listener's accept loop while the process or the system is out
// of file descriptors (or of socket buffers): an accept tried again at once
// fails again at once, and the loop would spin on a core. The loop pauses
// instead, 10 ms doubling to 1 s, and logs once per episode; the first
// successful accept ends the episode.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error_text.hpp"

namespace qelm {

inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
inline constexpr std::string_view kAcceptBackoffLogPrefix = "Accept failed, pausing accepts until descriptors free: ";

class AcceptBackoff {
 public:
  using Log = std::function<void(const ErrorText& message)>;

  explicit AcceptBackoff(Log log = {}, std::chrono::milliseconds first = kAcceptBackoffFirst,
                         std::chrono::milliseconds max = kAcceptBackoffMax);

  // EMFILE, ENFILE, ENOBUFS and ENOMEM: the accept errors that repeat at once.
  static bool exhausted(int error_value);
  // EMFILE and ENFILE: closing a descriptor of the process lets the next accept work.
  static bool out_of_descriptors(int error_value);

  // After an accept failed with the errno value `error_value` (`text` its
  // message): the pause before the next accept. Zero for errors that do not
  // repeat; for exhaustion `first`, doubling up to `max`. Logs
  // kAcceptBackoffLogPrefix + text on the first failure of an episode.
  std::chrono::milliseconds failed(int error_value, const ErrorText& text);
  // After a successful accept: the next exhaustion starts a new episode.
  void accepted() { next_ = std::chrono::milliseconds::zero(); }
  bool backing_off() const { return next_ != std::chrono::milliseconds::zero(); }

 private:
  Log log_;
  std::chrono::milliseconds first_, max_;
  std::chrono::milliseconds next_{0};
};

}  // namespace qelm
